// veskhost serve: the server host. Loads the server module once and runs the
// attempts of client hosts that connect over TLS, against a directory file or
// an LDAP directory
// (host/net/PROTOCOL.md).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "host/net/server.h"
#include "host/net/tls.h"
#include "host/veskhost/commands.h"
#include "host/veskhost/stored_values.h"

namespace veskhost {

namespace {

struct ServeOptions {
  HostOptions host;
  HostCallOptions calls;
  DirectoryOptions directory;
  std::string listen, tlsCert, tlsKey, tlsClientCa, log, brokerKey;
  // The server's own defaults, shown in the help.
  unsigned maxAttempts = vesk::net::ServerOptions{}.maxAttempts;
  unsigned maxConnections = vesk::net::ServerOptions{}.maxConnections;
  double messageTimeout = std::chrono::duration<double>(vesk::net::ServerOptions{}.messageTimeout).count();
  double idleTimeout = std::chrono::duration<double>(vesk::net::ServerOptions{}.idleTimeout).count();
  bool trace = false;
  bool noResumption = false;
  // Attack limits.
  unsigned maxAuthTries = 6;
  double loginGraceTime = 30;
  std::string maxStartups = "1000:30:2000";
  unsigned maxSourceStartups = 8;
  unsigned maxSourceAttempts = 8;
  std::string sourceNetblock = "32:64";
  unsigned penaltyOffences = 5;
  double penaltyFirst = 5, penaltyMax = 600;
  std::size_t penaltySources = 65536;
  std::string penaltyExempt;
  std::string decoyKind;
  bool allowCoreDumps = false;
};

// The directory's connections, shared by the attempt threads: a small pool,
// as each costs memory and attempts hold one only while reading or storing.
constexpr unsigned kDirectoryPool = 4;

std::chrono::milliseconds Seconds(const char* name, double s) {
  if (!std::isfinite(s) || s <= 0 || s > 86400) throw Usage{std::string(name) + ": seconds above 0, at most 86400"};
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(s * 1000)));
}

// The signals an operator sends, taken by one thread of their own so that no
// other thread of the server is ever interrupted by them. The thread is told
// to quit through a pipe of its own, never by a signal: any signal may come
// from an operator, and none may end the thread that SIGTERM and SIGINT need.
class SignalThread {
 public:
  explicit SignalThread(vesk::net::Server& server) : server_(server) {}
  ~SignalThread() {
    if (started_) {
      const char quit = 0;
      while (write(quitWrite_, &quit, 1) < 0 && errno == EINTR) {
      }
      pthread_join(thread_, nullptr);
    }
    for (const int fd : {signals_, quitRead_, quitWrite_}) {
      if (fd >= 0) close(fd);
    }
  }
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

  // Blocks the operator's signals in the calling thread, and so in every
  // thread it starts afterwards.
  static void Block() {
    sigset_t set = Set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  // Starts taking the signals (those already pending included); false, with
  // *error, when the thread cannot run, for then nothing could stop the server.
  bool Start(std::string* error) {
    const sigset_t set = Set();
    signals_ = signalfd(-1, &set, SFD_CLOEXEC);
    if (signals_ < 0) {
      *error = std::string("cannot take signals: signalfd: ") + std::strerror(errno);
      return false;
    }
    int quit[2];
    if (pipe2(quit, O_CLOEXEC) != 0) {
      *error = std::string("cannot make the signal thread's pipe: ") + std::strerror(errno);
      return false;
    }
    quitRead_ = quit[0];
    quitWrite_ = quit[1];
    if (const int rc = pthread_create(&thread_, nullptr, &SignalThread::Main, this); rc != 0) {
      *error = std::string("cannot start the signal thread: ") + std::strerror(rc);
      return false;
    }
    started_ = true;
    return true;
  }

 private:
  static sigset_t Set() {
    sigset_t set;
    sigemptyset(&set);
    // SIGUSR2 has no use here; it is taken so that it cannot end the process.
    for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
    return set;
  }
  static void* Main(void* arg) {
    auto* self = static_cast<SignalThread*>(arg);
    for (;;) {
      pollfd fds[2] = {{self->signals_, POLLIN, 0}, {self->quitRead_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return nullptr;
      }
      if (fds[1].revents != 0) return nullptr;  // the server is done
      if ((fds[0].revents & POLLIN) == 0) continue;
      signalfd_siginfo info{};
      if (read(self->signals_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      if (info.ssi_signo == SIGUSR1) {
        self->server_.ReportAccounting();
      } else if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
        self->server_.Stop();
      }
    }
  }

  vesk::net::Server& server_;
  pthread_t thread_{};
  bool started_ = false;
  int signals_ = -1;
  int quitRead_ = -1;
  int quitWrite_ = -1;
};

// "V4:V6" prefix lengths of a source.
void ParseNetblock(const std::string& text, vesk::net::SourceLimitOptions* out) {
  unsigned v4 = 0, v6 = 0;
  char colon = 0, extra = 0;
  if (std::sscanf(text.c_str(), "%u%c%u%c", &v4, &colon, &v6, &extra) != 3 || colon != ':' || v4 > 32 || v6 > 128) {
    throw Usage{"--source-netblock: V4:V6 prefix lengths, at most 32 and 128, such as 32:64"};
  }
  out->ipv4Prefix = v4;
  out->ipv6Prefix = v6;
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

// Every connection holds a descriptor: the soft limit goes up to the hard
// one, and the log says so.
void RaiseDescriptorLimit(vesk::net::LogSink& log) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t was = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0) {
    log.Write("{\"event\":\"open files limit raised\",\"from\":" + std::to_string(was) + ",\"to\":" +
              std::to_string(limit.rlim_cur) + "}");
  }
}

// The decoys of unknown users: of the kinds the directory holds, in their
// proportions, or of the one kind --decoy-kind names; keyed by the secret the
// directory keeps for its hosts. *secretNote says where the secret came from.
std::shared_ptr<const vesk::net::Decoys> MakeDecoys(const std::string& decoyKind, vesk::directory::Directory& directory,
                                                    std::string* secretNote) {
  std::vector<std::pair<vesk::net::RecordKind, std::uint64_t>> kinds;
  std::string error;
  if (decoyKind == "value") {
    UserRecord r;
    r.password = "x";
    kinds.emplace_back(vesk::net::KindOf(r), 1);
  } else if (!decoyKind.empty()) {
    const auto scheme = SchemeNamed(decoyKind);
    if (!scheme) throw Usage{"--decoy-kind: one of value, " + std::string(kSchemeNames)};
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
    std::cerr << "veskhost: cannot count the kinds of the directory's records (" << error
              << "); unknown users get a random plain password\n";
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

int RunServe(const ServeOptions& o) {
  vesk::net::ServerOptions options;
  options.listen = o.listen;
  if (o.maxAttempts == 0) throw Usage{"--max-attempts: at least 1"};
  if (o.maxConnections == 0) throw Usage{"--max-connections: at least 1"};
  options.maxAttempts = o.maxAttempts;
  options.maxConnections = o.maxConnections;
  options.messageTimeout = Seconds("--message-timeout", o.messageTimeout);
  options.idleTimeout = Seconds("--idle-timeout", o.idleTimeout);
  options.trace = o.trace;
  if (o.maxAuthTries == 0) throw Usage{"--max-auth-tries: at least 1"};
  options.maxAuthTries = o.maxAuthTries;
  options.loginGraceTime = Seconds("--login-grace-time", o.loginGraceTime);
  std::string why;
  if (!vesk::net::ParseStartups(o.maxStartups, &options.startups, &why)) throw Usage{"--max-startups: " + why};
  if (o.maxSourceStartups == 0) throw Usage{"--max-source-startups: at least 1"};
  if (o.maxSourceAttempts == 0) throw Usage{"--max-source-attempts: at least 1"};
  options.sources.maxStartups = o.maxSourceStartups;
  options.sources.maxAttempts = o.maxSourceAttempts;
  ParseNetblock(o.sourceNetblock, &options.sources);
  options.sources.offences = o.penaltyOffences;
  options.sources.first = Seconds("--penalty-first", o.penaltyFirst);
  options.sources.max = Seconds("--penalty-max", o.penaltyMax);
  if (options.sources.max < options.sources.first) throw Usage{"--penalty-max: at least --penalty-first"};
  options.sources.forget = options.sources.max;
  if (o.penaltySources == 0) throw Usage{"--penalty-sources: at least 1"};
  options.sources.maxSources = o.penaltySources;
  if (!vesk::net::ParseBlockList(o.penaltyExempt, &options.sources.exempt, &why)) {
    throw Usage{"--penalty-exempt: " + why};
  }
  if (!o.allowCoreDumps) KeepMemoryPrivate();

  HostOptions host = o.host;
  host.hostCalls = o.calls.Set();
  if (!o.brokerKey.empty()) host.brokerKeyFile = BrokerKeyArg(o.brokerKey);

  std::string error;
  vesk::net::TlsServerOptions tls;
  tls.certFile = o.tlsCert;
  tls.keyFile = o.tlsKey;
  tls.clientCaFile = o.tlsClientCa;
  tls.resumption = !o.noResumption;
  auto acceptor = vesk::net::NewTlsAcceptor(tls, &error);
  if (!acceptor) throw EnvironmentFailure{error};
  std::unique_ptr<vesk::net::LogSink> log =
      o.log.empty() ? vesk::net::NewFdLog(2) : vesk::net::OpenFileLog(o.log, &error);
  if (!log) throw Usage{"--log: " + error};
  RaiseDescriptorLimit(*log);
  // A directory call waits no longer than the client waits for a frame.
  auto directory = o.directory.Open(false, kDirectoryPool,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(options.messageTimeout));

  vesk::Entry entry = nullptr;
  std::vector<std::string> warnings;
  auto module = LoadServerModule(host, &entry, &warnings, &error);
  if (!module) throw EnvironmentFailure{error};
  for (const auto& w : warnings) std::cerr << "veskhost: module warning: " << w << "\n";

  SignalThread::Block();
  int exit = kExitSuccess;
  {
    vesk::net::Server server(options, *acceptor, entry, *directory, *log);
    std::string secretNote;
    auto decoys = MakeDecoys(o.decoyKind, *directory, &secretNote);
    server.SetDecoys(std::move(decoys), secretNote);
    if (!server.Listen(&error)) {
      std::cerr << "veskhost: cannot listen on " << o.listen << ": " << error << "\n";
      exit = kExitFailure;
    } else {
      SignalThread signals(server);
      if (!signals.Start(&error)) {
        std::cerr << "veskhost: " << error << "\n";
        exit = kExitEnvironment;
      } else {
        // The signal that the server is ready: scripts and tests wait for it.
        std::cout << "listening on " << server.address() << std::endl;
        server.Run();
        server.ReportAccounting();
      }
    }
  }
  // Every attempt is over: the module may go.
  module.reset();
  return exit;
}

}  // namespace

Command AddServe(CLI::App& app) {
  auto o = std::make_shared<ServeOptions>();
  auto* cmd = app.add_subcommand("serve", "the server host: run client hosts' login attempts over TLS");
  cmd->add_option("--listen", o->listen, "ADDR:PORT to listen on (port 0: a free one, printed)")->required();
  o->directory.Add(cmd, "where users' records come from and synced passwords go", true);
  cmd->add_option("--tls-cert", o->tlsCert, "the server's certificate (PEM)")->required();
  cmd->add_option("--tls-key", o->tlsKey, "its private key (PEM)")->required();
  cmd->add_option("--tls-client-ca", o->tlsClientCa, "require client certificates signed by this CA (PEM)");
  cmd->add_flag("--tls-no-resumption", o->noResumption, "no session tickets: every connection a full handshake");
  cmd->add_option("--max-attempts", o->maxAttempts, "attempts running at once")->capture_default_str();
  cmd->add_option("--max-connections", o->maxConnections, "connections open at once; beyond, closed at once")
      ->capture_default_str();
  cmd->add_option("--message-timeout", o->messageTimeout,
                  "seconds a client has for each frame, and for its handshake and first hello")
      ->capture_default_str();
  cmd->add_option("--idle-timeout", o->idleTimeout, "seconds a connection may wait between attempts")
      ->capture_default_str();
  cmd->add_option("--log", o->log, "append the log's JSON lines to this file (default: standard error)");
  cmd->add_flag("--trace", o->trace, "each attempt's log line also holds its trace lines and frames");
  cmd->add_option("--broker-key", o->brokerKey, "the token broker's 32-byte secret key file");
  cmd->add_option("--max-auth-tries", o->maxAuthTries,
                  "failed logins one connection may carry; after the last, an error frame and the close")
      ->capture_default_str();
  cmd->add_option("--login-grace-time", o->loginGraceTime,
                  "seconds from a hello to the attempt's end, slot and directory included")
      ->capture_default_str();
  cmd->add_option("--max-startups", o->maxStartups,
                  "START:RATE:FULL connections before their first hello: from START each new one is dropped with "
                  "a chance rising from RATE% to 100% at FULL")
      ->capture_default_str();
  cmd->add_option("--max-source-startups", o->maxSourceStartups,
                  "connections before their first hello one source may hold")
      ->capture_default_str();
  cmd->add_option("--max-source-attempts", o->maxSourceAttempts, "attempts one source may run at once")
      ->capture_default_str();
  cmd->add_option("--source-netblock", o->sourceNetblock, "V4:V6 prefix lengths that make one source")
      ->capture_default_str();
  cmd->add_option("--penalty-offences", o->penaltyOffences,
                  "failed logins, bad hellos, time-outs and protocol errors that earn a source a penalty (0: none)")
      ->capture_default_str();
  cmd->add_option("--penalty-first", o->penaltyFirst,
                  "seconds of a source's first penalty; each next one twice the last")
      ->capture_default_str();
  cmd->add_option("--penalty-max", o->penaltyMax, "seconds a penalty lasts at most")->capture_default_str();
  cmd->add_option("--penalty-sources", o->penaltySources,
                  "sources the penalty table holds; when full, the one forgotten first gives way")
      ->capture_default_str();
  cmd->add_option("--penalty-exempt", o->penaltyExempt,
                  "ADDR[/PREFIX],... never penalised nor capped per source (gateways)");
  cmd->add_option("--decoy-kind", o->decoyKind,
                  std::string("the kind of record every unknown user runs against: value, ") + kSchemeNames +
                      " (default: the directory's kinds in their proportions)");
  cmd->add_flag("--allow-core-dumps", o->allowCoreDumps,
                "leave core dumps on (they would hold users' passwords and the hosts' secret)");
  o->calls.Add(cmd);
  AddModuleOptions(cmd, &o->host, true, false);
  return {cmd, [o] { return RunServe(*o); }};
}

}  // namespace veskhost
