/*
 * Runs the veskhost binary for tests in three ways: to its end, spawned with its output going to
 * files, and as a long-lived `serve` whose readiness is read from its standard output.
 * ServeProcess builds the serve command line and waits for one "listening on" line per --listen.
 * It keeps the pid until Stop or the destructor reaps it, and it reads back the JSON log it told
 * the server to write; WaitForEvents polls that log. TestDirectory gives the --directory options
 * for a file in the test's folder or for a freshly started slapd, and it seeds the LDAP entries
 * that `user set` needs.
 */
#include "host/veskhost/serve_fixture.h"

#include <algorithm>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "host/net/stream.h"

namespace veskhost::testing {

using namespace std::chrono_literals;

// The first vector is taken by value and returned with b appended, so calls such as Cat(Cat(x, y),
// z) chain on temporaries.
std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

pid_t SpawnVeskhost(std::vector<std::string> args, const std::string& out, const std::string& err) {
  return vesk::net::testing::Spawn(VESKHOST_PATH, std::move(args), out, err);
}

Finished Veskhost(const TempDir& dir, std::vector<std::string> args) {
  return vesk::net::testing::RunToEnd(VESKHOST_PATH, std::move(args), dir, "run");
}

// count_ is shared by every instance and incremented first, so the first server logs to
// serve-1.log, the next to serve-2.log, and two servers in one folder never share a log.
ServeProcess::ServeProcess(const TempDir& dir, std::vector<std::string> args)
    : log_(dir / ("serve-" + std::to_string(++count_) + ".log")) {
  // The tests' own clients come from 127.0.0.1, wrong passwords and all: exempt
  // unless the test says who is.
  if (std::find(args.begin(), args.end(), "--penalty-exempt") == args.end()) {
    args.insert(args.begin(), {"--penalty-exempt", "127.0.0.1"});
  }
  args.insert(args.begin(), {"serve", "--listen", "127.0.0.1:0", "--log", log_});
  int out[2];
  // If the pipe cannot be made, pid_ stays -1 and address_ stays empty.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = vesk::net::testing::SpawnTied(VESKHOST_PATH, args, {.in = "/dev/null", .out = "", .err = "", .outFd = out[1]});
  const int rc = pid_ > 0 ? 0 : -1;
  // The parent's write end is closed so that read returns 0 once the child exits, ending the wait
  // before its deadline.
  close(out[1]);
  vesk::net::UniqueFd stdoutFd(out[0]);
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  // Readiness is a line "listening on ADDR:PORT" for each --listen, however
  // long they take to come; the first is the address tests connect to.
  const auto listens = static_cast<std::size_t>(std::count(args.begin(), args.end(), "--listen"));
  // The --listen count includes the one inserted above, so a test that passes one more --listen
  // waits for two lines.
  std::string seen;
  const auto deadline = vesk::net::After(60s);
  while (static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n')) < listens &&
         vesk::net::WaitFor(stdoutFd.get(), POLLIN, deadline) == vesk::net::Wait::kReady) {
    char buf[256];
    const ssize_t n = read(stdoutFd.get(), buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  const std::string prefix = "listening on ";
  std::istringstream lines(seen);
  // Parsing stops at the first line without the prefix, so no later listening line is collected.
  for (std::string line; std::getline(lines, line) && line.rfind(prefix, 0) == 0;) {
    // getline sets eof only on a trailing fragment with no newline, so a partly read address is
    // dropped rather than stored cut short.
    if (lines.eof()) break;  // a line not yet whole
    addresses_.push_back(line.substr(prefix.size()));
  }
  if (!addresses_.empty()) address_ = addresses_.front();
}

bool ServeProcess::running() const {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves the exited child unreaped for Stop to collect; si_pid stays 0 while the child
  // has not exited.
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

void ServeProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int ServeProcess::Stop(int sig) {
  // A second Stop, such as the destructor's after an explicit Stop, returns the cached status,
  // which is -1 if the process never started.
  if (pid_ <= 0) return exit_;
  kill(pid_, sig);
  // A pidfd turns readable when the process exits, which bounds the wait; if pidfd_open fails, the
  // code goes straight to WaitExit.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    if (vesk::net::WaitFor(pidfd, POLLIN, vesk::net::After(60s)) != vesk::net::Wait::kReady) kill(pid_, SIGKILL);
    close(pidfd);
  }
  exit_ = WaitExit(pid_);
  pid_ = -1;
  return exit_;
}

std::vector<Json> ServeProcess::Events(const std::string& event) const {
  std::vector<Json> out;
  std::istringstream in(Slurp(log_));
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a malformed line fails the expectation but the lines after it are still
    // read.
    Json j = Json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not a JSON line: " << line;
    if (!j.is_discarded() && j.value("event", "") == event) out.push_back(j);
  }
  return out;
}

bool WaitForEvents(const ServeProcess& server, const std::string& event, std::size_t count) {
  // Each round rereads the whole log through Events, every 20 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (server.Events(event).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<std::string> LdapArgs(const vesk::directory::testing::Slapd& slapd, const std::string& urls) {
  return {"--directory",
          urls,
          "--ldap-base",
          slapd.Setting("LDAP_BASE"),
          "--ldap-bind-dn",
          slapd.Setting("LDAP_SERVICE_DN"),
          "--ldap-password-file",
          slapd.Setting("LDAP_SERVICE_PASSWORD_FILE"),
          "--ldap-ca",
          slapd.Setting("LDAP_CA")};
}

std::unique_ptr<TestDirectory> TestDirectory::Make(DirectoryKind kind, const TempDir& dir, const std::string& name,
                                                   std::string* error) {
  std::unique_ptr<TestDirectory> made(new TestDirectory());
  if (kind == DirectoryKind::kFile) {
    // A file directory needs no process, so slapd_ stays null.
    made->args_ = {"--directory", dir / (name + ".db")};
    return made;
  }
  made->slapd_ = vesk::directory::testing::Slapd::Start(error);
  if (made->slapd_ == nullptr) return nullptr;
  made->args_ = LdapArgs(*made->slapd_, made->slapd_->Setting("LDAP_URL"));
  return made;
}

bool TestDirectory::Person(const std::string& user, std::string* error) const {
  if (slapd_ == nullptr) return true;
  return slapd_->Apply("dn: uid=" + user + "," + slapd_->Setting("LDAP_BASE") + "\nobjectClass: inetOrgPerson\nuid: " +
                           user + "\ncn: " + user + "\nsn: person\n",
                       error);
}

const char* KindName(DirectoryKind kind) { return kind == DirectoryKind::kFile ? "File" : "Ldap"; }

}  // namespace veskhost::testing
