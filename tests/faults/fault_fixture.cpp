/*
 * Helpers for the fault scenarios, each starting or inspecting processes and files and reporting
 * through gtest results or added failures. LoadProcess spawns `veskhost load` with its output sent
 * to files, can hold it on a standard-input pipe until OpenGate, and on Finish waits on a pidfd,
 * reaps the child and parses its JSON report. Clean, Count and Number then read that report.
 * Accounting signals a ServeProcess and scans its log, from the size the log had before the
 * signal, for the next complete accounting line. The rest build inputs (users files, LDIF, serve
 * options) or read results back (RSS, SQLite integrity, users holding a password, file lines).
 */
#include "tests/faults/fault_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace wistra::faults {

using namespace std::chrono_literals;
using vesk::net::testing::Argv;
using vesk::net::testing::Slurp;
using vesk::net::testing::WaitExit;

::testing::AssertionResult RaiseDescriptorLimit(std::uint64_t least) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return ::testing::AssertionFailure() << "getrlimit: " << errno;
  // The soft limit is raised to at most 4096, capped by the hard limit unless that is unlimited; a
  // soft limit already higher is left as it is.
  const rlim_t want = 4096;
  if (limit.rlim_cur < want) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min(want, limit.rlim_max);
    // A failed setrlimit is not reported: the limit is read again, so the check below judges the
    // value actually in force. Example: with a hard limit of 1024 the soft limit becomes 1024, and
    // a request for 2256 fails.
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < least) {
    return ::testing::AssertionFailure() << least << " file descriptors are needed and the hard limit is "
                                         << limit.rlim_max;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SoakLogins(std::uint64_t* logins) {
  *logins = 100000;
  const char* set = std::getenv("FAULTS_SOAK_LOGINS");
  // Unset or empty keeps the default of 100,000 and succeeds.
  if (set == nullptr || *set == '\0') return ::testing::AssertionSuccess();
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(set, &end, 10);
  // strtoull accepts leading spaces and signs and wraps negatives, so the first character must be
  // a digit, and trailing text or overflow also fails. Example: "5000" passes; " 5000", "-5000",
  // "5k" and "1000" fail.
  if (errno != 0 || *end != '\0' || *set < '0' || *set > '9' || n < 2000 || n > 10000000) {
    return ::testing::AssertionFailure() << "FAULTS_SOAK_LOGINS: a count from 2000 to 10000000, not \"" << set << "\"";
  }
  *logins = n;
  return ::testing::AssertionSuccess();
}

LoadProcess::LoadProcess(const TempDir& dir, const std::string& stem, const std::string& server, const std::string& ca,
                         std::vector<std::string> args, Gate gate)
    : stem_(stem), out_(dir / (stem + ".out")), err_(dir / (stem + ".err")) {
  // The fixed options come first, so the caller's arguments follow --json.
  args.insert(args.begin(), {VESKHOST_PATH, "load", "--connect", server, "--tls-ca", ca, "--json"});
  int in[2] = {-1, -1};
  // The pipe is close-on-exec, so the child does not inherit the write end and sees end of file
  // once the parent closes it. A failed pipe leaves pid_ at -1, so started() is false.
  if (gate == Gate::kPipe && pipe2(in, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (gate == Gate::kPipe) {
    // dup2 onto descriptor 0 clears close-on-exec on that copy only, so the child keeps the read
    // end as its standard input.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  // Output files are truncated, so a report from an earlier run under the same stem cannot be read
  // back.
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int rc = posix_spawn(&pid_, VESKHOST_PATH, &fa, nullptr, Argv(args).data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its read end so the child holds the only one. The write end is kept as the
  // gate even when the spawn failed, and the destructor closes it.
  if (in[0] >= 0) close(in[0]);
  gate_ = in[1];
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  // The pidfd becomes readable once the child exits, which lets Finish wait with a timeout through
  // poll.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

LoadProcess::~LoadProcess() {
  // Closing the gate first gives a held child end of file. A process already reaped by Finish has
  // pid_ -1 and is not killed.
  if (gate_ >= 0) close(gate_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    WaitExit(pid_);
  }
  if (pidfd_ >= 0) close(pidfd_);
}

bool LoadProcess::running() const {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves the child reapable for Finish; under WNOHANG, a zero si_pid means no child has
  // exited yet.
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

void LoadProcess::OpenGate() {
  if (gate_ < 0) return;
  // The load never reads its standard input before it is held, and a line fits
  // any pipe: this write does not block.
  const ssize_t ignored = write(gate_, "\n", 1);
  (void)ignored;
  // After the line the child reads end of file, and a second call returns at once.
  close(gate_);
  gate_ = -1;
}

int LoadProcess::Finish(std::chrono::seconds limit) {
  if (pid_ <= 0) return exit_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  // Each poll waits for the time left, at most 60 s, because poll takes milliseconds as an int; a
  // signal interruption retries with the remaining time. Example: a 360 s limit polls for up to
  // 60000 ms six times.
  while (pidfd_ >= 0 && !ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{pidfd_, POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (rc > 0) ended = true;
    if (rc < 0 && errno != EINTR) break;
  }
  if (!ended) {
    // The overdue load is killed so that WaitExit below returns.
    ADD_FAILURE() << stem_ << ": the load still ran after " << limit.count() << " s; killed";
    kill(pid_, SIGKILL);
  }
  // pid_ -1 makes later calls return the stored exit code and keeps the destructor off a reaped
  // pid.
  exit_ = WaitExit(pid_);
  pid_ = -1;
  // Parsing without exceptions yields a discarded value for an empty or malformed report.
  report_ = Json::parse(Slurp(out_), nullptr, false);
  return exit_;
}

std::string LoadProcess::errors() const {
  const std::string text = Slurp(err_);
  // Only the last 2000 characters are kept, marked with a leading "...", so failure messages stay
  // bounded.
  return text.size() > 2000 ? "..." + text.substr(text.size() - 2000) : text;
}

::testing::AssertionResult Clean(const LoadProcess& load, std::uint64_t logins) {
  const Json& r = load.report();
  auto fail = [&]() {
    return ::testing::AssertionFailure() << load.stem() << ": exit code " << load.exit() << ", expected " << logins
                                         << " logins, all right; report: " << (r.is_discarded() ? "none" : r.dump())
                                         << "\n" << load.errors();
  };
  // An absent or non-object report fails, showing the exit code and the stderr tail.
  if (r.is_discarded() || !r.is_object()) return fail();
  const bool failures = r.contains("failures") && !r["failures"].empty();
  // Absent logins or right counts read as 0, so they pass only when no logins were expected; a
  // present but empty failures field counts as none.
  if (load.exit() != 0 || failures || r.value("logins", std::uint64_t{0}) != logins ||
      r.value("right", std::uint64_t{0}) != logins) {
    return fail();
  }
  return ::testing::AssertionSuccess();
}

namespace {

// Walks a dotted path through nested objects: "attempts.running" reads j["attempts"]["running"].
// Any missing key, or a non-object along the way, gives null.
const Json* Find(const Json& j, const std::string& path) {
  const Json* at = &j;
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '.');) {
    if (!at->is_object() || !at->contains(part)) return nullptr;
    at = &(*at)[part];
  }
  return at;
}

}  // namespace

std::uint64_t Count(const Json& j, const std::string& path) {
  const Json* at = Find(j, path);
  if (at == nullptr || !at->is_number_integer()) {
    ADD_FAILURE() << "no count " << path << " in " << j.dump();
    // The largest count makes any equality or upper-bound expectation on it fail as well as the
    // failure just added.
    return std::numeric_limits<std::uint64_t>::max();
  }
  return at->get<std::uint64_t>();
}

double Number(const Json& j, const std::string& path) {
  const Json* at = Find(j, path);
  if (at == nullptr || !at->is_number()) {
    ADD_FAILURE() << "no number " << path << " in " << j.dump();
    // NaN compares false with everything, so no expectation on it passes.
    return std::nan("");
  }
  return at->get<double>();
}

Json Accounting(ServeProcess& server) {
  // The line asked for is the first accounting line written after the log's
  // present end; each request is waited for, so none is still on its way.
  struct stat st{};
  // The log's size before the signal limits the search to lines written after it; an unreadable
  // log starts at 0.
  const off_t from = stat(server.log().c_str(), &st) == 0 ? st.st_size : 0;
  server.Signal(SIGUSR1);
  const std::string marker = "\"event\":\"accounting\"";
  // Starts discarded, so a timeout or a stopped server returns a discarded value.
  Json found = Json::parse("", nullptr, false);
  PollUntil(
      20s, 20ms,
      [&] {
        // The log is reopened on each poll so lines appended since the last try are seen.
        std::ifstream in(server.log(), std::ios::binary);
        in.seekg(from);
        for (std::string line; std::getline(in, line);) {
          // A line read up to end of file had no newline and may still be being written, so it is
          // skipped until a later poll sees it whole.
          if (in.eof() || line.find(marker) == std::string::npos) continue;
          found = Json::parse(line, nullptr, false);
          if (!found.is_discarded()) return true;
        }
        return false;
      },
      [&] { return !server.running(); });
  if (found.is_discarded()) ADD_FAILURE() << "no accounting in the server's log within 20 s of SIGUSR1";
  return found;
}

std::uint64_t RssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The line reads like "VmRSS:   12345 kB"; strtoull skips the spaces after the prefix and
    // stops at the unit, giving 12345. A vanished process or a line not found gives 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

std::string Mib(std::uint64_t kib) {
  char text[32];
  // Example: 1536 KiB prints "1.5 MiB".
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024);
  return text;
}

std::string IntegrityCheck(const std::string& db) {
  sqlite3* handle = nullptr;
  // The handle can exist even when opening fails, so its message is read and it is then closed.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string error = db + ": " + sqlite3_errmsg(handle);
    sqlite3_close(handle);
    return error;
  }
  std::string result;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      // Result rows are joined with newlines, so a sound file yields exactly "ok" and a damaged
      // one lists every reported problem.
      result += (result.empty() ? "" : "\n") + std::string(text ? reinterpret_cast<const char*>(text) : "");
    }
  } else {
    result = db + ": " + sqlite3_errmsg(handle);
  }
  // Finalizing a null statement does nothing in SQLite, so this serves both branches.
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return result;
}

::testing::AssertionResult RunOk(const TempDir& dir, std::vector<std::string> args, std::string* out) {
  // The first two arguments name the command in failure messages, e.g. "user import".
  const std::string what = args.empty() ? "" : args[0] + (args.size() > 1 ? " " + args[1] : "");
  const vesk::net::testing::Finished r = veskhost::testing::Veskhost(dir, std::move(args));
  if (r.exit != 0) return ::testing::AssertionFailure() << "veskhost " << what << ": exit " << r.exit << "\n" << r.err;
  if (out != nullptr) *out = r.out;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult HoldingPassword(const TempDir& dir, const std::string& db, std::set<std::string>* users) {
  std::string out;
  // On failure the set is left untouched, since it is cleared only after the listing parsed.
  if (auto ran = RunOk(dir, {"user", "list", "--json", "--directory", db}, &out); !ran) return ran;
  const Json all = Json::parse(out, nullptr, false);
  if (!all.is_array()) return ::testing::AssertionFailure() << "user list --json: " << out.substr(0, 500);
  users->clear();
  for (const Json& record : all) {
    // Only records whose password is an object count; one without a user name enters as the empty
    // string.
    if (record.contains("password") && record["password"].is_object()) users->insert(record.value("user", ""));
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> ServeArgs(const TempDir& dir, const std::string& db, std::vector<std::string> more) {
  // Options in MORE follow the directory and certificate options.
  return veskhost::testing::Cat(
      {"--directory", db, "--tls-cert", dir / "tls/server.pem", "--tls-key", dir / "tls/server.key"}, more);
}

std::vector<User> Numbered(const std::string& prefix, int count) {
  std::vector<User> users;
  for (int i = 1; i <= count; ++i) {
    char number[16];
    // Zero-padded to four digits: i = 7 with prefix "p" gives "p0007" and "pw-p0007"; past 9999
    // the names grow longer.
    std::snprintf(number, sizeof number, "%04d", i);
    users.push_back({prefix + number, "pw-" + prefix + number});
  }
  return users;
}

std::string UsersFile(const std::vector<User>& users) {
  std::string text;
  for (const User& u : users) text += u.name + ":" + u.password + "\n";
  return text;
}

std::string ClearLdif(const std::vector<User>& users, const std::string& base) {
  std::string text;
  for (const User& u : users) {
    // Each entry carries uid and a userPassword tagged {CLEARTEXT}, and a blank line ends it.
    text += "dn: uid=" + u.name + "," + base + "\nuid: " + u.name + "\nuserPassword: {CLEARTEXT}" + u.password + "\n\n";
  }
  return text;
}

}  // namespace wistra::faults
