#include "host/net/decoy.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "host/secrets/keyring.h"
#include "method/password_hash.h"

namespace vesk::net {

namespace {

constexpr char kCryptAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool IsCryptCharacter(std::uint8_t b) { return b != 0 && std::strchr(kCryptAlphabet, b) != nullptr; }

// `length` bytes keyed by the secret, for one purpose (`label`) and one name.
std::vector<std::uint8_t> Stream(const std::vector<std::uint8_t>& secret, const char* label, const std::string& name,
                                 std::size_t length) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t block = 0; out.size() < length; ++block) {
    std::vector<std::uint8_t> input(label, label + std::strlen(label) + 1);  // the zero ends the label
    for (int i = 0; i < 4; ++i) input.push_back(static_cast<std::uint8_t>(block >> (8 * i)));
    input.insert(input.end(), name.begin(), name.end());
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned macLength = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), input.data(), input.size(), mac, &macLength);
    out.insert(out.end(), mac, mac + macLength);
    OPENSSL_cleanse(mac, sizeof mac);
  }
  out.resize(length);
  return out;
}

}  // namespace

std::string RecordKind::Name() const {
  std::string name;
  auto add = [&](const std::string& part) { name += (name.empty() ? "" : ", ") + part; };
  if (value) add(valueFlag ? "password value (flag set)" : "password value");
  if (hashType) {
    const char* type = wistra::HashName(*hashType);
    add("password hash " + (type != nullptr ? std::string(type) : "of type " + std::to_string(*hashType)) + " (" +
        std::to_string(hashMask.size()) + " bytes)");
  }
  if (flags) add("password flags " + std::to_string(*flags));
  if (galtHashLength > 0) add("galt hash");
  return name.empty() ? "nothing" : name;
}

RecordKind KindOf(const directory::UserRecord& r) {
  RecordKind k;
  if (r.password) {
    k.value = true;
    k.valueFlag = r.passwordFlag;
    // Lengths of the user's own choosing are not a kind: every value decoy is
    // as long as a random password is.
  }
  if (r.passwordHash && !r.passwordHash->empty()) {
    // A plain password kept as a hash may be stored sealed: its kind is what
    // it opens to, as the module of a known user sees it.
    k.hashType = wistra::secrets::IsSealed(*r.passwordHash) ? wistra::HASH_PLAIN : (*r.passwordHash)[0];
    // A crypt value is text of the crypt alphabet (its salt first); every
    // other kind's bytes are any bytes.
    const bool text = *k.hashType == wistra::HASH_CRYPT &&
                      std::all_of(r.passwordHash->begin() + 1, r.passwordHash->end(), IsCryptCharacter);
    k.hashMask.assign(r.passwordHash->size(), text ? 1 : 0);
    k.hashMask[0] = 0;
    // A plain password kept as a hash is a user's own length too.
    if (*k.hashType == wistra::HASH_PLAIN) k.hashMask.assign(1, 0);
  }
  k.flags = r.passwordFlags;
  if (r.galtHash && r.galtSalt) {
    k.galtHashLength = r.galtHash->size();
    k.galtSaltLength = r.galtSalt->size();
  }
  return k;
}

std::shared_ptr<const Decoys> Decoys::Make(const std::vector<std::pair<RecordKind, std::uint64_t>>& kinds,
                                           std::vector<std::uint8_t> secret) {
  std::shared_ptr<Decoys> d(new Decoys);
  for (const auto& [kind, count] : kinds) {
    if (count > 0) d->kinds_.emplace_back(kind, count);
  }
  if (d->kinds_.empty()) return nullptr;
  std::sort(d->kinds_.begin(), d->kinds_.end());
  for (const auto& [kind, count] : d->kinds_) d->total_ += count;
  d->secret_ = std::move(secret);
  return d;
}

Decoys::~Decoys() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

directory::UserRecord Decoys::For(const std::string& name, const RecordKind** kindOut) const {
  // The draw: where the name falls among the records, by kind.
  const std::vector<std::uint8_t> draw = Stream(secret_, "kind", name, 8);
  std::uint64_t at = 0;
  for (int i = 0; i < 8; ++i) at = (at << 8) | draw[i];
  at %= total_;
  const RecordKind* kind = &kinds_.back().first;
  for (const auto& [k, count] : kinds_) {
    if (at < count) {
      kind = &k;
      break;
    }
    at -= count;
  }
  if (kindOut != nullptr) *kindOut = kind;

  directory::UserRecord r;
  if (kind->value) {
    static const char kDigits[] = "0123456789abcdef";
    std::vector<std::uint8_t> bytes = Stream(secret_, "password", name, 16);
    std::string password;
    for (std::uint8_t b : bytes) {
      password += kDigits[b >> 4];
      password += kDigits[b & 15];
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    r.password = std::move(password);
    r.passwordFlag = kind->valueFlag;
  }
  if (kind->hashType) {
    std::vector<std::uint8_t> value = Stream(secret_, "hash", name, std::max<std::size_t>(kind->hashMask.size(), 33));
    if (*kind->hashType == wistra::HASH_PLAIN) {
      // A plain password in the hash: as long as a value decoy's.
      for (std::size_t i = 1; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>("0123456789abcdef"[value[i] & 15]);
    } else {
      value.resize(kind->hashMask.size());
      for (std::size_t i = 1; i < value.size(); ++i) {
        if (kind->hashMask[i] != 0) value[i] = static_cast<std::uint8_t>(kCryptAlphabet[value[i] % 64]);
      }
    }
    value[0] = *kind->hashType;
    r.passwordHash = std::move(value);
  }
  r.passwordFlags = kind->flags;
  if (kind->galtHashLength > 0) {
    r.galtHash = Stream(secret_, "galt hash", name, kind->galtHashLength);
    r.galtSalt = Stream(secret_, "galt salt", name, kind->galtSaltLength);
  }
  return r;
}

// The name stand-ins are sealed for. Any fixed name serves: what is sealed is
// never stored, and the name's few bytes of associated data cost nothing.
constexpr char kStandInName[] = "decoy";

directory::UserRecord DecoySeals::StandIns(const directory::UserRecord& decoy,
                                           const std::shared_ptr<const wistra::secrets::Keyring>& keys) {
  directory::UserRecord r;
  r.name = kStandInName;
  const bool sealing = keys && !keys->empty();
  if (decoy.password) {
    r.password = sealing ? StandIn(keys, wistra::secrets::kAttributePassword, decoy.password->size())
                         : std::string(decoy.password->size(), '0');
  }
  if (decoy.passwordHash && !decoy.passwordHash->empty() && (*decoy.passwordHash)[0] == wistra::HASH_PLAIN) {
    if (sealing) {
      const std::string sealed =
          StandIn(keys, wistra::secrets::kAttributePasswordHash, decoy.passwordHash->size());
      r.passwordHash = directory::Bytes(sealed.begin(), sealed.end());
    } else {
      directory::Bytes clear(decoy.passwordHash->size(), '0');
      clear[0] = wistra::HASH_PLAIN;
      r.passwordHash = std::move(clear);
    }
  }
  return r;
}

std::string DecoySeals::StandIn(const std::shared_ptr<const wistra::secrets::Keyring>& keys,
                                std::string_view attribute, std::size_t length) {
  std::lock_guard<std::mutex> lock(mu_);
  // Held weakly: the keys of a replaced keyring are still wiped when its last
  // attempt lets go of it.
  if (sealedUnder_.lock() != keys) {
    sealed_.clear();
    sealedUnder_ = keys;
  }
  for (const Sealed& s : sealed_) {
    if (s.attribute == attribute && s.length == length) return s.value;
  }
  std::string value, why;
  const std::vector<std::uint8_t> filler(length, '0');
  // A key that cannot seal leaves the stand-in in clear: the attempt still
  // runs against its decoy, only without the key's work.
  if (!keys->Seal(kStandInName, attribute, filler, &value, &why)) value.assign(filler.begin(), filler.end());
  sealed_.push_back(Sealed{std::string(attribute), length, value});
  return value;
}

bool CountKinds(directory::Directory& directory, std::vector<std::pair<RecordKind, std::uint64_t>>* out,
                std::string* error) {
  std::vector<std::pair<std::string, directory::UserRecord>> users;
  const directory::Status listed = directory.List(&users);
  if (!listed.ok()) {
    *error = listed.message;
    return false;
  }
  std::vector<std::pair<RecordKind, std::uint64_t>> counts;
  for (const auto& [name, record] : users) {
    const RecordKind kind = KindOf(record);
    const auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == kind; });
    if (it == counts.end()) {
      counts.emplace_back(kind, 1);
    } else {
      ++it->second;
    }
  }
  *out = std::move(counts);
  return true;
}

}  // namespace vesk::net
