// A directory's record as the framework hands it to an attempt, and an
// attempt's writes as the directory keeps them: shared by every host that
// puts a directory behind the record (the server host, veskhost's own login).
// The only place a synced password crosses between the directory's UTF-8 and
// the framework's UCS-2.
#pragma once
#include <memory>
#include <string>

#include "host/attempt/sync_result.h"
#include "host/directory/directory.h"
#include "host/secrets/keyring.h"
#include "platform/vesk/vesk.h"

namespace vesk::host {

// Sets every source the record holds on the attempt.
void LoadRecord(Attempt& attempt, const directory::UserRecord& record);
// UTF-8 of a UCS-2 password value (each unit as it stands).
std::string Utf8FromUnits(const std::u16string& units);

// A store hook committing each write of an attempt for `user` to the
// directory before the module hears of it: the password value (with the flag
// bit the record had) or the "Password Hash" value, written to the very
// record `read` came from (Directory::Sync: one deleted meanwhile is not made
// again). Anything else, and every write the directory refuses, is answered
// with kStatusMafStoreFailed and *failure says why.
// The method's password values are sealed under `keys` on their way in
// (record_secrets.h); with no key they are written in clear.
StoreHook DirectoryStoreHook(directory::Directory& directory, std::string user, const directory::UserRecord& read,
                             std::shared_ptr<std::string> failure,
                             std::shared_ptr<const wistra::secrets::Keyring> keys = nullptr);
// Whether a write is a sync: the plain password stored as the password value
// or as the "Password Hash" value.
bool IsSyncWrite(const StoreRequest& request);
// `store` with the sync's fate noted in *sync: stored once a write goes
// through, failed when a sync write is refused. *sync must outlive the hook.
StoreHook NotingSync(StoreHook store, SyncResult::Result* sync);

// The fields an attempt's accepted writes stored (the password value keeps
// the flag bit passwordFlag); false when it stored nothing.
bool StoredFields(const Attempt& attempt, bool passwordFlag, directory::UserRecord* stored);
// The sync step happened when the client sent its plain password on the X
// pair; it was stored when a write of the record went through. storeFailure
// is what the store hook said when it refused one.
SyncResult SyncOf(const Attempt& attempt, bool storedSomething, const std::string& storeFailure);

}  // namespace vesk::host
