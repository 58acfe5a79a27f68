/*
 * Converts LDAP userPassword texts (a braced scheme name such as {SSHA}, {SHA}, {MD5} or {CRYPT}
 * followed by its data, or bare cleartext) to and from typed byte values that the server checks
 * passwords against, and explains in words why a value fails. FromUserPassword picks a builder by
 * the scheme name. Each builder decodes and size-checks its part, and Typed lays out the type
 * byte, the data and, for digest types, a trailing byte. CheckPasswordHash tests a typed value
 * against its type's layout and returns an empty string when it fits. ToUserPassword runs that
 * check first and only then turns the value back into text, and every value the builders produce
 * fits the layout the matching check accepts.
 */
#include "host/directory/ldap/password_forms.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>

namespace vesk::directory {
namespace {

// Type bytes that open each typed value; CheckPasswordHash accepts only these five and refuses
// every other type byte.
constexpr std::uint8_t kTypePlain = 1;
constexpr std::uint8_t kTypeSha1 = 2;
constexpr std::uint8_t kTypeMd5 = 3;
constexpr std::uint8_t kTypeCrypt = 4;
constexpr std::uint8_t kTypeSaltedSha1 = 8;

// Raw digest sizes in bytes and the length of a traditional crypt text, so a SHA-1 value takes 1 +
// 20 + 1 = 22 bytes and an MD5 value 18.
constexpr std::size_t kSha1Size = 20;
constexpr std::size_t kMd5Size = 16;
constexpr std::size_t kCryptTextSize = 13;
// The server reads a value of up to 512 bytes: its data and a zero appended
// behind it fill a 512-byte buffer.
constexpr std::size_t kMaxValueSize = 512;
// It sends a salted SHA-1 value's salt to the client in at most 128 bytes of extra data.
constexpr std::size_t kMaxSaltSize = 128;
// A plain text fills the value but for its type byte.
constexpr std::size_t kMaxPlainSize = kMaxValueSize - 1;

// Appended to the refusal for any braced scheme name that FromUserPassword does not recognize.
constexpr std::string_view kWhatTheMethodChecks =
    "the method checks {SSHA}, {SHA}, {MD5}, {CRYPT} with a traditional 13-character crypt text, and cleartext";

// ---- base-64 (RFC 4648, with padding) ----

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Digit(char c) {
  // The digit is the character's position in the alphabet, so 'A' gives 0 and '/' gives 63; '='
  // and every other character give -1.
  const std::size_t at = kBase64Alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The bytes of a padded base-64 text; nullopt for any other character, a length
// that is not a multiple of 4, or padding anywhere but at the end.
std::optional<Bytes> DecodeBase64(std::string_view text) {
  // Empty text passes this test and decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two trailing '=' count as padding; an earlier '=', or a third one, reaches the digit
  // loop and fails there as a non-digit.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int digit = Base64Digit(text[i]);
    if (digit < 0) return std::nullopt;
    // Each digit adds 6 bits, and a byte is emitted once 8 are held, keeping the remainder; older
    // bits shifting off the top lose nothing needed, since only the low held + 8 bits are read.
    // Example: "QQ==" gives digits 16 and 16, 12 bits held, and 1040 >> 4 = 65, one byte 'A'.
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
    }
  }
  return out;
}

std::string EncodeBase64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    // A group of n bytes yields n + 1 digits followed by '=' up to four characters. A lone 65
    // gives digits 16 and 16 and so "QQ==", the reverse of the decoding example.
    for (std::size_t d = 0; d < 4; ++d) {
      out.push_back(d <= n ? kBase64Alphabet[(group >> (18 - 6 * d)) & 0x3f] : '=');
    }
  }
  return out;
}

// ---- crypt texts ----

bool IsCryptCharacter(char c) {
  return c == '.' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Empty when text is a traditional crypt text; otherwise what it is instead.
std::string DescribeCryptText(std::string_view text) {
  // A '$' start with a second '$' names a modular crypt scheme, and its id up to that '$', such as
  // "$1$", goes into the message; shorter texts, or texts with no second '$', fall through to the
  // length test.
  if (text.size() >= 3 && text[0] == '$') {
    const std::size_t end = text.find('$', 1);
    if (end != std::string_view::npos) {
      return "a " + std::string(text.substr(0, end + 1)) +
             " crypt text, which the method cannot check: it checks only traditional crypt";
    }
  }
  // Length is tested before characters, so a 12-character text is reported by its length even if
  // it also has a bad character.
  if (text.size() != kCryptTextSize) return "a text of " + std::to_string(text.size()) + " characters";
  if (!std::all_of(text.begin(), text.end(), IsCryptCharacter)) return "a character outside [./0-9A-Za-z]";
  return {};
}

// A view over the same bytes, usable only while they live.
std::string_view AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Pluralizes the unit: "1 byte", "2 bytes".
std::string CountOf(std::size_t n, const char* unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

// The text of a type 1 or 4 value, which ends at its first zero byte; nullopt
// (with *why) when bytes other than that one zero follow it.
std::optional<std::string_view> ZeroEndedText(std::span<const std::uint8_t> data, std::string* why) {
  const auto zero = std::find(data.begin(), data.end(), std::uint8_t{0});
  const std::size_t length = static_cast<std::size_t>(zero - data.begin());
  // Without a zero, length is the whole span and the text is all of it. A zero as the last byte is
  // accepted and left out of the text. Example: "abc\0x" has length 3, and 3 + 1 < 5, so it is
  // refused for 1 byte after the zero.
  if (length + 1 < data.size()) {
    *why = CountOf(data.size() - length - 1, "byte") + " after the zero that ends its text, which the server never reads";
    return std::nullopt;
  }
  return AsText(data.first(length));
}

std::string CheckPlain(std::span<const std::uint8_t> value) {
  constexpr std::string_view kLayout =
      "a type 1 value is the type byte and the password (1 to 511 bytes), optionally followed by a zero byte; ";
  std::string why;
  // value holds at least the type byte because CheckPasswordHash refuses empty values before
  // dispatching here, and its 512-byte cap bounds the password to 511 bytes.
  const std::optional<std::string_view> text = ZeroEndedText(value.subspan(1), &why);
  if (!text) return std::string(kLayout) + "this one has " + why;
  // A value of just the type byte, or the type byte and a zero, holds an empty password.
  if (text->empty()) return std::string(kLayout) + "this one holds no password";
  return {};
}

std::string CheckCrypt(std::span<const std::uint8_t> value) {
  constexpr std::string_view kLayout =
      "a type 4 value is the type byte and a traditional 13-character crypt text (its first two characters the "
      "salt, every character from [./0-9A-Za-z]), optionally followed by a zero byte; ";
  std::string why;
  const std::optional<std::string_view> text = ZeroEndedText(value.subspan(1), &why);
  if (!text) return std::string(kLayout) + "this one has " + why;
  // The text must be 13 crypt characters; a modular "$id$" form is refused with its id named.
  if (std::string what = DescribeCryptText(*text); !what.empty()) {
    return std::string(kLayout) + "this one holds " + what;
  }
  return {};
}

std::string CheckDigest(std::span<const std::uint8_t> value, const char* name, std::size_t digestSize) {
  // Type byte, digest, then a trailing byte whose content is not checked: 22 bytes for SHA-1 and
  // 18 for MD5.
  const std::size_t expected = 1 + digestSize + 1;
  if (value.size() == expected) return {};
  return "a type " + std::to_string(value[0]) + " value is the type byte, a " + std::to_string(digestSize) + "-byte " +
         name + " digest and one trailing byte (" + std::to_string(expected) + " bytes); this one has " +
         std::to_string(value.size());
}

std::string CheckSaltedSha1(std::span<const std::uint8_t> value) {
  constexpr std::size_t kShortest = 1 + kSha1Size + 1;
  // The size test runs first, so the subtraction cannot wrap. Sizes from 22 to 150 pass, and 150
  // means a 128-byte salt.
  if (value.size() >= kShortest && value.size() - kShortest <= kMaxSaltSize) return {};
  return "a type 8 value is the type byte, a 20-byte SHA-1 digest of the password and salt, the salt (0 to " +
         std::to_string(kMaxSaltSize) + " bytes) and one trailing byte (" + std::to_string(kShortest) + " to " +
         std::to_string(kShortest + kMaxSaltSize) + " bytes); this one has " + std::to_string(value.size());
}

// Builds a typed value: the type byte, the parts, and the trailing byte the
// server's reader skips (none for plain and crypt texts).
Bytes Typed(std::uint8_t type, std::span<const std::uint8_t> data) {
  Bytes value;
  // Room for the type byte and the possible trailing byte.
  value.reserve(data.size() + 2);
  value.push_back(type);
  value.insert(value.end(), data.begin(), data.end());
  // Digest types get the trailing zero, which is why CheckDigest and CheckSaltedSha1 count one
  // byte past the data; plain and crypt texts end without it, which their checks accept.
  if (type != kTypePlain && type != kTypeCrypt) value.push_back(0);
  return value;
}

Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Compares byte by byte after toupper, so "{ssha}" matches "{SSHA}"; the unsigned char cast
  // keeps bytes above 127 inside toupper's domain.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// why may be null, in which case the reason is dropped; the result is always nullopt.
std::optional<Bytes> Refuse(std::string* why, std::string message) {
  if (why != nullptr) *why = std::move(message);
  return std::nullopt;
}

std::optional<Bytes> FromCleartext(std::string_view text, std::string* why) {
  if (text.empty()) return Refuse(why, "the cleartext password is empty");
  if (text.find('\0') != std::string_view::npos) {
    return Refuse(why, "a cleartext password with a zero byte cannot be checked: the server reads it only up to that byte");
  }
  // Together with the type byte, this caps the value at the server's 512 bytes.
  if (text.size() > kMaxPlainSize) {
    return Refuse(why, "a cleartext password is at most " + std::to_string(kMaxPlainSize) + " bytes; this one has " +
                           std::to_string(text.size()));
  }
  return Typed(kTypePlain, BytesOf(text));
}

std::optional<Bytes> FromDigest(std::string_view scheme, std::string_view text, std::uint8_t type, const char* name,
                                std::size_t digestSize, std::string* why) {
  const std::optional<Bytes> digest = DecodeBase64(text);
  if (!digest) return Refuse(why, "the " + std::string(scheme) + " value is not valid base-64");
  // The digest must decode to exactly its raw size; SHA-1's 20 bytes, for example, take 28 base-64
  // characters ending in one '='.
  if (digest->size() != digestSize) {
    return Refuse(why, "a " + std::string(scheme) + " value is a base-64 " + name + " digest of " +
                           std::to_string(digestSize) + " bytes; this one holds " + CountOf(digest->size(), "byte"));
  }
  return Typed(type, *digest);
}

std::optional<Bytes> FromSaltedSha1(std::string_view text, std::string* why) {
  const std::optional<Bytes> joined = DecodeBase64(text);
  if (!joined) return Refuse(why, "the {SSHA} value is not valid base-64");
  // The decoded bytes are the digest followed by the salt and stay together. From 20 to 148 bytes
  // pass, so the typed value is 22 to 150 bytes, which CheckSaltedSha1 accepts.
  if (joined->size() < kSha1Size || joined->size() - kSha1Size > kMaxSaltSize) {
    return Refuse(why, "a {SSHA} value is a base-64 SHA-1 digest of 20 bytes followed by a salt of at most " +
                           std::to_string(kMaxSaltSize) + " bytes; this one holds " + CountOf(joined->size(), "byte"));
  }
  return Typed(kTypeSaltedSha1, *joined);
}

std::optional<Bytes> FromCrypt(std::string_view text, std::string* why) {
  if (std::string what = DescribeCryptText(text); !what.empty()) {
    return Refuse(why, "a {CRYPT} value is a traditional 13-character crypt text, every character from "
                       "[./0-9A-Za-z]; this one holds " + what);
  }
  // Stored without the "{CRYPT}" prefix and without a trailing zero, 14 bytes in all.
  return Typed(kTypeCrypt, BytesOf(text));
}

}  // namespace

std::optional<Bytes> FromUserPassword(std::string_view value, std::string* why) {
  if (value.empty()) return Refuse(why, "the userPassword value is empty");
  // close is the first '}', so the scheme is everything up to it, braces included.
  const std::size_t close = value.find('}');
  // A value that does not open with a braced scheme name is a cleartext password.
  if (value[0] != '{' || close == std::string_view::npos) return FromCleartext(value, why);

  const std::string_view scheme = value.substr(0, close + 1);
  const std::string_view rest = value.substr(close + 1);
  // Scheme names match regardless of case. rest may be empty, and every builder below refuses an
  // empty rest.
  if (EqualsIgnoringCase(scheme, "{SSHA}")) return FromSaltedSha1(rest, why);
  if (EqualsIgnoringCase(scheme, "{SHA}")) return FromDigest("{SHA}", rest, kTypeSha1, "SHA-1", kSha1Size, why);
  if (EqualsIgnoringCase(scheme, "{MD5}")) return FromDigest("{MD5}", rest, kTypeMd5, "MD5", kMd5Size, why);
  if (EqualsIgnoringCase(scheme, "{CRYPT}")) return FromCrypt(rest, why);
  if (EqualsIgnoringCase(scheme, "{CLEARTEXT}")) return FromCleartext(rest, why);
  // A braced name that is not one of the five above is refused rather than taken as cleartext, so
  // a password such as "{x}y" needs the {CLEARTEXT} prefix.
  return Refuse(why, std::string(scheme) + " is not a scheme the method can check; " + std::string(kWhatTheMethodChecks));
}

std::optional<std::string> ToUserPassword(std::span<const std::uint8_t> value) {
  // Validation comes first, so the dereferences and first() calls below work on a value whose
  // layout is already known.
  if (!CheckPasswordHash(value).empty()) return std::nullopt;
  const std::span<const std::uint8_t> data = value.subspan(1);
  switch (value[0]) {
    case kTypePlain: {
      std::string why;
      // CheckPlain passed, so the text exists and is non-empty, which front() below relies on.
      const std::string_view text = *ZeroEndedText(data, &why);
      // A password that looks like a scheme name would be read as one.
      const bool looksLikeScheme = text.front() == '{' && text.find('}') != std::string_view::npos;
      // Example: the password "{x}y" becomes "{CLEARTEXT}{x}y", which FromUserPassword splits at
      // the first '}' back into {CLEARTEXT} and "{x}y".
      return (looksLikeScheme ? "{CLEARTEXT}" : "") + std::string(text);
    }
    case kTypeSha1:
      // Only the digest is encoded; the trailing byte is dropped.
      return "{SHA}" + EncodeBase64(data.first(kSha1Size));
    case kTypeMd5:
      return "{MD5}" + EncodeBase64(data.first(kMd5Size));
    case kTypeCrypt: {
      std::string why;
      // The crypt text goes out as it is, without any trailing zero.
      return "{CRYPT}" + std::string(*ZeroEndedText(data, &why));
    }
    case kTypeSaltedSha1:
      // Everything but the trailing byte, that is the digest and salt together, goes into the
      // base-64.
      return "{SSHA}" + EncodeBase64(data.first(data.size() - 1));
    default:
      return std::nullopt;
  }
}

std::string CheckPasswordHash(std::span<const std::uint8_t> value) {
  if (value.empty()) return "the value is empty; a value is a type byte followed by its data";
  // Tested before the type, so every type shares the 512-byte cap.
  if (value.size() > kMaxValueSize) {
    return "the server reads values of at most " + std::to_string(kMaxValueSize) + " bytes; this one has " +
           std::to_string(value.size());
  }
  switch (value[0]) {
    case kTypePlain:
      return CheckPlain(value);
    case kTypeSha1:
      return CheckDigest(value, "SHA-1", kSha1Size);
    case kTypeMd5:
      return CheckDigest(value, "MD5", kMd5Size);
    case kTypeCrypt:
      return CheckCrypt(value);
    case kTypeSaltedSha1:
      return CheckSaltedSha1(value);
    default:
      return "type " + std::to_string(value[0]) +
             " is not one the server can check a password against; it checks types 1 (plain), 2 (SHA-1), "
             "3 (MD5), 4 (crypt) and 8 (salted SHA-1)";
  }
}

}  // namespace vesk::directory
