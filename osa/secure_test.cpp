/*
 * Checks the secret helpers by their effect on raw bytes: objects are built with placement new in
 * local byte arrays and destroyed by hand, so the test can read the storage after the destructor
 * has run. The compare is checked over a table of length and content cases, and the scope guard by
 * a counter.
 */
#include "osa/secure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <vector>

namespace {

TEST(Secure, ConstantTimeEqualComparesLengthAndBytes) {
  const std::uint8_t a[] = {1, 2, 3, 4};
  const std::uint8_t b[] = {1, 2, 3, 5};
  struct Case {
    std::span<const std::uint8_t> x, y;
    bool equal;
  };
  // The third case compares only the first three bytes, where a and b agree; the fourth differs
  // only in length; the last compares two empty spans.
  const Case cases[] = {
      {a, a, true}, {a, b, false}, {std::span(a).first(3), std::span(b).first(3), true},
      {a, std::span(a).first(3), false}, {{}, {}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(osa::ConstantTimeEqual(c.x, c.y), c.equal);
}

TEST(Secure, SecretBufferIsWipedOnScopeExit) {
  alignas(osa::SecretBuffer<32>) unsigned char storage[sizeof(osa::SecretBuffer<32>)];
  auto* secret = new (storage) osa::SecretBuffer<32>();
  for (std::size_t i = 0; i < 32; ++i) (*secret)[i] = 0xA5;
  // The destructor is called directly so that storage can still be read afterwards; after an
  // ordinary scope end the bytes would belong to a dead object.
  secret->~SecretBuffer();
  for (unsigned char c : storage) EXPECT_EQ(c, 0);
}

TEST(Secure, WipeOnExitClearsTheObject) {
  std::array<std::uint8_t, 16> key;
  key.fill(0x5A);
  { osa::WipeOnExit guard(key); }
  for (auto c : key) EXPECT_EQ(c, 0);
}

// A short string keeps its characters inside the object: a secret moved away or
// gone leaves none of them in the bytes it held.
TEST(Secure, SecretLeavesNothingWhereItWasMovedFromOrWhenItGoes) {
  const std::string password = "hunter2";
  // Any four characters of it in a row: a string cleared in place keeps all
  // but its first.
  const auto holds = [&](const unsigned char* bytes, std::size_t n) {
    for (std::size_t at = 0; at + 4 <= password.size(); ++at) {
      if (std::search(bytes, bytes + n, password.begin() + at, password.begin() + at + 4) != bytes + n) return true;
    }
    return false;
  };
  using Text = osa::Secret<std::string>;
  alignas(Text) unsigned char from[sizeof(Text)];
  alignas(Text) unsigned char to[sizeof(Text)];
  auto* source = new (from) Text(password);
  // If the string kept its characters on the heap, the object's own bytes would never hold them
  // and the later checks would pass without testing anything, so the test stops here.
  ASSERT_TRUE(holds(from, sizeof from)) << "the string keeps no short text inside: nothing to test";
  auto* moved = new (to) Text(std::move(*source));
  EXPECT_EQ(moved->value(), password);
  EXPECT_FALSE(holds(from, sizeof from));
  source->~Text();
  moved->~Text();
  EXPECT_FALSE(holds(to, sizeof to));

  std::vector<std::uint8_t> key(40, 0x5A);
  osa::Wipe(key);
  // Wipe on a vector overwrites all 40 elements it holds, so every one must now count as zero.
  EXPECT_EQ(std::count(key.begin(), key.end(), 0), 40);
}

TEST(Secure, ScopeExitRunsUnlessCancelled) {
  int runs = 0;
  { osa::ScopeExit g([&] { ++runs; }); }
  {
    osa::ScopeExit g([&] { ++runs; });
    g.Cancel();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
