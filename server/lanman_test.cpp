/*
 * Checks the password hash routines against known digests and against values rebuilt independently
 * by the schemes_test helpers: generic digests with a failure injected at each step, the NT hash
 * of a password's UTF-16LE form, the LAN Manager hash, ASCII upper-casing and the DES key helpers.
 * Passwords are passed the way the server holds them, as bytes followed by a zero that the given
 * length leaves out. Fault injection, trace lines and freed-memory watches come from the
 * SchemeTest fixture.
 */
#include "server/lanman.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>

#include "ccs/ccsrec.h"
#include "platform/tarn/tarn_control.h"
#include "server/generate_hash.h"
#include "server/schemes_test_env.h"

namespace {

using schemes_test::Bytes;
using schemes_test::FromHex;
using schemes_test::Hex;
using schemes_test::Of;
using schemes_test::SchemeTest;

using schemes_test::kInjected;

// A password as the server holds it: its bytes, then a zero byte.
struct Password {
  // The zero is appended after the text, so data() reads like a server string while the length
  // below stays the text's own.
  explicit Password(Bytes b) : bytes(std::move(b)) { bytes.push_back(0); }
  const std::uint8_t* data() const { return bytes.data(); }
  // Subtracting one leaves the appended zero out: a 256-byte password reports 256, not 257.
  std::int32_t length() const { return static_cast<std::int32_t>(bytes.size() - 1); }
  Bytes bytes;
};

using GenerateHashTest = SchemeTest;

// Each digest is checked against a known value; the empty-string MD4 case shows that a zero-length
// input is accepted.
TEST_F(GenerateHashTest, PublishedDigests) {
  struct Case {
    const std::uint8_t* algorithm;
    const char* text;
    const char* digest;
  };
  const Case cases[] = {
      {ccs::ALG_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {ccs::ALG_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {ccs::ALG_MD4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {ccs::ALG_MD4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " -> " + c.digest);
    const AlgorithmSpec algorithm{c.algorithm, nullptr, 0};
    const Bytes data = Of(c.text);
    std::uint8_t out[32];
    // The length goes in as the capacity, 32 bytes here, and comes back as the digest size: 16 for
    // MD5 and MD4, 20 for SHA-1.
    std::uint32_t length = sizeof out;
    ASSERT_EQ(generateHash(&algorithm, data.data(), static_cast<std::uint32_t>(data.size()), out, &length), 0);
    EXPECT_EQ(Hex(std::span(out, length)), Hex(FromHex(c.digest)));
  }
}

// A failure is injected at each of the three steps in turn, and the injected status must come back
// unchanged as the result.
TEST_F(GenerateHashTest, FirstFailureIsTheResultAndTheContextGoesBack) {
  const AlgorithmSpec algorithm{ccs::ALG_SHA1, nullptr, 0};
  for (const char* operation : {"CCSX_CreateContext", "CCSX_DigestInit", "CCSX_Digest"}) {
    SCOPED_TRACE(operation);
    TarnControl_Reset();
    ASSERT_EQ(TarnControl_FailNext(operation, kInjected, 1), 0);
    std::uint8_t out[20];
    std::uint32_t length = sizeof out;
    EXPECT_EQ(generateHash(&algorithm, out, 0, out, &length), kInjected);
    // No context may stay alive, whichever step failed.
    EXPECT_EQ(TarnControl_LiveContexts(), 0u);
    // A context exists to destroy only when its creation was not the call that failed.
    const bool created = std::string(operation) != "CCSX_CreateContext";
    EXPECT_EQ(Calls("CCSX_DestroyContext"), created ? 1u : 0u);
    // A failed DigestInit stops the run before Digest is called, a failed Digest was itself called
    // once, and a failed creation calls nothing.
    EXPECT_EQ(Calls("CCSX_Digest"), std::string(operation) == "CCSX_DigestInit" ? 0u : created ? 1u : 0u);
  }
}

// Only ASCII a to z are raised: spaces, digits, capitals and the non-ASCII bytes stay as they are.
TEST(MyStrupr, OnlyAsciiLettersChange) {
  std::uint8_t text[] = "abc XYZ 019 \xc3\xa9 z";
  my_strupr(text);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "ABC XYZ 019 \xc3\xa9 Z");
}

using NtHashTest = SchemeTest;

TEST_F(NtHashTest, PublishedAndIndependentHashes) {
  struct Case {
    const char* password;  // hex of the UTF-8 bytes
    const char* hash;      // published, or empty: MD4 of the UTF-16LE text, built here
    const char* utf16le;
  };
  const Case cases[] = {
      {"70617373776f7264", "88323d4fbf6258dd0f1e22eb939a2da0", ""},  // "password"
      {"50617373776f7264", "a46ecfd7d3e5be03630ec990b6f5164d", ""},  // "Password"
      {"636c69656e7450617373", "44ebba8d5312b8d611474411f56989ae", ""},  // "clientPass"
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0", ""},
      {"c3a9 e282ac 41", "", "e900 ac20 4100"},  // low byte first, whatever the machine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    const Password password(FromHex(c.password));
    // With no published hash, the expectation is MD4 over the UTF-16LE bytes written out in the
    // case, so the byte order is checked independently of the host.
    const Bytes expected = *c.hash != 0 ? FromHex(c.hash) : schemes_test::Md4(FromHex(c.utf16le));
    std::uint8_t out[24];
    // Filling with 0xAA lets the last check tell cleared bytes from bytes left untouched.
    std::memset(out, 0xAA, sizeof out);
    std::uint32_t length = sizeof out;
    ASSERT_EQ(computeNTHash(handle(), password.data(), password.length(), out, &length), 0);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(Hex(std::span(out, 16)), Hex(expected));
    // computeNTHash zeroes its whole capacity, here all 24 bytes, even though only 16 hold the
    // hash.
    EXPECT_EQ(Hex(std::span(out + 16, 8)), Hex(Bytes(8, 0))) << "the whole capacity is cleared";
  }
}

TEST_F(NtHashTest, LengthLimitAndUnconvertibleText) {
  // 256 characters is the longest accepted password; its expected hash is MD4 over 512 bytes, each
  // 'a' followed by a zero.
  const Password longest(Bytes(256, 'a'));
  Bytes wide;
  for (int i = 0; i < 256; ++i) wide.insert(wide.end(), {'a', 0});
  std::uint8_t out[16];
  std::uint32_t length = sizeof out;
  ASSERT_EQ(computeNTHash(handle(), longest.data(), longest.length(), out, &length), 0);
  EXPECT_EQ(Hex(out), Hex(schemes_test::Md4(wide)));

  const Password tooLong(Bytes(257, 'a'));
  length = sizeof out;
  // One character more is refused with -3.
  EXPECT_EQ(computeNTHash(handle(), tooLong.data(), tooLong.length(), out, &length), -3);

  const Password fourByte(FromHex("61 f0 9f 98 80"));
  EXPECT_EQ(computeNTHash(handle(), fourByte.data(), fourByte.length(), out, &length), -1642);
  // Each of the three calls, the failing ones included, traces its starting line exactly once.
  EXPECT_EQ(Lines(), std::vector<std::string>(3, "PWD LSM: computeNTHash starting"));
}

TEST_F(NtHashTest, NoMemoryAndNoSecretLeftInTheFreedBuffer) {
  const Password password(Of("s3cretPw"));
  std::uint8_t out[16];
  std::uint32_t length = sizeof out;
  // The first allocation fails, so the call returns -1635 without a hash.
  attempt_.FailMalloc(1);
  EXPECT_EQ(computeNTHash(handle(), password.data(), password.length(), out, &length), -1635);

  const int wide = attempt_.WatchSecret(FromHex("73 00 33 00 63 00 72 00 65 00 74 00"));
  ASSERT_EQ(computeNTHash(handle(), password.data(), password.length(), out, &length), 0);
  // Once the call succeeds, no freed buffer may still hold the watched bytes of the converted
  // password.
  EXPECT_TRUE(attempt_.FreedHolding(wide).empty()) << "the converted password was freed uncleared";
}

TEST_F(NtHashTest, StaysWithinTheGivenLength) {
  // No terminator where the length ends: the hash is of the given bytes only.
  const Bytes bytes = Of("passwordXYZ");
  std::uint8_t out[16];
  std::uint32_t length = sizeof out;
  // Only 8 of the 11 bytes are given, so the result must equal the hash of the same 8 bytes alone,
  // the first case of the published table.
  ASSERT_EQ(computeNTHash(handle(), bytes.data(), 8, out, &length), 0);
  EXPECT_EQ(Hex(out), Hex(FromHex("88323d4fbf6258dd0f1e22eb939a2da0")));
}

using LanmanTest = SchemeTest;

TEST_F(LanmanTest, PublishedAndIndependentHashes) {
  struct Case {
    const char* password;
    const char* hash;  // published, or empty: built here with Nettle
  };
  const Case cases[] = {
      {"password", "e50ad92fe673450930a80f8c0a5b027b"},
      {"Password", "e50ad92fe673450930a80f8c0a5b027b"},
      {"PASSWORD", "e50ad92fe673450930a80f8c0a5b027b"},
      {"", "aad3b435b51404eeaad3b435b51404ee"},
      {"abcdefghijklmn", ""},
      {"abcdefghijklmnopq", ""},  // only the first 14 count
      {"\xc3\xa9t\xc3\xa9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    const Password password(Of(c.password));
    // Cases with no published hash are rebuilt by an independent LAN Manager implementation from
    // the same bytes.
    const Bytes expected = *c.hash != 0 ? FromHex(c.hash) : schemes_test::NettleLanman(Of(c.password));
    std::uint8_t out[16];
    std::uint32_t length = sizeof out;
    ASSERT_EQ(computeLanmanHash(handle(), password.data(), password.length(), out, &length), 0);
    EXPECT_EQ(length, 16u);
    // The three spellings of "password" give the same hash because the text is upper-cased first,
    // and input past 14 characters has no effect.
    EXPECT_EQ(Hex(out), Hex(expected));
  }
  EXPECT_EQ(Lines().back(), "PWD LSM: computeLanmanHash starting");
}

// Every entry must have odd bit parity, and its top seven bits must match the index's, so only bit
// 0 is ever changed: index 0 maps to 0x01.
TEST(DesKey, OddParityTable) {
  for (int i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::popcount(static_cast<unsigned>(odd_parity[i])) % 2, 1);
    EXPECT_EQ(odd_parity[i] & 0xFE, i & 0xFE);
  }
}

// The 56 bits of a 7-byte slice fill the top seven bits of each of the 8 key bytes, and bit 0 of
// each byte is set to make its parity odd.
TEST(DesKey, StrToKeySpreadsEachSliceBitIntoItsKeyByte) {
  const std::uint8_t zeros[7] = {};
  const std::uint8_t ones[7] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::uint8_t key[8];
  str_to_key(zeros, key);
  // All-zero bits need the parity bit, giving 0x01 in every byte; seven one bits are already odd,
  // giving 0xFE.
  EXPECT_EQ(Hex(key), Hex(Bytes(8, 0x01)));
  str_to_key(ones, key);
  EXPECT_EQ(Hex(key), Hex(Bytes(8, 0xFE)));
  for (int bit = 0; bit < 56; ++bit) {
    SCOPED_TRACE(bit);
    std::uint8_t slice[7] = {};
    // Bits are counted from the most significant bit of slice[0]. For bit 9, slice[1] is 0x40 and
    // key byte 1 becomes 0x80 >> 2 = 0x20, with every other key byte 0x01.
    slice[bit / 8] = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    str_to_key(slice, key);
    Bytes expected(8, 0x01);
    expected[bit / 7] = static_cast<std::uint8_t>(0x80 >> (bit % 7));  // one bit set: parity bit stays clear
    EXPECT_EQ(Hex(key), Hex(expected));
  }
}

}  // namespace
