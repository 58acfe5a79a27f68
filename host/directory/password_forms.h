// The forms directories keep in userPassword, converted to and from the stored
// "Password Hash" value (method/password_hash.h), and the check of a value
// against what the server can read. Both stores and veskhost use them.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::directory {

using Bytes = std::vector<std::uint8_t>;

// The typed "Password Hash" value for a userPassword value the method can check:
// {SSHA} (digest then salt, base-64), {SHA}, {MD5} (base-64), {CRYPT} with a
// traditional 13-character crypt text, or a cleartext (no scheme, or
// {CLEARTEXT}); scheme names in any case. nullopt, with *why saying what is
// wrong and what the method can check, for anything else.
std::optional<Bytes> FromUserPassword(std::string_view value, std::string* why);

// The userPassword form of a typed value that CheckPasswordHash accepts and
// that has one (types 1, 2, 3, 4 and 8); nullopt otherwise.
std::optional<std::string> ToUserPassword(std::span<const std::uint8_t> value);

// Empty when the server can check value; otherwise a message naming the layout
// the server expects for its type and what this value holds instead.
std::string CheckPasswordHash(std::span<const std::uint8_t> value);

}  // namespace vesk::directory
