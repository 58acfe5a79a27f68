#include "method/password_hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/hex.h"
#include "tests/support/reference.h"

namespace wistra {
namespace {

using reference::Bytes;
using reference::Join;
using reference::Of;
using test::Hex;

Bytes Counting(std::size_t n, std::uint8_t start) { return reference::Pattern(n, start, 1); }

// What the server reads from each stored layout: the secret a password is
// checked against, and for a salted SHA-1 value its digest and salt.
struct DecodeCase {
  const char* name;
  Bytes value;
  std::int32_t type;
  Bytes secret, digest, salt;
};

TEST(PasswordHash, DecodesEachLayoutAsTheServerReadsIt) {
  const Bytes sha1 = Counting(20, 1), salt = Counting(8, 0xa0);
  const DecodeCase cases[] = {
      {"plain without zero", Join({Bytes{1}, Of("secret")}), HASH_PLAIN, Of("secret"), {}, {}},
      {"plain ends at its zero", Join({Bytes{1}, Of("sec"), Bytes{0}, Of("ret")}), HASH_PLAIN, Of("sec"), {}, {}},
      {"crypt with zero", Join({Bytes{4}, Of("abJnggxhB/yWI"), Bytes{0}}), HASH_CRYPT, Of("abJnggxhB/yWI"), {}, {}},
      {"sha1 loses its trailing byte", Join({Bytes{2}, sha1, Bytes{0x7f}}), HASH_SHA1, sha1, {}, {}},
      {"md5 loses its trailing byte", Join({Bytes{3}, Counting(16, 9), Bytes{0}}), HASH_MD5, Counting(16, 9), {}, {}},
      {"salted sha1", Join({Bytes{8}, sha1, salt, Bytes{0}}), HASH_SALTED_SHA1, Join({sha1, salt}), sha1, salt},
      {"salted sha1 without salt", Join({Bytes{8}, sha1, Bytes{0}}), HASH_SALTED_SHA1, sha1, sha1, {}},
      {"salted sha1 short of its digest", Join({Bytes{8}, Counting(10, 1), Bytes{0}}), HASH_SALTED_SHA1,
       Counting(10, 1), {}, {}},
      {"type byte alone", Bytes{2}, HASH_SHA1, {}, {}, {}},
      {"unknown type", Bytes{0x40, 1, 2, 3}, 0x40, Bytes{1, 2}, {}, {}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + Hex(c.value));
    PasswordHash hash;
    ASSERT_TRUE(DecodePasswordHash(c.value, &hash));
    EXPECT_EQ(hash.type, c.type);
    EXPECT_EQ(Hex(hash.secret), Hex(c.secret));
    EXPECT_EQ(Hex(hash.digest), Hex(c.digest));
    EXPECT_EQ(Hex(hash.salt), Hex(c.salt));
    // Every view lies inside the value.
    for (const auto view : {hash.secret, hash.digest, hash.salt}) {
      if (view.empty()) continue;
      EXPECT_GE(view.data(), c.value.data());
      EXPECT_LE(view.data() + view.size(), c.value.data() + c.value.size());
    }
  }
  PasswordHash none;
  EXPECT_FALSE(DecodePasswordHash({}, &none));
}

// A value made from a secret reads back as that secret, and is exactly as long
// as the layout says; too small a buffer gets nothing.
TEST(PasswordHash, EncodesWhatDecodeReadsBack) {
  struct Case {
    std::int32_t type;
    Bytes secret;
    std::size_t size;
  };
  const Case cases[] = {
      {HASH_PLAIN, Of("open sesame"), 12},
      {HASH_CRYPT, Of("abJnggxhB/yWI"), CryptHashValue::kSize},
      {HASH_SHA1, Counting(20, 3), Sha1HashValue::kSize},
      {HASH_MD5, Counting(16, 3), Md5HashValue::kSize},
      {HASH_SALTED_SHA1, Counting(20 + SaltedSha1HashValue::kMaxSaltSize, 3), SaltedSha1HashValue::kMaxSize},
      {HASH_PLAIN, Bytes(PlainHashValue::kMaxTextSize, 'x'), PasswordHashValue::kMaxSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(HashName(c.type)) + " of " + std::to_string(c.secret.size()));
    Bytes out(c.size + 4, 0xee);
    ASSERT_EQ(EncodePasswordHash(c.type, c.secret, out), c.size);
    EXPECT_EQ(PasswordHashSize(c.type, c.secret.size()), c.size);
    PasswordHash hash;
    ASSERT_TRUE(DecodePasswordHash(std::span(out).first(c.size), &hash));
    EXPECT_EQ(hash.type, c.type);
    EXPECT_EQ(Hex(hash.secret), Hex(c.secret));
    EXPECT_EQ(out[c.size], 0xee) << "written past the value";
    Bytes tight(c.size - 1);
    EXPECT_EQ(EncodePasswordHash(c.type, c.secret, tight), 0u);
  }
}

TEST(PasswordHash, EveryTypeHasOneDistinctName) {
  std::set<std::string> names;
  for (std::int32_t type = HASH_PLAIN; type <= HASH_GALT; ++type) {
    ASSERT_NE(HashName(type), nullptr) << type;
    EXPECT_TRUE(names.insert(HashName(type)).second) << HashName(type);
  }
  EXPECT_EQ(HashName(0), nullptr);
  EXPECT_EQ(HashName(HASH_GALT + 1), nullptr);
}

}  // namespace
}  // namespace wistra
