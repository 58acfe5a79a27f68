// pam_wistra.so as the system's own login programs use it, against a real
// `veskhost serve` on a free loopback port: pamtester (right and wrong
// passwords, unknown users, a password from the module stacked before,
// failover, every host down, a broken configuration), and sshd with a
// password login from an ssh client. PAM reads its service files from the
// test's folder (pam_wrapper) and sshd finds its accounts in the test's own
// passwd file (nss_wrapper): no system file is touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/net/stream.h"
#include "host/veskhost/serve_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace veskhost::testing;
using vesk::net::testing::Argv;

const std::string kPassword = "Right Pass 7";
const std::string kWrong = "right pass 7";

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// environ with `extra` ("NAME=value") added, replacing what they name.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra) replaced |= entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts PATH ARGS... with extra environment, standard input from the file
// `in`, output and errors into files; the pid, or -1.
pid_t SpawnWith(const std::string& path, std::vector<std::string> args, const std::vector<std::string>& extra,
                const std::string& in, const std::string& out, const std::string& err) {
  args.insert(args.begin(), path);
  std::vector<std::string> env = Environment(extra);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, Argv(args).data(), Argv(env).data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Runs a program to its end (its own time-outs bound it), with `input` as
// its standard input.
Finished RunWith(const TempDir& dir, const std::string& path, std::vector<std::string> args,
                 const std::vector<std::string>& extra, const std::string& input = "") {
  std::ofstream(dir / "run.in", std::ios::trunc) << input;
  Finished r;
  const pid_t pid = SpawnWith(path, std::move(args), extra, dir / "run.in", dir / "run.out", dir / "run.err");
  if (pid < 0) return r;
  r.exit = WaitExit(pid);
  r.out = Slurp(dir / "run.out");
  r.err = Slurp(dir / "run.err");
  return r;
}

// A loopback port that takes connections into its backlog and never answers
// them: a server host that has hung. The kernel completes the TCP handshake,
// so only the TLS handshake's deadline (the connect time-out) ends the wait.
class SilentHost {
 public:
  SilentHost() {
    std::string error;
    std::uint16_t port = 0;
    fd_ = vesk::net::Listen(vesk::net::HostPort{"127.0.0.1", 0}, &port, &error);
    EXPECT_TRUE(fd_.valid()) << error;
    address_ = vesk::net::FormatHostPort("127.0.0.1", port);
  }
  const std::string& address() const { return address_; }
  // How many connections came since the last call.
  int TakeConnections() {
    int n = 0;
    for (int i = 0; i < 100; ++i) {
      vesk::net::UniqueFd c(accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!c.valid()) break;
      ++n;
    }
    return n;
  }

 private:
  vesk::net::UniqueFd fd_;
  std::string address_;
};

std::string ClosedPort() {
  std::string error;
  std::uint16_t port = 0;
  vesk::net::UniqueFd fd = vesk::net::Listen(vesk::net::HostPort{"127.0.0.1", 0}, &port, &error);
  return vesk::net::FormatHostPort("127.0.0.1", port);
}

// A deployment for one test: certificates, a directory file with alice, a
// server host, a client configuration and a PAM service folder.
class Workstation : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef WISTRA_SANITIZED
    GTEST_SKIP() << "a sanitized pam_wistra.so cannot load into pamtester or sshd, which are not instrumented";
#endif
    if (!Executable(PAMTESTER)) GTEST_SKIP() << PAMTESTER << " is missing: scripts/setup.sh installs it";
    const Finished init = Veskhost(dir_, {"tls-init", dir_ / "tls"});
    ASSERT_EQ(init.exit, 0) << init.err;
    const Finished set =
        Veskhost(dir_, {"user", "set", "alice", "--password", kPassword, "--directory", dir_ / "users.db"});
    ASSERT_EQ(set.exit, 0) << set.err;
    server_ = std::make_unique<ServeProcess>(
        dir_, std::vector<std::string>{"--directory", dir_ / "users.db", "--tls-cert", dir_ / "tls/server.pem",
                                       "--tls-key", dir_ / "tls/server.key"});
    ASSERT_FALSE(server_->address().empty()) << "the server host did not say where it listens";
    ASSERT_EQ(mkdir((dir_ / "pam.d").c_str(), 0700), 0);
    WriteConfig({server_->address()});
  }

  void WriteConfig(const std::vector<std::string>& servers) {
    std::ofstream conf(dir_ / "client.conf", std::ios::trunc);
    for (const auto& s : servers) conf << "server " << s << "\n";
    conf << "ca " << (dir_ / "tls/ca.pem") << "\n"
         << "connect-timeout 0.5\n"
         << "timeout 20\n"
         << "state-file " << (dir_ / "state") << "\n";
  }

  // The service `name`: pam_wistra.so with `args`, after pam_set_items (which
  // hands the stack PAM_AUTHTOK from the environment) when `before` is set.
  void WriteService(const std::string& name, const std::string& args, bool before = false) {
    std::ofstream service(dir_ / ("pam.d/" + name), std::ios::trunc);
    if (before) service << "auth required " << PAM_WRAPPER_MODULES << "/pam_set_items.so\n";
    service << "auth required " << PAM_WISTRA << " config=" << (dir_ / "client.conf") << " " << args << "\n"
            << "account required " << PAM_WISTRA << "\n";
  }

  std::vector<std::string> PamWrapper() {
    return {"LD_PRELOAD=" PAM_WRAPPER_LIBRARY, "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + (dir_ / "pam.d"),
            "PAM_WRAPPER_DEBUGLEVEL=2"};
  }

  // pamtester authenticating `user`, the password on its standard input.
  // `prompts`: how many times the stack asks (a module that ignores the
  // password taken before asks again).
  Finished Pamtester(const std::string& user, const std::string& typed, std::vector<std::string> env = {},
                     int prompts = 1) {
    std::vector<std::string> all = PamWrapper();
    all.insert(all.end(), env.begin(), env.end());
    std::string input;
    for (int i = 0; i < prompts; ++i) input += typed + "\n";
    return RunWith(dir_, PAMTESTER, {"-v", "wistra-test", user, "authenticate"}, all, input);
  }

  TempDir dir_;
  std::unique_ptr<ServeProcess> server_;
};

constexpr char kSucceeded[] = "successfully authenticated";
constexpr char kFailed[] = "Authentication failure";
constexpr char kUnavailable[] = "Authentication service cannot retrieve authentication info";

TEST_F(Workstation, PamtesterLogsInWithTheRightPasswordOnlyAndNamesNoUser) {
  struct Case {
    std::string name;
    std::string args;          // pam_wistra.so's arguments
    bool before;               // pam_set_items first, with PAM_AUTHTOK from `authtok`
    std::string authtok;
    std::string user, typed;   // typed: what the conversation answers
    const char* verdict;
    bool asksServer = true;    // false: refused before any server host is asked
  };
  const Case cases[] = {
      {"right password", "", false, "", "alice", kPassword, kSucceeded},
      {"wrong password", "", false, "", "alice", kWrong, kFailed},
      {"unknown user", "", false, "", "mallory", kPassword, kFailed},
      {"an empty password", "", false, "", "alice", "", kFailed},
      // The module before took the password: it is used, never asked again
      // (the conversation would answer the other one).
      {"use_first_pass, right", "use_first_pass", true, kPassword, "alice", kWrong, kSucceeded},
      {"use_first_pass, wrong", "use_first_pass", true, kWrong, "alice", kPassword, kFailed},
      {"use_first_pass with no module before", "use_first_pass", false, "", "alice", kPassword, kFailed, false},
      {"try_first_pass, taken", "try_first_pass", true, kPassword, "alice", kWrong, kSucceeded},
      {"try_first_pass with no module before: asks", "try_first_pass", false, "", "alice", kPassword, kSucceeded},
      {"debug", "debug", false, "", "alice", kPassword, kSucceeded},
  };
  std::size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asked += c.asksServer;
    WriteService("wistra-test", c.args, c.before);
    std::vector<std::string> env;
    if (c.before) env.push_back("PAM_AUTHTOK=" + c.authtok);
    const Finished r = Pamtester(c.user, c.typed, env);
    EXPECT_EQ(r.exit, c.verdict == kSucceeded ? 0 : 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.verdict), std::string::npos) << r.out << r.err;
    // The module's one log line (pam_wrapper shows pam_syslog's lines on
    // standard error): the outcome, the user, the server host used.
    const std::string line = std::string("authentication ") + (c.verdict == kSucceeded ? "succeeded" : "failed") +
                             " for user \"" + c.user + "\" through " + server_->address();
    EXPECT_EQ(r.err.find(line) != std::string::npos, c.asksServer) << line << "\n" << r.err;
    for (const std::string& secret : {kPassword, kWrong}) {
      EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << "a password in the output:\n" << r.err;
    }
  }
  // One log line per attempt that reached the server host; unknown and known
  // users alike.
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_EQ(server_->Events("attempt").size(), asked);
}

TEST_F(Workstation, AHungFirstHostIsPassedOverAndTheNextProcessGoesStraightToTheOneThatAnswered) {
  SilentHost hung;
  WriteConfig({hung.address(), server_->address()});
  WriteService("wistra-test", "debug");
  const Finished first = Pamtester("alice", kPassword);
  EXPECT_EQ(first.exit, 0) << first.err;
  EXPECT_EQ(hung.TakeConnections(), 1);
  EXPECT_EQ(Slurp(dir_ / "state").rfind(server_->address() + " ", 0), 0u) << Slurp(dir_ / "state");

  const Finished second = Pamtester("alice", kPassword);
  EXPECT_EQ(second.exit, 0) << second.err;
  EXPECT_EQ(hung.TakeConnections(), 0) << "the hung host was asked again:\n" << second.err;

  const Finished wrong = Pamtester("alice", kWrong);
  EXPECT_EQ(wrong.exit, 1) << wrong.err;
  EXPECT_NE(wrong.err.find(kFailed), std::string::npos) << wrong.err;
}

TEST_F(Workstation, WithEveryHostDownTheStackHearsThatAuthenticationIsUnavailable) {
  SilentHost hung;
  WriteConfig({ClosedPort(), hung.address()});
  WriteService("wistra-test", "");
  const Finished r = Pamtester("alice", kPassword);
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_NE(r.err.find(kUnavailable), std::string::npos) << r.err;
  EXPECT_EQ(hung.TakeConnections(), 1);
}

// The stack of the README: the local files decide only when no server host
// can (pam_matrix with its own password file stands in for pam_unix). A
// verdict of the directory is final, even where the local file would differ.
TEST_F(Workstation, AStackFallsBackToTheLocalFilesOnlyWhenNoServerHostAnswers) {
  std::ofstream(dir_ / "passdb") << "alice:" << kWrong << ":wistra-test\n";
  {
    std::ofstream service(dir_ / "pam.d/wistra-test", std::ios::trunc);
    service << "auth [success=done authinfo_unavail=ignore default=die] " << PAM_WISTRA
            << " config=" << (dir_ / "client.conf") << "\n"
            << "auth required " << PAM_WRAPPER_MODULES << "/pam_matrix.so passdb=" << (dir_ / "passdb") << "\n";
  }
  const Finished live = Pamtester("alice", kWrong);
  EXPECT_EQ(live.exit, 1) << "the directory said no:\n" << live.err;
  const Finished right = Pamtester("alice", kPassword);
  EXPECT_EQ(right.exit, 0) << right.err;

  WriteConfig({ClosedPort()});
  // pam_matrix asks for the password again.
  const Finished local = Pamtester("alice", kWrong, {}, 2);
  EXPECT_EQ(local.exit, 0) << "the local files decide when no server host answers:\n" << local.err;
  const Finished localWrong = Pamtester("alice", kPassword, {}, 2);
  EXPECT_EQ(localWrong.exit, 1) << localWrong.err;
}

TEST_F(Workstation, ABrokenConfigurationIsASystemErrorThatNamesTheLine) {
  std::ofstream(dir_ / "client.conf", std::ios::app) << "servers 127.0.0.1:1\n";
  WriteService("wistra-test", "");
  const Finished r = Pamtester("alice", kPassword);
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_NE(r.err.find("System error"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find((dir_ / "client.conf") + ":6: unknown keyword \"servers\""), std::string::npos) << r.err;
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_TRUE(server_->Events("attempt").empty());
}

// `veskhost login` takes the same list: the workstation's file, or --connect
// repeated, failing over alike.
TEST_F(Workstation, VeskhostLoginFailsOverWithTheSameListAndTheSameFile) {
  const std::string closed = ClosedPort();
  const std::string ca = dir_ / "tls/ca.pem";
  const Finished repeated = Veskhost(dir_, {"login", "--json", "--connect", closed, "--connect", server_->address(),
                                            "--tls-ca", ca, "--user", "alice", "--typed", kPassword});
  EXPECT_EQ(repeated.exit, 0) << repeated.out << repeated.err;
  EXPECT_NE(repeated.err.find("passed over " + closed + ": connect to " + closed), std::string::npos)
      << repeated.err;

  WriteConfig({closed, server_->address()});
  const Finished file =
      Veskhost(dir_, {"login", "--config", dir_ / "client.conf", "--user", "alice", "--typed", kWrong});
  EXPECT_EQ(file.exit, 1) << file.out << file.err;
  EXPECT_EQ(Slurp(dir_ / "state").rfind(server_->address() + " ", 0), 0u) << "the file's state is kept";

  WriteConfig({closed, ClosedPort()});
  const Finished none = Veskhost(dir_, {"login", "--config", dir_ / "client.conf", "--user", "alice", "--typed", kPassword});
  // No host to run the attempt on is the environment failing (3), not a verdict.
  EXPECT_EQ(none.exit, 3) << none.out << none.err;
  EXPECT_NE(none.err.find("no server host answered: " + closed + ": connect to"), std::string::npos) << none.err;

  struct Misuse {
    std::vector<std::string> args;
    const char* says;
  };
  const Misuse misuses[] = {
      {{"--config", dir_ / "client.conf", "--connect", server_->address()}, "--config and --connect exclude each other"},
      {{"--config", dir_ / "client.conf", "--tls-ca", ca}, "--tls-ca: not with --config"},
      {{"--config", dir_ / "client.conf", "--timeout", "3"}, "--timeout: not with --config"},
      {{"--config", dir_ / "missing.conf"}, "--config: cannot read"},
      {{"--connect", server_->address(), "--connect", "nowhere", "--tls-ca", ca}, "--connect: not HOST:PORT"},
  };
  for (const Misuse& m : misuses) {
    SCOPED_TRACE(m.says);
    const Finished r = Veskhost(dir_, Cat(Cat({"login", "--user", "alice", "--typed", kPassword}, m.args), {}));
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_NE(r.err.find(m.says), std::string::npos) << r.err;
  }
}

// ---- sshd ------------------------------------------------------------------------

// A free loopback port: bound to find one, then let go for sshd to take.
std::uint16_t FreePort() {
  std::string error;
  std::uint16_t port = 0;
  vesk::net::UniqueFd fd = vesk::net::Listen(vesk::net::HostPort{"127.0.0.1", 0}, &port, &error);
  EXPECT_TRUE(fd.valid()) << error;
  return port;
}

// sshd in the foreground on 127.0.0.1 with its own host key and
// configuration from the test's folder: ready when it says it listens,
// stopped (and waited for) when this goes, whatever happened.
class Sshd {
 public:
  Sshd(const TempDir& dir, const std::vector<std::string>& env) : port_(FreePort()) {
    const Finished key = RunWith(dir, "/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir / "host_key"}, {});
    if (key.exit != 0) {
      error_ = "ssh-keygen: " + key.err;
      return;
    }
    std::ofstream(dir / "sshd_config") << "Port " << port_ << "\n"
                                       << "ListenAddress 127.0.0.1\n"
                                       << "HostKey " << (dir / "host_key") << "\n"
                                       << "PidFile " << (dir / "sshd.pid") << "\n"
                                       << "UsePAM yes\n"
                                       << "PasswordAuthentication yes\n"
                                       << "KbdInteractiveAuthentication no\n"
                                       << "PubkeyAuthentication no\n"
                                       << "AuthorizedKeysFile none\n"
                                       << "PermitRootLogin no\n"
                                       << "StrictModes no\n"
                                       << "UseDNS no\n"
                                       << "PrintMotd no\n"
                                       << "LoginGraceTime 30\n";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-e", "-f", dir / "sshd_config"};
    std::vector<std::string> all = Environment(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    const int rc = posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, Argv(args).data(), Argv(all).data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    log_ = vesk::net::UniqueFd(out[0]);
    if (rc != 0) {
      pid_ = -1;
      error_ = "cannot start sshd";
      return;
    }
    // Readiness is sshd's line "Server listening on 127.0.0.1 port N.".
    const std::string ready = "Server listening on 127.0.0.1 port " + std::to_string(port_);
    const auto deadline = vesk::net::After(30s);
    while (seen_.find(ready) == std::string::npos && Read(deadline)) {
    }
    if (seen_.find(ready) == std::string::npos) error_ = "sshd did not start:\n" + seen_;
  }
  ~Sshd() { Stop(); }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  // What sshd logged so far (read without waiting past what is there).
  std::string Log() {
    while (Read(vesk::net::After(200ms))) {
    }
    return seen_;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      if (vesk::net::WaitFor(pidfd, POLLIN, vesk::net::After(30s)) != vesk::net::Wait::kReady) kill(pid_, SIGKILL);
      close(pidfd);
    } else {
      kill(pid_, SIGKILL);
    }
    WaitExit(pid_);
    pid_ = -1;
  }

 private:
  bool Read(vesk::net::Deadline deadline) {
    if (!log_.valid() || vesk::net::WaitFor(log_.get(), POLLIN, deadline) != vesk::net::Wait::kReady) return false;
    char buf[4096];
    const ssize_t n = read(log_.get(), buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  std::uint16_t port_;
  pid_t pid_ = -1;
  vesk::net::UniqueFd log_;
  std::string seen_, error_;
};

// The folder sshd's unprivileged child is locked into; a service would make
// it. Made for the test when missing, and removed again.
class PrivsepFolder {
 public:
  PrivsepFolder() { made_ = mkdir(kPath, 0755) == 0; }
  ~PrivsepFolder() {
    if (made_) rmdir(kPath);
  }
  static constexpr char kPath[] = "/run/sshd";

 private:
  bool made_ = false;
};

TEST_F(Workstation, SshdLogsInWithThePasswordThroughTheModule) {
  if (sizeof(void*) == 4) GTEST_SKIP() << "sshd is installed for x86-64 only: an i386 module cannot load into it";
  if (geteuid() != 0) GTEST_SKIP() << "sshd checks passwords only when it runs as root (CI runs as root)";
  for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/bin/sshpass"}) {
    if (!Executable(tool)) GTEST_SKIP() << tool << " is missing: scripts/setup.sh installs it";
  }
  // sshd's accounts: its own unprivileged user and alice, in files of the
  // test's own. alice's uid exists nowhere else.
  std::ofstream(dir_ / "passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                 << "sshd:x:4300:65534::/run/sshd:/usr/sbin/nologin\n"
                                 << "alice:x:4301:4301:alice:/:/bin/sh\n";
  std::ofstream(dir_ / "group") << "root:x:0:\nnogroup:x:65534:\nalice:x:4301:\n";
  {
    // sshd asks PAM for the service named as itself.
    std::ofstream service(dir_ / "pam.d/sshd");
    service << "auth required " << PAM_WISTRA << " config=" << (dir_ / "client.conf") << "\n"
            << "account required " << PAM_MODULES_DIR << "/pam_permit.so\n"
            << "session required " << PAM_MODULES_DIR << "/pam_permit.so\n";
  }
  PrivsepFolder privsep;
  std::vector<std::string> env = PamWrapper();
  env[0] = "LD_PRELOAD=" PAM_WRAPPER_LIBRARY " " NSS_WRAPPER_LIBRARY;
  env.insert(env.end(), {"NSS_WRAPPER_PASSWD=" + (dir_ / "passwd"), "NSS_WRAPPER_GROUP=" + (dir_ / "group")});
  Sshd sshd(dir_, env);
  ASSERT_TRUE(sshd.error().empty()) << sshd.error();

  const auto ssh = [&](const std::string& password) {
    return RunWith(dir_, "/usr/bin/sshpass",
                   {"-e", "/usr/bin/ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                    "UserKnownHostsFile=/dev/null", "-o", "PreferredAuthentications=password", "-o",
                    "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1", "-o", "ConnectTimeout=20", "-o",
                    "LogLevel=ERROR", "-p", std::to_string(sshd.port()), "alice@127.0.0.1", "echo wistra-ok"},
                   {"SSHPASS=" + password});
  };
  const Finished in = ssh(kPassword);
  EXPECT_EQ(in.exit, 0) << in.out << in.err << sshd.Log();
  EXPECT_EQ(in.out, "wistra-ok\n");
  const Finished out = ssh(kWrong);
  EXPECT_NE(out.exit, 0) << out.out << out.err;
  EXPECT_NE(out.err.find("Permission denied"), std::string::npos) << out.err;
  EXPECT_EQ(out.out, "");
  const std::string log = sshd.Log();
  EXPECT_NE(log.find("Accepted password for alice from 127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed password for alice from 127.0.0.1"), std::string::npos) << log;
  sshd.Stop();
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_EQ(server_->Events("attempt").size(), 2u) << "each ssh login is one attempt at the server host";
}

}  // namespace
