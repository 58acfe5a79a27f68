// The one comparison of two records the stores' tests make: field by field,
// and where asked, where the "Password Hash" came from.
#pragma once
#include <gtest/gtest.h>

#include "host/directory/directory.h"

namespace vesk::directory::testing {

enum class HashSource {
  kIgnored,   // a store that presents the site's values marks them; the record compared leaves that aside
  kCompared,  // the marks passwordHashFromUserPassword and passwordHashFromSite must agree too
};

inline void ExpectSameRecord(const UserRecord& got, const UserRecord& want,
                             HashSource source = HashSource::kIgnored) {
  EXPECT_EQ(got.password, want.password);
  EXPECT_EQ(got.passwordFlag, want.passwordFlag);
  EXPECT_EQ(got.passwordHash, want.passwordHash);
  EXPECT_EQ(got.passwordFlags, want.passwordFlags);
  EXPECT_EQ(got.galtHash, want.galtHash);
  EXPECT_EQ(got.galtSalt, want.galtSalt);
  if (source == HashSource::kCompared) {
    EXPECT_EQ(got.passwordHashFromUserPassword, want.passwordHashFromUserPassword);
    EXPECT_EQ(got.passwordHashFromSite, want.passwordHashFromSite);
  }
}

}  // namespace vesk::directory::testing
