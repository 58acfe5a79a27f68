// veskhost load: the client host as a load generator. C workers log in over
// and over (a new connection per login, or one kept connection each with
// --reuse) against a server host, or do LDAP simple binds against an LDAP
// server, or bare TLS handshakes; every verdict is judged and every login timed.
#include <unistd.h>

#include <iostream>

#include "platform/vesk/load/ldap_bind.h"
#include "platform/vesk/load/load.h"
#include "platform/vesk/veskhost/commands.h"

namespace veskhost {

namespace {

namespace load = vesk::load;

// Options for `veskhost load`, filled in by CLI11 while AddLoad's subcommand is parsed. The three
// Option pointers let RunLoad tell an option that was given from one left at its default. For
// example, an explicit `--users-count 0` counts as given, while a missing `--users-count` does
// not.
struct LoadOptions {
  // Where to.
  std::string connect, ldapBind, ldapDnPattern, tlsCa;
  bool handshakeOnly = false;
  // Who.
  std::string usersFile, userPattern, passwordPattern;
  std::uint64_t usersCount = 0;
  // How much.
  unsigned concurrency = 1;
  std::uint64_t logins = 0;
  // These are all in seconds as doubles. Each becomes milliseconds through Millis, and only when
  // the run actually uses it.
  double seconds = 0, timeLimit = 600, timeout = 10;
  bool reuse = false;
  // 0 means no login types a wrong password.
  std::uint64_t wrongEvery = 0;
  bool json = false;
  CLI::Option* loginsOpt = nullptr;
  CLI::Option* secondsOpt = nullptr;
  CLI::Option* usersCountOpt = nullptr;
};

// Written as !(seconds > 0) so that NaN is rejected too. The value is rounded to the nearest
// millisecond. For example, 2.5 gives 2500 ms, and 0.0016 gives 1.6 + 0.5 = 2.1, so 2 ms.
std::chrono::milliseconds Millis(const char* name, double seconds) {
  if (!(seconds > 0) || seconds > 86400) throw Usage{std::string(name) + ": must be above 0 and at most 86400 seconds"};
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5));
}

// Exactly one source of users is accepted: a name:password file, or a user pattern together with a
// count and a password pattern. Each missing or conflicting piece is reported as a usage error
// naming the option.
std::vector<load::Credential> Users(const LoadOptions& o) {
  std::vector<load::Credential> users;
  std::string error;
  if (!o.usersFile.empty()) {
    if (!o.userPattern.empty()) throw Usage{"--users and --user-pattern exclude each other"};
    if (!load::ReadUsersFile(o.usersFile, &users, &error)) throw Usage{"--users: " + error};
    return users;
  }
  if (o.userPattern.empty()) throw Usage{"say who logs in: --users FILE, or --user-pattern with --users-count"};
  // Checked by presence, not by value, so whatever count was given is passed on to
  // UsersFromPatterns.
  if (o.usersCountOpt->count() == 0) throw Usage{"--user-pattern needs --users-count"};
  if (o.passwordPattern.empty()) throw Usage{"--user-pattern needs --password-pattern"};
  // The user pattern takes a number and the password pattern takes text. The help strings describe
  // this as names such as u%04d numbered from 1, with passwords such as pw-%s made from each name.
  const auto user = load::Pattern::Parse(o.userPattern, load::Pattern::Takes::kNumber, &error);
  if (!user) throw Usage{"--user-pattern: " + error};
  const auto password = load::Pattern::Parse(o.passwordPattern, load::Pattern::Takes::kText, &error);
  if (!password) throw Usage{"--password-pattern: " + error};
  if (!load::UsersFromPatterns(*user, o.usersCount, *password, &users, &error)) throw Usage{error};
  return users;
}

load::WorkerFactory Workers(const LoadOptions& o) {
  // The timeout is validated before the target is chosen, so a bad --timeout is reported first
  // whichever mode is asked for.
  const std::chrono::milliseconds timeout = Millis("--timeout", o.timeout);
  if (!o.ldapBind.empty()) {
    if (!o.connect.empty()) throw Usage{"--ldap-bind and --connect exclude each other"};
    if (o.handshakeOnly) throw Usage{"--handshake-only goes with --connect"};
    if (o.ldapDnPattern.empty()) throw Usage{"--ldap-bind needs --ldap-dn-pattern"};
    std::string error;
    // Braced fields are matched by position: URL, DN pattern, CA file, reuse, then timeout.
    auto workers = load::LdapBindWorkers({o.ldapBind, o.ldapDnPattern, o.tlsCa, o.reuse, timeout}, &error);
    if (!workers) throw Usage{error};
    return workers;
  }
  if (!o.ldapDnPattern.empty()) throw Usage{"--ldap-dn-pattern goes with --ldap-bind"};
  if (o.connect.empty()) throw Usage{"say what to load: --connect HOST:PORT or --ldap-bind URL"};
  throw Usage{"--connect: this build has no client host yet"};
}

// Every option check runs before load::RunLoad, so a usage error stops the command before any
// connection is made.
int RunLoad(const LoadOptions& o) {
  load::RunOptions run;
  run.concurrency = o.concurrency;
  if (o.concurrency < 1 || o.concurrency > load::kMaxConcurrency) {
    throw Usage{"--concurrency: must be 1 to " + std::to_string(load::kMaxConcurrency)};
  }
  // With --logins, the run stops after that count, capped by --time-limit (600 s unless given).
  // Otherwise it runs for --seconds, or 10 s when that is absent, which gives 10000 ms. AddLoad
  // makes --logins and --seconds exclude each other at parse time.
  if (o.loginsOpt->count() > 0) {
    if (o.logins < 1) throw Usage{"--logins: must be at least 1"};
    run.logins = o.logins;
    run.duration = Millis("--time-limit", o.timeLimit);
  } else {
    run.duration = Millis("--seconds", o.secondsOpt->count() > 0 ? o.seconds : 10);
  }
  run.wrong_every = o.wrongEvery;
  if (o.handshakeOnly && o.wrongEvery > 0) throw Usage{"--wrong-every: a bare handshake has no password"};
  const auto users = Users(o);
  const load::WorkerFactory workers = Workers(o);
  // Progress is shown only on a terminal, so stderr sent to a file or pipe carries no progress
  // lines.
  if (isatty(STDERR_FILENO)) run.progress = &std::cerr;

  std::string error;
  const auto report = load::RunLoad(run, users, workers, &error);
  // A run that cannot start is reported like a usage error. main turns it into the usage exit
  // code.
  if (!report) throw Usage{error};
  if (o.json) {
    std::cout << load::ToJson(*report) << "\n";
  } else {
    load::PrintText(*report, std::cout);
  }
  // The exit code depends only on report->clean(), whether the output was text or JSON.
  return report->clean() ? kExitSuccess : kExitFailure;
}

}  // namespace

Command AddLoad(CLI::App& app) {
  // Shared with the run callback, so the parsed values outlive AddLoad and are still there when
  // the command runs.
  auto o = std::make_shared<LoadOptions>();
  auto* cmd = app.add_subcommand("load", "log in many times at once and measure: a load generator");
  cmd->add_option("--connect", o->connect, "the server host, HOST:PORT");
  cmd->add_option("--ldap-bind", o->ldapBind, "do LDAP simple binds against this ldaps:// URL instead");
  cmd->add_option("--ldap-dn-pattern", o->ldapDnPattern, "the DN to bind as, %s standing for the user name");
  // Required in every mode, --ldap-bind included.
  cmd->add_option("--tls-ca", o->tlsCa, "the CA file the server's certificate is verified against")->required();
  cmd->add_flag("--handshake-only", o->handshakeOnly, "only connect and complete TLS, then close");
  cmd->add_option("--users", o->usersFile, "a file of name:password lines");
  cmd->add_option("--user-pattern", o->userPattern, "user names from a pattern such as u%04d, numbered from 1");
  o->usersCountOpt = cmd->add_option("--users-count", o->usersCount, "how many users --user-pattern makes");
  cmd->add_option("--password-pattern", o->passwordPattern, "each password from its user name, such as pw-%s");
  cmd->add_option("--concurrency", o->concurrency, "how many clients log in at once (default 1)");
  o->loginsOpt = cmd->add_option("--logins", o->logins, "stop after this many logins");
  o->secondsOpt = cmd->add_option("--seconds", o->seconds, "stop after this many seconds (default 10)");
  o->loginsOpt->excludes(o->secondsOpt);
  cmd->add_option("--time-limit", o->timeLimit, "with --logins: give up after this many seconds (default 600)");
  cmd->add_option("--timeout", o->timeout, "the longest wait for the server at any step, seconds (default 10)");
  cmd->add_flag("--reuse", o->reuse, "one kept connection per client, one login after another on it");
  cmd->add_option("--wrong-every", o->wrongEvery, "every Kth login types a wrong password");
  cmd->add_flag("--json", o->json, "print the report as one JSON object");
  cmd->footer(
      "A right verdict is a success for a right password or a failed login (-1642, or LDAP's 49) for a wrong one;\n"
      "a broken connection or a busy server is a failure, never a right verdict. Exit code 0 when every\n"
      "login got a right verdict, 1 otherwise.");
  return {cmd, [o] { return RunLoad(*o); }};
}

}  // namespace veskhost
