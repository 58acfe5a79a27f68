#include "host/veskhost/stored_values.h"

#include <crypt.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>

#include <cstring>

#include "method/password_hash.h"
#include "platform/tarn/tarn_host.h"
#include "host/directory/password_forms.h"
#include "host/veskhost/cli.h"
#include "osa/secure.h"

namespace veskhost {

namespace {

// A salted SHA-1 salt as the common LDAP tools make it.
constexpr std::size_t kSshaSaltSize = 8;
constexpr char kCryptAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The value of type holding secret (for salted SHA-1, the digest and the salt).
Bytes Typed(std::int32_t type, std::span<const std::uint8_t> secret) {
  Bytes value(wistra::PasswordHashSize(type, secret.size()));
  wistra::EncodePasswordHash(type, secret, value);
  return value;
}

Bytes Sha1(const std::string& password, const Bytes& salt = {}) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, password.size(), BytesOf(password));
  sha1_update(&ctx, salt.size(), salt.data());
  Bytes d(SHA1_DIGEST_SIZE);
  sha1_digest(&ctx, d.size(), d.data());
  osa::Wipe(&ctx, sizeof ctx);  // Nettle keeps the input's tail in its block
  return d;
}

Bytes Md5(const std::string& password) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, password.size(), BytesOf(password));
  Bytes d(MD5_DIGEST_SIZE);
  md5_digest(&ctx, d.size(), d.data());
  osa::Wipe(&ctx, sizeof ctx);
  return d;
}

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
  if (text == nullptr || text[0] == '*') throw Usage{"crypt refused the salt \"" + salt + "\""};
  const Bytes value =
      Typed(wistra::HASH_CRYPT, std::span(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)));
  osa::Wipe(&data, sizeof data);
  return value;
}

}  // namespace

std::string KindName(std::uint8_t type) {
  if (const char* name = wistra::HashName(type)) return name;
  return "type " + std::to_string(type);
}

std::string KindNumbers() {
  std::string list;
  for (const wistra::HashTypeName& entry : wistra::kHashTypeNames) {
    list += (list.empty() ? "" : ", ") + std::to_string(entry.type) + " " + entry.name;
  }
  return list;
}

Bytes PasswordHashArg(const std::string& option, const std::string& text) {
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
  if (salt && (scheme == Scheme::kPlain || scheme == Scheme::kSha1 || scheme == Scheme::kMd5)) {
    throw Usage{"--salt: this scheme takes no salt"};
  }
  HashedValue out;
  switch (scheme) {
    case Scheme::kPlain:
      out.value = Typed(wistra::HASH_PLAIN, std::span(BytesOf(password), password.size()));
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
      const Bytes s = salt ? HexArg("--salt", *salt) : RandomBytes(kSshaSaltSize);
      Bytes joined = Sha1(password, s);
      joined.insert(joined.end(), s.begin(), s.end());
      out.value = Typed(wistra::HASH_SALTED_SHA1, joined);
      break;
    }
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
