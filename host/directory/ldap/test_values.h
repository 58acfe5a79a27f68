// Expected values for the tests of userPassword forms, built without the code
// under test: base-64 from Nettle, typed values byte by byte.
#pragma once
#include <nettle/base64.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace vesk::directory::testing {

// The padded base-64 text of bytes.
inline std::string Base64(std::span<const std::uint8_t> bytes) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  base64_encode_raw(out.data(), bytes.size(), bytes.data());
  return out;
}

// A typed "Password Hash" value: the type byte, then the parts.
inline std::vector<std::uint8_t> Typed(std::uint8_t type, std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> value{type};
  for (auto p : parts) value.insert(value.end(), p.begin(), p.end());
  return value;
}

}  // namespace vesk::directory::testing
