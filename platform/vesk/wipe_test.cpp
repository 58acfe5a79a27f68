// What an attempt gives back to the allocator holds no password. A client
// host lives in other people's processes (a PAM module), whose freed memory
// is theirs.
#include <gtest/gtest.h>

#include "platform/vesk/vesk.h"
#include "tests/support/freed_memory.h"

namespace vesk {
namespace {

using wistra::test::FreedHolding;

constexpr std::uint8_t kTyped[] = {'Z', 'q', '7', '!', 'h', 'u', 'n', 't', 'e', 'r', '2'};
// The same password as a password value holds it: UCS-2, little-endian.
constexpr std::uint8_t kUnits[] = {'Z', 0, 'q', 0, '7', 0, '!', 0, 'h', 0, 'u', 0, 'n', 0, 't', 0};

TEST(AttemptWipe, AnAttemptThatGoesLeavesNoPasswordInFreedMemory) {
  struct Case {
    const char* name;
    std::span<const std::uint8_t> secret;
    void (*fill)(Attempt&);
  };
  const Case cases[] = {
      {"typed password", kTyped, [](Attempt& a) { a.SetTypedPassword(std::span<const std::uint8_t>(kTyped)); }},
      {"typed password, replaced",
       kTyped,
       [](Attempt& a) {
         a.SetTypedPassword(std::span<const std::uint8_t>(kTyped));
         const std::uint8_t other[] = {'x'};
         a.SetTypedPassword(std::span<const std::uint8_t>(other));
       }},
      {"password value", kUnits, [](Attempt& a) { a.SetPasswordValue("Zq7!hunt"); }},
      {"a message never read",
       kTyped,
       [](Attempt& a) { a.Play(Side::kServer).Send(std::span<const std::uint8_t>(kTyped), Via::kX); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FreedHolding(c.secret,
                           [&] {
                             Attempt attempt;
                             c.fill(attempt);
                           }),
              0);
  }
}

}  // namespace
}  // namespace vesk
