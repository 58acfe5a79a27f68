/*
 * Converts bytes to and from hex text: Hex writes the high nibble then the low one (0xAB gives
 * "ab" or "AB"), and FromHex pairs digits back into bytes, aborting through Malformed on any other
 * character.
 */
#include "tests/support/hex.h"

#include <cstdio>
#include <cstdlib>

namespace wistra::test {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void Malformed(std::string_view hex) {
  std::fprintf(stderr, "FromHex: not hexadecimal bytes: \"%.*s\"\n", static_cast<int>(hex.size()), hex.data());
  std::abort();
}

}  // namespace

std::string Hex(std::span<const std::uint8_t> bytes, HexCase letters) {
  const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Bytes FromHex(std::string_view hex) {
  Bytes out;
  int high = -1;
  for (const char c : hex) {
    // Blanks are skipped only between bytes; one between the two digits of a byte, as in "0 1", is
    // malformed.
    if (c == ' ' && high < 0) continue;
    const int v = DigitValue(c);
    if (v < 0) Malformed(hex);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) Malformed(hex);
  return out;
}

}  // namespace wistra::test
