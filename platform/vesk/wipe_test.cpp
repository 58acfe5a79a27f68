// What an attempt gives back to the allocator holds no password: this
// executable replaces the global allocator so that every block freed while a
// watched piece of code runs is searched for the secret. A client host lives
// in other people's processes (a PAM module), whose freed memory is theirs.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/vesk/vesk.h"

namespace {

std::atomic<bool> watching{false};
const void* secret = nullptr;
std::size_t secretSize = 0;
std::atomic<int> blocksHoldingSecret{0};

void Inspect(void* p) {
  if (p == nullptr || !watching.load()) return;
  if (memmem(p, malloc_usable_size(p), secret, secretSize) != nullptr) ++blocksHoldingSecret;
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Inspect(p);
  std::free(p);
}

namespace vesk {
namespace {

// Counts the freed blocks that held `bytes` while f runs.
template <typename F>
int FreedHolding(std::span<const std::uint8_t> bytes, F&& f) {
  secret = bytes.data();
  secretSize = bytes.size();
  blocksHoldingSecret = 0;
  watching = true;
  f();
  watching = false;
  return blocksHoldingSecret.load();
}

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
