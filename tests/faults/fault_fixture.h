// What the fault scenarios share: `veskhost load` as a process stopped on
// every way out, the server's accounting asked for and read back, its RSS,
// and the directory file as the operator's tools see it afterwards.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/veskhost/serve_fixture.h"

namespace wistra::faults {

using veskhost::testing::Json;
using veskhost::testing::ServeProcess;
using veskhost::testing::TempDir;

// A thousand connections on each side, plus the directory and the log: the
// test program raises its soft limit, which the hosts it starts inherit.
::testing::AssertionResult RaiseDescriptorLimit(std::uint64_t least);

// The logins of the soak: FAULTS_SOAK_LOGINS (2,000 to 10,000,000) or 100,000.
::testing::AssertionResult SoakLogins(std::uint64_t* logins);

// `veskhost load --connect SERVER --tls-ca CA --json ARGS...`, its report and
// errors in DIR/STEM.out and .err. Killed and waited for when this goes, unless
// it ended. With a gate, its standard input is a pipe that OpenGate writes a
// line to (what --hold-after-hello waits for); else it is empty.
class LoadProcess {
 public:
  enum class Gate { kNone, kPipe };
  LoadProcess(const TempDir& dir, const std::string& stem, const std::string& server, const std::string& ca,
              std::vector<std::string> args, Gate gate = Gate::kNone);
  ~LoadProcess();
  LoadProcess(const LoadProcess&) = delete;
  LoadProcess& operator=(const LoadProcess&) = delete;

  bool started() const { return pid_ > 0; }
  bool running() const;
  void OpenGate();
  // Waits for the end, up to limit (then kills it: the test fails); its exit code.
  int Finish(std::chrono::seconds limit);
  int exit() const { return exit_; }
  // The report (discarded when there was none); valid after Finish.
  const Json& report() const { return report_; }
  std::string errors() const;
  const std::string& stem() const { return stem_; }

 private:
  std::string stem_, out_, err_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int gate_ = -1;
  int exit_ = -1;
  Json report_;
};

// Every login of the finished load got a right verdict, and there were so many.
::testing::AssertionResult Clean(const LoadProcess& load, std::uint64_t logins);

// A field of a JSON object by a dotted path. An absent one is a failure of its
// own, and reads as the largest count (NaN), which no expectation meets.
std::uint64_t Count(const Json& j, const std::string& path);
double Number(const Json& j, const std::string& path);

// The server's accounting now: asked for with SIGUSR1, its line read from the
// log; a discarded value when none came within 20 s.
Json Accounting(ServeProcess& server);

// The resident set of a process, KiB (0 when it cannot be read).
std::uint64_t RssKib(pid_t pid);
std::string Mib(std::uint64_t kib);

// SQLite's own integrity check of a directory file: "ok" when sound.
std::string IntegrityCheck(const std::string& db);

// The users holding a synced (or set) password value, as `veskhost user list` reports them.
::testing::AssertionResult HoldingPassword(const TempDir& dir, const std::string& db, std::set<std::string>* users);

// Runs veskhost to its end and checks it exited 0.
::testing::AssertionResult RunOk(const TempDir& dir, std::vector<std::string> args, std::string* out = nullptr);

std::vector<std::string> Lines(const std::string& path);
void Write(const std::string& path, const std::string& text);

// `veskhost serve`'s options for a directory file, with the test's certificate.
std::vector<std::string> ServeArgs(const TempDir& dir, const std::string& db, std::vector<std::string> more = {});

// A name:password line for each user; the LDIF that imports them holding the
// passwords in clear.
struct User {
  std::string name, password;
};
// PREFIX0001 ... with the passwords "pw-PREFIX0001" ...
std::vector<User> Numbered(const std::string& prefix, int count);
std::string UsersFile(const std::vector<User>& users);
std::string ClearLdif(const std::vector<User>& users, const std::string& base);

// Polls until done() holds, every interval, for at most limit; false when
// it never held or stop() said to give up.
template <typename Done, typename Stop>
bool PollUntil(std::chrono::seconds limit, std::chrono::milliseconds interval, Done done, Stop stop) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (stop() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace wistra::faults
