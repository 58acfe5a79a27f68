/*
 * Connects an attempt's user record to a directory. LoadRecord copies into the Attempt each field
 * the directory's record holds. DirectoryStoreHook returns a hook that turns a module's writes
 * into directory fields. It takes only a password value or the "Password Hash" sync write,
 * converts UTF-16 units to UTF-8, seals the fields with the keyring and puts them under the user's
 * name. Any refusal leaves a reason in the shared failure string and returns
 * kStatusMafStoreFailed.
 */
#include "platform/vesk/net/directory_record.h"

#include <algorithm>

#include "platform/vesk/net/record_secrets.h"

namespace vesk::net {

void LoadRecord(Attempt& attempt, const directory::UserRecord& record) {
  // The stored flag becomes the value's flag word: 1 when set, 0 when not.
  if (record.password) attempt.SetPasswordValue(*record.password, record.passwordFlag ? 1u : 0u);
  if (record.passwordHash) attempt.SetPasswordHash(*record.passwordHash);
  if (record.passwordFlags) attempt.SetPasswordFlags(kKindPasswordFlags22, *record.passwordFlags);
  // The Galt hash loads only with a salt of exactly 4 bytes; otherwise it is skipped without
  // error.
  if (record.galtHash && record.galtSalt && record.galtSalt->size() == 4) {
    attempt.SetGaltHash(*record.galtHash, std::span<const std::uint8_t, 4>(record.galtSalt->data(), 4));
  }
}

// Each unit is encoded on its own into one to three bytes: 0x70 gives one byte, 0x00E9 gives 0xC3
// 0xA9, and 0x20AC gives 0xE2 0x82 0xAC.
std::string Utf8FromUnits(const std::u16string& units) {
  std::string out;
  for (char16_t c : units) {
    const std::uint32_t u = c;
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// An attribute write matches only with exactly this kind and name; a null name never matches.
bool IsSyncWrite(const StoreRequest& request) {
  return request.what == StoreRequest::What::kPasswordValue ||
         (request.kind == kKindPasswordHash && request.name == std::optional<std::u16string>(kNamePasswordHash));
}

StoreHook DirectoryStoreHook(directory::Directory& directory, std::string user, bool passwordFlag,
                             std::shared_ptr<std::string> failure,
                             std::shared_ptr<const wistra::secrets::Keyring> keys) {
  // The directory is captured by reference and must outlive the hook. Each call fills a fresh
  // UserRecord with only the field it writes.
  return [&directory, user = std::move(user), passwordFlag, failure, keys](const StoreRequest& request) {
    directory::UserRecord fields;
    if (request.what == StoreRequest::What::kPasswordValue) {
      // A lone surrogate has no UTF-8 form: stored, the value could never be
      // read back into a password value.
      if (std::any_of(request.password.begin(), request.password.end(),
                      [](char16_t u) { return u >= 0xD800 && u <= 0xDFFF; })) {
        *failure = "the password value holds a lone surrogate, which no directory text can hold";
        return kStatusMafStoreFailed;
      }
      fields.password = Utf8FromUnits(request.password);
      // The flag is fixed when the hook is made; request.flags is not used.
      fields.passwordFlag = passwordFlag;
    } else if (IsSyncWrite(request)) {
      fields.passwordHash = request.value;
    } else {
      *failure = "the directory keeps no attribute of kind " + std::to_string(request.kind);
      return kStatusMafStoreFailed;
    }
    // Sealing comes before Put, so an unsealable value never reaches the directory.
    if (std::string why; !SealRecord(keys.get(), user, fields, &why)) {
      *failure = "the value cannot be sealed: " + why;
      return kStatusMafStoreFailed;
    }
    if (const directory::Status status = directory.Put(user, fields); !status.ok()) {
      *failure = "the directory refused the write: " + status.message;
      return kStatusMafStoreFailed;
    }
    return 0;
  };
}

}  // namespace vesk::net
