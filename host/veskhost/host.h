// A host process as the framework would be: it loads the two real login
// modules and runs login attempts between them through the framework stand-in.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/attempt/directory_attempt.h"
#include "host/directory/directory.h"
#include "host/net/client.h"
#include "host/secrets/keyring.h"
#include "platform/vesk/vesk.h"
#include "host/veskhost/hex.h"

namespace veskhost {

using vesk::directory::Directory;
using vesk::directory::UserRecord;
using wistra::secrets::Keyring;

struct HostOptions {
  std::string serverModule;
  std::string clientModule;
  vesk::HostCallSet hostCalls = vesk::kAllHostCalls;
  std::optional<std::string> brokerKeyFile;
};

// What the user's host hands the client module, here or over the network.
using vesk::net::ClientInput;

struct SideResult {
  std::int32_t status = 0;   // what the entry returned
  std::int32_t outcome = 0;  // what it passed to MAF_End (its status when it never did)
  bool timedOut = false;
};

// What became of the plain password a client sends after a login against a hash.
using vesk::host::SyncResult;

struct LoginResult {
  bool success = false;
  SideResult client;
  SideResult server;
  UserRecord after;              // the record after the attempt
  UserRecord stored;             // only the fields the attempt stored (a sync)
  bool storedSomething = false;
  SyncResult sync;
  std::vector<vesk::TraceLine> trace;
  // Across hosts: why the exchange broke off (a refusal by the server host, a
  // lost connection); empty when it ran its course.
  std::string brokenOff;
};

// Where an attempt's writes go: nothing but the attempt's own record when
// `hook` is empty; else every write is persisted by the hook first, which
// fills *failure when it refuses one.
struct RecordStore {
  vesk::StoreHook hook;
  std::shared_ptr<std::string> failure = std::make_shared<std::string>();
};

class Host {
 public:
  // Loads the modules with the chosen host calls; nullptr with *error on failure.
  static std::unique_ptr<Host> Start(const HostOptions& options, std::string* error);
  ~Host();

  LoginResult Login(const UserRecord& record, const ClientInput& input, bool trace,
                    const RecordStore& store = RecordStore{});
  const std::vector<std::string>& Warnings() const { return warnings_; }

  vesk::Entry clientEntry() const { return client_entry_; }
  vesk::Entry serverEntry() const { return server_entry_; }

 private:
  Host() = default;
  std::unique_ptr<vesk::Module> server_;
  std::unique_ptr<vesk::Module> client_;
  vesk::Entry server_entry_ = nullptr;
  vesk::Entry client_entry_ = nullptr;
  std::vector<std::string> warnings_;
};

// Writes of an attempt for `user` go into `directory` as one transaction each;
// a refused write is answered with vesk::kStatusMafStoreFailed. The password
// value keeps the flag bit the record had (passwordFlag).
// The method's password values are sealed under `keys` (none: in clear).
RecordStore DirectoryStore(Directory& directory, const std::string& user, const UserRecord& read,
                           std::shared_ptr<const Keyring> keys = nullptr);

// Hands the record to an attempt as the directory would; UTF-8 of a UCS-2
// password value.
using vesk::host::LoadRecord;
using vesk::host::Utf8FromUnits;

// One module alone, for a host that runs only one side (the server host, the
// client host): the host calls and the broker key chosen first, as Start does.
std::unique_ptr<vesk::Module> LoadServerModule(const HostOptions& options, vesk::Entry* entry,
                                               std::vector<std::string>* warnings, std::string* error);
std::unique_ptr<vesk::Module> LoadClientModule(const HostOptions& options, vesk::Entry* entry,
                                               std::vector<std::string>* warnings, std::string* error);

}  // namespace veskhost
