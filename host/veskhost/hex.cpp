/*
 * Converts between bytes and hex text for the command line and output. ParseHex scans every
 * character first, then checks the length, then packs pairs, so a bad character is reported before
 * an odd length. ToHex is its inverse and always writes lower case.
 */
#include "host/veskhost/hex.h"

namespace veskhost {

namespace {
// The value 0 to 15 of one hex digit of either case, or -1, which ParseHex treats as "not a
// digit".
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Bytes> ParseHex(std::string_view text, std::string* why) {
  std::string ignored;
  if (why == nullptr) why = &ignored;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (Nibble(text[i]) < 0) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      // Printable ASCII is quoted and any other byte is shown by its number, so a control
      // character never reaches the message raw; positions count from 1.
      const std::string shown = c >= 0x20 && c < 0x7f ? "'" + std::string(1, text[i]) + "'" : "byte " + std::to_string(c);
      *why = shown + " at position " + std::to_string(i + 1) + " is not a hex digit";
      return std::nullopt;
    }
  }
  if (text.size() % 2 != 0) {
    *why = "odd length (" + std::to_string(text.size()) + " digits): two digits make a byte";
    return std::nullopt;
  }
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // Both digits were checked above; for example, "3F" gives 3 << 4 | 15 = 0x3f.
    out.push_back(static_cast<std::uint8_t>(Nibble(text[i]) << 4 | Nibble(text[i + 1])));
  }
  return out;
}

std::string ToHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

}  // namespace veskhost
