/*
 * Tests the Keyring's sealing of attribute values in three ways. A table of stored forms checks
 * that Open returns kOpened, kClear or kFailed with the expected value or message. A round trip
 * over chosen lengths checks which key seals, that the nonce is fresh and how lengths are padded.
 * A third test checks that Add and Seal refuse what they should. The helpers report a failed Add
 * or Seal as a non-fatal test failure and carry on with whatever was produced.
 */
#include "host/secrets/keyring.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace wistra::secrets {
namespace {

using Key = std::array<std::uint8_t, kKeySize>;

// Byte i is fill + i, wrapping modulo 256, so KeyOf(1) starts 1, 2, 3 and KeyOf(101) starts 101,
// 102, 103; the two keys differ in every byte.
Key KeyOf(std::uint8_t fill) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

// Keys are added in the listed order, and that order matters: the round-trip test shows the first
// key held is the one that seals. An empty list gives an empty ring, which the "no key" cases use.
std::unique_ptr<Keyring> RingOf(std::initializer_list<Key> keys) {
  auto ring = std::make_unique<Keyring>();
  std::string error;
  for (const Key& k : keys) EXPECT_TRUE(ring->Add(k, "test key", &error)) << error;
  return ring;
}

// Reinterprets the characters of s as bytes without copying, so the span is valid only while the
// storage behind s lives.
std::span<const std::uint8_t> BytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A failed Seal is recorded with EXPECT, not ASSERT, so the test goes on, and the caller gets
// whatever Seal left in sealed, which starts empty.
std::string SealOrDie(const Keyring& ring, std::string_view user, std::string_view attribute, std::string_view value) {
  std::string sealed, error;
  EXPECT_TRUE(ring.Seal(user, attribute, BytesOf(value), &sealed, &error)) << error;
  return sealed;
}

// One character of the base64 body changed to another valid one.
std::string FlipBodyChar(std::string sealed, std::size_t fromEnd) {
  // fromEnd counts back from the last character, 0 being the last. The character becomes 'A', or
  // 'B' if it already was 'A', so it always changes and stays a base64 letter. The sealed text
  // must be longer than fromEnd.
  char& c = sealed[sealed.size() - 1 - fromEnd];
  c = c == 'A' ? 'B' : 'A';
  return sealed;
}

// Shared by every test; each ring is built from these fixed values.
const Key kFirst = KeyOf(1);
const Key kSecond = KeyOf(101);

TEST(SealedValue, OpensOnlyAsWhatItWasSealedFor) {
  const auto first = RingOf({kFirst});
  // Both ids feed the expected messages and the swapped-id form.
  const std::string idFirst = KeyIdOf(kFirst);
  const std::string idSecond = KeyIdOf(kSecond);
  const std::string sealed = SealOrDie(*first, "alice", kAttributePassword, "correct horse");

  // user and attribute have defaults, but every row in the table sets them explicitly.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Keyring>()> ring;
    std::string stored;
    std::string user = "alice";
    std::string_view attribute = kAttributePassword;
    Keyring::Opened expected;
    std::string value;   // kOpened, kClear
    std::string reason;  // kFailed: a part of the message
  };
  // Replaces the first occurrence of the sealing key's id with the other key's id and leaves the
  // body alone. Because that case's ring holds both keys, the expected failure is that the body
  // does not open, not that a key is missing.
  std::string swappedId = sealed;
  swappedId.replace(swappedId.find(idFirst), idFirst.size(), idSecond);
  // Rows are checked in order. The body is altered 40 and 3 characters from the end. "Alice" shows
  // user names must match exactly. Text without the sealed prefix comes back as kClear and
  // unchanged, even with no key and with embedded NUL bytes, which the 9-byte constructor keeps. A
  // prefix with another version is reported as an unread form; a missing key id, a body cut by 4
  // characters, or those 4 replaced by non-base64 characters is malformed.
  const Case cases[] = {
      {"the key that sealed it", [] { return RingOf({kFirst}); }, sealed, "alice", kAttributePassword,
       Keyring::Opened::kOpened, "correct horse", ""},
      {"the sealing key second in the ring", [] { return RingOf({kSecond, kFirst}); }, sealed, "alice",
       kAttributePassword, Keyring::Opened::kOpened, "correct horse", ""},
      {"a key not held", [] { return RingOf({kSecond}); }, sealed, "alice", kAttributePassword,
       Keyring::Opened::kFailed, "", "key " + idFirst + ", which this host does not hold"},
      {"no key at all", [] { return RingOf({}); }, sealed, "alice", kAttributePassword, Keyring::Opened::kFailed, "",
       "key " + idFirst + ", and this host holds no directory key"},
      {"the ciphertext altered", [] { return RingOf({kFirst}); }, FlipBodyChar(sealed, 40), "alice",
       kAttributePassword, Keyring::Opened::kFailed, "", "does not open"},
      {"the tag altered", [] { return RingOf({kFirst}); }, FlipBodyChar(sealed, 3), "alice", kAttributePassword,
       Keyring::Opened::kFailed, "", "does not open"},
      {"another user's name", [] { return RingOf({kFirst}); }, sealed, "Alice", kAttributePassword,
       Keyring::Opened::kFailed, "", "does not open"},
      {"another attribute", [] { return RingOf({kFirst}); }, sealed, "alice", kAttributePasswordHash,
       Keyring::Opened::kFailed, "", "does not open"},
      {"the key id swapped for another held key's", [] { return RingOf({kFirst, kSecond}); }, swappedId, "alice",
       kAttributePassword, Keyring::Opened::kFailed, "", "does not open"},
      {"a clear value stored before the key", [] { return RingOf({kFirst}); }, "hunter2", "alice",
       kAttributePassword, Keyring::Opened::kClear, "hunter2", ""},
      {"a clear value, no key", [] { return RingOf({}); }, std::string("\x01hunter2\0", 9), "alice",
       kAttributePasswordHash, Keyring::Opened::kClear, std::string("\x01hunter2\0", 9), ""},
      {"a form this host does not read", [] { return RingOf({kFirst}); }, "{AES-256-GCM}v2:" + idFirst + ":AAAA",
       "alice", kAttributePassword, Keyring::Opened::kFailed, "", "a form (v2)"},
      {"no key id", [] { return RingOf({kFirst}); }, "{AES-256-GCM}v1:", "alice", kAttributePassword,
       Keyring::Opened::kFailed, "", "malformed"},
      {"the body cut short", [] { return RingOf({kFirst}); }, sealed.substr(0, sealed.size() - 4), "alice",
       kAttributePassword, Keyring::Opened::kFailed, "", "malformed"},
      {"a body that is not base64", [] { return RingOf({kFirst}); }, sealed.substr(0, sealed.size() - 4) + "!!!!",
       "alice", kAttributePassword, Keyring::Opened::kFailed, "", "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ring per case, so no state carries from one row to the next.
    const auto ring = c.ring();
    // out starts non-empty so that the check below proves a failed Open clears it rather than
    // leaving earlier contents.
    std::string out = "left over", error;
    const Keyring::Opened opened = ring->Open(c.user, c.attribute, BytesOf(c.stored), &out, &error);
    EXPECT_EQ(opened, c.expected);
    if (c.expected == Keyring::Opened::kFailed) {
      EXPECT_TRUE(out.empty());
      // The reason is matched as a substring of the error, so rows give only a distinctive
      // fragment.
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    } else {
      // For kClear rows this also proves clear text passes through byte for byte.
      EXPECT_EQ(out, c.value);
    }
  }
}

TEST(SealedValue, RoundTripsEveryLengthWithAFreshNonceAndHidesTheLength) {
  const auto ring = RingOf({kSecond, kFirst});
  std::string previous;
  // 0 and kMaxSealedValue are the bounds; 1 and 29 must pad to one size and 30 is the next length;
  // 1023 is a mid-range length.
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{29}, std::size_t{30},
                                   std::size_t{1023}, kMaxSealedValue}) {
    SCOPED_TRACE(length);
    std::string value(length, '\0');
    for (std::size_t i = 0; i < length; ++i) value[i] = static_cast<char>('a' + i % 26);
    const std::string sealed = SealOrDie(*ring, "bob", kAttributePasswordHash, value);
    EXPECT_EQ(SealedKeyId(BytesOf(sealed)), KeyIdOf(kSecond)) << "the first key seals";
    // Plain text carries no key id, which is how a clear value is told apart.
    EXPECT_EQ(SealedKeyId(BytesOf(value)), "");
    // Checked only from 4 bytes up, where finding the plaintext's opening characters in the sealed
    // text would not be expected by chance.
    if (length >= 4) {
      EXPECT_EQ(sealed.find(value.substr(0, 4)), std::string::npos);
    }
    // Sealing the same input twice must give different text.
    EXPECT_NE(sealed, SealOrDie(*ring, "bob", kAttributePasswordHash, value)) << "the nonce is fresh";
    std::string out, error;
    ASSERT_EQ(ring->Open("bob", kAttributePasswordHash, BytesOf(sealed), &out, &error), Keyring::Opened::kOpened)
        << error;
    EXPECT_EQ(out, value);
    // previous holds the 1-byte result at this point, since the list visits 1 just before 29.
    if (length == 29) {
      EXPECT_EQ(sealed.size(), previous.size()) << "1 and 29 bytes pad to the same size";
    }
    previous = sealed;
  }
  std::string sealed, error;
  // One byte over the limit is refused, and the error states the limit.
  EXPECT_FALSE(ring->Seal("bob", kAttributePassword, BytesOf(std::string(kMaxSealedValue + 1, 'x')), &sealed, &error));
  EXPECT_NE(error.find("at most 65535"), std::string::npos) << error;
}

TEST(Keyring, RefusesAKeyOfTheWrongSizeOrOneAlreadyHeld) {
  Keyring ring;
  std::string error;
  // A 31-byte all-zero key is refused, and the error names the label it was given.
  const std::array<std::uint8_t, 31> shortKey{};
  EXPECT_FALSE(ring.Add(shortKey, "short.key", &error));
  EXPECT_NE(error.find("short.key"), std::string::npos) << error;
  EXPECT_TRUE(ring.Add(kFirst, "first.key", &error));
  // The same bytes under another label are refused, the error names the label already held, and
  // the ring still holds one key.
  EXPECT_FALSE(ring.Add(kFirst, "again.key", &error));
  EXPECT_NE(error.find("first.key"), std::string::npos) << error;
  EXPECT_EQ(ring.size(), 1u);
  std::string sealed;
  // A ring with no key cannot seal.
  Keyring empty;
  EXPECT_FALSE(empty.Seal("alice", kAttributePassword, BytesOf("x"), &sealed, &error));
}

}  // namespace
}  // namespace wistra::secrets
