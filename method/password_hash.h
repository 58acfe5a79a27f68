// The stored "Password Hash" value, one definition for the server module and
// every host: a type byte, then the type's data. The type numbering is also
// the hash the server asks for and the answer's type.
//
// The server reads a plain text (HASH_PLAIN) and a crypt text (HASH_CRYPT) up
// to their first zero byte, which may be missing; every other type's data ends
// with one trailing byte that is never read, so a value made from a bare digest
// gets one added. The server reads a value of up to kMaxSize bytes: its data
// and the zero it appends behind it fill its 512-byte buffer.
//
// A value holds a password or its digest: the caller keeps the bytes it
// decodes from and wipes them; the decoded form is only views into them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace wistra {

inline constexpr std::int32_t HASH_PLAIN = 1;
inline constexpr std::int32_t HASH_SHA1 = 2;
inline constexpr std::int32_t HASH_MD5 = 3;
inline constexpr std::int32_t HASH_CRYPT = 4;
inline constexpr std::int32_t HASH_CHAP = 5;
inline constexpr std::int32_t HASH_MSCHAP = 6;
inline constexpr std::int32_t HASH_CIFS = 7;
inline constexpr std::int32_t HASH_SALTED_SHA1 = 8;
inline constexpr std::int32_t HASH_HEDRA_PIVO = 9;
inline constexpr std::int32_t HASH_AFP = 10;
inline constexpr std::int32_t HASH_VESK_PELU = 11;
inline constexpr std::int32_t HASH_GALT = 12;

// The name of each type for people: in the operator tool's options and output
// and in the server host's log. The answers a person asks for by name use the
// same words.
struct HashTypeName {
  std::int32_t type;
  const char* name;
};
inline constexpr HashTypeName kHashTypeNames[] = {
    {HASH_PLAIN, "plain"},        {HASH_SHA1, "sha1"},   {HASH_MD5, "md5"},         {HASH_CRYPT, "crypt"},
    {HASH_CHAP, "chap"},          {HASH_MSCHAP, "mschap"}, {HASH_CIFS, "cifs"},     {HASH_SALTED_SHA1, "ssha"},
    {HASH_HEDRA_PIVO, "hedra-pivo"}, {HASH_AFP, "afp"},  {HASH_VESK_PELU, "vesk-pelu"}, {HASH_GALT, "galt"},
};
// The name of type, or nullptr for a type no method knows.
constexpr const char* HashName(std::int32_t type) {
  for (const HashTypeName& entry : kHashTypeNames) {
    if (entry.type == type) return entry.name;
  }
  return nullptr;
}

// --- Every type: the type byte, then the data ------------------------------------

struct PasswordHashValue {
  static constexpr std::size_t kTypeOffset = 0;
  static constexpr std::size_t kDataOffset = 1;
  static constexpr std::size_t kMaxSize = 512;
  // Behind the data of every type but the two texts.
  static constexpr std::size_t kTrailingSize = 1;
};

// --- HASH_PLAIN: the password, optionally a zero -----------------------------------

struct PlainHashValue {
  static constexpr std::size_t kTextOffset = PasswordHashValue::kDataOffset;
  static constexpr std::size_t kMaxTextSize = PasswordHashValue::kMaxSize - kTextOffset;
};

// --- HASH_CRYPT: a traditional crypt text, optionally a zero ----------------------

struct CryptHashValue {
  static constexpr std::size_t kTextOffset = PasswordHashValue::kDataOffset;
  static constexpr std::size_t kTextSize = 13;
  static constexpr std::size_t kSaltSize = 2;  // the text's first characters
  static constexpr std::size_t kSize = kTextOffset + kTextSize;
};

// --- HASH_SHA1 (22 bytes), HASH_MD5 (18 bytes): the digest, one trailing byte -------

struct Sha1HashValue {
  static constexpr std::size_t kDigestOffset = PasswordHashValue::kDataOffset;
  static constexpr std::size_t kDigestSize = 20;
  static constexpr std::size_t kTrailingOffset = 21;
  static constexpr std::size_t kSize = 22;
};

struct Md5HashValue {
  static constexpr std::size_t kDigestOffset = PasswordHashValue::kDataOffset;
  static constexpr std::size_t kDigestSize = 16;
  static constexpr std::size_t kTrailingOffset = 17;
  static constexpr std::size_t kSize = 18;
};

// --- HASH_SALTED_SHA1 (22 to 150 bytes): SHA-1(password ‖ salt), the salt, one trailing byte

struct SaltedSha1HashValue {
  static constexpr std::size_t kDigestOffset = PasswordHashValue::kDataOffset;
  static constexpr std::size_t kDigestSize = Sha1HashValue::kDigestSize;
  static constexpr std::size_t kSaltOffset = 21;
  // The server sends the salt to the client in at most this much extra data.
  static constexpr std::size_t kMaxSaltSize = 128;
  static constexpr std::size_t kMinSize = kSaltOffset + PasswordHashValue::kTrailingSize;
  static constexpr std::size_t kMaxSize = kMinSize + kMaxSaltSize;
};

// --- Decoded ------------------------------------------------------------------------

// A value as the server reads it; views into the bytes it was decoded from.
struct PasswordHash {
  std::int32_t type = 0;
  // What a password is checked against: a text up to its first zero, or the
  // data without its trailing byte.
  std::span<const std::uint8_t> secret;
  // HASH_SALTED_SHA1 only: the secret's first kDigestSize bytes and the rest,
  // when the secret holds a whole digest.
  std::span<const std::uint8_t> digest;
  std::span<const std::uint8_t> salt;
};

// True for the stored types a typed password is checked against; a value of
// any other type matches only an answer of its own type.
constexpr bool IsPasswordCheckedType(std::int32_t type) {
  return type == HASH_PLAIN || type == HASH_SHA1 || type == HASH_MD5 || type == HASH_CRYPT || type == HASH_SALTED_SHA1;
}

// True for the types whose data is a text up to its first zero.
constexpr bool IsTextHashType(std::int32_t type) { return type == HASH_PLAIN || type == HASH_CRYPT; }

// Reads value as the server does: false only for a value without its type byte
// (nothing useful is left in *out then). The lengths are not judged here: a
// SHA-1 value of the wrong size decodes, and the check that reads it refuses it.
bool DecodePasswordHash(std::span<const std::uint8_t> value, PasswordHash* out);

// The size of the value of type that holds secret (for HASH_SALTED_SHA1, the
// digest followed by the salt): texts without a zero, other types with their
// trailing byte.
constexpr std::size_t PasswordHashSize(std::int32_t type, std::size_t secretSize) {
  return PasswordHashValue::kDataOffset + secretSize + (IsTextHashType(type) ? 0 : PasswordHashValue::kTrailingSize);
}

// Writes the value of type that holds secret at the start of out and returns
// the count written, or 0 when out is too small (nothing useful is left in out
// then). The trailing byte is a zero.
std::size_t EncodePasswordHash(std::int32_t type, std::span<const std::uint8_t> secret, std::span<std::uint8_t> out);

}  // namespace wistra
