// The guard on a synced password, in front of every store a host puts behind
// an attempt. The server module stores the plain password a client sends after
// a match whether or not it has anything to do with the secret just verified:
// a client that proved itself with a stolen digest could set a password of its
// choosing, and a tampered sync would be kept. So the host stores a sync only
// when the password proves itself against the secret the attempt was checked
// against, and refuses it otherwise with kStatusMafStoreFailed (never a status
// that makes the module write it somewhere else).
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "host/directory/directory.h"
#include "platform/vesk/vesk.h"

namespace vesk::host {

// Empty when `password` (UTF-8) proves itself against the secret the server
// module reads from `record` with the late-bound calls `calls`: the password
// value (equal), else the "Password Hash" value (plain text equal; SHA-1, MD5,
// salted SHA-1 and traditional crypt digests of it, never a password longer
// than the 8 characters a crypt text proves), else the Galt hash (through the
// crypto service). Otherwise why not, for the operator's log.
std::string SyncRefusal(const directory::UserRecord& record, HostCallSet calls, std::string_view password);

// A store hook that hands `store` every write of the record but a sync that
// does not prove itself (SyncRefusal), which it answers with
// kStatusMafStoreFailed, *failure saying why. An empty `store` keeps writes in
// the attempt's memory.
StoreHook ProvenSyncHook(directory::UserRecord record, HostCallSet calls, StoreHook store,
                         std::shared_ptr<std::string> failure);

}  // namespace vesk::host
