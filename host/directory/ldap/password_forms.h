// The "Password Hash" value and the forms LDAP directories keep in userPassword.
//
// A "Password Hash" value is a type byte followed by type-specific data. The
// server reads a plain text (type 1) and a crypt text (type 4) up to their
// first zero byte; every other type ends with one trailing byte that is never
// read, so a value converted from userPassword gets one added.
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
