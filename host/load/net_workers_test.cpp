// The workers that reach a server host, run by the engine against a real
// server host with the real modules (over the plain test transport, so that
// the ThreadSanitizer stage runs them too): verdicts, connections per login
// or per worker, acknowledged syncs, attempts held open, silent connections.
#include "host/load/net_workers.h"
#include "host/load/timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "method/status.h"
#include "method/wire.h"
#include "host/net/testing/net_fixture.h"
#include "host/net/testing/plain_stream.h"
#include "host/net/testing/temp_dir.h"
#include "tests/support/reference.h"

namespace vesk::load {
namespace {

using namespace std::chrono_literals;
using net::testing::MemoryDirectory;
using net::testing::Modules;
using net::testing::RunningServer;

// One generous bound, used as the network time-out, the run's duration and the polling limit, so
// that no test ends by it on a slow machine.
constexpr auto kWait = 30s;

// Users u0, u1, ... with passwords pw-0, pw-1, ..., each stored as a plain record so that a right
// password logs in.
std::vector<Credential> PlainUsers(MemoryDirectory& directory, unsigned count) {
  std::vector<Credential> users;
  for (unsigned i = 0; i < count; ++i) {
    users.push_back({"u" + std::to_string(i), "pw-" + std::to_string(i)});
    directory.Set(users.back().name, net::testing::PlainRecord(users.back().password));
  }
  return users;
}

// Each test gets a fresh plain acceptor, connector and in-memory directory; SetUp stops it early
// when the server module could not be loaded.
class NetWorkers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(Modules().server, nullptr); }

  std::unique_ptr<RunningServer> Start(net::ServerOptions options = {}) {
    return std::make_unique<RunningServer>(options, *acceptor_, Modules().server, directory_);
  }
  LoginWorkerOptions Logins(const RunningServer& server) const {
    LoginWorkerOptions o;
    o.net = {server.address(), "", kWait};
    o.client_entry = Modules().client;
    return o;
  }
  // EXPECT rather than ASSERT: a null factory fails the test but is handed on, and the later run
  // then fails on its own.
  WorkerFactory Made(WorkerFactory f, const std::string& error) {
    EXPECT_TRUE(f) << error;
    return f;
  }
  // The login count ends the run and kWait only bounds it; when RunLoad fails, an empty Report
  // comes back, so the expectations that follow fail instead of reading an empty optional.
  Report Run(const WorkerFactory& workers, const std::vector<Credential>& users, unsigned concurrency,
             std::uint64_t logins, std::uint64_t wrong_every = 0) {
    RunOptions run;
    run.concurrency = concurrency;
    run.logins = logins;
    run.duration = kWait;
    run.wrong_every = wrong_every;
    std::string error;
    const auto report = RunLoad(run, users, workers, &error);
    EXPECT_TRUE(report) << error;
    return report.value_or(Report{});
  }

  std::unique_ptr<net::Acceptor> acceptor_ = net::testing::NewPlainAcceptor();
  std::shared_ptr<net::Connector> connector_ = net::testing::NewPlainConnector();
  MemoryDirectory directory_;
};

TEST_F(NetWorkers, EveryVerdictIsRightOverAConnectionPerLoginOrOnePerWorker) {
  constexpr unsigned kClients = 3;
  constexpr std::uint64_t kLogins = 30, kWrongEvery = 4;  // logins 4, 8, ..., 28 type a wrong password
  const auto users = PlainUsers(directory_, 5);
  for (const bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "--reuse" : "a connection per login");
    // One worker may carry every wrong password on its one connection: more
    // than a connection may fail by default, which is not what is measured here.
    net::ServerOptions options;
    options.maxAuthTries = kLogins;
    auto server = Start(options);
    LoginWorkerOptions o = Logins(*server);
    o.reuse = reuse;
    std::string error;
    const Report r = Run(Made(LoginWorkers(o, connector_, &error), error), users, kClients, kLogins, kWrongEvery);
    EXPECT_EQ(r.logins, kLogins);
    // A refused wrong password is also a right verdict, so all 30 logins count as right.
    EXPECT_EQ(r.right, kLogins) << ToJson(r);
    const net::Accounting a = server->Settled();
    // Of 30 logins, 30 / 4 = 7 type a wrong password (logins 4 to 28), leaving 23 that succeed.
    EXPECT_EQ(a.attemptsSucceeded, kLogins - kLogins / kWrongEvery);
    EXPECT_EQ(a.attemptsFailed, kLogins / kWrongEvery);
    if (reuse) {
      // A worker connects at its first login; on a busy machine one worker may
      // take every login before another has started.
      EXPECT_GE(a.connections, 1u);
      EXPECT_LE(a.connections, kClients);
    } else {
      // Without reuse each of the 30 logins opens a connection of its own.
      EXPECT_EQ(a.connections, kLogins);
    }
  }
}

TEST_F(NetWorkers, AnUnknownUserIsAWrongVerdictAndNoServerIsAFailureByName) {
  const std::vector<Credential> stranger = {{"nobody", "pw"}};
  auto server = Start();
  std::string error;
  // The unknown user types its right password and is refused: a wrong verdict, yet not a wrong
  // password the server accepted.
  const Report refused = Run(Made(LoginWorkers(Logins(*server), connector_, &error), error), stranger, 1, 2);
  EXPECT_EQ(refused.wrong, 2u);
  EXPECT_EQ(refused.wrong_accepted, 0u);

  // A port nothing listens on any more.
  LoginWorkerOptions gone = Logins(*server);
  // The server is stopped before the run while gone keeps its address, so every connect is
  // refused.
  server.reset();
  const Report failed = Run(Made(LoginWorkers(gone, connector_, &error), error), stranger, 2, 4);
  EXPECT_EQ(failed.failure_count(), 4u);
  ASSERT_EQ(failed.failures.size(), 1u);
  // All four failures share one name, which starts with the prefix CannotConnect gives.
  EXPECT_EQ(failed.failures.begin()->first.rfind("cannot connect: ", 0), 0u) << failed.failures.begin()->first;
}

TEST(JudgeRemote, OnlyAServerVerdictIsAVerdict) {
  using net::EndFrame;
  using net::ErrorFrame;
  auto login = [](std::int32_t client, std::optional<EndFrame> server, std::optional<ErrorFrame> refused,
                  std::string failure = "") {
    net::RemoteLogin r;
    r.clientStatus = client;
    r.server = server;
    r.refused = refused;
    r.failure = std::move(failure);
    return r;
  };
  // Outcome is checked before status: EndFrame{failed, failed} is a refusal, while
  // EndFrame{kStatusMafStoreFailed, 0} is broken and named by its status, the outcome being 0.
  const std::int32_t failed = wistra::kStatusLoginFailed;
  const struct {
    const char* what;
    net::RemoteLogin login;
    Outcome::Ending ending;
    std::string failure;
  } cases[] = {
      {"success", login(0, EndFrame{0, 0}, {}), Outcome::Ending::kAccepted, ""},
      {"failed login", login(failed, EndFrame{0, failed}, {}), Outcome::Ending::kRefused, ""},
      {"failed login, the entry saying so too", login(failed, EndFrame{failed, failed}, {}), Outcome::Ending::kRefused,
       ""},
      {"the client module disagrees", login(kStatusMafConnectionLost, EndFrame{0, 0}, {}), Outcome::Ending::kBroken,
       "client module: connection lost"},
      {"the server module met a time-out", login(failed, EndFrame{0, kStatusMafTimedOut}, {}),
       Outcome::Ending::kBroken, "timed out"},
      {"the server entry failed after a clean MAF_End", login(failed, EndFrame{kStatusMafStoreFailed, 0}, {}),
       Outcome::Ending::kBroken, "store failed"},
      {"the directory was down", login(-1, {}, ErrorFrame{kStatusMafDirectoryUnavailable, "x"}),
       Outcome::Ending::kBroken, "directory unavailable"},
      {"busy", login(-1, {}, ErrorFrame{kStatusMafBusy, "x"}), Outcome::Ending::kBroken, "server busy"},
      {"the connection broke", login(-1, {}, {}, "connection reset"), Outcome::Ending::kBroken,
       "connection lost: connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = JudgeRemote(c.login);
    EXPECT_EQ(o.ending, c.ending);
    EXPECT_EQ(o.failure, c.failure);
  }
}

TEST_F(NetWorkers, EveryAcknowledgedSyncIsWrittenDownAndOnlyThose) {
  // Users whose directory holds a SHA-1 digest: a right login stores the plain password.
  std::vector<Credential> users;
  // Eight users h0 to h7, each stored only as a SHA-1 digest, so each right login has a password
  // to sync.
  for (int i = 0; i < 8; ++i) {
    users.push_back({"h" + std::to_string(i), "secret-" + std::to_string(i)});
    // The type byte, the digest, the value's closing zero.
    const Bytes type = {static_cast<std::uint8_t>(wistra::HASH_SHA1)}, end = {0};
    directory::UserRecord record;
    record.passwordHash =
        wistra::reference::Join({type, wistra::reference::Sha1(wistra::reference::Of(users.back().password)), end});
    directory_.Set(users.back().name, record);
  }
  net::testing::TempDir dir;
  std::string error;
  auto syncs = SyncLog::Create(dir / "acknowledged", &error);
  ASSERT_TRUE(syncs) << error;
  auto server = Start();
  LoginWorkerOptions o = Logins(*server);
  o.syncs = syncs.get();
  // Every third login (users h2 and h5) types a wrong password: nothing to sync.
  const Report r = Run(Made(LoginWorkers(o, connector_, &error), error), users, 2, users.size(), 3);
  EXPECT_EQ(r.right, users.size()) << ToJson(r);
  // Destroying the log closes its descriptor before the file is read back.
  syncs.reset();

  std::ifstream in(dir / "acknowledged");
  std::vector<std::string> acknowledged;
  for (std::string line; std::getline(in, line);) acknowledged.push_back(line);
  // Two workers append in whatever order their logins end, so the lines are sorted before
  // comparing.
  std::sort(acknowledged.begin(), acknowledged.end());
  EXPECT_EQ(acknowledged, (std::vector<std::string>{"h0", "h1", "h3", "h4", "h6", "h7"}));
  for (const auto& u : users) {
    const bool listed = std::find(acknowledged.begin(), acknowledged.end(), u.name) != acknowledged.end();
    // The log and the directory must agree both ways: a password is stored for each listed user
    // and for no other.
    EXPECT_EQ(directory_.Find(u.name)->password.has_value(), listed) << u.name;
  }
}

TEST_F(NetWorkers, HeldLoginsHoldTheirServerSlotsTogetherUntilTheGateOpens) {
  constexpr unsigned kClients = 5;
  const auto users = PlainUsers(directory_, kClients);
  net::ServerOptions options;
  // Room for exactly five attempts at once, and a message time-out long enough that the server
  // does not close the held attempts itself.
  options.maxAttempts = kClients;
  options.messageTimeout = kWait;
  auto server = Start(options);
  Gate gate;
  LoginWorkerOptions o = Logins(*server);
  o.hold = &gate;
  std::string error;
  const WorkerFactory workers = Made(LoginWorkers(o, connector_, &error), error);
  Report r;
  // The run blocks until every login ends, which needs the gate open, so it goes on a thread of
  // its own while this one watches the server.
  std::thread run([&] { r = Run(workers, users, kClients, kClients); });
  // The accounting is looked at, not waited on: a slot taken wakes nobody.
  net::Accounting held;
  for (const auto deadline = net::After(kWait); net::Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    held = server->server().Stats();
    if (held.attemptsRunning == kClients) break;
  }
  // Taken before the gate opens, so the expectations below judge the held state and not what came
  // after.
  const bool allRunning = held.attemptsRunning == kClients;
  gate.Open();
  run.join();
  EXPECT_TRUE(allRunning);
  EXPECT_EQ(held.attempts(), 0u) << "an attempt ended before the gate opened";
  EXPECT_EQ(r.right, kClients);
  // All five attempts were running at once at the peak.
  EXPECT_EQ(server->Settled().peakAttempts, kClients);
}

TEST_F(NetWorkers, ASilentConnectionIsRightOnlyWhenTheServerClosesItForItsOverdueHello) {
  // A single placeholder credential: silent workers never send a name or password.
  const std::vector<Credential> nobody = {{"-", ""}};
  const struct {
    const char* what;
    std::chrono::milliseconds server_timeout, client_timeout;
    bool closed_by_server;
  } cases[] = {
      {"the server's time-out comes first", 300ms, kWait, true},
      {"the client gives up first", 20s, 300ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    net::ServerOptions options;
    options.messageTimeout = c.server_timeout;
    auto server = Start(options);
    std::string error;
    const Report r =
        Run(Made(SilentWorkers({server->address(), "", c.client_timeout}, connector_, &error), error), nobody, 3, 3);
    if (c.closed_by_server) {
      // The server's 300 ms time-out comes well before the client's kWait, so each of the three
      // connections ends with the timed-out error frame, which is an Accepted ending.
      EXPECT_EQ(r.right, 3u) << ToJson(r);
      EXPECT_GE(r.latency_ms.p50, 300.0) << "closed before its hello was overdue";
      EXPECT_EQ(server->Settled(3).refusedTimedOut, 3u);
    } else {
      // With the client's 300 ms under the server's 20 s, each read times out first, counted under
      // one name.
      EXPECT_EQ(r.failures, (std::map<std::string, std::uint64_t>{{"still open at the client's time-out", 3}}));
    }
  }
}

TEST_F(NetWorkers, AHandshakeOnlyWorkerRunsNoAttempt) {
  auto server = Start();
  std::string error;
  const Report r = Run(Made(HandshakeWorkers({server->address(), "", kWait}, connector_, &error), error),
                       {{"-", ""}}, 2, 6);
  EXPECT_EQ(r.right, 6u);
  const net::Accounting a = server->Settled(6);
  EXPECT_EQ(a.connections, 6u);
  // A handshake-only worker never sends a hello, so six connections bring no attempt.
  EXPECT_EQ(a.attempts(), 0u);
}

TEST_F(NetWorkers, WorkersComeFromTheirSourcesAndHostileOnesHoldUntilTheServerCloses) {
  const auto users = PlainUsers(directory_, 2);
  net::ServerOptions options;
  options.messageTimeout = 300ms;
  options.sources.offences = 0;
  auto server = Start(options);
  std::string error;
  LoginWorkerOptions login = Logins(*server);
  ASSERT_TRUE(ParseSources("127.0.5.1+3", &login.net.sources, &error)) << error;
  EXPECT_TRUE(Run(Made(LoginWorkers(login, connector_, &error), error), users, 3, 9).clean());
  std::set<std::string> peers;
  for (const std::string& line : server->log().Events("attempt")) {
    const std::string peer = nlohmann::json::parse(line).value("peer", "");
    // The peer is logged as address:port; the port is cut so the set holds addresses only.
    peers.insert(peer.substr(0, peer.find(':')));
  }
  // On a busy machine one worker may take every login before the others
  // start: each login comes from a source of the worker that made it.
  ASSERT_FALSE(peers.empty());
  for (const std::string& peer : peers) {
    EXPECT_TRUE(peer == "127.0.5.1" || peer == "127.0.5.2" || peer == "127.0.5.3") << peer;
  }

  // Silent TCP and a trickled hello: held until the server's time-out closes them.
  for (const Hostility h : {Hostility::kSilentTcp, Hostility::kTrickleAttempt}) {
    HostileOptions hostile;
    hostile.net = {server->address(), "", kWait, {"127.0.6.1"}};
    hostile.hostility = h;
    // Sent at 1 s apart, the trickled hello never finishes within the 300 ms message time-out.
    hostile.interval = 1s;  // past the message time-out
    const Report r = Run(Made(HostileWorkers(hostile, connector_, &error), error), {{"-", ""}}, 2, 2);
    EXPECT_EQ(r.right, 2u) << static_cast<int>(h);
    // 250 rather than 300 ms leaves slack below the server's time-out for timer and scheduling
    // skew.
    EXPECT_GE(r.latency_ms.p50, 250) << "the connection was not held until the server's time-out";
  }
}

TEST(Sources, AreConsecutiveLoopbackAddresses) {
  std::vector<std::string> s;
  std::string error;
  ASSERT_TRUE(ParseSources("127.0.0.254+3", &s, &error)) << error;
  EXPECT_EQ(s, (std::vector<std::string>{"127.0.0.254", "127.0.0.255", "127.0.1.0"}));
  ASSERT_TRUE(ParseSources("127.9.9.9", &s, &error));
  EXPECT_EQ(s, std::vector<std::string>{"127.9.9.9"});
  for (const char* bad : {"10.0.0.1", "127.0.0.1+0", "127.0.0.1+65537", "127.255.255.255+2", "127.0.0.1+x", "host"}) {
    EXPECT_FALSE(ParseSources(bad, &s, &error)) << bad;
  }
}

TEST(NetWorkerOptions, AreCheckedBeforeAnyWorkerRuns) {
  std::shared_ptr<net::Connector> connector = net::testing::NewPlainConnector();
  LoginWorkerOptions login;
  login.net = {"127.0.0.1:1", "", kWait};
  // Each case fails one check: an address with no port, a zero time-out, a null connector, and
  // login options whose client_entry is still null.
  const struct {
    const char* what;
    std::function<WorkerFactory(std::string*)> make;
  } cases[] = {
      {"no port", [&](std::string* e) { return HandshakeWorkers({"127.0.0.1", "", kWait}, connector, e); }},
      {"no time-out", [&](std::string* e) { return SilentWorkers({"127.0.0.1:1", "", 0ms}, connector, e); }},
      {"no connector", [&](std::string* e) { return HandshakeWorkers({"127.0.0.1:1", "", kWait}, nullptr, e); }},
      {"no client module", [&](std::string* e) { return LoginWorkers(login, connector, e); }},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(c.make(&error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

// Known users (typing a wrong password) and unknown names in turn: every
// attempt timed, and a wrong password the server accepts is a wrong verdict,
// never a timing sample.
TEST_F(NetWorkers, UnknownTimingTimesBothGroupsAndJudgesEveryVerdict) {
  const auto users = PlainUsers(directory_, 3);
  // A user whose stored password is what the run types as the wrong one.
  const Credential lucky{"lucky", "pw-lucky"};
  // The lucky user's stored password is what the run types as the wrong one, so each of its
  // attempts is accepted.
  directory_.Set(lucky.name, net::testing::PlainRecord(WrongPassword(lucky.password)));
  net::ServerOptions options;
  options.sources.offences = 0;  // every attempt fails: no penalty may cut the run
  const auto server = Start(options);
  const struct {
    const char* name;
    std::vector<Credential> known;
    std::uint64_t wrong;
  } cases[] = {{"known users", users, 0}, {"one known user lets the wrong password in", {lucky}, 5}};
  for (const auto& c : cases) {
    TimingOptions timing;
    timing.net = {server->address(), "", kWait};
    timing.client_entry = Modules().client;
    timing.known = c.known;
    timing.attempts = 10;
    std::string error;
    const auto r = RunTiming(timing, connector_, &error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->attempts, 10u) << c.name;
    // The streamed message is built only when the expectation fails, that is when failures is not
    // empty, so begin() then points at an element.
    EXPECT_TRUE(r->failures.empty()) << c.name << ": " << r->failures.begin()->first;
    EXPECT_EQ(r->wrong, c.wrong) << c.name;
    EXPECT_EQ(r->right, 10 - c.wrong) << c.name;
    EXPECT_EQ(r->clean(), c.wrong == 0) << c.name;
    // An accepted wrong password is a wrong verdict, not a timing sample, so the known group keeps
    // 5 minus the wrong ones.
    EXPECT_EQ(r->known.verdict_us.size(), 5 - c.wrong) << c.name;
    ASSERT_EQ(r->unknown.first_us.size(), 5u) << c.name;
    for (const TimingGroup* g : {&r->known, &r->unknown}) {
      ASSERT_EQ(g->first_us.size(), g->verdict_us.size());
      for (std::size_t i = 0; i < g->first_us.size(); ++i) {
        EXPECT_GT(g->first_us[i], 0) << c.name;
        // Within each attempt the first response comes before the verdict, and both are timed from
        // a point before either.
        EXPECT_LT(g->first_us[i], g->verdict_us[i]) << c.name;
      }
    }
    const auto json = nlohmann::json::parse(TimingJson(*r));
    EXPECT_EQ(json["unknown"]["attempts"], 5) << c.name;
    // No known sample left to compare with: no test, rather than a made-up one.
    if (r->known.verdict_us.empty()) {
      EXPECT_TRUE(json["verdict"].is_null()) << c.name;
    } else {
      EXPECT_TRUE(json["verdict"]["z"].is_number()) << c.name;
    }
  }
}

}  // namespace
}  // namespace vesk::load
