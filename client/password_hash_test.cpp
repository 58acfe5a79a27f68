/*
 * Checks hashPassword and rimoGALTHashPassword against independent reference primitives, with the
 * crypto facade brought up once for the whole run by a global environment. Hash and GaltHash call
 * them with a 128-byte output, null extra data when it is empty, and an answer type preset to -99,
 * which shows whether it was written. The TarnControl counters and failure injection confirm two
 * things: refusals never create a service context, and service failures pass up with every context
 * destroyed.
 */
#include "client/password_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ccs/ccs.h"
#include "method/status.h"
#include "method/wire.h"
#include "platform/tarn/tarn_control.h"
#include "tests/support/reference.h"

namespace wistra {
namespace {

using reference::Bytes;
using reference::CryptWithZero;
using reference::Galt;
using reference::Join;
using reference::Md5;
using reference::Of;
using reference::Pattern;
using reference::Sha1;

// The facade is up for every test, as it is in a loaded module.
class FacadeUp : public ::testing::Environment {
 public:
  // The facade is initialised before any test and shut down after the last. The environment object
  // is owned by the gtest framework once it is added.
  void SetUp() override { ASSERT_EQ(CCS_Init(&caller_), 0); }
  void TearDown() override { CCS_Shutdown(); }

 private:
  int caller_ = 0;
};
// Held only so that registration happens during static initialisation.
const auto* const kFacade = ::testing::AddGlobalTestEnvironment(new FacadeUp);

struct Result {
  std::int32_t status;
  std::int32_t answerType;
  Bytes answer;
};

Result Hash(std::int32_t id, const Bytes& extra, const Bytes& password) {
  std::uint8_t out[128];
  std::uint32_t outLength = sizeof out;
  // -99 is not a hash id, so a refusal that leaves answerType alone is visible.
  Result r{0, -99, {}};
  // Empty extra data goes in as a null pointer with length 0, the combination ArgumentsPresent
  // accepts.
  r.status = hashPassword(id, static_cast<std::uint32_t>(extra.size()), extra.empty() ? nullptr : extra.data(),
                          password.data(), static_cast<std::uint32_t>(password.size()), out, &outLength,
                          &r.answerType);
  // outLength enters as 128 and comes back as the answer's length. The answer is kept only on
  // success.
  if (r.status == kStatusOk) r.answer.assign(out, out + outLength);
  return r;
}

Result GaltHash(const Bytes& extra, const Bytes& password) {
  std::uint8_t out[128];
  std::uint32_t outLength = sizeof out;
  Result r{0, -99, {}};
  r.status = rimoGALTHashPassword(static_cast<std::uint32_t>(extra.size()), extra.empty() ? nullptr : extra.data(),
                                  password.data(), static_cast<std::uint32_t>(password.size()), out, &outLength,
                                  &r.answerType);
  if (r.status == kStatusOk) r.answer.assign(out, out + outLength);
  return r;
}

TEST(HashPassword, AnswersMatchTheIndependentPrimitives) {
  const Bytes pw = Of("Secret pass");
  const Bytes challenge = Pattern(16, 0x41, 3);
  const Bytes longPw = Pattern(240, 0x20, 3);
  const Bytes longestPw = Pattern(511, 0x21, 3);  // the longest password the client accepts
  // The crypt cases show that only the first 2 extra bytes count: "abXYZ" gives the same answer as
  // "ab". SHA-1 and MD5 ignore extra data entirely.
  struct Case {
    const char* name;
    std::int32_t id;
    Bytes extra;
    Bytes password;
    Bytes expected;
  } const cases[] = {
      {"SHA-1 ignores extra data", HASH_SHA1, Of("xyz"), pw, Sha1(pw)},
      {"MD5 ignores extra data", HASH_MD5, Of("xyz"), pw, Md5(pw)},
      {"crypt with 2 salt bytes", HASH_CRYPT, Of("ab"), pw, CryptWithZero("Secret pass", "ab")},
      {"crypt uses only the first 2 extra bytes", HASH_CRYPT, Of("abXYZ"), pw, CryptWithZero("Secret pass", "ab")},
      {"salted SHA-1 over password and challenge", HASH_SALTED_SHA1, challenge, pw, Sha1(Join({pw, challenge}))},
      {"salted SHA-1 without extra data", HASH_SALTED_SHA1, {}, pw, Sha1(pw)},
      {"salted SHA-1 of 240 bytes and the challenge", HASH_SALTED_SHA1, challenge, longPw,
       Sha1(Join({longPw, challenge}))},
      {"salted SHA-1 of 240 bytes and 17 of extra data", HASH_SALTED_SHA1, Pattern(17, 1, 3), longPw,
       Sha1(Join({longPw, Pattern(17, 1, 3)}))},
      {"salted SHA-1 of 511 bytes and the challenge", HASH_SALTED_SHA1, challenge, longestPw,
       Sha1(Join({longestPw, challenge}))},
      {"salted SHA-1 of 511 bytes without extra data", HASH_SALTED_SHA1, {}, longestPw, Sha1(longestPw)},
      {"SHA-1 of an empty password", HASH_SHA1, {}, {}, Sha1({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Hash(c.id, c.extra, c.password);
    ASSERT_EQ(r.status, kStatusOk);
    // On success the answer type is always the id requested.
    EXPECT_EQ(r.answerType, c.id);
    EXPECT_EQ(r.answer, c.expected);
  }
}

TEST(HashPassword, RefusalsLeaveTheAnswerTypeAndTheServiceAlone) {
  struct Case {
    const char* name;
    std::int32_t id;
    Bytes extra;
    std::size_t passwordLength;
    std::int32_t status;
  } const cases[] = {
      {"crypt with 1 salt byte", HASH_CRYPT, Of("a"), 6, kStatusBadArgument},
      {"crypt without extra data", HASH_CRYPT, {}, 6, kStatusBadArgument},
      {"plain", HASH_PLAIN, {}, 6, kStatusNotSupported},
      {"CHAP", HASH_CHAP, {}, 6, kStatusNotSupported},
      {"CIFS", HASH_CIFS, {}, 6, kStatusNotSupported},
      {"Vesk Pelu", HASH_VESK_PELU, {}, 6, kStatusNotSupported},
      {"Galt", HASH_GALT, Pattern(20, 1, 3), 6, kStatusNotSupported},
      {"unknown id", 13, {}, 6, kStatusNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarnControl_Reset();
    const Result r = Hash(c.id, c.extra, Pattern(c.passwordLength, 0x61, 3));
    EXPECT_EQ(r.status, c.status);
    // Refusals return before answerType is written and before any context is created.
    EXPECT_EQ(r.answerType, -99);
    EXPECT_EQ(TarnControl_CallCount("CCSX_CreateContext"), 0u);
  }
}

TEST(HashPassword, ServiceFailurePassesUpAndTheContextIsDestroyed) {
  const std::uint32_t live = TarnControl_LiveContexts();
  // The salted SHA-1 hands the password and the extra data over one after the
  // other; a single input goes in one call.
  struct Case {
    std::int32_t id;
    Bytes extra;
    const char* op;
  } const cases[] = {
      {HASH_SALTED_SHA1, Pattern(16, 1, 3), "CCSX_CreateContext"},
      {HASH_SALTED_SHA1, Pattern(16, 1, 3), "CCSX_DigestInit"},
      {HASH_SALTED_SHA1, Pattern(16, 1, 3), "CCSX_DigestUpdate"},
      {HASH_SALTED_SHA1, Pattern(16, 1, 3), "CCSX_DigestFinal"},
      {HASH_SHA1, {}, "CCSX_Digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    TarnControl_Reset();
    // Injects kStatusBadLength into the named service call. The salted SHA-1 goes through Create,
    // Init, two Updates and Final; plain SHA-1 goes through a single Digest.
    ASSERT_EQ(TarnControl_FailNext(c.op, kStatusBadLength, 1), 0);
    const Result r = Hash(c.id, c.extra, Of("pw"));
    EXPECT_EQ(r.status, kStatusBadLength);
    // answerType is set before the service is called, so it already holds the id when a service
    // failure comes back.
    EXPECT_EQ(r.answerType, c.id);
    // The live-context count is back to where it started, whichever step failed.
    EXPECT_EQ(TarnControl_LiveContexts(), live);
  }
}

TEST(RimoGaltHashPassword, JoinsTheSaltedGaltHashWithTheChallenge) {
  const Bytes pw = Of("Galt Pass");
  const Bytes salt = {0xDE, 0xAD, 0x01, 0x02};
  struct Case {
    const char* name;
    Bytes challenge;
  } const cases[] = {
      {"the standard 16 random bytes", Pattern(16, 0x90, 3)},
      {"a salt and nothing behind it", {}},
      {"the largest challenge that fits", Pattern(240, 0x10, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Extra data is the 4-byte salt followed by the challenge. The expected answer is SHA-1 over
    // the Galt hash of the password under that salt, then the challenge.
    const Result r = GaltHash(Join({salt, c.challenge}), pw);
    ASSERT_EQ(r.status, kStatusOk);
    EXPECT_EQ(r.answerType, HASH_GALT);
    EXPECT_EQ(r.answer, Sha1(Join({Galt(salt, pw), c.challenge})));
  }
}

TEST(RimoGaltHashPassword, RefusesExtraDataWithoutASaltOrBeyondTheWorkBuffer) {
  const Bytes pw = Of("Galt Pass");
  // Three bytes hold no whole salt. Empty extra data arrives as null with length 0 and is refused
  // by the same salt check. A challenge of 241 bytes, one more than the largest that fits,
  // overflows the work buffer.
  EXPECT_EQ(GaltHash(Pattern(3, 1, 3), pw).status, kStatusBadArgument);
  EXPECT_EQ(GaltHash({}, pw).status, kStatusBadArgument);
  EXPECT_EQ(GaltHash(Pattern(4 + 241, 1, 3), pw).status, kStatusBadArgument);
}

TEST(MyStrupr, UpperCasesOnlyAsciiLettersUpToTheZero) {
  char text[] = "abc XYZ \xe9\xff z\0tail";
  // In the default C locale toupper leaves 0xE9 and 0xFF unchanged. The walk stops at the embedded
  // zero, so "tail" stays lower case. The sizeof text - 1 excludes only the literal's final
  // terminator.
  my_strupr(text);
  EXPECT_EQ(std::string(text, sizeof text - 1), std::string("ABC XYZ \xe9\xff Z\0tail", sizeof text - 1));
}

}  // namespace
}  // namespace wistra
