/*
 * Carries a user's record between the directory and an attempt, in both directions. LoadRecord
 * puts the record's sources on the attempt before it runs. DirectoryStoreHook commits each sync
 * write the module makes to the record that was read, sealing the value first; NotingSync can wrap
 * that hook to note the outcome. Afterwards, StoredFields and SyncOf sum up what the attempt
 * stored and whether the client's sync went through. IsSyncWrite is the single test of what counts
 * as a sync, for both hooks.
 */
#include "host/attempt/directory_attempt.h"

#include <algorithm>

#include "host/attempt/record_secrets.h"

namespace vesk::host {

void LoadRecord(Attempt& attempt, const directory::UserRecord& record) {
  if (record.password) attempt.SetPasswordValue(*record.password, record.passwordFlag ? 1u : 0u);
  if (record.passwordHash) attempt.SetPasswordHash(*record.passwordHash);
  if (record.passwordFlags) attempt.SetPasswordFlags(kKindPasswordFlags22, *record.passwordFlags);
  // The salt goes through a fixed four-byte span, so a record whose salt has any other length
  // gives the attempt no Galt hash at all.
  if (record.galtHash && record.galtSalt && record.galtSalt->size() == 4) {
    attempt.SetGaltHash(*record.galtHash, std::span<const std::uint8_t, 4>(record.galtSalt->data(), 4));
  }
}

std::string Utf8FromUnits(const std::u16string& units) {
  // Room for the whole text at once: a string that grows leaves the start of
  // the password behind in each buffer it frees.
  std::string out;
  // No unit encodes to more than three bytes, so this reserve covers the worst case and the loop
  // never reallocates.
  out.reserve(units.size() * 3);
  for (char16_t c : units) {
    const std::uint32_t u = c;
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      // Two bytes, for example U+00E9: 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      // Three bytes for every unit from 0x800 up, for example U+20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

bool IsSyncWrite(const StoreRequest& request) {
  // A write of the hash kind counts as a sync only under the "Password Hash" name; the same kind
  // under another name falls to the hook's refusal branch.
  return request.what == StoreRequest::What::kPasswordValue ||
         (request.kind == kKindPasswordHash && request.name == std::optional<std::u16string>(kNamePasswordHash));
}

StoreHook DirectoryStoreHook(directory::Directory& directory, std::string user, const directory::UserRecord& read,
                             std::shared_ptr<std::string> failure,
                             std::shared_ptr<const wistra::secrets::Keyring> keys) {
  // Which record, and what binds a sync of it: never its secrets.
  auto from = std::make_shared<directory::UserRecord>();
  // Sync locates the record by its identity, SealingName binds the seal to the directory's own
  // spelling of the user, and the flag is carried into each password write.
  from->identity = read.identity;
  from->name = read.name;
  from->syncedFrom = read.syncedFrom;
  from->passwordFlag = read.passwordFlag;
  // The directory is captured by reference and must outlive the hook; failure is shared so that
  // the caller can read the reason after a refusal.
  return [&directory, user = std::move(user), from, failure, keys](const StoreRequest& request) {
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
      fields.passwordFlag = from->passwordFlag;
    } else if (IsSyncWrite(request)) {
      fields.passwordHash = request.value;
    } else {
      *failure = "the directory keeps no attribute of kind " + std::to_string(request.kind);
      return kStatusMafStoreFailed;
    }
    // Sealing comes before the directory write, so a value that cannot be sealed is never written,
    // not even in clear.
    if (std::string why; !SealRecord(keys.get(), SealingName(user, *from), fields, &why)) {
      *failure = "the value cannot be sealed: " + why;
      return kStatusMafStoreFailed;
    }
    // Sync never creates a record, so a record deleted since the read comes back not ok and is
    // refused here.
    if (const directory::Status status = directory.Sync(*from, fields); !status.ok()) {
      *failure = "the directory refused the write: " + status.message;
      return kStatusMafStoreFailed;
    }
    return 0;
  };
}

StoreHook NotingSync(StoreHook store, SyncResult::Result* sync) {
  return [sync, store = std::move(store)](const StoreRequest& request) {
    const std::int32_t status = store(request);
    // Any accepted write marks the sync stored. A refused write that is not a sync leaves *sync as
    // it was, and a later accepted write can turn kFailed into kStored.
    if (status == 0) {
      *sync = SyncResult::kStored;
    } else if (IsSyncWrite(request)) {
      *sync = SyncResult::kFailed;
    }
    return status;
  };
}

// Later accepted calls overwrite earlier ones, so the last accepted password value and the last
// accepted hash are what is reported.
bool StoredFields(const Attempt& attempt, bool passwordFlag, directory::UserRecord* stored) {
  bool storedSomething = false;
  for (const auto& call : attempt.SetPasswordCalls()) {
    if (call.status != 0) continue;
    std::u16string units = call.units;
    // One trailing NUL unit is dropped before conversion, so the units "ab\0" are reported as
    // "ab".
    if (!units.empty() && units.back() == u'\0') units.pop_back();
    stored->password = Utf8FromUnits(units);
    stored->passwordFlag = passwordFlag;
    storedSomething = true;
  }
  for (const auto& call : attempt.PutAttributeCalls()) {
    // Only the kind is checked here, not the name, and attribute writes of any other kind are
    // ignored.
    if (call.status != 0 || call.kind != kKindPasswordHash) continue;
    stored->passwordHash = call.value;
    storedSomething = true;
  }
  return storedSomething;
}

SyncResult SyncOf(const Attempt& attempt, bool storedSomething, const std::string& storeFailure) {
  SyncResult sync;
  bool sent = false;
  // A sync counts as requested only when some message on the X pair carried bytes; otherwise the
  // result stays kNotRequested with no reason.
  for (const auto& m : attempt.Transcript()) sent |= m.via == Via::kX && !m.bytes.empty();
  if (storedSomething) {
    sync.result = SyncResult::kStored;
  } else if (sent) {
    sync.result = SyncResult::kFailed;
    if (!storeFailure.empty()) {
      sync.reason = storeFailure;
    } else {
      std::int32_t status = 0;
      // The two loops leave the status of the last attribute call, or of the last password call
      // when there are no attribute calls; a zero there means nothing refused the write.
      for (const auto& c : attempt.SetPasswordCalls()) status = c.status;
      for (const auto& c : attempt.PutAttributeCalls()) status = c.status;
      sync.reason = status != 0 ? "the framework refused the write with status " + std::to_string(status)
                                : std::string("the server module did not store it");
    }
  }
  return sync;
}

}  // namespace vesk::host
