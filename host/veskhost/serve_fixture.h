// The deployment as processes, for tests: veskhost runs to its end, a
// `veskhost serve` stopped on every way out, and the directory they share (a
// file, or a slapd of the test's own).
#pragma once
#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/directory/ldap/slapd_fixture.h"
#include "host/net/testing/program.h"
#include "host/net/testing/temp_dir.h"

namespace veskhost::testing {

using vesk::net::testing::Finished;
using vesk::net::testing::Slurp;
using vesk::net::testing::TempDir;
using vesk::net::testing::WaitExit;
using Json = nlohmann::json;

std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b);

// Starts veskhost with args, its standard output and error into the files
// out and err; the pid, or -1.
pid_t SpawnVeskhost(std::vector<std::string> args, const std::string& out, const std::string& err);

// Runs veskhost to its end (each of its waits is bounded by its own time-outs).
Finished Veskhost(const TempDir& dir, std::vector<std::string> args);

// `veskhost serve` on 127.0.0.1, port 0: ready when it prints where it
// listens, stopped (and waited for) when this goes, whatever happened. The
// tests' own address, 127.0.0.1, is exempt from the per-source limits unless
// args name --penalty-exempt themselves.
class ServeProcess {
 public:
  ServeProcess(const TempDir& dir, std::vector<std::string> args);
  ~ServeProcess() { Stop(SIGKILL); }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  const std::string& address() const { return address_; }
  // Every address it said it listens on, the first one first.
  const std::vector<std::string>& addresses() const { return addresses_; }
  const std::string& log() const { return log_; }
  pid_t pid() const { return pid_; }
  bool running() const;
  void Signal(int sig);
  // Sends sig and waits up to a minute for the exit (then kills); the exit code.
  int Stop(int sig = SIGTERM);
  // The log's lines of one event.
  std::vector<Json> Events(const std::string& event) const;

 private:
  static inline int count_ = 0;
  std::string log_;
  std::string address_;
  std::vector<std::string> addresses_;
  pid_t pid_ = -1;
  int exit_ = -1;
};

// Waits, up to a minute, until the server's log holds `count` lines of the event.
bool WaitForEvents(const ServeProcess& server, const std::string& event, std::size_t count);

// Where the users are: a directory file, or a slapd of the test's own that
// the hosts reach as its service account over StartTLS.
enum class DirectoryKind { kFile, kLdap };

class TestDirectory {
 public:
  // A fresh directory of the kind; nullptr with *error.
  static std::unique_ptr<TestDirectory> Make(DirectoryKind kind, const TempDir& dir, const std::string& name,
                                             std::string* error);
  // --directory and the options that go with it.
  const std::vector<std::string>& args() const { return args_; }
  // The slapd of an LDAP directory; nullptr for a file.
  vesk::directory::testing::Slapd* slapd() const { return slapd_.get(); }
  // Makes the user's entry as the site would, so that `user set` has one to
  // add to (LDAP); nothing for a file, where `user set` makes the record.
  bool Person(const std::string& user, std::string* error) const;

 private:
  std::unique_ptr<vesk::directory::testing::Slapd> slapd_;
  std::vector<std::string> args_;
};

// veskhost's options that reach a slapd at urls (space-separated) as its
// service account.
std::vector<std::string> LdapArgs(const vesk::directory::testing::Slapd& slapd, const std::string& urls);

const char* KindName(DirectoryKind kind);

}  // namespace veskhost::testing
