// The directory's lockout policy at the server host: a locked account fails
// whatever is typed, and the client cannot tell it from a wrong password;
// failed logins count against the policy until it locks, a success clears
// the count, and an unknown name's attempt tells the policy too (it costs the
// directory what a known one's does) without leaving a trace.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "host/directory/lockout.h"
#include "host/net/testing/net_fixture.h"
#include "host/net/testing/plain_stream.h"
#include "method/password_hash.h"
#include "tests/support/reference.h"

namespace vesk::net {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::MemoryDirectory;
using testing::Modules;
using testing::PlainRecord;
using testing::RunningServer;
namespace lockout = directory::lockout;

ClientInput Typed(const std::string& password) {
  ClientInput in;
  in.typed = ToBytes(password);
  return in;
}

class LockoutLogins : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Modules().server, nullptr);
    acceptor_ = testing::NewPlainAcceptor();
    connector_ = testing::NewPlainConnector();
  }
  RemoteLogin LoginOnce(RunningServer& server, const std::string& user, const std::string& typed) {
    std::string error;
    RemoteLogin r;
    {
      auto c = ClientConnection::Open(server.address(), "", *connector_, 30s, &error);
      EXPECT_NE(c, nullptr) << error;
      if (c) r = c->Login(Modules().client, user, Typed(typed), true);
    }
    // The policy hears of the login after its verdict: once the connection
    // has ended, it has.
    server.Settled();
    return r;
  }
  Json LastAttempt(RunningServer& server) {
    const auto lines = server.log().Events("attempt");
    return lines.empty() ? Json() : Json::parse(lines.back());
  }
  // A policy that locks alice (whose password is "right") for an hour after
  // maxFailure failures within ten minutes.
  void CountFailures(unsigned maxFailure) {
    lockout::Policy policy;
    policy.lockout = true;
    policy.maxFailure = maxFailure;
    policy.failureCountInterval = 600s;
    policy.lockoutDuration = 3600s;
    directory_.SetLockoutPolicy(policy);
    directory_.Set("alice", PlainRecord("right"));
  }
  ServerOptions Options() {
    ServerOptions o;
    o.listen = "127.0.0.1:0";
    return o;
  }

  MemoryDirectory directory_;
  std::unique_ptr<Acceptor> acceptor_;
  std::unique_ptr<Connector> connector_;
};

TEST_F(LockoutLogins, ALockedAccountFailsExactlyAsAWrongPasswordDoes) {
  using wistra::reference::Of;
  const std::string right = "open sesame";
  directory::UserRecord ssha;
  {
    const Bytes salt = {9, 8, 7, 6, 5, 4, 3, 2};
    Bytes v{static_cast<std::uint8_t>(wistra::HASH_SALTED_SHA1)};
    const Bytes digest = wistra::reference::Sha1(wistra::reference::Join({Of(right), salt}));
    v.insert(v.end(), digest.begin(), digest.end());
    v.insert(v.end(), salt.begin(), salt.end());
    v.push_back(0);
    ssha.passwordHash = v;
  }
  directory::UserRecord crypt;
  {
    const Bytes text = wistra::reference::CryptText(right.substr(0, 8), "J9");
    Bytes v{static_cast<std::uint8_t>(wistra::HASH_CRYPT)};
    v.insert(v.end(), text.begin(), text.end());
    crypt.passwordHash = v;
  }
  const struct {
    const char* name;
    directory::UserRecord record;
  } cases[] = {{"password value", PlainRecord(right)}, {"salted SHA-1", ssha}, {"crypt", crypt}};
  lockout::Policy policy;
  policy.lockoutDuration = 3600s;
  directory_.SetLockoutPolicy(policy);
  RunningServer server(Options(), *acceptor_, Modules().server, directory_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    directory_.Set("alice", c.record);
    const RemoteLogin wrong = LoginOnce(server, "alice", "not it at all");
    ASSERT_FALSE(wrong.success) << wrong.failure;
    ASSERT_FALSE(wrong.frames.empty());
    const Json wrongLine = LastAttempt(server);

    const struct {
      const char* how;
      lockout::State state;
      const char* reason;
    } locks[] = {
        {"for good", lockout::State{std::nullopt, true, {}}, "locked by an administrator"},
        {"for a while", lockout::State{lockout::Clock::now() - 10s, false, {}}, "until"},
    };
    for (const auto& lock : locks) {
      SCOPED_TRACE(lock.how);
      directory_.SetLockState("alice", lock.state);
      const RemoteLogin locked = LoginOnce(server, "alice", right);
      EXPECT_FALSE(locked.success);
      EXPECT_EQ(locked.frames, wrong.frames);
      EXPECT_EQ(locked.clientStatus, wrong.clientStatus);
      EXPECT_EQ(locked.clientOutcome, wrong.clientOutcome);
      ASSERT_TRUE(locked.server && wrong.server);
      EXPECT_EQ(locked.server->status, wrong.server->status);
      EXPECT_EQ(locked.server->outcome, wrong.server->outcome);
      EXPECT_EQ(locked.server->sync, wrong.server->sync);
      // What the client module saw of the server's first message (its kind,
      // hash id and salt) and of every one after it.
      EXPECT_EQ(locked.trace.size(), wrong.trace.size());
      const Json line = LastAttempt(server);
      EXPECT_NE(line.value("reason", "").find(lock.reason), std::string::npos) << line.dump();
      EXPECT_EQ(line["stored"], wrongLine["stored"]);
      // Nothing of the record changed: the right password was never proven.
      EXPECT_EQ(directory_.Find("alice")->password, c.record.password);
      EXPECT_EQ(directory_.Find("alice")->passwordHash, c.record.passwordHash);
    }
    directory_.SetLockState("alice", {});
    EXPECT_TRUE(LoginOnce(server, "alice", right).success) << "the right password, unlocked";
  }
}

TEST_F(LockoutLogins, FailuresLockTheAccountAndASuccessClearsThem) {
  CountFailures(3);
  RunningServer server(Options(), *acceptor_, Modules().server, directory_);

  EXPECT_FALSE(LoginOnce(server, "alice", "wrong").success);
  EXPECT_FALSE(LoginOnce(server, "alice", "wrong").success);
  EXPECT_EQ(directory_.LockState("alice").failures.size(), 2u);
  EXPECT_TRUE(LoginOnce(server, "alice", "right").success);
  EXPECT_TRUE(directory_.LockState("alice").failures.empty()) << "a success clears the count";

  for (int i = 0; i < 3; ++i) EXPECT_FALSE(LoginOnce(server, "alice", "wrong").success);
  EXPECT_TRUE(directory_.LockState("alice").lockedAt.has_value());
  EXPECT_FALSE(LoginOnce(server, "alice", "right").success) << "locked after three failures";
  EXPECT_NE(LastAttempt(server).value("reason", "").find("after 3 failed logins"), std::string::npos)
      << LastAttempt(server).dump();

  // An unknown name's failure reaches the policy (its directory work is
  // spent) and makes no record of it.
  const unsigned before = directory_.lockoutCalls();
  EXPECT_FALSE(LoginOnce(server, "mallory", "wrong").success);
  EXPECT_EQ(directory_.lockoutCalls(), before + 1);
  EXPECT_FALSE(directory_.Find("mallory").has_value());
}

// A slow lockout write is the directory's business, not the connection's:
// the next hello on the same connection is answered while it runs (a known
// user's failure writes, an unknown one's does not, and the time to that
// answer must not tell them apart), and the write lands, counted right, once
// the directory is done.
TEST_F(LockoutLogins, TheNextAttemptDoesNotWaitForASlowLockoutWrite) {
  CountFailures(5);
  RunningServer server(Options(), *acceptor_, Modules().server, directory_);
  directory_.HoldLockoutWrites(true);

  std::string error;
  auto c = ClientConnection::Open(server.address(), "", *connector_, 30s, &error);
  ASSERT_NE(c, nullptr) << error;
  const RemoteLogin first = c->Login(Modules().client, "alice", Typed("wrong"), false);
  ASSERT_TRUE(first.server.has_value()) << first.failure;
  EXPECT_FALSE(first.success);
  // The first failure's write is under way, held by the directory.
  for (int i = 0; i < 10000 && directory_.lockoutCallsWaiting() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(directory_.lockoutCallsWaiting(), 1u);

  for (const char* user : {"alice", "mallory", "alice"}) {
    SCOPED_TRACE(user);
    ASSERT_TRUE(c->usable());
    const RemoteLogin next = c->Login(Modules().client, user, Typed("wrong"), false);
    ASSERT_TRUE(next.server.has_value()) << next.failure;
    EXPECT_FALSE(next.success);
  }
  // Every verdict came while the first write was still held.
  EXPECT_EQ(directory_.lockoutCalls(), 0u);
  EXPECT_TRUE(directory_.LockState("alice").failures.empty());
  EXPECT_GE(server.server().Stats().lockoutWritesPending, 1u);

  directory_.HoldLockoutWrites(false);
  c.reset();
  const Accounting a = server.Settled();
  EXPECT_EQ(directory_.lockoutCalls(), 4u);
  EXPECT_EQ(directory_.LockState("alice").failures.size(), 3u);
  EXPECT_EQ(a.lockoutWritesPending, 0u);
  EXPECT_EQ(a.lockoutQueueFull, 0u);
}

// Writes still queued when the server stops are written before it is gone.
TEST_F(LockoutLogins, StoppingWritesWhatIsQueued) {
  CountFailures(10);
  // Each write takes the directory up to this long: the queue is still
  // full of them when the server stops.
  directory_.HoldLockoutWrites(true, 300ms);
  {
    RunningServer server(Options(), *acceptor_, Modules().server, directory_);
    std::string error;
    auto c = ClientConnection::Open(server.address(), "", *connector_, 30s, &error);
    ASSERT_NE(c, nullptr) << error;
    for (int i = 0; i < 4; ++i) {
      const RemoteLogin r = c->Login(Modules().client, "alice", Typed("wrong"), false);
      ASSERT_TRUE(r.server.has_value()) << r.failure;
    }
    c.reset();
  }
  EXPECT_EQ(directory_.lockoutCalls(), 4u);
  EXPECT_EQ(directory_.LockState("alice").failures.size(), 4u);
}

// A full queue holds the connection that found it so (never a failure
// dropped), which writes itself if no room comes within its time-out.
TEST_F(LockoutLogins, AFullQueueMakesTheConnectionWaitNotDropTheFailure) {
  CountFailures(10);
  ServerOptions options = Options();
  options.lockoutQueue = 1;
  RunningServer server(options, *acceptor_, Modules().server, directory_);
  directory_.HoldLockoutWrites(true);
  std::string error;
  auto c = ClientConnection::Open(server.address(), "", *connector_, 30s, &error);
  ASSERT_NE(c, nullptr) << error;
  // One write held at the directory, one in the queue: the third finds it full.
  for (int i = 0; i < 3; ++i) {
    const RemoteLogin r = c->Login(Modules().client, "alice", Typed("wrong"), false);
    ASSERT_TRUE(r.server.has_value()) << r.failure;
  }
  EXPECT_TRUE(server.server().WaitUntil([](const Accounting& a) { return a.lockoutQueueFull >= 1; },
                                        After(std::chrono::seconds(30))));
  directory_.HoldLockoutWrites(false);
  c.reset();
  const Accounting a = server.Settled();
  EXPECT_EQ(directory_.LockState("alice").failures.size(), 3u);
  EXPECT_EQ(directory_.lockoutCalls(), 3u);
  EXPECT_FALSE(server.log().Events("lockout").empty());
  EXPECT_EQ(a.lockoutWritesPending, 0u);
}

}  // namespace
}  // namespace vesk::net
