// veskhost login: one attempt between the two modules, against a record given
// on the command line or a user's record in a directory file.
#include <iostream>
#include <nlohmann/json.hpp>

#include "method/wire.h"
#include "host/attempt/record_secrets.h"
#include "host/directory/lockout.h"
#include "host/directory/password_forms.h"
#include "host/veskhost/answers.h"
#include "host/veskhost/commands.h"
#include "host/veskhost/login_remote.h"
#include "host/veskhost/secret_input.h"
#include "host/veskhost/stored_values.h"
#include "osa/secure.h"

namespace veskhost {

namespace {

struct LoginOptions {
  HostOptions host;
  RecordOptions record;
  HostCallOptions calls;
  DirectoryOptions directory;
  std::string user;
  std::string typed, typedHex, typedType, brokerKey, answer, challenge;
  bool typedStdin = false;
  CLI::Option* typedOpt = nullptr;
  CLI::Option* typedHexOpt = nullptr;
  bool trace = false, json = false, reveal = false;
  ConnectOptions remote;
};

const char* SideName(vesk::Side s) { return s == vesk::Side::kServer ? "server" : "client"; }

nlohmann::json SideJson(const SideResult& s) {
  return {{"status", s.status},
          {"status_name", StatusName(s.status)},
          {"outcome", s.outcome},
          {"outcome_name", StatusName(s.outcome)}};
}

nlohmann::json SyncJson(const SyncResult& s) {
  static constexpr const char* kResults[] = {"not_requested", "stored", "failed"};
  return {{"result", kResults[s.result]},
          {"reason", s.result == SyncResult::kFailed ? nlohmann::json(s.reason) : nlohmann::json(nullptr)}};
}

// What the client module was handed: a built answer, or the typed input.
struct Sent {
  ClientInput input;
  std::optional<BuiltAnswer> answer;
  std::string kind;  // the answer's kind name
  // For people and the trace: "sent the chap answer (type 5) to challenge 0a1b..."
  std::string Describe() const {
    return "sent the " + kind + " answer (type " + std::to_string(answer->type) + ") to challenge " +
           ToHex(answer->challenge);
  }
};

// `after` is the record as its store holds it after the attempt (nullopt when
// it could not be read back); `reason` says why a failed login failed. A
// client host (`remote`) sees no record.
void PrintLogin(const LoginResult& r, const Sent& sent, const std::optional<UserRecord>& after,
                const std::string& reason, const LoginOptions& o, bool remote = false) {
  const bool json = o.json, trace = o.trace;
  if (json) {
    nlohmann::json j = {{"login", r.success ? "success" : "failure"},
                        {"reason", r.success ? nlohmann::json(nullptr) : nlohmann::json(reason)},
                        {"answer", nullptr},
                        {"client", SideJson(r.client)},
                        {"server", SideJson(r.server)},
                        {"sync", SyncJson(r.sync)}};
    if (!remote) j["stored"] = after ? RecordJson(*after, o.reveal) : nlohmann::json(nullptr);
    if (!r.brokenOff.empty()) j["error"] = r.brokenOff;
    if (sent.answer) {
      j["answer"] = {{"kind", sent.kind}, {"type", sent.answer->type}, {"challenge", ToHex(sent.answer->challenge)}};
    }
    if (trace) {
      nlohmann::json lines = nlohmann::json::array();
      if (sent.answer) lines.push_back({{"side", "host"}, {"text", sent.Describe()}});
      for (const auto& t : r.trace) lines.push_back({{"side", SideName(t.side)}, {"text", t.text}});
      j["trace"] = lines;
    }
    std::cout << j.dump() << "\n";
    return;
  }
  std::cout << "login " << (r.success ? "succeeded" : "failed") << ": server status " << StatusText(r.server.status)
            << " (outcome " << StatusText(r.server.outcome) << "), client status " << StatusText(r.client.status)
            << " (outcome " << StatusText(r.client.outcome) << ")"
            << (r.server.timedOut || r.client.timedOut ? ", timed out" : "") << "\n";
  if (!r.success) std::cout << "why: " << reason << "\n";
  if (r.storedSomething) {
    if (r.stored.password) std::cout << "stored the plain password as the framework's password value\n";
    if (r.stored.passwordHash) {
      const Bytes& value = *r.stored.passwordHash;
      std::cout << "stored \"Password Hash\" of kind " << (value.empty() ? "empty" : KindName(value[0])) << "\n";
    }
  }
  if (r.sync.result == SyncResult::kFailed) {
    std::cout << "the login succeeded, but the synced password was not stored: " << r.sync.reason << "\n";
  }
  if (remote && r.sync.result == SyncResult::kStored) std::cout << "the server host stored the synced password\n";
  if (!r.brokenOff.empty()) std::cout << "the exchange broke off: " << r.brokenOff << "\n";
  if (sent.answer && !trace) std::cout << sent.Describe() << "\n";
  if (trace) {
    if (sent.answer) std::cout << "  [host] " << sent.Describe() << "\n";
    for (const auto& t : r.trace) std::cout << "  [" << SideName(t.side) << "] " << t.text << "\n";
  }
}

Sent Input(const LoginOptions& o, const HostOptions& host) {
  const int given = (o.typedOpt->count() > 0) + (o.typedHexOpt->count() > 0) + o.typedStdin;
  if (o.typedOpt->count() > 0 && o.typedHexOpt->count() > 0) throw Usage{"--typed and --typed-hex exclude each other"};
  if (given > 1) throw Usage{"--typed-stdin excludes --typed and --typed-hex"};
  if (o.typedStdin && o.record.password.fromStdin) {
    throw Usage{"--typed-stdin and --password-stdin: only one of them can read standard input"};
  }
  std::optional<AnswerKind> kind;
  if (!o.answer.empty()) {
    kind = AnswerKindNamed(o.answer);
    if (!kind) throw Usage{"--answer: unknown kind \"" + o.answer + "\"; the kinds are " + kAnswerKinds};
    if (o.typedHexOpt->count() > 0 || !o.typedType.empty()) {
      throw Usage{"--answer builds the answer from the typed password: not with --typed-hex or --typed-type"};
    }
  } else if (!o.challenge.empty()) {
    throw Usage{"--challenge: needs --answer"};
  }
  const std::optional<Bytes> challenge =
      o.challenge.empty() ? std::nullopt : std::optional<Bytes>(HexArg("--challenge", o.challenge));
  Sent sent;
  ClientInput& input = sent.input;
  if (o.typedHexOpt->count() > 0) input.typed = HexArg("--typed-hex", o.typedHex);
  std::optional<std::string> line;
  if (o.typedOpt->count() > 0) {
    line = o.typed;
  } else if (o.typedStdin) {
    line = ReadStdinLine("--typed-stdin");
  } else if (given == 0 && !o.record.password.fromStdin) {
    line = PromptNoEcho("Password: ");
  }
  if (line && kind) {
    sent.answer = BuildAnswer(*kind, *line, challenge, host.brokerKeyFile);
    sent.kind = AnswerKindName(*kind);
    input.typed = sent.answer->record;
    input.typedType = sent.answer->type;
  } else if (line) {
    input.typed = Bytes(line->begin(), line->end());
  } else if (kind) {
    throw Usage{"--answer: no typed password to build it from (give --typed-stdin)"};
  }
  osa::Wipe(line);
  if (!o.typedType.empty()) input.typedType = WordArg("--typed-type", o.typedType);
  return sent;
}

// The type of secret the server will verify against, as it looks in the
// record: the password value first, then "Password Hash", then the Galt hash.
std::optional<std::uint8_t> StoredType(const UserRecord& record, vesk::HostCallSet calls) {
  if (record.password && (calls & vesk::kGetPassword)) return wistra::HASH_PLAIN;
  if (record.passwordHash && !record.passwordHash->empty()) return (*record.passwordHash)[0];
  if (record.galtHash && (calls & vesk::kGetPELUPwdHash)) return wistra::HASH_GALT;
  return std::nullopt;
}

// Whether a stored value of type `stored` can check a direct-form answer of
// type `answer` at all (the server's verification rows).
bool CanCheck(std::uint8_t stored, std::uint32_t answer) {
  if (stored == answer) return true;
  if (stored == wistra::HASH_PLAIN) return answer >= wistra::HASH_SHA1 && answer <= wistra::HASH_VESK_PELU;
  return answer == wistra::HASH_PLAIN && wistra::IsPasswordCheckedType(stored);
}

// Why a login failed, from what the host knows of the record and the input.
// For this host's own user only: over a network these words would tell a
// stranger which users exist and what they store.
std::string FailureReason(const UserRecord& record, const Sent& sent, const HostOptions& host,
                          const LoginResult& r) {
  const ClientInput& input = sent.input;
  if (r.client.timedOut || r.server.timedOut) return "the attempt timed out";
  if (!input.typed) return "no typed password: the client had nothing to answer with";
  const std::optional<std::uint8_t> stored = StoredType(record, host.hostCalls);
  if (!stored) {
    if (record.password || record.galtHash) return "nothing the server can read is stored for this user";
    return "nothing is stored for this user";
  }
  const std::string storedKind = KindName(*stored);
  const bool fromHash = !(record.password && (host.hostCalls & vesk::kGetPassword)) && record.passwordHash &&
                        !record.passwordHash->empty();
  if (fromHash && wistra::IsPasswordCheckedType(*stored)) {
    if (const std::string why = vesk::directory::CheckPasswordHash(*record.passwordHash); !why.empty()) {
      return "the stored \"Password Hash\" is damaged and can never match: " + why;
    }
  }
  const std::uint32_t answer = input.typedType.value_or(wistra::HASH_PLAIN);
  if (answer == wistra::HASH_PLAIN) {
    if (!wistra::IsPasswordCheckedType(*stored) && *stored != wistra::HASH_GALT) {
      return "the stored kind (" + storedKind + ") cannot check a typed password: the client computes only "
             "plain, sha1, md5, crypt, ssha and galt answers";
    }
    if (r.client.status != 0 && r.client.status != wistra::kStatusLoginFailed) {
      return "the client module stopped with " + StatusText(r.client.status);
    }
    return "no match: the typed password is not the one stored";
  }
  const std::string answerKind = sent.answer ? sent.kind
                                 : answer <= 0xFF ? KindName(static_cast<std::uint8_t>(answer))
                                                  : "type " + std::to_string(answer);
  if (!CanCheck(*stored, answer)) {
    return "the stored kind (" + storedKind + ") cannot check the " + answerKind +
           " answer: it needs the plain password stored (a login with the typed password against a hash syncs it)";
  }
  if (answer == wistra::HASH_HEDRA_PIVO && !host.brokerKeyFile) {
    return "the broker key is missing: the hedra-pivo answer is checked under the token broker's key (--broker-key)";
  }
  if (r.client.status != 0 && r.client.status != wistra::kStatusLoginFailed) {
    return "the client module stopped with " + StatusText(r.client.status);
  }
  return "no match: the " + answerKind + " answer does not prove the stored password";
}

// A raw value the server can never match is worth trying, but not by mistake.
void WarnIfNeverMatches(const UserRecord& record) {
  if (!record.passwordHash) return;
  const std::string why = vesk::directory::CheckPasswordHash(*record.passwordHash);
  if (why.empty()) return;
  // The other types match only an identical answer, which a direct-form
  // login can still send.
  if (!record.passwordHash->empty() && !wistra::IsPasswordCheckedType((*record.passwordHash)[0])) return;
  std::cerr << "veskhost: warning: --password-hash can never match: " << why << "\n";
}

int ExitCode(const LoginResult& r) {
  if (r.success && r.sync.result == SyncResult::kFailed) return kExitSyncNotStored;
  return r.success ? kExitSuccess : kExitFailure;
}

// Why a login through a server host failed, as far as this host may know: the
// server's reasons would tell a stranger which users exist and what they
// store, so they go only to the server host's log.
std::string RemoteFailureReason(const Sent& sent, const LoginResult& r) {
  if (!r.brokenOff.empty()) return "the exchange with the server host broke off: " + r.brokenOff;
  if (!sent.input.typed) return "no typed password: the client had nothing to answer with";
  if (r.client.status != 0 && r.client.status != wistra::kStatusLoginFailed) {
    return "the client module stopped with " + StatusText(r.client.status);
  }
  return "the server host refused the login (its log says why)";
}

// The server host holds the record and its directory: nothing of either is
// given here.
int RunRemoteLogin(const LoginOptions& o, HostOptions host) {
  if (o.user.empty()) throw Usage{"--connect needs --user"};
  if (o.directory.Given()) throw Usage{"--directory: not with --connect; the server host reads its own directory"};
  if (const CLI::Option* given = o.record.Given()) {
    throw Usage{given->get_name() + ": not with --connect; the server host reads the user's record"};
  }
  if (!o.brokerKey.empty()) host.brokerKeyFile = BrokerKeyArg(o.brokerKey);
  const Sent sent = Input(o, host);
  std::string error;
  const std::optional<LoginResult> r = LoginRemote(o.remote, host, o.user, sent.input, o.trace, &error);
  if (!r) throw EnvironmentFailure{error};
  PrintLogin(*r, sent, std::nullopt, r->success ? std::string() : RemoteFailureReason(sent, *r), o, true);
  return ExitCode(*r);
}

int RunLogin(const LoginOptions& o) {
  HostOptions host = o.host;
  host.hostCalls = o.calls.Set();
  if (o.remote.Given()) return RunRemoteLogin(o, host);
  UserRecord record;
  std::unique_ptr<Directory> directory;
  std::shared_ptr<const Keyring> keys;
  if (o.directory.Given()) {
    if (o.user.empty()) throw Usage{"--directory needs --user"};
    // A sync would write a trial value's password into the user's real record.
    if (const CLI::Option* given = o.record.Given()) {
      throw Usage{given->get_name() + ": not with --directory, whose record the login uses as it stands"
                  " (change it with `veskhost user set`)"};
    }
    keys = o.directory.Keys();
    directory = o.directory.Open(false);
    const auto status = directory->Get(o.user, &record);
    if (status.result == vesk::directory::Result::kNoSuchUser) {
      throw Usage{"no user \"" + o.user + "\" in " + o.directory.location};
    }
    if (!status.ok()) throw EnvironmentFailure{status.message};
    if (std::string why; !vesk::host::OpenRecord(keys.get(), o.user, record, &why)) throw EnvironmentFailure{why};
    // A locked account fails here as it does at a server host, whatever is typed.
    if (!record.locked.empty()) vesk::directory::lockout::ReplaceSecrets(record);
  } else if (!o.user.empty()) {
    throw Usage{"--user needs --directory"};
  } else {
    record = o.record.Record();
    WarnIfNeverMatches(record);
  }
  if (!o.brokerKey.empty()) host.brokerKeyFile = BrokerKeyArg(o.brokerKey);
  const Sent sent = Input(o, host);
  const ClientInput& input = sent.input;
  std::string error;
  auto started = Host::Start(host, &error);
  if (!started) throw EnvironmentFailure{error};
  for (const auto& w : started->Warnings()) std::cerr << "veskhost: module warning: " << w << "\n";
  // With a directory, a sync is committed inside the module's own write call,
  // so what the module is told is what the file holds.
  const RecordStore store = directory ? DirectoryStore(*directory, o.user, record, keys) : RecordStore{};
  const LoginResult r = started->Login(record, input, o.trace, store);
  std::optional<UserRecord> after = r.after;
  if (directory) {
    // A login here counts against the site's lockout policy as one at a server host does.
    const bool failed = r.server.outcome == wistra::kStatusLoginFailed || r.server.status == wistra::kStatusLoginFailed;
    if (r.success || failed) {
      const auto told = r.success ? directory->RecordSuccess(record) : directory->RecordFailure(record);
      if (!told.ok()) std::cerr << "veskhost: the lockout policy was not told of the login: " << told.message << "\n";
    }
    std::string why;
    if (const auto status = directory->Get(o.user, &*after); !status.ok()) {
      std::cerr << "veskhost: cannot read the record back: " << status.message << "\n";
      after.reset();
    } else if (!vesk::host::OpenRecord(keys.get(), o.user, *after, &why)) {
      std::cerr << "veskhost: cannot read the record back: " << why << "\n";
      after.reset();
    }
  }
  PrintLogin(r, sent, after,
             r.success                ? std::string()
             : !record.locked.empty() ? record.locked
                                      : FailureReason(record, sent, host, r),
             o);
  return ExitCode(r);
}

}  // namespace

Command AddLogin(CLI::App& app) {
  auto o = std::make_shared<LoginOptions>();
  auto* cmd = app.add_subcommand("login", "run one login attempt");
  o->record.Add(cmd, false);
  o->calls.Add(cmd);
  o->directory.Add(cmd, "take the record from this directory, store a sync back", false);
  cmd->add_option("--user", o->user, "the user in --directory, or at the server host with --connect");
  o->typedOpt = cmd->add_option("--typed", o->typed,
                                 "attribute 6: the password as typed (the process list shows it: for tests; prefer "
                                 "--typed-stdin, or the prompt on a terminal)");
  o->typedHexOpt = cmd->add_option("--typed-hex", o->typedHex, "attribute 6 as hex bytes: a raw answer, with --typed-type");
  cmd->add_flag("--typed-stdin", o->typedStdin, "attribute 6: standard input's first line");
  cmd->add_option("--typed-type", o->typedType,
                  "attribute 7's first word, the type of attribute 6; when omitted the attribute is absent. " +
                      KindNumbers());
  cmd->add_option("--answer", o->answer,
                  std::string("build a direct-form answer from the typed password, as a front end would: ") +
                      kAnswerKinds);
  cmd->add_option("--challenge", o->challenge,
                  "with --answer: the challenge to answer (hex; chap 1 to 32 bytes, mschap, cifs and afp 8, vesk-pelu "
                  "its data up to 36, hedra-pivo the 4-byte Galt salt); random when omitted");
  cmd->add_option("--broker-key", o->brokerKey, "the token broker's 32-byte secret key file");
  cmd->add_flag("--trace", o->trace, "print every trace line of both sides");
  cmd->add_flag("--json", o->json, "print one JSON object");
  cmd->add_flag("--reveal", o->reveal, "show the record's secret values in the JSON, not only their kinds");
  o->remote.Add(cmd);
  AddModuleOptions(cmd, &o->host);
  return {cmd, [o] { return RunLogin(*o); }, [o] { return o->json; }};
}

}  // namespace veskhost
