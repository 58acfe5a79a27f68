#include "host/attempt/record_secrets.h"

#include "osa/secure.h"

namespace vesk::host {

namespace {

using wistra::secrets::Keyring;
namespace secrets = wistra::secrets;

constexpr std::uint8_t kPlainPasswordHash = 1;

std::span<const std::uint8_t> BytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A "Password Hash" value the method keeps for itself (not one a store
// presents from the site's userPassword).
bool IsOwnHash(const directory::UserRecord& r) { return r.passwordHash && !r.passwordHashFromUserPassword; }

bool IsPlainHash(const directory::Bytes& value) { return !value.empty() && value[0] == kPlainPasswordHash; }

// The keyring for opening: an empty one stands for no key, so a sealed value
// still fails with its key named.
const Keyring& OrEmpty(const Keyring* keyring) {
  static const Keyring kNone;
  return keyring != nullptr ? *keyring : kNone;
}

std::string Named(std::string_view attribute, const std::string& user, const std::string& why) {
  return "the " + std::string(attribute) + " value of \"" + user + "\": " + why;
}

}  // namespace

const std::string& SealingName(const std::string& user, const directory::UserRecord& record) {
  // The directory's own spelling: the same user may type "Alice" today and
  // "alice" tomorrow, and every host reads the one the directory holds.
  return record.name.empty() ? user : record.name;
}

bool SealRecord(const Keyring* keyring, const std::string& user, directory::UserRecord& fields, std::string* error) {
  if (keyring == nullptr || keyring->empty()) return true;
  const std::string& name = SealingName(user, fields);
  std::string sealed, why;
  if (fields.password && !secrets::IsSealed(*fields.password)) {
    if (!keyring->Seal(name, secrets::kAttributePassword, BytesOf(*fields.password), &sealed, &why)) {
      *error = Named(secrets::kAttributePassword, name, why);
      return false;
    }
    osa::Wipe(fields.password->data(), fields.password->size());
    fields.password = std::move(sealed);
  }
  if (IsOwnHash(fields) && IsPlainHash(*fields.passwordHash)) {
    if (!keyring->Seal(name, secrets::kAttributePasswordHash, *fields.passwordHash, &sealed, &why)) {
      *error = Named(secrets::kAttributePasswordHash, name, why);
      return false;
    }
    osa::Wipe(fields.passwordHash->data(), fields.passwordHash->size());
    fields.passwordHash = directory::Bytes(sealed.begin(), sealed.end());
  }
  return true;
}

bool OpenRecord(const Keyring* keyring, const std::string& user, directory::UserRecord& record, std::string* error) {
  const Keyring& keys = OrEmpty(keyring);
  const std::string& name = SealingName(user, record);
  std::string opened, why;
  if (record.password && secrets::IsSealed(*record.password)) {
    if (keys.Open(name, secrets::kAttributePassword, BytesOf(*record.password), &opened, &why) ==
        Keyring::Opened::kFailed) {
      *error = Named(secrets::kAttributePassword, name, why);
      return false;
    }
    // A copy, then a wipe: a moved short string leaves its bytes behind.
    record.password = opened;
    osa::Wipe(opened.data(), opened.size());
  }
  if (IsOwnHash(record) && secrets::IsSealed(*record.passwordHash)) {
    if (keys.Open(name, secrets::kAttributePasswordHash, *record.passwordHash, &opened, &why) ==
        Keyring::Opened::kFailed) {
      *error = Named(secrets::kAttributePasswordHash, name, why);
      return false;
    }
    record.passwordHash = directory::Bytes(opened.begin(), opened.end());
    osa::Wipe(opened.data(), opened.size());
  }
  return true;
}

bool NeedsResealing(const Keyring& keyring, const directory::UserRecord& record) {
  const std::string first = keyring.SealingKeyId();
  if (record.password && secrets::SealedKeyId(BytesOf(*record.password)) != first) return true;
  if (IsOwnHash(record)) {
    const auto& value = *record.passwordHash;
    if (secrets::IsSealed(value) ? secrets::SealedKeyId(value) != first : IsPlainHash(value)) return true;
  }
  return false;
}

}  // namespace vesk::host
