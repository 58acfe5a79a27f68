// veskhost login: one attempt between the two modules, against a record given
// on the command line or a user's record in a directory file.
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/vesk/veskhost/commands.h"

namespace veskhost {

namespace {

// Options for `veskhost login`. The record can come either from the record options or from
// --directory with --user, never both.
struct LoginOptions {
  HostOptions host;
  RecordOptions record;
  HostCallOptions calls;
  std::string directory, user;
  std::string typed, typedHex, typedType, brokerKey;
  // These are kept so Input can test presence. An explicit `--typed ""` still sets an empty typed
  // value, while leaving both options out sets nothing.
  CLI::Option* typedOpt = nullptr;
  CLI::Option* typedHexOpt = nullptr;
  bool trace = false, json = false;
};

// Any side other than kServer prints as "client".
const char* SideName(vesk::Side s) { return s == vesk::Side::kServer ? "server" : "client"; }

nlohmann::json SideJson(const SideResult& s) { return {{"status", s.status}, {"outcome", s.outcome}}; }

// kResults is indexed by the SyncResult value, so its order must follow the enumerators. The
// reason is null unless the sync failed.
nlohmann::json SyncJson(const SyncResult& s) {
  static constexpr const char* kResults[] = {"not_requested", "stored", "failed"};
  return {{"result", kResults[s.result]},
          {"reason", s.result == SyncResult::kFailed ? nlohmann::json(s.reason) : nlohmann::json(nullptr)}};
}

// `after` is the record as its store holds it after the attempt (nullopt when
// it could not be read back).
void PrintLogin(const LoginResult& r, const std::optional<UserRecord>& after, bool json, bool trace) {
  // JSON mode prints one object on one line. Trace lines are added only with --trace.
  if (json) {
    nlohmann::json j = {{"login", r.success ? "success" : "failure"},
                        {"client", SideJson(r.client)},
                        {"server", SideJson(r.server)},
                        {"sync", SyncJson(r.sync)},
                        {"stored", after ? StoredJson(*after) : nlohmann::json(nullptr)}};
    if (trace) {
      nlohmann::json lines = nlohmann::json::array();
      for (const auto& t : r.trace) lines.push_back({{"side", SideName(t.side)}, {"text", t.text}});
      j["trace"] = lines;
    }
    std::cout << j.dump() << "\n";
    return;
  }
  // Either side having timed out adds ", timed out".
  std::cout << "login " << (r.success ? "succeeded" : "failed") << ": server status " << r.server.status
            << " (outcome " << r.server.outcome << "), client status " << r.client.status << " (outcome "
            << r.client.outcome << ")" << (r.server.timedOut || r.client.timedOut ? ", timed out" : "") << "\n";
  // These lines are printed only when the attempt stored something: one line for a plain password,
  // one for a Password Hash.
  if (r.storedSomething) {
    if (r.stored.password) std::cout << "stored the plain password as the framework's password value\n";
    if (r.stored.passwordHash) std::cout << "stored \"Password Hash\" " << ToHex(*r.stored.passwordHash) << "\n";
  }
  if (r.sync.result == SyncResult::kFailed) {
    std::cout << "the login succeeded, but the synced password was not stored: " << r.sync.reason << "\n";
  }
  if (trace) {
    for (const auto& t : r.trace) std::cout << "  [" << SideName(t.side) << "] " << t.text << "\n";
  }
}

// Each field is set only when its option was given. With neither --typed nor --typed-hex,
// input.typed keeps its default.
ClientInput Input(const LoginOptions& o) {
  if (o.typedOpt->count() > 0 && o.typedHexOpt->count() > 0) throw Usage{"--typed and --typed-hex exclude each other"};
  ClientInput input;
  // The typed string's bytes are taken as they are, with no encoding applied.
  if (o.typedOpt->count() > 0) input.typed = Bytes(o.typed.begin(), o.typed.end());
  if (o.typedHexOpt->count() > 0) input.typed = HexArg("--typed-hex", o.typedHex);
  if (!o.typedType.empty()) input.typedType = WordArg("--typed-type", o.typedType);
  return input;
}

// The host options are copied so the broker key and host calls can be filled in without changing
// the parsed options.
int RunLogin(const LoginOptions& o) {
  HostOptions host = o.host;
  if (!o.brokerKey.empty()) host.brokerKeyFile = BrokerKeyArg(o.brokerKey);
  const ClientInput input = Input(o);
  host.hostCalls = o.calls.Set();
  UserRecord record;
  std::unique_ptr<Directory> directory;
  if (!o.directory.empty()) {
    if (o.user.empty()) throw Usage{"--directory needs --user"};
    // A sync would write a trial value's password into the user's real record.
    if (const CLI::Option* given = o.record.Given()) {
      throw Usage{given->get_name() + ": not with --directory, whose record the login uses as it stands"
                  " (change it with `veskhost user set`)"};
    }
    directory = OpenDirectory(o.directory, false);
    const auto status = directory->Get(o.user, &record);
    // A missing user is reported by name and file. Other read errors pass on the store's own
    // message.
    if (status.result == vesk::directory::Result::kNoSuchUser) {
      throw Usage{"no user \"" + o.user + "\" in " + o.directory};
    }
    if (!status.ok()) throw Usage{status.message};
  } else if (!o.user.empty()) {
    throw Usage{"--user needs --directory"};
  } else {
    record = o.record.Record();
  }
  std::string error;
  auto started = Host::Start(host, &error);
  if (!started) throw Usage{error};
  // Warnings go to stderr, so with --json stdout carries only the report object.
  for (const auto& w : started->Warnings()) std::cerr << "veskhost: module warning: " << w << "\n";
  // With a directory, a sync is committed inside the module's own write call,
  // so what the module is told is what the file holds.
  const RecordStore store = directory ? DirectoryStore(*directory, o.user, record.passwordFlag) : RecordStore{};
  const LoginResult r = started->Login(record, input, o.trace, store);
  std::optional<UserRecord> after = r.after;
  // The record is read again after the attempt, so "stored" shows what the file holds rather than
  // what the module returned.
  if (directory) {
    if (const auto status = directory->Get(o.user, &*after); !status.ok()) {
      std::cerr << "veskhost: cannot read the record back: " << status.message << "\n";
      after.reset();
    }
  }
  PrintLogin(r, after, o.json, o.trace);
  // Checked before the plain success test, so a successful login whose sync failed gets its own
  // exit code instead of success.
  if (r.success && r.sync.result == SyncResult::kFailed) return kExitSyncNotStored;
  return r.success ? kExitSuccess : kExitFailure;
}

}  // namespace

// The options object is shared with the run callback, so the fields CLI11 writes stay alive until
// the command runs.
Command AddLogin(CLI::App& app) {
  auto o = std::make_shared<LoginOptions>();
  auto* cmd = app.add_subcommand("login", "run one login attempt");
  o->record.Add(cmd);
  o->calls.Add(cmd);
  cmd->add_option("--directory", o->directory, "take the record from this directory file, store a sync back");
  cmd->add_option("--user", o->user, "the user in --directory");
  o->typedOpt = cmd->add_option("--typed", o->typed, "attribute 6: the password as typed");
  o->typedHexOpt = cmd->add_option("--typed-hex", o->typedHex, "attribute 6 as hex bytes");
  cmd->add_option("--typed-type", o->typedType, "attribute 7's first word; when omitted the attribute is absent");
  cmd->add_option("--broker-key", o->brokerKey, "the token broker's 32-byte secret key file");
  cmd->add_flag("--trace", o->trace, "print every trace line of both sides");
  cmd->add_flag("--json", o->json, "print one JSON object");
  AddModuleOptions(cmd, &o->host);
  return {cmd, [o] { return RunLogin(*o); }};
}

}  // namespace veskhost
