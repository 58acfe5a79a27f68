// veskhost serve: the server host. Loads the server module once and runs the
// attempts of client hosts that connect over TLS, against a directory file or
// an LDAP directory (host/net/PROTOCOL.md); as a service: settings
// from a file (serve_config.h), readiness told to the service manager,
// SIGHUP reloads, a dedicated user, and metrics over HTTP.
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "host/net/server.h"
#include "host/net/tls.h"
#include "host/veskhost/commands.h"
#include "host/veskhost/metrics.h"
#include "host/veskhost/notify.h"
#include "host/veskhost/serve_checks.h"
#include "host/veskhost/serve_config.h"
#include "host/veskhost/stored_values.h"
#include "host/secrets/directory_key.h"

namespace veskhost {

namespace {

using Json = nlohmann::json;
using vesk::directory::Directory;

// The directory's connections, shared by the attempt threads: a small pool,
// as each costs memory and attempts hold one only while reading or storing.
constexpr unsigned kDirectoryPool = 4;
// How often the status line the service manager shows is brought up to date.
constexpr int kStatusSeconds = 10;

std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

Json Event(const char* event) { return Json{{"time", vesk::net::LogTime()}, {"event", event}}; }
Json Event(const char* event, const std::string& reason) {
  Json line = Event(event);
  line["reason"] = reason;
  return line;
}
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The log: a file reopened on SIGHUP (so a rotated log is left behind), or
// standard error. Until the file is first opened, lines go to standard error.
class ServiceLog : public vesk::net::LogSink {
 public:
  explicit ServiceLog(std::string path) : path_(std::move(path)) {}
  ~ServiceLog() override {
    if (fd_ > 2) close(fd_);
  }
  // Opens the file (again); false with *error, the old one kept.
  bool Reopen(std::string* error) {
    if (path_.empty()) return true;
    const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      *error = "cannot open the log " + path_ + ": " + std::strerror(errno);
      return false;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ > 2) close(fd_);
    fd_ = fd;
    return true;
  }
  void Write(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mu_);
    vesk::net::WriteLogLine(fd_, line);
  }
  void Event(Json line) { Write(Dump(line)); }

 private:
  std::string path_;
  std::mutex mu_;
  int fd_ = 2;
};

// The TLS side, replaced whole by a reload. A handshake under way keeps the
// context it started with (each connection holds a reference to it), so
// attempts under way finish on the certificate they began with.
class SwappableAcceptor : public vesk::net::Acceptor {
 public:
  void Swap(std::shared_ptr<vesk::net::Acceptor> next) {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = std::move(next);
  }
  std::unique_ptr<vesk::net::Stream> Accept(vesk::net::UniqueFd fd, vesk::net::Deadline deadline,
                                            std::string* error) override {
    return Current()->Accept(std::move(fd), deadline, error);
  }
  std::unique_ptr<vesk::net::Handshake> Start(vesk::net::UniqueFd fd, std::string* error) override {
    return Current()->Start(std::move(fd), error);
  }
  bool FirstFlightIsRecord() const override { return Current()->FirstFlightIsRecord(); }

 private:
  std::shared_ptr<vesk::net::Acceptor> Current() const {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
  }

  mutable std::mutex mu_;
  std::shared_ptr<vesk::net::Acceptor> current_;
};

// The directory, opened only once the server has its ports and has become
// the user it serves as, so that the files a store makes beside its own
// (SQLite's journal) belong to that user.
class LateDirectory : public Directory {
 public:
  using Status = vesk::directory::Status;
  using UserRecord = vesk::directory::UserRecord;
  void Set(std::unique_ptr<Directory> d) { inner_ = std::move(d); }
  Status Get(const std::string& u, UserRecord* out) override { return inner_->Get(u, out); }
  Status Put(const std::string& u, const UserRecord& f) override { return inner_->Put(u, f); }
  Status Sync(const UserRecord& read, const UserRecord& f) override { return inner_->Sync(read, f); }
  Status Reseal(const UserRecord& read, const UserRecord& f) override { return inner_->Reseal(read, f); }
  Status Clear(const std::string& u, unsigned f) override { return inner_->Clear(u, f); }
  Status Delete(const std::string& u) override { return inner_->Delete(u); }
  Status List(std::vector<std::pair<std::string, UserRecord>>* out) override { return inner_->List(out); }
  Status PutMany(const std::vector<std::pair<std::string, UserRecord>>& users) override {
    return inner_->PutMany(users);
  }
  Status HostSecret(vesk::directory::Bytes* out) override { return inner_->HostSecret(out); }
  Status RecordFailure(const UserRecord& read) override { return inner_->RecordFailure(read); }
  Status RecordSuccess(const UserRecord& read) override { return inner_->RecordSuccess(read); }

 private:
  std::unique_ptr<Directory> inner_;
};

// Whether the directory answers: "" when it does, else why not.
std::string DirectoryProblem(Directory& directory) {
  vesk::directory::UserRecord scratch;
  const auto status = directory.Get("veskhost-health", &scratch);
  return status.result == vesk::directory::Result::kUnavailable ? status.message : std::string();
}

// The TLS side the settings ask for, after the checks a start and a reload
// share; null with the problems in *out.
std::shared_ptr<vesk::net::Acceptor> MakeAcceptor(const ServeConfig& c, Findings* out) {
  CheckTlsFiles(c, out);
  if (!out->ok()) return nullptr;
  vesk::net::TlsServerOptions tls;
  tls.certFile = c.tlsCert;
  tls.keyFile = c.tlsKey;
  tls.clientCaFile = c.tlsClientCa;
  tls.resumption = c.tlsResumption;
  std::string error;
  std::shared_ptr<vesk::net::Acceptor> acceptor = vesk::net::NewTlsAcceptor(tls, &error);
  if (!acceptor) out->problems.push_back(error);
  return acceptor;
}

// The keyring of the directory keys (empty without one); null with the
// problem in *out.
std::shared_ptr<const wistra::secrets::Keyring> LoadKeys(const ServeConfig& c, Findings* out) {
  std::string error;
  std::shared_ptr<const wistra::secrets::Keyring> keys =
      wistra::secrets::LoadKeyring(c.directoryKeys, &out->warnings, &error);
  if (!keys) out->problems.push_back("DirectoryKey: " + error);
  return keys;
}

// The server's options; what the settings hold that cannot be served goes
// to *problems (each keyword's own text was checked as it was read).
vesk::net::ServerOptions ServerOptionsOf(const ServeConfig& c, std::vector<std::string>* problems) {
  vesk::net::ServerOptions options;
  if (!c.listen.empty()) {
    options.listen = c.listen.front();
    options.alsoListen.assign(c.listen.begin() + 1, c.listen.end());
  }
  options.maxAttempts = c.maxAttempts;
  options.maxConnections = c.maxConnections;
  options.messageTimeout = Millis(c.messageTimeout);
  options.idleTimeout = Millis(c.idleTimeout);
  options.trace = c.trace;
  options.maxAuthTries = c.maxAuthTries;
  options.loginGraceTime = Millis(c.loginGraceTime);
  std::string why;
  if (!vesk::net::ParseStartups(c.maxStartups, &options.startups, &why)) problems->push_back("MaxStartups: " + why);
  options.sources.maxStartups = c.maxSourceStartups;
  options.sources.maxAttempts = c.maxSourceAttempts;
  ParseNetblock(c.sourceNetblock, &options.sources.ipv4Prefix, &options.sources.ipv6Prefix);  // checked as read
  options.sources.offences = c.penaltyOffences;
  options.sources.first = Millis(c.penaltyFirst);
  options.sources.max = Millis(c.penaltyMax);
  if (options.sources.max < options.sources.first) {
    problems->push_back("PenaltyMax (--penalty-max): at least PenaltyFirst (--penalty-first)");
  }
  options.sources.forget = options.sources.max;
  options.sources.maxSources = c.penaltySources;
  if (!vesk::net::ParseBlockList(c.penaltyExempt, &options.sources.exempt, &why)) {
    problems->push_back("PenaltyExempt: " + why);
  }
  return options;
}

// Every connection holds a descriptor: the soft limit goes up to the hard
// one, and the log says so.
void RaiseDescriptorLimit(ServiceLog& log) {
  if (const auto raised = veskhost::RaiseDescriptorLimit()) {
    Json line = Event("open files limit raised");
    line["from"] = raised->from;
    line["to"] = raised->to;
    log.Event(line);
  }
}

// The decoys of unknown users: of the kinds the directory holds, in their
// proportions, or of the one kind DecoyKind names; keyed by the secret the
// directory keeps for its hosts. *secretNote says where the secret came from.
std::shared_ptr<const vesk::net::Decoys> MakeDecoys(const std::string& decoyKind, Directory& directory,
                                                    ServiceLog& log, std::string* secretNote) {
  std::vector<std::pair<vesk::net::RecordKind, std::uint64_t>> kinds;
  std::string error;
  if (decoyKind == "value") {
    UserRecord r;
    r.password = "x";
    kinds.emplace_back(vesk::net::KindOf(r), 1);
  } else if (!decoyKind.empty()) {
    // Checked as the settings were read.
    const auto scheme = SchemeNamed(decoyKind);
    // A value of the kind made from a random password: only its shape is kept.
    const Bytes password = RandomBytes(16);
    const HashedValue made = MakeValue(*scheme, ToHex(password), std::nullopt);
    UserRecord r;
    if (!made.value.empty()) r.passwordHash = made.value;
    if (!made.galtHash.empty()) {
      r.galtHash = made.galtHash;
      r.galtSalt = made.galtSalt;
    }
    kinds.emplace_back(vesk::net::KindOf(r), 1);
  } else if (!vesk::net::CountKinds(directory, &kinds, &error)) {
    log.Event(Event("warning", "cannot count the kinds of the directory's records (" + error +
                                   "); unknown users get a random plain password"));
    return nullptr;
  }
  Bytes secret;
  const vesk::directory::Status kept = directory.HostSecret(&secret);
  if (kept.ok()) {
    *secretNote = "kept in the directory";
  } else {
    // Stable until this host stops, and its own: better than none.
    secret = RandomBytes(vesk::directory::kHostSecretSize);
    *secretNote = "this host's own until it stops: " + kept.message;
  }
  return vesk::net::Decoys::Make(kinds, std::move(secret));
}

// Becomes the account for good: its groups, then its group, then the user.
void DropTo(const Account& a) {
  if (setgroups(a.groups.size(), a.groups.data()) != 0 || setgid(a.gid) != 0 || setuid(a.uid) != 0) {
    throw EnvironmentFailure{"cannot become the user " + a.name + ": " + std::strerror(errno)};
  }
  if (a.uid != 0 && setuid(0) == 0) throw EnvironmentFailure{"could become root again after dropping to " + a.name};
}

// A process that holds users' passwords and the hosts' secret in its memory
// must not leave them in a core file, nor let another process of the same
// user read that memory. Refusing these settings is worth a warning, not a stop.
void KeepMemoryPrivate() {
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) std::cerr << "veskhost: cannot turn core dumps off: " << std::strerror(errno) << "\n";
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    std::cerr << "veskhost: cannot mark the process undumpable: " << std::strerror(errno) << "\n";
  }
}

// What a running server host holds, for the signal thread and the metrics.
struct Service {
  Service(const ServeCommandLine& cl, ServeConfig c, ServiceLog& l, SwappableAcceptor& a)
      : commandLine(cl), config(std::move(c)), log(l), acceptor(a) {}
  const ServeCommandLine& commandLine;
  ServeConfig config;
  ServiceLog& log;
  SwappableAcceptor& acceptor;
  // The directory keys, replaced whole by a reload; an attempt keeps the
  // keyring it started with.
  std::shared_ptr<wistra::secrets::KeyringHolder> keys;
  vesk::net::Server* server = nullptr;
  Directory* directory = nullptr;
  std::atomic<bool> listening{false};
  std::mutex reloadMu;
  std::uint64_t reloads = 0, reloadsRefused = 0;

  std::string Status() {
    const auto a = server->Stats();
    const std::string problem = DirectoryProblem(*directory);
    return "STATUS=" + std::string(problem.empty() ? "directory answers" : "directory does not answer") + "; " +
           std::to_string(a.attemptsSucceeded) + " logins succeeded, " + std::to_string(a.attemptsFailed) +
           " failed; " + std::to_string(a.connectionsOpen) + " connections open";
  }

  // SIGHUP: the log reopened; the settings, certificate, key and CA read
  // again. Anything refused leaves what was in force.
  void Reload() {
    std::lock_guard<std::mutex> lock(reloadMu);
    Notify(ReloadingState());
    std::string error;
    if (!log.Reopen(&error)) log.Event(Event("log not reopened", error));
    std::vector<std::string> problems;
    ServeConfig next = commandLine.Resolve(&problems);
    Findings found;
    found.problems = problems;
    std::shared_ptr<vesk::net::Acceptor> tls;
    if (found.ok()) tls = MakeAcceptor(next, &found);
    std::shared_ptr<const wistra::secrets::Keyring> keyring;
    if (found.ok()) keyring = LoadKeys(next, &found);
    for (const auto& w : found.warnings) log.Event(Event("warning", w));
    if (!found.ok()) {
      ++reloadsRefused;
      Json line = Event("reload refused");
      line["problems"] = found.problems;
      line["reason"] = "the settings in force are kept";
      log.Event(line);
    } else {
      acceptor.Swap(std::move(tls));
      keys->Replace(std::move(keyring));
      std::vector<std::string> restart;
      for (const Keyword& k : ServeKeywords()) {
        if (!k.reloadable && k.value(config) != k.value(next)) restart.push_back(k.name);
      }
      config.tlsCert = next.tlsCert;
      config.tlsKey = next.tlsKey;
      config.tlsClientCa = next.tlsClientCa;
      config.tlsResumption = next.tlsResumption;
      config.directoryKeys = next.directoryKeys;
      // The kinds unknown users are given follow the directory's as it is now;
      // when they cannot be counted, the ones in force stay.
      std::string secretNote;
      if (auto decoys = MakeDecoys(config.decoyKind, *directory, log, &secretNote)) {
        server->SetDecoys(std::move(decoys), secretNote);
      }
      ++reloads;
      Json line = Event("reloaded");
      line["certificate"] = next.tlsCert;
      if (!restart.empty()) line["restart_needed_for"] = restart;
      log.Event(line);
    }
    Notify("READY=1\n" + Status());
  }
};

// The signals an operator sends, taken by one thread of their own so that no
// other thread of the server is ever interrupted by them. Every other signal
// that would end the process is taken too, logged and ignored.
class SignalThread {
 public:
  explicit SignalThread(Service& service) : service_(service) {
    pthread_create(&thread_, nullptr, &SignalThread::Main, this);
  }
  ~SignalThread() {
    done_ = true;
    pthread_kill(thread_, SIGUSR2);
    pthread_join(thread_, nullptr);
  }
  // Blocks the signals in the calling thread, and so in every thread it
  // starts afterwards.
  static void Block() {
    sigset_t set = Set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

 private:
  static sigset_t Set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGQUIT, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
                  SIGSTKFLT, SIGXCPU, SIGXFSZ}) {
      sigaddset(&set, s);
    }
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
    return set;
  }
  static void* Main(void* arg) {
    auto* self = static_cast<SignalThread*>(arg);
    const sigset_t set = Set();
    const timespec tick{kStatusSeconds, 0};
    for (;;) {
      const int sig = sigtimedwait(&set, nullptr, &tick);
      if (self->done_) return nullptr;
      Service& s = self->service_;
      if (sig < 0) {
        if (errno == EAGAIN) Notify(s.Status());
        continue;
      }
      if (sig == SIGTERM || sig == SIGINT) {
        Notify("STOPPING=1");
        Json line = Event("stopping");
        line["signal"] = sigabbrev_np(sig);
        s.log.Event(line);
        s.server->Stop();
      } else if (sig == SIGHUP) {
        s.Reload();
      } else if (sig == SIGUSR1) {
        s.server->ReportAccounting();
      } else {
        Json line = Event("signal ignored");
        const char* name = sigabbrev_np(sig);
        line["signal"] = name != nullptr ? std::string(name) : std::to_string(sig);
        s.log.Event(line);
      }
    }
  }

  Service& service_;
  pthread_t thread_;
  std::atomic<bool> done_{false};
};

int RunCheck(const ServeCommandLine& cl, const ServeConfig& c, std::vector<std::string> problems) {
  Findings found;
  found.problems = std::move(problems);
  ServerOptionsOf(c, &found.problems);
  LoadKeys(c, &found);
  CheckTlsFiles(c, &found);
  CheckDirectory(c, &found);
  std::optional<Account> account;
  if (!c.user.empty()) {
    std::string error;
    account = LookUpAccount(c.user, &error);
    if (!account) found.problems.push_back("User: " + error);
  }
  CheckReloadAccess(c, account ? &*account : nullptr, &found);
  if (access(c.serverModule.c_str(), R_OK) != 0) {
    found.problems.push_back("cannot read the server module " + c.serverModule + ": " + std::strerror(errno));
  }
  if (!c.brokerKey.empty()) {
    try {
      BrokerKeyArg(c.brokerKey);
    } catch (const EnvironmentFailure& e) {
      found.problems.push_back(e.message);
    }
  }
  for (const auto& w : found.warnings) std::cerr << "veskhost: warning: " << w << "\n";
  for (const auto& p : found.problems) std::cerr << "veskhost: " << p << "\n";
  if (!found.ok()) return kExitEnvironment;
  std::cout << (cl.configFile().empty() ? std::string("the settings") : cl.configFile()) << ": fine\n";
  return kExitSuccess;
}

int RunServe(const ServeCommandLine& cl) {
  std::vector<std::string> problems;
  ServeConfig c = cl.Resolve(&problems);
  if (cl.check()) return RunCheck(cl, c, std::move(problems));
  // Before any thread starts, so that every thread inherits the mask.
  SignalThread::Block();
  vesk::net::ServerOptions serverOptions = ServerOptionsOf(c, &problems);
  if (!problems.empty()) throw Usage{Joined(problems)};
  if (!c.allowCoreDumps) KeepMemoryPrivate();

  HostOptions host;
  host.serverModule = c.serverModule;
  HostCallOptions calls;
  calls.without = c.without;
  host.hostCalls = calls.Set();
  if (!c.brokerKey.empty()) host.brokerKeyFile = BrokerKeyArg(c.brokerKey);
  DirectoryOptions directoryOptions;
  directoryOptions.location = c.directory;
  directoryOptions.ldapBase = c.ldapBase;
  directoryOptions.ldapBindDn = c.ldapBindDn;
  directoryOptions.ldapPasswordFile = c.ldapPasswordFile;
  directoryOptions.ldapCa = c.ldapCa;
  directoryOptions.ldapFilter = c.ldapFilter;
  directoryOptions.ldapPpolicyDn = c.ldapPpolicyDn;
  if (!c.sqliteLockout.empty()) {
    // Checked as the settings were read.
    ParseSqliteLockout(c.sqliteLockout, &directoryOptions.sqliteMaxFailures,
                       &directoryOptions.sqliteFailureCountInterval, &directoryOptions.sqliteLockoutDuration);
  }
  directoryOptions.Validate();

  std::optional<Account> account;
  if (!c.user.empty()) {
    if (geteuid() != 0) throw Usage{"User " + c.user + ": only a server started as root can change its user"};
    std::string error;
    account = LookUpAccount(c.user, &error);
    if (!account) throw Usage{"User: " + error};
    Findings access;
    CheckReloadAccess(c, &*account, &access);
    if (!access.ok()) throw EnvironmentFailure{Joined(access.problems)};
  }

  ServiceLog log(c.log);
  if (!account) {
    std::string error;
    if (!log.Reopen(&error)) throw EnvironmentFailure{error};
  }
  RaiseDescriptorLimit(log);
  Findings tlsFound;
  SwappableAcceptor acceptor;
  std::shared_ptr<vesk::net::Acceptor> tls = MakeAcceptor(c, &tlsFound);
  for (const auto& w : tlsFound.warnings) log.Event(Event("warning", w));
  if (!tls) throw EnvironmentFailure{Joined(tlsFound.problems)};
  acceptor.Swap(std::move(tls));
  Findings keysFound;
  std::shared_ptr<const wistra::secrets::Keyring> keyring = LoadKeys(c, &keysFound);
  for (const auto& w : keysFound.warnings) log.Event(Event("warning", w));
  if (!keyring) throw EnvironmentFailure{Joined(keysFound.problems)};
  if (keyring->empty()) {
    log.Event(Event("warning", "no DirectoryKey: the password values synced to the directory are written there in "
                               "clear"));
  }
  serverOptions.keys = std::make_shared<wistra::secrets::KeyringHolder>(std::move(keyring));

  vesk::Entry entry = nullptr;
  std::vector<std::string> warnings;
  std::string error;
  auto module = LoadServerModule(host, &entry, &warnings, &error);
  if (!module) throw EnvironmentFailure{error};
  for (const auto& w : warnings) log.Event(Event("module warning", w));

  LateDirectory directory;
  Service service(cl, c, log, acceptor);
  service.keys = serverOptions.keys;
  int exit = kExitSuccess;
  {
    vesk::net::Server server(serverOptions, acceptor, entry, directory, log);
    service.server = &server;
    service.directory = &directory;
    if (!server.Listen(&error)) throw EnvironmentFailure{"cannot listen on " + error};
    std::unique_ptr<MetricsServer> metrics;
    if (!c.metrics.empty()) {
      MetricsSource source;
      source.stats = [&server] { return server.Stats(); };
      source.directoryProblem = [&directory] { return DirectoryProblem(directory); };
      source.listening = [&service] { return service.listening.load(); };
      metrics = MetricsServer::Start(c.metrics, std::move(source), &error);
      if (!metrics) throw EnvironmentFailure{"cannot serve metrics on " + c.metrics + ": " + error};
    }
    if (account) {
      DropTo(*account);
      if (!log.Reopen(&error)) throw EnvironmentFailure{error};
    }
    // A directory call waits no longer than the client waits for a frame.
    directory.Set(directoryOptions.Open(false, kDirectoryPool, serverOptions.messageTimeout));
    const std::string directoryProblem = DirectoryProblem(directory);
    if (!directoryProblem.empty()) {
      log.Event(Event("warning", "the directory does not answer: " + directoryProblem));
    }
    std::string secretNote;
    auto decoys = MakeDecoys(c.decoyKind, directory, log, &secretNote);
    server.SetDecoys(std::move(decoys), secretNote);
    Json started = Event("started");
    started["version"] = VESKHOST_VERSION;
    if (!cl.configFile().empty()) started["config"] = cl.configFile();
    started["user"] = account ? account->name : std::string();
    if (metrics) started["metrics"] = metrics->address();
    log.Event(started);
    // The signal that the server is ready: scripts and tests wait for it.
    // One line per address, the first one first.
    for (const std::string& address : server.addresses()) std::cout << "listening on " << address << "\n";
    std::cout << std::flush;
    service.listening = true;
    SignalThread signals(service);
    Notify("READY=1\n" + service.Status());
    server.Run();
    server.ReportAccounting();
  }
  log.Event(Event("stopped"));
  // Every attempt is over: the module may go.
  module.reset();
  return exit;
}

}  // namespace

Command AddServe(CLI::App& app) {
  auto o = std::make_shared<ServeCommandLine>();
  auto* cmd = app.add_subcommand("serve", "the server host: run client hosts' login attempts over TLS");
  cmd->footer("Each option is also a keyword of the --config file, named in [brackets]. SIGHUP reloads the "
              "certificate, key and client CA and reopens the log; SIGUSR1 logs the accounting; SIGTERM and SIGINT "
              "stop it.");
  o->Add(cmd);
  return {cmd, [o] { return RunServe(*o); }};
}

}  // namespace veskhost
