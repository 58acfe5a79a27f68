/*
 * Checks the load runner against scripted workers whose answers are fixed in advance, so each
 * count in a Report can be predicted exactly. The tests cover how one login is judged, and that
 * every login lands in exactly one of right, wrong or failure with one worker and with eight. They
 * also cover how time and a login count end a run, a worker that cannot be built, options that are
 * refused, both report forms, and the rule for making a password wrong.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "host/load/load.h"

namespace vesk::load {
namespace {

using Ending = Outcome::Ending;

// Each row pairs whether the password was wrong and how the login ended with the verdict Judge
// must give.
TEST(Judge, ARightVerdictIsAnAcceptedRightPasswordOrARefusedWrongOne) {
  const struct {
    bool wrong_password;
    Outcome outcome;
    Verdict verdict;
  } cases[] = {
      {false, Outcome::Accepted(), Verdict::kRight},
      {true, Outcome::Refused(), Verdict::kRight},
      {false, Outcome::Refused(), Verdict::kWrong},
      {true, Outcome::Accepted(), Verdict::kWrong},
      // A broken connection or a busy server is never a refusal, wrong password or not.
      {true, Outcome::Broken("connection closed"), Verdict::kFailure},
      {true, Outcome::Broken("-1658 busy"), Verdict::kFailure},
      {false, Outcome::Broken("time-out"), Verdict::kFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "wrong password " << c.wrong_password << ", ending "
                                    << static_cast<int>(c.outcome.ending));
    EXPECT_EQ(Judge(c.wrong_password, c.outcome), c.verdict);
  }
}

// The people a scripted server knows, and what it does with a login.
std::vector<Credential> Users() { return {{"u1", "pw-u1"}, {"u2", "pw-u2"}, {"u3", ""}}; }

// Sets how a ScriptedWorker answers. kBusyOnWrong answers with a broken outcome, not a refusal, so
// that it must be filed as a failure.
enum class Server {
  kHonest,        // accepts exactly the right password
  kAcceptsAll,    // accepts anything
  kRefusesAll,    // refuses everything
  kBusyOnWrong,   // busy whenever the password is wrong
  kThrows,        // the client itself fails
};

// Shared by every worker of a run, so each addition goes through the mutex.
struct Seen {
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> logins;  // (user, wrong password), in order
};

class ScriptedWorker : public Worker {
 public:
  ScriptedWorker(Server server, Seen* seen) : server_(server), seen_(seen) {}
  // First checks that the runner sends the real password exactly when wrong_password is false;
  // u3's empty password becomes "~" when made wrong, and so it matches no user.
  Outcome Login(const Credential& user, bool wrong_password) override {
    bool right = false;
    for (const auto& u : Users()) right = right || (u.name == user.name && u.password == user.password);
    EXPECT_EQ(right, !wrong_password) << user.name;
    {
      std::lock_guard lock(seen_->mutex);
      seen_->logins.emplace_back(user.name, wrong_password);
    }
    switch (server_) {
      case Server::kHonest:
        return right ? Outcome::Accepted() : Outcome::Refused();
      case Server::kAcceptsAll:
        return Outcome::Accepted();
      case Server::kRefusesAll:
        return Outcome::Refused();
      case Server::kBusyOnWrong:
        return right ? Outcome::Accepted() : Outcome::Broken("-1658 busy");
      // The runner catches this and records "client error: out of sockets" for the login.
      case Server::kThrows:
        throw std::runtime_error("out of sockets");
    }
    return Outcome::Broken("unreachable");
  }

 private:
  Server server_;
  Seen* seen_;
};

// With 30 logins and wrong_every 3, 10 logins use a wrong password. For accepts all that gives 20
// right and 10 wrong, all 10 of them accepted. For refuses all, the 10 refused wrong passwords are
// right and the 20 refused right ones are wrong.
TEST(RunLoad, CountsEveryLoginAsExactlyOneOfRightWrongOrFailure) {
  const struct {
    const char* name;
    Server server;
    std::uint64_t right, wrong, wrong_accepted;
    std::map<std::string, std::uint64_t> failures;
  } cases[] = {
      // 30 logins, every third with a wrong password: 10 wrong, 20 right.
      {"honest", Server::kHonest, 30, 0, 0, {}},
      {"accepts all", Server::kAcceptsAll, 20, 10, 10, {}},
      {"refuses all", Server::kRefusesAll, 10, 20, 0, {}},
      {"busy on wrong", Server::kBusyOnWrong, 20, 0, 0, {{"-1658 busy", 10}}},
      {"client throws", Server::kThrows, 0, 0, 0, {{"client error: out of sockets", 30}}},
  };
  const auto users = Users();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs with one worker and with eight; the totals must match, though eight workers
    // may interleave the order.
    for (unsigned concurrency : {1u, 8u}) {
      SCOPED_TRACE(concurrency);
      Seen seen;
      RunOptions o;
      o.concurrency = concurrency;
      o.logins = 30;
      o.wrong_every = 3;
      o.duration = std::chrono::seconds(60);
      std::string error;
      const auto r = RunLoad(o, users, [&] { return std::make_unique<ScriptedWorker>(c.server, &seen); }, &error);
      ASSERT_TRUE(r.has_value()) << error;
      EXPECT_EQ(r->logins, 30u);
      EXPECT_EQ(r->right, c.right);
      EXPECT_EQ(r->wrong, c.wrong);
      EXPECT_EQ(r->wrong_accepted, c.wrong_accepted);
      EXPECT_EQ(r->failures, c.failures);
      EXPECT_EQ(r->right + r->wrong + r->failure_count(), r->logins);
      EXPECT_EQ(r->clean(), c.right == 30);
      EXPECT_FALSE(r->cut_short);
      if (c.server == Server::kThrows) continue;
      EXPECT_EQ(seen.logins.size(), 30u);
      std::size_t wrong_logins = 0;
      for (const auto& [user, wrong] : seen.logins) wrong_logins += wrong;
      EXPECT_EQ(wrong_logins, 10u);
      // Only a single worker gives a fixed order of logins to compare against.
      if (concurrency == 1) {
        // One worker takes the users in turn, and exactly logins 3, 6, 9... are wrong.
        for (std::size_t i = 0; i < seen.logins.size(); ++i) {
          EXPECT_EQ(seen.logins[i].first, users[i % users.size()].name) << i;
          EXPECT_EQ(seen.logins[i].second, (i + 1) % 3 == 0) << i;
        }
      }
    }
  }
}

// Each login takes at least 2 ms, which is why the median latency must exceed 1.9 ms.
class SlowWorker : public Worker {
 public:
  Outcome Login(const Credential&, bool) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Outcome::Accepted();
  }
};

// Without a login count the run ends by time and is not cut short. With a count far beyond what
// 100 ms allows it is cut short, and the report is not clean.
TEST(RunLoad, TimeEndsTheRunAndCutsShortACountItDidNotReach) {
  RunOptions o;
  o.concurrency = 4;
  o.duration = std::chrono::milliseconds(100);
  std::string error;
  auto slow = [] { return std::make_unique<SlowWorker>(); };
  auto r = RunLoad(o, Users(), slow, &error);
  ASSERT_TRUE(r.has_value()) << error;
  EXPECT_GT(r->logins, 0u);
  EXPECT_FALSE(r->cut_short);
  // The deadline only stops new logins, and every worker is joined, so the run lasts at least its
  // 100 ms.
  EXPECT_GE(r->seconds, 0.1);
  EXPECT_GT(r->latency_ms.p50, 1.9);
  EXPECT_GE(r->latency_ms.max, r->latency_ms.p99);
  EXPECT_GE(r->latency_ms.p99, r->latency_ms.p90);
  EXPECT_GE(r->latency_ms.p90, r->latency_ms.p50);

  o.logins = 1'000'000'000;
  r = RunLoad(o, Users(), slow, &error);
  ASSERT_TRUE(r.has_value()) << error;
  EXPECT_TRUE(r->cut_short);
  EXPECT_FALSE(r->clean());
  EXPECT_LT(r->logins, *o.logins);
}

// The factory returns null, so the runner's empty worker turns each of the 5 logins into the same
// named failure.
TEST(RunLoad, AWorkerThatCannotStartCountsItsLoginsAsFailures) {
  RunOptions o;
  o.logins = 5;
  std::string error;
  const auto r = RunLoad(o, Users(), [] { return std::unique_ptr<Worker>(); }, &error);
  ASSERT_TRUE(r.has_value()) << error;
  EXPECT_EQ(r->logins, 5u);
  EXPECT_EQ(r->failures, (std::map<std::string, std::uint64_t>{{"client worker could not start", 5}}));
}

// Each case breaks one rule RunLoad checks before it starts any thread, and each refusal must
// leave a reason.
TEST(RunLoad, RefusesOptionsOutOfRange) {
  auto make = [] { return std::make_unique<SlowWorker>(); };
  const struct {
    const char* name;
    RunOptions options;
    std::vector<Credential> users;
  } cases[] = {
      {"no workers", {0, 10}, Users()},
      {"too many workers", {kMaxConcurrency + 1, 10}, Users()},
      {"no logins", {1, 0}, Users()},
      {"no time", {1, 10, std::chrono::milliseconds(0)}, Users()},
      {"no users", {1, 10}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(RunLoad(c.options, c.users, make, &error).has_value());
    EXPECT_FALSE(error.empty());
  }
}

// 12 logins in 2 s give 6.0 per second, and 0.006 s of CPU over 12 logins gives 500 us each. That
// value comes from floating-point division, so it is compared within a tolerance.
TEST(Report, JsonHoldsExactlyTheFieldsScriptsRead) {
  Report r;
  r.logins = 12;
  r.right = 9;
  r.wrong = 1;
  r.failures = {{"-1658 busy", 2}};
  r.seconds = 2;
  r.latency_ms.p50 = 1.5;
  r.latency_ms.p90 = 2.5;
  r.latency_ms.p99 = 3.5;
  r.latency_ms.max = 4.5;
  r.cpu_seconds = 0.006;  // 500 us a login
  const auto j = nlohmann::json::parse(ToJson(r));
  const auto want = nlohmann::json::parse(R"({"logins":12,"right":9,"wrong":1,"logins_per_second":6.0,
      "latency_ms":{"p50":1.5,"p90":2.5,"p99":3.5,"max":4.5},"failures":{"-1658 busy":2}})");
  ASSERT_TRUE(j.contains("cpu_us_per_login")) << j.dump();
  EXPECT_NEAR(j["cpu_us_per_login"].get<double>(), 500, 1e-6);
  auto rest = j;
  rest.erase("cpu_us_per_login");
  EXPECT_EQ(rest, want) << j.dump();

  // The text form is checked for its headline, a failure line and one formatted percentile.
  std::ostringstream text;
  PrintText(r, text);
  EXPECT_NE(text.str().find("12 logins in 2.00 s: 6.0 logins/s"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("-1658 busy: 2"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("p99 3.500"), std::string::npos) << text.str();
}

// The empty password shows that a wrong one is never empty. The full-length cases show that
// truncation keeps the changed first byte; kMaxPassword tildes, for example, become '!' followed
// by tildes.
TEST(WrongPassword, DiffersFromEveryRightOneInItsFirstByteAndStaysWithinTheLimit) {
  for (const std::string& pw : {std::string(), std::string("pw"), std::string("~pw"), std::string(kMaxPassword, 'x'),
                               std::string(kMaxPassword, '~')}) {
    const std::string wrong = WrongPassword(pw);
    ASSERT_FALSE(wrong.empty());
    EXPECT_TRUE(pw.empty() || wrong[0] != pw[0]) << pw;
    EXPECT_LE(wrong.size(), kMaxPassword) << pw;
  }
}

}  // namespace
}  // namespace vesk::load
