// veskhost serve: the server host. Loads the server module once and runs the
// attempts of client hosts that connect over TLS, against a directory file or
// an LDAP directory
// (host/net/PROTOCOL.md).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>

#include "host/net/server.h"
#include "host/net/tls.h"
#include "host/veskhost/commands.h"

namespace veskhost {

namespace {

struct ServeOptions {
  HostOptions host;
  HostCallOptions calls;
  DirectoryOptions directory;
  std::string listen, tlsCert, tlsKey, tlsClientCa, log, brokerKey;
  unsigned maxAttempts = 64;
  unsigned maxConnections = 1024;
  double messageTimeout = 10;
  double idleTimeout = 60;
  bool trace = false;
  bool noResumption = false;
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

  HostOptions host = o.host;
  host.hostCalls = o.calls.Set();
  if (!o.brokerKey.empty()) host.brokerKeyFile = BrokerKeyArg(o.brokerKey);

  std::string error;
  CheckSecretFile(o.tlsKey, "the TLS private key");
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
  const auto keys = o.directory.Keys();
  if (keys->empty()) {
    std::cerr << "veskhost: warning: no --directory-key: the password values synced to the directory are written "
                 "there in clear\n";
  }
  options.keys = std::make_shared<wistra::secrets::KeyringHolder>(keys);
  auto directory = o.directory.Open(false, kDirectoryPool);

  vesk::Entry entry = nullptr;
  std::vector<std::string> warnings;
  auto module = LoadServerModule(host, &entry, &warnings, &error);
  if (!module) throw EnvironmentFailure{error};
  for (const auto& w : warnings) std::cerr << "veskhost: module warning: " << w << "\n";

  SignalThread::Block();
  int exit = kExitSuccess;
  {
    vesk::net::Server server(options, *acceptor, entry, *directory, *log);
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
  o->calls.Add(cmd);
  AddModuleOptions(cmd, &o->host, true, false);
  return {cmd, [o] { return RunServe(*o); }};
}

}  // namespace veskhost
