// veskhost load: the client host as a load generator. C workers log in over
// and over (a new connection per login, or one kept connection each with
// --reuse) against a server host, or do LDAP simple binds against an LDAP
// server, or bare TLS handshakes; every verdict is judged and every login timed.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <iostream>
#include <nlohmann/json.hpp>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "host/load/ldap_bind.h"
#include "host/load/load.h"
#include "host/load/net_workers.h"
#include "host/load/timing.h"
#include "host/net/tls.h"
#include "host/veskhost/answers.h"
#include "host/veskhost/commands.h"
#include "host/veskhost/login_remote.h"

namespace veskhost {

namespace {

namespace load = vesk::load;

// The parsed command line: CLI11 fills it and the run reads it, with most cross-option rules kept
// in RefuseStrays. The three CLI::Option pointers tell an option given explicitly from one left at
// its default, such as --logins 0 from no --logins at all.
struct LoadOptions {
  // Where to.
  std::string connect, ldapBind, ldapDnPattern, tlsCa, tlsName, tlsCert, tlsKey;
  bool noResumption = false;
  // What each worker does.
  bool handshakeOnly = false, silent = false, holdAfterHello = false;
  // Attackers.
  bool unknownTiming = false;
  bool guess = false, silentTcp = false, trickleHandshake = false, trickleAttempt = false;
  // Seconds between trickled sends. It goes through Millis only when a hostile mode is chosen.
  double interval = 1;
  std::string trickleUser = "nobody", sources;
  std::string answer, brokerKey, acknowledgedSyncs;
  HostOptions host;
  // Who.
  std::string usersFile, userPattern, passwordPattern;
  std::uint64_t usersCount = 0;
  // How much.
  unsigned concurrency = 1;
  std::uint64_t logins = 0;
  // All in seconds: timeLimit bounds a --logins run and timeout bounds each wait on the server.
  // Each passes through Millis, which refuses 0, negatives, NaN and anything over a day.
  double seconds = 0, timeLimit = 600, timeout = 10;
  bool reuse = false;
  std::uint64_t wrongEvery = 0;
  bool json = false;
  CLI::Option* loginsOpt = nullptr;
  CLI::Option* secondsOpt = nullptr;
  CLI::Option* usersCountOpt = nullptr;
};

// Rounds to the nearest millisecond; for example, 1.25 s gives 1250 ms. The test !(seconds > 0)
// also rejects NaN, after isfinite has already done so.
std::chrono::milliseconds Millis(const char* name, double seconds) {
  if (!std::isfinite(seconds) || !(seconds > 0) || seconds > 86400) {
    throw Usage{std::string(name) + ": must be above 0 and at most 86400 seconds"};
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5));
}

// Hostile modes never log in. WithoutPasswords adds the other modes that never type a password,
// and the user and password rules below depend on it.
bool Hostile(const LoadOptions& o) { return o.silentTcp || o.trickleHandshake || o.trickleAttempt; }
bool WithoutPasswords(const LoadOptions& o) { return o.handshakeOnly || o.silent || Hostile(o); }

// Users come from exactly one source: a name:password file, or a user pattern numbered from 1 to
// --users-count with each password derived from its name.
std::vector<load::Credential> Users(const LoadOptions& o) {
  std::vector<load::Credential> users;
  std::string error;
  if (!o.usersFile.empty()) {
    if (!o.userPattern.empty()) throw Usage{"--users and --user-pattern exclude each other"};
    if (!load::ReadUsersFile(o.usersFile, &users, &error)) throw Usage{"--users: " + error};
    return users;
  }
  if (o.userPattern.empty()) {
    // A connection that never logs in needs nobody.
    if (WithoutPasswords(o)) return {{"-", ""}};
    throw Usage{"say who logs in: --users FILE, or --user-pattern with --users-count"};
  }
  // The option's count is tested, not its value, so an explicit --users-count 0 passes here and is
  // judged by UsersFromPatterns.
  if (o.usersCountOpt->count() == 0) throw Usage{"--user-pattern needs --users-count"};
  if (o.passwordPattern.empty()) throw Usage{"--user-pattern needs --password-pattern"};
  const auto user = load::Pattern::Parse(o.userPattern, load::Pattern::Takes::kNumber, &error);
  if (!user) throw Usage{"--user-pattern: " + error};
  const auto password = load::Pattern::Parse(o.passwordPattern, load::Pattern::Takes::kText, &error);
  if (!password) throw Usage{"--password-pattern: " + error};
  if (!load::UsersFromPatterns(*user, o.usersCount, *password, &users, &error)) throw Usage{error};
  return users;
}

// --answer KIND: each login's answer built from the password it types, as
// `login --answer` builds one.
load::InputMaker Inputs(const LoadOptions& o) {
  // This check comes before the empty-answer return, so a --broker-key without a hedra-pivo answer
  // is refused even when --answer is absent.
  if (!o.brokerKey.empty() && o.answer != AnswerKindName(AnswerKind::kHedraPivo)) {
    throw Usage{"--broker-key goes with --answer hedra-pivo"};
  }
  // Without --answer, each login types its password as it is.
  if (o.answer.empty()) return load::TypedInput;
  const auto kind = AnswerKindNamed(o.answer);
  if (!kind) throw Usage{"--answer: unknown kind \"" + o.answer + "\"; the kinds are " + kAnswerKinds};
  std::optional<std::string> brokerKey;
  if (!o.brokerKey.empty()) brokerKey = BrokerKeyArg(o.brokerKey);
  // A kind the options cannot make (hedra-pivo without its key) is refused now, not once a login.
  BuildAnswer(*kind, "probe", std::nullopt, brokerKey);
  // The token broker is opened and closed through one handle: one answer at a time.
  auto broker = std::make_shared<std::mutex>();
  // One lambda is shared by every worker. Only hedra-pivo takes the mutex, since it goes through
  // the broker, while other kinds build in parallel. Usage and EnvironmentFailure are rethrown as
  // std::runtime_error with the same message.
  return [kind = *kind, brokerKey, broker](const std::string& password) {
    // The lock is created unlocked, so leaving the scope by return or throw releases the mutex
    // only when it was actually taken.
    std::unique_lock<std::mutex> lock(*broker, std::defer_lock);
    if (kind == AnswerKind::kHedraPivo) lock.lock();
    try {
      BuiltAnswer answer = BuildAnswer(kind, password, std::nullopt, brokerKey);
      vesk::net::ClientInput input;
      input.typed = std::move(answer.record);
      input.typedType = answer.type;
      return input;
    } catch (const Usage& u) {
      throw std::runtime_error(u.message);
    } catch (const EnvironmentFailure& e) {
      throw std::runtime_error(e.message);
    }
  };
}

// Options that only some workers take, refused where they would be ignored.
void RefuseStrays(const LoadOptions& o) {
  // Each rule pairs a condition with its message. The first true rule in table order is thrown, so
  // a command line that breaks several reports the earliest listed.
  struct Stray {
    bool given;
    const char* why;
  };
  const bool ldap = !o.ldapBind.empty();
  const Stray strays[] = {
      {ldap && !o.connect.empty(), "--ldap-bind and --connect exclude each other"},
      {o.unknownTiming && (ldap || WithoutPasswords(o) || o.guess || o.reuse || o.wrongEvery > 0 || !o.answer.empty() ||
                           o.holdAfterHello || !o.acknowledgedSyncs.empty() || o.concurrency != 1),
       "--unknown-timing makes plain logins one at a time, a new connection each, with --connect: it takes none of "
       "--ldap-bind, --guess, --reuse, --wrong-every, --answer, --hold-after-hello, --acknowledged-syncs, the hostile "
       "modes or a --concurrency above 1"},
      {(o.handshakeOnly ? 1 : 0) + (o.silent ? 1 : 0) + (o.silentTcp ? 1 : 0) + (o.trickleHandshake ? 1 : 0) +
               (o.trickleAttempt ? 1 : 0) + (o.guess ? 1 : 0) > 1,
       "--handshake-only, --silent, --silent-tcp, --trickle-handshake, --trickle-attempt and --guess exclude each other"},
      {ldap && (Hostile(o) || o.guess || !o.sources.empty()),
       "--silent-tcp, --trickle-handshake, --trickle-attempt, --guess and --sources go with --connect"},
      {o.guess && o.wrongEvery > 0, "--guess types every password wrong: --wrong-every has nothing to add"},
      {ldap && (o.handshakeOnly || o.silent), "--handshake-only and --silent go with --connect"},
      {!ldap && !o.ldapDnPattern.empty(), "--ldap-dn-pattern goes with --ldap-bind"},
      {ldap && (!o.tlsName.empty() || !o.tlsCert.empty() || !o.tlsKey.empty() || o.noResumption),
       "--tls-name, --tls-cert, --tls-key and --tls-no-resumption go with --connect"},
      {ldap && (!o.answer.empty() || o.holdAfterHello || !o.acknowledgedSyncs.empty()),
       "--answer, --hold-after-hello and --acknowledged-syncs go with --connect"},
      {WithoutPasswords(o) && o.wrongEvery > 0, "--wrong-every: a connection that never logs in has no password"},
      {WithoutPasswords(o) && (o.reuse || !o.answer.empty() || o.holdAfterHello || !o.acknowledgedSyncs.empty()),
       "--reuse, --answer, --hold-after-hello and --acknowledged-syncs need logins, not --handshake-only or --silent"},
  };
  for (const Stray& s : strays) {
    if (s.given) throw Usage{s.why};
  }
}

// What the workers need beyond their factory, kept for the run.
struct Kept {
  // login.client_entry comes from this module, so it is kept loaded for as long as the workers
  // run.
  std::unique_ptr<vesk::Module> clientModule;
  // Owned here; the workers get only the raw pointer.
  std::unique_ptr<load::SyncLog> syncs;
  // With --hold-after-hello, login workers wait at this gate after their hello until
  // StdinOpensGate opens it.
  load::Gate hold;
};

// The TLS side every load against a server host uses: the options' CA,
// client certificate and resumption.
std::shared_ptr<vesk::net::Connector> TlsConnector(const LoadOptions& o) {
  std::string error;
  // Session resumption is offered unless --tls-no-resumption is given; a failure here comes from
  // the user's TLS options, so it is a Usage error.
  std::shared_ptr<vesk::net::Connector> connector = ClientTls(o.tlsCa, o.tlsCert, o.tlsKey, !o.noResumption, &error);
  if (!connector) throw Usage{error};
  return connector;
}

// RefuseStrays and the timeout run first, so option conflicts are reported before any connector is
// built or module loaded. LDAP binds need neither a TLS connector nor a module. Loads against a
// server host choose hostile, handshake-only, silent or login workers, in that order.
load::WorkerFactory Workers(const LoadOptions& o, Kept* kept) {
  RefuseStrays(o);
  const std::chrono::milliseconds timeout = Millis("--timeout", o.timeout);
  std::string error;
  if (!o.ldapBind.empty()) {
    if (o.ldapDnPattern.empty()) throw Usage{"--ldap-bind needs --ldap-dn-pattern"};
    auto workers = load::LdapBindWorkers({o.ldapBind, o.ldapDnPattern, o.tlsCa, o.reuse, timeout}, &error);
    if (!workers) throw Usage{error};
    return workers;
  }
  if (o.connect.empty()) throw Usage{"say what to load: --connect HOST:PORT or --ldap-bind URL"};

  const std::shared_ptr<vesk::net::Connector> connector = TlsConnector(o);
  load::NetOptions net{o.connect, o.tlsName, timeout, {}};
  if (!o.sources.empty() && !load::ParseSources(o.sources, &net.sources, &error)) throw Usage{"--sources: " + error};
  load::WorkerFactory workers;
  if (Hostile(o)) {
    load::HostileOptions hostile;
    hostile.net = net;
    // After RefuseStrays at most one hostile flag is set, so the last arm of this chain means
    // --trickle-attempt.
    hostile.hostility = o.silentTcp          ? load::Hostility::kSilentTcp
                        : o.trickleHandshake ? load::Hostility::kTrickleHandshake
                                             : load::Hostility::kTrickleAttempt;
    // --interval is validated only here, so outside the hostile modes it is never checked.
    hostile.interval = Millis("--interval", o.interval);
    hostile.user = o.trickleUser;
    workers = load::HostileWorkers(hostile, connector, &error);
  } else if (o.handshakeOnly) {
    workers = load::HandshakeWorkers(net, connector, &error);
  } else if (o.silent) {
    workers = load::SilentWorkers(net, connector, &error);
  } else {
    load::LoginWorkerOptions login;
    login.net = net;
    // A guesser keeps its connection for as long as the server lets it.
    login.reuse = o.reuse || o.guess;
    // Inputs can refuse a bad --answer before the client module is loaded.
    login.input = Inputs(o);
    std::vector<std::string> warnings;
    // Only login workers run the client module. Loading it also applies the host-call and
    // broker-key choices held in o.host.
    kept->clientModule = LoadClientModule(o.host, &login.client_entry, &warnings, &error);
    if (!kept->clientModule) throw EnvironmentFailure{error};
    for (const auto& w : warnings) std::cerr << "veskhost: module warning: " << w << "\n";
    if (!o.acknowledgedSyncs.empty()) {
      kept->syncs = load::SyncLog::Create(o.acknowledgedSyncs, &error);
      if (!kept->syncs) throw Usage{"--acknowledged-syncs: " + error};
      login.syncs = kept->syncs.get();
    }
    if (o.holdAfterHello) login.hold = &kept->hold;
    workers = load::LoginWorkers(login, connector, &error);
  }
  // An empty factory from any of the branches is a setup failure, reported under --connect.
  if (!workers) throw Usage{"--connect: " + error};
  return workers;
}

// Opens the gate when standard input gives a line or ends; stops with the run.
class StdinOpensGate {
 public:
  // The watch starts in the constructor. stop_ is declared before thread_, so it is initialised
  // before the thread can read it.
  explicit StdinOpensGate(load::Gate& gate) : thread_([this, &gate] { Watch(gate); }) {}
  // Setting stop_ ends the watch within one 100 ms poll. The gate is opened on the way out in
  // every case, so workers still held at it are released.
  ~StdinOpensGate() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Watch(load::Gate& gate) {
    while (!stop_) {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      // The 100 ms timeout makes the loop recheck stop_ often; a timeout simply loops again and
      // EINTR retries.
      const int rc = poll(&in, 1, 100);
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) continue;
      char c = 0;
      // End of input, a read error, a poll error other than EINTR, or a newline all end the watch
      // and open the gate; any other byte is consumed and ignored.
      const ssize_t n = rc > 0 ? read(STDIN_FILENO, &c, 1) : -1;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
    }
    gate.Open();
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Known users and unknown names in turn, one at a time, timed apart.
int RunUnknownTiming(const LoadOptions& o) {
  RefuseStrays(o);
  if (o.connect.empty()) throw Usage{"--unknown-timing needs --connect"};
  // At least two attempts, so that known users and unknown names, taken in turn, each get one.
  if (o.loginsOpt->count() == 0 || o.logins < 2) throw Usage{"--unknown-timing needs --logins, at least 2"};
  load::TimingOptions timing;
  timing.known = Users(o);
  timing.attempts = o.logins;
  timing.time_limit = Millis("--time-limit", o.timeLimit);
  timing.net = {o.connect, o.tlsName, Millis("--timeout", o.timeout), {}};
  std::string error;
  if (!o.sources.empty() && !load::ParseSources(o.sources, &timing.net.sources, &error)) {
    throw Usage{"--sources: " + error};
  }
  const std::shared_ptr<vesk::net::Connector> connector = TlsConnector(o);
  std::vector<std::string> warnings;
  // clientModule stays loaded until this function returns, which covers the whole RunTiming call
  // that uses its entry.
  const auto clientModule = LoadClientModule(o.host, &timing.client_entry, &warnings, &error);
  if (!clientModule) throw EnvironmentFailure{error};
  for (const auto& w : warnings) std::cerr << "veskhost: module warning: " << w << "\n";
  const auto report = load::RunTiming(timing, connector, &error);
  if (!report) throw Usage{error};
  const std::string json = load::TimingJson(*report);
  if (o.json) {
    std::cout << json << "\n";
  } else {
    // Without --json the same report is parsed back and printed with two-space indentation, so
    // both forms carry the same fields.
    std::cout << nlohmann::json::parse(json).dump(2) << "\n";
  }
  return report->clean() ? kExitSuccess : kExitFailure;
}

int RunLoad(const LoadOptions& o) {
  // --unknown-timing takes its own path before any of the rate options are read.
  if (o.unknownTiming) return RunUnknownTiming(o);
  load::RunOptions run;
  run.concurrency = o.concurrency;
  if (o.concurrency < 1 || o.concurrency > load::kMaxConcurrency) {
    throw Usage{"--concurrency: must be 1 to " + std::to_string(load::kMaxConcurrency)};
  }
  // --logins and --seconds exclude each other at parse time. A --logins run is bounded by
  // --time-limit; otherwise the run lasts --seconds, or 10 seconds when that is not given.
  if (o.loginsOpt->count() > 0) {
    if (o.logins < 1) throw Usage{"--logins: must be at least 1"};
    run.logins = o.logins;
    run.duration = Millis("--time-limit", o.timeLimit);
  } else {
    run.duration = Millis("--seconds", o.secondsOpt->count() > 0 ? o.seconds : 10);
  }
  // --guess means every login types a wrong password, so wrong_every becomes 1; with --wrong-every
  // 3, the 3rd, 6th and so on would be wrong.
  run.wrong_every = o.guess ? 1 : o.wrongEvery;
  // Users are built before Workers, so a user error is reported before any module is loaded or TLS
  // is set up.
  const auto users = Users(o);
  Kept kept;
  const load::WorkerFactory workers = Workers(o, &kept);
  // Progress goes to stderr only when it is a terminal, so redirected output carries none of it.
  if (isatty(STDERR_FILENO)) run.progress = &std::cerr;
  // Each worker holds a connection: the process may need more descriptors
  // than its soft limit allows.
  RaiseDescriptorLimit(static_cast<std::uint64_t>(o.concurrency) * 2 + 64);

  std::string error;
  std::optional<load::Report> report;
  {
    // This scope stops and joins the stdin watcher, opening the gate, as soon as RunLoad returns
    // and before the report is printed.
    std::optional<StdinOpensGate> opener;
    if (o.holdAfterHello) opener.emplace(kept.hold);
    report = load::RunLoad(run, users, workers, &error);
  }
  if (!report) throw Usage{error};
  if (o.json) {
    std::cout << load::ToJson(*report) << "\n";
  } else {
    load::PrintText(*report, std::cout);
  }
  return report->clean() ? kExitSuccess : kExitFailure;
}

}  // namespace

// Every option writes into one shared LoadOptions that the action reads after parsing. Only
// --tls-ca is required by CLI11; the other rules are checked by RunLoad and its helpers.
Command AddLoad(CLI::App& app) {
  auto o = std::make_shared<LoadOptions>();
  auto* cmd = app.add_subcommand("load", "log in many times at once and measure: a load generator");
  cmd->add_option("--connect", o->connect, "the server host, HOST:PORT");
  cmd->add_option("--ldap-bind", o->ldapBind, "do LDAP simple binds against this ldaps:// URL instead");
  cmd->add_option("--ldap-dn-pattern", o->ldapDnPattern, "the DN to bind as, %s standing for the user name");
  cmd->add_option("--tls-ca", o->tlsCa, "the CA file the server's certificate is verified against")->required();
  cmd->add_option("--tls-name", o->tlsName, "the name the server's certificate must carry (default: HOST)");
  cmd->add_option("--tls-cert", o->tlsCert, "this host's certificate (PEM), with --tls-key");
  cmd->add_option("--tls-key", o->tlsKey, "its private key (PEM)");
  cmd->add_flag("--tls-no-resumption", o->noResumption, "offer no session ticket: every connection a full handshake");
  cmd->add_flag("--handshake-only", o->handshakeOnly, "only connect and complete TLS, then close");
  cmd->add_flag("--silent", o->silent,
                "connect, complete TLS and send nothing: right when the server closes the connection with a "
                "time-out error frame");
  cmd->add_flag("--guess", o->guess,
                "guess: every login types a wrong password, on one kept connection per client, a new one whenever "
                "the server closes it");
  cmd->add_flag("--unknown-timing", o->unknownTiming,
                "time known users (each typing a wrong password) and fresh unknown names in turn, --logins attempts "
                "one at a time: medians and two-sample tests of the time to the server's first message and to the "
                "verdict");
  cmd->add_flag("--silent-tcp", o->silentTcp, "hostile: connect and send nothing, not even TLS");
  cmd->add_flag("--trickle-handshake", o->trickleHandshake, "hostile: send a TLS client hello a byte per --interval");
  cmd->add_flag("--trickle-attempt", o->trickleAttempt,
                "hostile: complete TLS, then send a hello and an exchange's frames one per --interval");
  cmd->add_option("--interval", o->interval, "seconds between a trickling client's sends (default 1)");
  cmd->add_option("--trickle-user", o->trickleUser, "the user a trickled attempt names (default nobody)");
  cmd->add_option("--sources", o->sources,
                  "ADDR[+COUNT]: connect from COUNT consecutive addresses of 127.0.0.0/8 from ADDR, client i from "
                  "the (i mod COUNT)-th");
  cmd->add_option("--users", o->usersFile, "a file of name:password lines");
  cmd->add_option("--user-pattern", o->userPattern, "user names from a pattern such as u%04d, numbered from 1");
  // The returned option pointers are kept so the run can tell, through count(), whether an option
  // was given at all.
  o->usersCountOpt = cmd->add_option("--users-count", o->usersCount, "how many users --user-pattern makes");
  cmd->add_option("--password-pattern", o->passwordPattern, "each password from its user name, such as pw-%s");
  cmd->add_option("--concurrency", o->concurrency, "how many clients log in at once (default 1)");
  o->loginsOpt = cmd->add_option("--logins", o->logins, "stop after this many logins");
  o->secondsOpt = cmd->add_option("--seconds", o->seconds, "stop after this many seconds (default 10)");
  // CLI11 rejects a command line that gives both --logins and --seconds.
  o->loginsOpt->excludes(o->secondsOpt);
  cmd->add_option("--time-limit", o->timeLimit, "with --logins: give up after this many seconds (default 600)");
  cmd->add_option("--timeout", o->timeout, "the longest wait for the server at any step, seconds (default 10)");
  cmd->add_flag("--reuse", o->reuse, "one kept connection per client, one login after another on it");
  cmd->add_option("--wrong-every", o->wrongEvery, "every Kth login types a wrong password");
  cmd->add_option("--answer", o->answer, std::string("send each password as a direct-form answer: ") + kAnswerKinds);
  cmd->add_option("--broker-key", o->brokerKey, "with --answer hedra-pivo: the token broker's 32-byte key file");
  cmd->add_flag("--hold-after-hello", o->holdAfterHello,
                "each login waits after its hello (the server's attempt holding its slot) until standard input "
                "gives a line or ends, at most --timeout");
  cmd->add_option("--acknowledged-syncs", o->acknowledgedSyncs,
                  "write each user whose synced password the server acknowledged as stored to this file, a line each");
  AddModuleOptions(cmd, &o->host, false, true);
  cmd->add_flag("--json", o->json, "print the report as one JSON object");
  cmd->footer(
      "A right verdict is a success for a right password or a failed login (-1642, or LDAP's 49) for a wrong one;\n"
      "a broken connection or a busy server is a failure, never a right verdict. Exit code 0 when every\n"
      "login got a right verdict, 1 otherwise. A hostile client's right verdict is the server closing its\n"
      "connection before --timeout; its latency is how long it held the connection.");
  return {cmd, [o] { return RunLoad(*o); }};
}

}  // namespace veskhost
