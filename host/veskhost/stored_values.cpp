/*
 * Builds the stored password values a host tool writes, and parses ready-made ones given on the
 * command line. MakeValue refuses a salt the scheme cannot take, then routes to local helpers that
 * hash with Nettle SHA-1 or MD5 or with crypt_rn; galt is hashed by the tarn host into separate
 * salt and hash fields. PasswordHashArg accepts either a directory's {SCHEME} form or raw hex.
 * KindName and SchemeNamed map type numbers and names. Bad input is reported by throwing Usage.
 */
#include "host/veskhost/stored_values.h"

#include <crypt.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <string.h>

#include "method/wire.h"
#include "platform/tarn/tarn_host.h"
#include "host/directory/ldap/password_forms.h"
#include "host/veskhost/cli.h"

namespace veskhost {

namespace {

// A salted SHA-1 salt as the common LDAP tools make it.
constexpr std::size_t kSshaSaltSize = 8;
// 64 characters, so b % 64 at the random salt reaches every one, each equally often since 256 is a
// multiple of 64.
constexpr char kCryptAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// type ‖ digest ‖ salt ‖ the trailing byte the server's reader skips.
Bytes Typed(int type, const Bytes& digest, const Bytes& salt = {}) {
  Bytes value{static_cast<std::uint8_t>(type)};
  value.insert(value.end(), digest.begin(), digest.end());
  value.insert(value.end(), salt.begin(), salt.end());
  value.push_back(0);
  return value;
}

// The salt is hashed after the password, giving SHA1(password ‖ salt).
Bytes Sha1(const std::string& password, const Bytes& salt = {}) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, password.size(), BytesOf(password));
  sha1_update(&ctx, salt.size(), salt.data());
  Bytes d(SHA1_DIGEST_SIZE);
  sha1_digest(&ctx, d.size(), d.data());
  explicit_bzero(&ctx, sizeof ctx);  // Nettle keeps the input's tail in its block
  return d;
}

Bytes Md5(const std::string& password) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, password.size(), BytesOf(password));
  Bytes d(MD5_DIGEST_SIZE);
  md5_digest(&ctx, d.size(), d.data());
  explicit_bzero(&ctx, sizeof ctx);
  return d;
}

// The result is the type byte plus crypt's text, with no trailing zero byte, unlike Typed.
Bytes Crypt(const std::string& password, const std::optional<std::string>& given) {
  std::string salt;
  if (given) {
    if (given->size() != 2 || given->find_first_not_of(kCryptAlphabet) != std::string::npos) {
      throw Usage{"--salt: a crypt salt is two characters from [./0-9A-Za-z]"};
    }
    salt = *given;
  } else {
    for (std::uint8_t b : RandomBytes(2)) salt += kCryptAlphabet[b % 64];
  }
  crypt_data data{};
  const char* text = crypt_rn(password.c_str(), salt.c_str(), &data, sizeof data);
  // crypt reports failure either as null or as text starting with '*'.
  if (text == nullptr || text[0] == '*') throw Usage{"crypt refused the salt \"" + salt + "\""};
  const std::string_view crypted(text);
  Bytes value(1 + crypted.size());
  value[0] = static_cast<std::uint8_t>(wistra::HASH_CRYPT);
  std::copy(crypted.begin(), crypted.end(), value.begin() + 1);
  explicit_bzero(&data, sizeof data);
  return value;
}

}  // namespace

std::string KindName(std::uint8_t type) {
  static constexpr const char* kNames[] = {nullptr, "plain", "sha1",       "md5", "crypt",     "chap", "mschap",
                                           "cifs",  "ssha",  "hedra-pivo", "afp", "vesk-pelu", "galt"};
  // Slot 0 is null and skipped: 8 gives "ssha", while 0 or 13 gives "type 0" or "type 13".
  if (type >= 1 && type < std::size(kNames)) return kNames[type];
  return "type " + std::to_string(type);
}

Bytes PasswordHashArg(const std::string& option, const std::string& text) {
  // A leading brace selects the directory form; any other text must parse as hex.
  if (!text.empty() && text[0] == '{') {
    std::string why;
    auto value = vesk::directory::FromUserPassword(text, &why);
    if (!value) throw Usage{option + ": " + why};
    return *value;
  }
  std::string why;
  auto bytes = ParseHex(text, &why);
  if (!bytes) {
    throw Usage{option + ": not an even-length hex string: " + why + "; a directory's form starts with its scheme, "
                "such as {SSHA}, and a cleartext password is given as {CLEARTEXT}password"};
  }
  // Empty text can pass ParseHex, so it is refused here.
  if (bytes->empty()) throw Usage{option + ": the value is empty"};
  return *bytes;
}

std::optional<Scheme> SchemeNamed(const std::string& name) {
  static const std::pair<const char*, Scheme> kSchemes[] = {{"plain", Scheme::kPlain}, {"sha1", Scheme::kSha1},
                                                           {"md5", Scheme::kMd5},     {"crypt", Scheme::kCrypt},
                                                           {"ssha", Scheme::kSsha},   {"galt", Scheme::kGalt}};
  for (const auto& [n, s] : kSchemes) {
    if (name == n) return s;
  }
  return std::nullopt;
}

HashedValue MakeValue(Scheme scheme, const std::string& password, const std::optional<std::string>& salt) {
  // These three schemes are unsalted, so a given --salt is an error rather than silently dropped.
  if (salt && (scheme == Scheme::kPlain || scheme == Scheme::kSha1 || scheme == Scheme::kMd5)) {
    throw Usage{"--salt: this scheme takes no salt"};
  }
  HashedValue out;
  switch (scheme) {
    case Scheme::kPlain:
      // Plain stores the password bytes after the type byte, without Typed's trailing zero.
      out.value = Bytes{static_cast<std::uint8_t>(wistra::HASH_PLAIN)};
      out.value.insert(out.value.end(), password.begin(), password.end());
      break;
    case Scheme::kSha1:
      out.value = Typed(wistra::HASH_SHA1, Sha1(password));
      break;
    case Scheme::kMd5:
      out.value = Typed(wistra::HASH_MD5, Md5(password));
      break;
    case Scheme::kCrypt:
      out.value = Crypt(password, salt);
      break;
    case Scheme::kSsha: {
      // A given salt is read as hex; otherwise 8 random bytes are drawn.
      const Bytes s = salt ? HexArg("--salt", *salt) : RandomBytes(kSshaSaltSize);
      out.value = Typed(wistra::HASH_SALTED_SHA1, Sha1(password, s), s);
      break;
    }
    // Galt leaves value empty and fills galtSalt and galtHash instead; the hash is sized before
    // the host call writes into it.
    case Scheme::kGalt:
      out.galtSalt = salt ? SaltArg("--salt", *salt) : RandomBytes(tarn::kGaltSaltSize);
      out.galtHash.resize(tarn::kGaltHashSize);
      TarnHost_GaltHash(out.galtSalt.data(), BytesOf(password), static_cast<std::uint32_t>(password.size()),
                        out.galtHash.data());
      break;
  }
  return out;
}

}  // namespace veskhost
