/*
 * Runs login attempts between a server and a client login module held by one Host. Loading goes
 * through PrepareForModules and then LoadModule, which checks the file, loads it, collects
 * warnings and looks up a versioned entry point. Login seeds a vesk::Attempt from the user record
 * and wraps the store hook so that only proven syncs persist. It then runs both entries as a pair,
 * summarises each side, and overlays what the attempt stored onto a copy of the record.
 */
#include "host/veskhost/host.h"

#include <sys/stat.h>

#include "method/entry_names.h"
#include "platform/tarn/tarn_host.h"
#include "host/attempt/sync_proof.h"

namespace veskhost {

namespace {

using wistra::kClientEntry;
using wistra::kClientVersion;
using wistra::kServerEntry;
using wistra::kServerVersion;

// stat follows symbolic links, and only a regular file passes. A directory or a missing path
// therefore gets the plain "not found" message rather than a loader error.
bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::unique_ptr<vesk::Module> LoadModule(const std::string& path, const char* entry, const char* version,
                                         vesk::Entry* out, std::vector<std::string>* warnings,
                                         std::string* error) {
  if (!IsFile(path)) {
    *error = "module file not found: " + path;
    return nullptr;
  }
  std::string why;
  auto module = vesk::Module::Load(path, &why);
  if (!module) {
    *error = "cannot load " + path + ": " + why;
    return nullptr;
  }
  // Warnings are appended, not replaced, so loading the server and then the client gathers both
  // modules' warnings in one list.
  for (const auto& w : module->Warnings()) warnings->push_back(w);
  *out = module->FindVersioned(entry, version);
  // On a failed lookup the module is released when the unique_ptr leaves scope, and *out is left
  // null.
  if (*out == nullptr) {
    *error = path + " has no " + entry + "@" + version;
    return nullptr;
  }
  return module;
}

// A missing status means the side never returned in time, so it is marked timed out and given
// kStatusMafPeerGone. The outcome is the last value passed to the end call, or the returned status
// when there was none; for example, status 0 with end outcomes {3, 7} gives outcome 7.
SideResult ResultOf(const vesk::Attempt& attempt, vesk::Side side, std::optional<std::int32_t> status) {
  SideResult r;
  r.timedOut = !status.has_value();
  r.status = status.value_or(wistra::kStatusMafPeerGone);
  const auto outcomes = attempt.EndOutcomes(side);
  r.outcome = outcomes.empty() ? r.status : outcomes.back();
  return r;
}

}  // namespace

namespace {

// The choices that must be made before a module loads: the late-bound calls
// are looked up once per load, and the broker reads its key when it opens,
// which the server module does from its constructor.
bool PrepareForModules(const HostOptions& options, std::string* error) {
  if (!vesk::SetHostCalls(options.hostCalls, error)) return false;
  if (TarnHost_SetBrokerKeyFile(options.brokerKeyFile ? options.brokerKeyFile->c_str() : nullptr) != 0) {
    *error = "broker key file name too long";
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<vesk::Module> LoadServerModule(const HostOptions& options, vesk::Entry* entry,
                                               std::vector<std::string>* warnings, std::string* error) {
  // Each one-sided loader runs the preparation itself, because it may be the only module its
  // process loads.
  if (!PrepareForModules(options, error)) return nullptr;
  return LoadModule(options.serverModule, kServerEntry, kServerVersion, entry, warnings, error);
}

std::unique_ptr<vesk::Module> LoadClientModule(const HostOptions& options, vesk::Entry* entry,
                                               std::vector<std::string>* warnings, std::string* error) {
  if (!PrepareForModules(options, error)) return nullptr;
  return LoadModule(options.clientModule, kClientEntry, kClientVersion, entry, warnings, error);
}

std::unique_ptr<Host> Host::Start(const HostOptions& options, std::string* error) {
  std::unique_ptr<Host> host(new Host());
  host->server_ = LoadServerModule(options, &host->server_entry_, &host->warnings_, error);
  if (!host->server_) return nullptr;
  // The client goes through LoadModule directly because LoadServerModule already set the host
  // calls and broker key. On either failure the partly built Host is destroyed, which unloads
  // whatever had loaded.
  host->client_ = LoadModule(options.clientModule, kClientEntry, kClientVersion, &host->client_entry_,
                             &host->warnings_, error);
  if (!host->client_) return nullptr;
  return host;
}

Host::~Host() {
  // The client first: the reverse of the load order.
  client_.reset();
  server_.reset();
}

RecordStore DirectoryStore(Directory& directory, const std::string& user, const UserRecord& read,
                           std::shared_ptr<const Keyring> keys) {
  RecordStore store;
  // store.failure is created by RecordStore's initializer before this line. The hook therefore
  // shares the very string the caller reads later to learn why a write was refused.
  store.hook = vesk::host::DirectoryStoreHook(directory, user, read, store.failure, std::move(keys));
  return store;
}

LoginResult Host::Login(const UserRecord& record, const ClientInput& input, bool trace, const RecordStore& store) {
  vesk::Attempt attempt;
  LoadRecord(attempt, record);
  // A sync is kept, in the directory or only in this attempt's record, when
  // it proves itself against what the attempt was checked against.
  attempt.SetStoreHook(vesk::host::ProvenSyncHook(record, vesk::CurrentHostCalls(), store.hook, store.failure));
  // The typed password and its type are set only when the input carries them; otherwise the
  // attempt keeps its own defaults.
  if (input.typed) attempt.SetTypedPassword(std::span<const std::uint8_t>(*input.typed));
  if (input.typedType) attempt.SetTypedType(*input.typedType);
  attempt.SetTraceEnabled(trace);

  const vesk::PairResult pair = vesk::RunPair(attempt, client_entry_, server_entry_);
  LoginResult r;
  r.client = ResultOf(attempt, vesk::Side::kClient, pair.client);
  r.server = ResultOf(attempt, vesk::Side::kServer, pair.server);
  // Success needs both sides to have returned, both statuses to be 0 and the server's end outcome
  // to be 0; the client's outcome is not consulted.
  r.success = !r.client.timedOut && !r.server.timedOut && r.server.status == 0 && r.server.outcome == 0 &&
              r.client.status == 0;

  // The stored fields are overlaid on a copy of the input record, so r.after shows the record as
  // it would read after the attempt while the caller's record stays untouched.
  r.after = record;
  r.storedSomething = vesk::host::StoredFields(attempt, record.passwordFlag, &r.stored);
  vesk::directory::Overlay(r.after, r.stored);
  // *store.failure is read only after the run, so a write the hook refused during the attempt is
  // reflected in the sync result.
  r.sync = vesk::host::SyncOf(attempt, r.storedSomething, *store.failure);
  r.trace = attempt.Trace();
  return r;
}

}  // namespace veskhost
