// The load generator: C workers, each on a thread of its own, log in one
// attempt after another until the run's count or time is spent, and every
// login is judged and timed.
//
// A worker is one kind of client (LDAP simple binds, bare TLS handshakes,
// logins through the client host); the engine only hands it a user and whether
// the password must be wrong, and judges what it reports:
//
//   right password, accepted        -> a right verdict
//   wrong password, refused         -> a right verdict
//   right password, refused         -> a wrong verdict
//   wrong password, accepted        -> a wrong verdict
//   anything else (broken connection, busy or timed-out server, an error
//   status that is not the failed-login verdict) -> a failure, by its name
//
// so logins = right + wrong + failures, and a login whose connection broke can
// never pass for a refused wrong password.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/load/users.h"

namespace vesk::load {

// What the server made of one login, as the worker saw it.
struct Outcome {
  enum class Ending {
    kAccepted,  // the server's verdict: success (a finished handshake, for handshake-only)
    kRefused,   // the server's verdict: the failed-login status (-1642, or LDAP's 49)
    kBroken,    // no verdict: the connection, the server or the client failed
  };
  Ending ending = Ending::kBroken;
  std::string failure;  // kBroken: the name the failure is counted under

  static Outcome Accepted() { return {Ending::kAccepted, {}}; }
  static Outcome Refused() { return {Ending::kRefused, {}}; }
  static Outcome Broken(std::string name) { return {Ending::kBroken, std::move(name)}; }
};

enum class Verdict { kRight, kWrong, kFailure };
Verdict Judge(bool wrong_password, const Outcome& outcome);

// One client of the run. A worker lives on one thread for the whole run, so it
// may keep a connection from one login to the next (--reuse); it must bound
// every wait of a login by a time-out of its own.
class Worker {
 public:
  virtual ~Worker() = default;
  virtual Outcome Login(const Credential& user, bool wrong_password) = 0;
};

// Makes one worker per thread, on that thread.
using WorkerFactory = std::function<std::unique_ptr<Worker>()>;

// The password a wrong login types: the right one behind a different first
// character, cut to kMaxPassword. It differs from the right one in its first
// byte, so even the answers that keep only a password's first bytes (AFP's 8,
// LAN Manager's 14) or fold its case tell the two apart.
std::string WrongPassword(const std::string& password);

struct RunOptions {
  unsigned concurrency = 1;
  // Stop handing out logins after this many (nullopt: only time ends the run).
  std::optional<std::uint64_t> logins;
  // Stop handing out logins after this long; with `logins` given, a bound that
  // cuts the run short when it is reached first.
  std::chrono::milliseconds duration{10000};
  // Every wrong_every-th login (counting from 1) uses a wrong password; 0: none.
  std::uint64_t wrong_every = 0;
  // Where to draw a progress line about once a second, or null (not a terminal).
  std::ostream* progress = nullptr;
};

inline constexpr unsigned kMaxConcurrency = 4096;

struct Report {
  std::uint64_t logins = 0;
  std::uint64_t right = 0;
  std::uint64_t wrong = 0;
  std::uint64_t wrong_accepted = 0;  // of `wrong`: a wrong password the server accepted
  std::map<std::string, std::uint64_t> failures;
  double seconds = 0;
  bool cut_short = false;  // `logins` was given and the duration ran out first
  // This process's user and system CPU over the run: what the client side
  // spends, so that a client that costs more than another can be told apart
  // from a server that answers slower.
  double cpu_seconds = 0;
  struct {
    double p50 = 0, p90 = 0, p99 = 0, max = 0;
  } latency_ms;

  std::uint64_t failure_count() const;
  double logins_per_second() const { return seconds > 0 ? static_cast<double>(logins) / seconds : 0; }
  double cpu_us_per_login() const { return logins > 0 ? cpu_seconds * 1e6 / static_cast<double>(logins) : 0; }
  // True when every login got a right verdict and the run was not cut short.
  bool clean() const { return logins > 0 && right == logins && !cut_short; }
};

// Runs the workers; users are taken in turn, login i (from 0) as user
// i % users.size(). Returns nullopt with *error for options out of range.
std::optional<Report> RunLoad(const RunOptions& options, const std::vector<Credential>& users,
                          const WorkerFactory& make_worker, std::string* error);

// The report for people, several lines.
void PrintText(const Report& report, std::ostream& out);
// The report as one JSON object on one line:
// {"logins", "right", "wrong", "logins_per_second", "latency_ms": {"p50",
// "p90", "p99", "max"}, "cpu_us_per_login", "failures": {NAME: count}}.
std::string ToJson(const Report& report);

}  // namespace vesk::load
