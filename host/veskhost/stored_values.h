// "Password Hash" values as a person gives and reads them: hex or the forms
// LDAP directories keep in userPassword, made from a password by a scheme, and
// named by kind in output (the values themselves are secrets).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "host/veskhost/hex.h"

namespace veskhost {

// The kind of a "Password Hash" value's type byte: "plain", "sha1", "md5",
// "crypt", "chap", "mschap", "cifs", "ssha", "hedra-pivo", "afp",
// "vesk-pelu", "galt", or "type N".
std::string KindName(std::uint8_t type);

// A "Password Hash" value given to `option`: hex (type byte first), or a
// userPassword form ({SSHA}, {SHA}, {MD5}, {CRYPT}, {CLEARTEXT}text). A bare
// cleartext needs its {CLEARTEXT} prefix, so that no password is ever taken
// for hex. Throws Usage saying what is wrong.
Bytes PasswordHashArg(const std::string& option, const std::string& text);

// The schemes `hash` and `user set --hash` make values with.
enum class Scheme { kPlain, kSha1, kMd5, kCrypt, kSsha, kGalt };
inline constexpr const char* kSchemeNames = "plain, sha1, md5, crypt, ssha, galt";
std::optional<Scheme> SchemeNamed(const std::string& name);

// What a scheme makes from a password: the "Password Hash" value, or for
// kGalt the Galt hash and its salt.
struct HashedValue {
  Bytes value;
  Bytes galtHash, galtSalt;
};
// `salt` as given on the command line (hex; for crypt its two characters);
// drawn at random when absent. Throws Usage for a salt the scheme cannot take.
HashedValue MakeValue(Scheme scheme, const std::string& password, const std::optional<std::string>& salt);

}  // namespace veskhost
