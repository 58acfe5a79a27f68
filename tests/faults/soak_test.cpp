// Logins of every kind at 16 clients against one server host, right and wrong
// passwords: typed passwords against every stored kind (the hash-stored users'
// first logins syncing) and direct-form answers of every kind. Every verdict
// is right, the server counts as many successes and failures as right and
// wrong passwords were sent, every acknowledged sync is in the directory, its
// allocations balance, and its RSS after warm-up does not grow grossly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "tests/faults/fault_fixture.h"

namespace {

using namespace wistra::faults;
using namespace std::chrono_literals;

constexpr int kPerKind = 20;
constexpr int kWrongEvery = 7;
constexpr int kClients = 16;
// Beyond what any run needs, at a hundred logins a second or more; only a hung
// client or server reaches it.
std::chrono::seconds RunLimit(std::uint64_t logins) { return 300s + std::chrono::seconds(logins / 100); }

// A crypt user's password is shorter, since a crypt text proves only 8
// characters and a longer password is never synced against one.
std::vector<User> OfKind(const std::string& kind, int count) {
  std::vector<User> users = Numbered(kind, count);
  if (kind == "crypt") {
    for (User& u : users) u.password = "cr-" + u.name.substr(kind.size());
  }
  return users;
}

struct LoadRun {
  std::string label, users, answer;  // answer empty: typed passwords
  bool reuse;
};

TEST(Soak, EveryVerdictRightEverySyncStoredAllocationsBalanced) {
  std::uint64_t soakLogins = 0;
  ASSERT_TRUE(SoakLogins(&soakLogins));
  ASSERT_TRUE(RaiseDescriptorLimit(256));
  TempDir dir;
  ASSERT_TRUE(RunOk(dir, {"tls-init", dir / "tls"}));
  const std::string db = dir / "soak.db", ca = dir / "tls/ca.pem";

  // The kinds a userPassword can carry come in one LDIF; the password value and
  // the Galt hash by `user set`.
  const std::vector<std::string> ldifKinds = {"plain", "sha1", "md5", "crypt", "ssha"};
  std::vector<User> answers, galt;
  std::string ldif;
  for (const std::string& kind : ldifKinds) {
    for (const User& u : OfKind(kind, kPerKind)) {
      std::string value;
      ASSERT_TRUE(RunOk(dir, {"hash", "--scheme", kind, "--format", "ldap", "--password", u.password}, &value));
      value.erase(value.find_last_not_of('\n') + 1);
      ldif += "dn: uid=" + u.name + ",o=soak\nuid: " + u.name + "\nuserPassword: " + value + "\n\n";
      answers.push_back(u);
    }
  }
  Write(dir / "soak.ldif", ldif);
  ASSERT_TRUE(RunOk(dir, {"user", "import", "--ldif", dir / "soak.ldif", "--directory", db}));
  for (const User& u : Numbered("value", kPerKind / 2)) {
    ASSERT_TRUE(RunOk(dir, {"user", "set", u.name, "--password", u.password, "--directory", db}));
    answers.push_back(u);
  }
  for (const User& u : Numbered("galt", kPerKind / 2)) {
    ASSERT_TRUE(RunOk(dir, {"user", "set", u.name, "--hash", "galt", "--password", u.password, "--directory", db}));
    galt.push_back(u);
  }
  // Direct-form answers are checked only against a stored plain password, which
  // the Galt-only users never gain: their logins ask for no sync.
  std::vector<User> all = answers;
  all.insert(all.end(), galt.begin(), galt.end());
  Write(dir / "answers.users", UsersFile(answers));
  Write(dir / "all.users", UsersFile(all));
  // Each user gets three typed logins in the first run; with the user count not
  // a multiple of kWrongEvery, at least one of them is right.
  ASSERT_NE(all.size() % kWrongEvery, 0u);

  {
    std::random_device random;
    std::string key(32, '\0');
    for (char& c : key) c = static_cast<char>(random());
    Write(dir / "broker.key", key);
  }
  // A kept connection carries many users' logins here, every 7th one wrong: the
  // limit on a connection's failed logins is for a guesser, not for them.
  ServeProcess server(dir, ServeArgs(dir, db, {"--broker-key", dir / "broker.key", "--max-auth-tries", "1000"}));
  ASSERT_FALSE(server.address().empty()) << "the server host did not say where it listens";

  const std::uint64_t first = 3 * all.size();
  const std::vector<LoadRun> rest = {
      {"typed-reuse", "all", "", true},          {"chap", "answers", "chap", false},
      {"mschap-nt", "answers", "mschap-nt", true}, {"mschap-lm", "answers", "mschap-lm", false},
      {"cifs-nt", "answers", "cifs-nt", true},   {"cifs-lm", "answers", "cifs-lm", false},
      {"afp", "answers", "afp", true},           {"afp2", "answers", "afp2", false},
      {"vesk-pelu", "answers", "vesk-pelu", true}, {"hedra-pivo", "answers", "hedra-pivo", false},
  };
  ASSERT_GT(soakLogins, first);
  const std::uint64_t each = (soakLogins - first) / rest.size();
  ASSERT_GE(each, 100u) << soakLogins << " logins leave too few for each kind";
  std::vector<std::pair<LoadRun, std::uint64_t>> runs = {{{"typed-syncs", "all", "", false}, first}};
  for (const LoadRun& r : rest) runs.push_back({r, each});

  std::cout << "soak: " << all.size() << " users (plain, SHA-1, MD5, crypt, salted SHA-1, password value, Galt), "
            << soakLogins << " logins at " << kClients << " clients, every " << kWrongEvery << "th password wrong"
            << std::endl;
  std::uint64_t total = 0, wrongs = 0, warm = 0, rss = 0;
  double spent = 0;
  std::string samples;
  std::vector<std::string> ackFiles;
  for (const auto& [run, logins] : runs) {
    const std::string acks = dir / ("soak-" + run.label + ".acks");
    ackFiles.push_back(acks);
    std::vector<std::string> args = {"--users", dir / (run.users + ".users"), "--concurrency",
                                     std::to_string(kClients), "--logins", std::to_string(logins),
                                     "--wrong-every", std::to_string(kWrongEvery), "--time-limit",
                                     std::to_string(RunLimit(logins).count()), "--acknowledged-syncs", acks};
    if (!run.answer.empty()) args.insert(args.end(), {"--answer", run.answer});
    if (run.answer == "hedra-pivo") args.insert(args.end(), {"--broker-key", dir / "broker.key"});
    if (run.reuse) args.push_back("--reuse");
    const auto t0 = std::chrono::steady_clock::now();
    LoadProcess load(dir, "soak-" + run.label, server.address(), ca, args);
    ASSERT_TRUE(load.started());
    load.Finish(RunLimit(logins) + 60s);
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(Clean(load, logins));
    total += logins;
    wrongs += logins / kWrongEvery;
    rss = RssKib(server.pid());
    samples += " " + std::to_string(rss);
    // Warm: a full-size run has passed through the server's threads, its TLS
    // and its directory connections, beyond the first run's syncs.
    if (run.label == "typed-reuse") warm = rss;
    char line[200];
    std::snprintf(line, sizeof line, "soak: %-12s %6llu logins %s, %5.0f/s, p99 %6.1f ms; server RSS %s",
                  run.label.c_str(), static_cast<unsigned long long>(logins),
                  run.reuse ? "kept connections" : "a connection each", Number(load.report(), "logins_per_second"),
                  Number(load.report(), "latency_ms.p99"), Mib(rss).c_str());
    std::cout << line << std::endl;
  }

  std::vector<std::string> acked;
  for (const std::string& f : ackFiles) {
    const std::vector<std::string> lines = Lines(f);
    acked.insert(acked.end(), lines.begin(), lines.end());
  }
  const Json a = Accounting(server);
  ASSERT_FALSE(a.is_discarded());
  EXPECT_EQ(Count(a, "attempts.succeeded"), total - wrongs) << "attempts that succeeded";
  EXPECT_EQ(Count(a, "attempts.failed"), wrongs) << "attempts that failed (the wrong passwords)";
  EXPECT_EQ(Count(a, "attempts.without_end"), 0u);
  EXPECT_EQ(Count(a, "attempts.end_mismatches"), 0u) << "attempts with their end missing or repeated";
  EXPECT_EQ(Count(a, "attempts.unknown_user"), 0u);
  EXPECT_EQ(Count(a, "allocations.outstanding"), 0u);
  EXPECT_EQ(Count(a, "allocations.outstanding_bytes"), 0u);
  EXPECT_EQ(Count(a, "syncs.stored"), acked.size()) << "syncs stored, against the load's acknowledged ones";
  EXPECT_EQ(Count(a, "syncs.failed"), 0u);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(IntegrityCheck(db), "ok");

  // Every acknowledged sync is in the directory, and every hash-stored user
  // (other than Galt's) has synced.
  std::set<std::string> holding;
  ASSERT_TRUE(HoldingPassword(dir, db, &holding));
  std::string missing;
  for (const std::string& user : acked) {
    if (!holding.count(user)) missing += " " + user;
  }
  EXPECT_EQ(missing, "") << "acknowledged syncs missing from the directory";
  const auto hashed = std::count_if(holding.begin(), holding.end(), [](const std::string& u) {
    return u.rfind("sha1", 0) == 0 || u.rfind("md5", 0) == 0 || u.rfind("crypt", 0) == 0 || u.rfind("ssha", 0) == 0;
  });
  EXPECT_EQ(hashed, 4 * kPerKind) << "hash-stored users holding their synced password";

  std::ostringstream figures;
  figures << total << " logins (" << wrongs << " with a wrong password), " << acked.size()
          << " syncs acknowledged, " << Count(a, "allocations.calls") << " allocations; "
          << static_cast<long long>(total / spent) << " logins/s over the runs; server RSS after warm-up " << Mib(warm)
          << ", at the end " << Mib(rss) << "; after each run (KiB):" << samples;
  std::cout << "soak: " << figures.str() << std::endl;
  ::testing::Test::RecordProperty("figures", figures.str());
  EXPECT_LE(rss, 2 * warm + 64 * 1024) << "server RSS grew from " << Mib(warm) << " to " << Mib(rss);
}

}  // namespace
