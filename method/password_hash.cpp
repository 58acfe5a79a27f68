/*
 * Decodes and encodes the stored password-hash value. The layout is the type byte, then either a
 * text read up to its first zero or data with one trailing byte. Decoding only makes views into
 * the caller's bytes. Encoding goes through a bounded writer, and the compile-time checks tie the
 * offsets to the sizes.
 */
#include "method/password_hash.h"

#include "method/bytes.h"

namespace wistra {
namespace {

// The order of the reads and puts below is the layout; these say it is the one
// the offsets name.
static_assert(PasswordHashValue::kTypeOffset + 1 == PasswordHashValue::kDataOffset);
static_assert(CryptHashValue::kSaltSize <= CryptHashValue::kTextSize);
static_assert(Sha1HashValue::kDigestOffset + Sha1HashValue::kDigestSize == Sha1HashValue::kTrailingOffset);
static_assert(Sha1HashValue::kTrailingOffset + PasswordHashValue::kTrailingSize == Sha1HashValue::kSize);
static_assert(Md5HashValue::kDigestOffset + Md5HashValue::kDigestSize == Md5HashValue::kTrailingOffset);
static_assert(Md5HashValue::kTrailingOffset + PasswordHashValue::kTrailingSize == Md5HashValue::kSize);
static_assert(SaltedSha1HashValue::kDigestOffset + SaltedSha1HashValue::kDigestSize == SaltedSha1HashValue::kSaltOffset);
static_assert(SaltedSha1HashValue::kMaxSize <= PasswordHashValue::kMaxSize);
static_assert(PasswordHashSize(HASH_SHA1, Sha1HashValue::kDigestSize) == Sha1HashValue::kSize);
static_assert(PasswordHashSize(HASH_MD5, Md5HashValue::kDigestSize) == Md5HashValue::kSize);
static_assert(PasswordHashSize(HASH_CRYPT, CryptHashValue::kTextSize) == CryptHashValue::kSize);
// Worked: 1 + 511 + 0 = 512 = kMaxSize, because a text type gets no trailing byte.
static_assert(PasswordHashSize(HASH_PLAIN, PlainHashValue::kMaxTextSize) == PasswordHashValue::kMaxSize);
static_assert(PasswordHashSize(HASH_SALTED_SHA1, SaltedSha1HashValue::kDigestSize) == SaltedSha1HashValue::kMinSize);

}  // namespace

bool DecodePasswordHash(std::span<const std::uint8_t> value, PasswordHash* out) {
  *out = PasswordHash{};
  ByteReader r(value);
  std::uint8_t type = 0;
  if (!r.ReadU8(&type)) return false;
  out->type = type;
  const std::span<const std::uint8_t> data = r.rest();
  if (IsTextHashType(out->type)) {
    out->secret = TextBeforeZero(data);
  } else {
    // Drops the trailing byte, and empty data stays empty instead of underflowing. A 22-byte SHA-1
    // value gives 21 data bytes and a 20-byte secret.
    out->secret = data.first(data.empty() ? 0 : data.size() - PasswordHashValue::kTrailingSize);
  }
  if (out->type == HASH_SALTED_SHA1) {
    ByteReader parts(out->secret);
    // A secret shorter than a digest leaves digest and salt empty.
    if (parts.ReadBytes(SaltedSha1HashValue::kDigestSize, &out->digest)) out->salt = parts.rest();
  }
  return true;
}

std::size_t EncodePasswordHash(std::int32_t type, std::span<const std::uint8_t> secret, std::span<std::uint8_t> out) {
  // A type that does not fit its one byte writes nothing and gives 0.
  if (type < 0 || type > 0xFF) return 0;
  ByteWriter w(out);
  w.PutU8(static_cast<std::uint8_t>(type));
  w.PutBytes(secret);
  if (!IsTextHashType(type)) w.PutZeros(PasswordHashValue::kTrailingSize);
  // Because a failed put sticks, one check covers all three puts.
  return w.ok() ? w.size() : 0;
}

}  // namespace wistra
