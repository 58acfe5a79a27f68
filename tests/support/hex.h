// Hexadecimal text for the tests: expected values written as text, bytes shown
// in failure messages, and the digits of encoded digests.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wistra::test {

using Bytes = std::vector<std::uint8_t>;

enum class HexCase { kLower, kUpper };

// Two digits per byte, nothing between them ("01ab...").
std::string Hex(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::kLower);

// The bytes the digits stand for, two digits per byte in either case; blanks
// between bytes are ignored ("01 ab" and "01AB" alike). Anything else, or an
// odd digit at the end, is a fault of the test itself: the program ends with
// a message naming the text.
Bytes FromHex(std::string_view hex);

}  // namespace wistra::test
