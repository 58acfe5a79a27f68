// The server host and the client host with the real modules: logins across a
// connection land where they would in one process, syncs reach the directory
// before the module hears of them, a connection carries attempt after attempt,
// an unknown user looks like a wrong password, and the server's limits, log
// and shutdown behave as an operator expects. Plain test transport throughout:
// these run under ThreadSanitizer too (TLS has its own tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "host/net/testing/net_fixture.h"
#include "host/net/testing/plain_stream.h"
#include "tests/support/reference.h"

namespace vesk::net {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::MemoryDirectory;
using testing::Modules;
using testing::PlainRecord;
using testing::RawClient;
using testing::RunningServer;

// Every wait in these tests is bounded by this, so a hang fails the test instead of stalling the
// run.
constexpr auto kWait = 30s;

// A "Password Hash" value: the type byte, the digest, and the byte the
// stored layout keeps after it.
Bytes StoredHash(std::uint8_t type, const Bytes& digest) {
  // The layout is the type byte, then the digest, then one zero byte: a 20-byte SHA-1 digest with
  // type 2 gives 22 bytes.
  Bytes v{type};
  v.insert(v.end(), digest.begin(), digest.end());
  v.push_back(0);
  return v;
}

// Only the typed field is set; everything else in ClientInput keeps its default.
ClientInput Typed(const std::string& password) {
  ClientInput in;
  in.typed = ToBytes(password);
  return in;
}

// Each test gets its own in-memory directory and plain acceptor and connector; the server is
// handed directory_, and the tests change it between logins and expect the server to see each
// change.
class NetLogins : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test drives the real server module, so a missing one stops the test here rather than
    // failing later in a confusing way.
    ASSERT_NE(Modules().server, nullptr);
    acceptor_ = testing::NewPlainAcceptor();
    connector_ = testing::NewPlainConnector();
  }

  // Uses EXPECT rather than ASSERT because it returns a value; callers check the pointer
  // themselves, and the error text explains a null.
  std::unique_ptr<ClientConnection> Open(const RunningServer& server) {
    std::string error;
    auto c = ClientConnection::Open(server.address(), "", *connector_, kWait, &error);
    EXPECT_NE(c, nullptr) << error;
    return c;
  }

  // A fresh connection per call, closed when the function returns; if it cannot open, a default
  // RemoteLogin comes back and Open has already recorded the failure.
  RemoteLogin LoginOnce(const RunningServer& server, const std::string& user, const ClientInput& input,
                        bool trace = false) {
    auto c = Open(server);
    if (!c) return {};
    return c->Login(Modules().client, user, input, trace);
  }

  // Port 0 lets the kernel choose a free port, so tests never collide; the real address comes from
  // server.address().
  ServerOptions Options() {
    ServerOptions o;
    o.listen = "127.0.0.1:0";
    return o;
  }

  MemoryDirectory directory_;
  std::unique_ptr<Acceptor> acceptor_;
  std::unique_ptr<Connector> connector_;
};

// Each case replaces alice's record and logs in once against the same server, so the totals at the
// end add up all five: three right passwords succeed, two wrong ones fail, and the two hashed
// records that succeed store a sync.
TEST_F(NetLogins, VerdictsOutcomesAndSyncsCrossTheConnection) {
  using wistra::reference::Of;
  using wistra::reference::Sha1;
  struct Case {
    const char* name;
    directory::UserRecord record;
    std::string typed;
    bool success;
    host::SyncResult::Result sync;
    const char* stored;  // the log's "stored"
    const char* form;
  };
  directory::UserRecord sha1;
  sha1.passwordHash = StoredHash(2, Sha1(Of("open sesame")));
  directory::UserRecord crypt;
  // The crypt value is type byte 4 followed directly by the crypt text, without the trailing byte
  // StoredHash appends.
  crypt.passwordHash = Bytes{4};
  // Crypt proves only 8 characters: a longer password would not be synced.
  const Bytes text = wistra::reference::CryptText("open ses", "ab");
  crypt.passwordHash->insert(crypt.passwordHash->end(), text.begin(), text.end());
  const Case cases[] = {
      {"plain password, right", PlainRecord("open sesame"), "open sesame", true, host::SyncResult::kNotRequested,
       "password value", "current"},
      {"plain password, wrong", PlainRecord("open sesame"), "open sesame!", false, host::SyncResult::kNotRequested,
       "password value", "current"},
      {"SHA-1 hash, right: the plain password is synced", sha1, "open sesame", true, host::SyncResult::kStored,
       "password hash sha1", "current"},
      {"SHA-1 hash, wrong: nothing is synced", sha1, "Open sesame", false, host::SyncResult::kNotRequested,
       "password hash sha1", "current"},
      {"crypt hash, right", crypt, "open ses", true, host::SyncResult::kStored, "password hash crypt", "current"},
  };
  RunningServer server(Options(), *acceptor_, Modules().server, directory_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set replaces the record for each case, so a password synced by an earlier case does not
    // carry into the next.
    directory_.Set("alice", c.record);
    const RemoteLogin r = LoginOnce(server, "alice", Typed(c.typed));
    ASSERT_TRUE(r.server.has_value()) << r.failure;
    EXPECT_EQ(r.success, c.success);
    // Both sides must agree: 0 on success, the login-failed status otherwise.
    EXPECT_EQ(r.server->outcome, c.success ? 0 : wistra::kStatusLoginFailed);
    EXPECT_EQ(r.clientOutcome, c.success ? 0 : wistra::kStatusLoginFailed);
    EXPECT_EQ(r.server->sync, c.sync);
    const directory::UserRecord after = *directory_.Find("alice");
    // A stored sync must have put exactly the typed password into the record; any other result
    // must leave the password field as the case set it.
    if (c.sync == host::SyncResult::kStored) {
      EXPECT_EQ(after.password, std::optional<std::string>(c.typed)) << "the synced password is in the directory";
    } else {
      EXPECT_EQ(after.password, c.record.password);
    }
    server.Settled();  // the log line follows the client's end frame
    const auto lines = server.log().Events("attempt");
    ASSERT_FALSE(lines.empty());
    const Json last = Json::parse(lines.back());
    EXPECT_EQ(last["user"], "alice");
    EXPECT_EQ(last["stored"], c.stored);
    EXPECT_EQ(last["form"], c.form);
    // The logged answer type is the first byte of Password Hash when the record has one, and 8 for
    // the plain records.
    EXPECT_EQ(last["answer_type"], c.record.passwordHash ? (*c.record.passwordHash)[0] : 8);
    EXPECT_EQ(last["login"], c.success ? "success" : "failure");
  }
  const Accounting a = server.Settled();
  EXPECT_EQ(a.attemptsSucceeded, 3u);
  EXPECT_EQ(a.attemptsFailed, 2u);
  EXPECT_EQ(a.syncsStored, 2u);
  EXPECT_EQ(a.endMismatches, 0u);
  // No allocation made through the counted allocator is still held after all five attempts, and
  // the nonzero call count shows the counting was live.
  EXPECT_EQ(a.mallocOutstanding, 0u);
  EXPECT_GT(a.mallocCalls, 0u);
}

// One connection carries five logins, including a wrong password and an unknown user; failure must
// stay empty throughout, since a refused password is a verdict, not a broken connection.
TEST_F(NetLogins, AConnectionCarriesAttemptAfterAttempt) {
  directory_.Set("alice", PlainRecord("pw-alice"));
  directory_.Set("bob", PlainRecord("pw-bob"));
  RunningServer server(Options(), *acceptor_, Modules().server, directory_);
  auto c = Open(server);
  ASSERT_NE(c, nullptr);
  const struct {
    const char* user;
    const char* typed;
    bool success;
  } turns[] = {{"alice", "pw-alice", true}, {"bob", "pw-alice", false}, {"bob", "pw-bob", true},
               {"nobody", "x", false},      {"alice", "pw-alice", true}};
  for (const auto& t : turns) {
    SCOPED_TRACE(t.user);
    // A failed login must leave the connection usable for the next turn.
    ASSERT_TRUE(c->usable());
    const RemoteLogin r = c->Login(Modules().client, t.user, Typed(t.typed), false);
    EXPECT_EQ(r.success, t.success) << r.failure;
    EXPECT_TRUE(r.failure.empty()) << r.failure;
  }
  // Closing the client lets the server finish the connection before its totals are read.
  c.reset();
  const Accounting a = server.Settled(1);
  EXPECT_EQ(a.connections, 1u);
  // The unknown user still counts as an attempt, and also as one unknown user.
  EXPECT_EQ(a.attempts(), 5u);
  EXPECT_EQ(a.unknownUsers, 1u);
}

TEST_F(NetLogins, AnUnknownUserSeesWhatAWrongPasswordSees) {
  directory_.Set("alice", PlainRecord("the right one"));
  RunningServer server(Options(), *acceptor_, Modules().server, directory_);
  // Both logins trace their frames and send the same wrong password, so only the user differs
  // between them.
  const RemoteLogin known = LoginOnce(server, "alice", Typed("a wrong one"), true);
  const RemoteLogin unknown = LoginOnce(server, "mallory", Typed("a wrong one"), true);
  ASSERT_FALSE(known.frames.empty());
  EXPECT_EQ(unknown.frames, known.frames) << "the frames, their kinds and sizes must not tell the two apart";
  EXPECT_EQ(unknown.clientStatus, known.clientStatus);
  EXPECT_FALSE(unknown.success);
  // The decoy stores nothing, and the operator learns what happened.
  EXPECT_FALSE(directory_.Find("mallory").has_value());
  server.Settled();
  const auto lines = server.log().Events("attempt");
  // Exactly two attempts, in order: the known user's plain value first, then the unknown user.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Json::parse(lines[0])["stored"], "password value");
  EXPECT_EQ(Json::parse(lines[1])["stored"], "unknown user");
}

TEST_F(NetLogins, ASyncTheDirectoryRefusesIsReportedAndNeverWrittenInPlain) {
  directory::UserRecord sha1;
  sha1.passwordHash = StoredHash(2, wistra::reference::Sha1(wistra::reference::Of("open sesame")));
  directory_.Set("alice", sha1);
  // Every directory write now fails, while reads still find alice's record.
  directory_.SetPutsFail(true);
  RunningServer server(Options(), *acceptor_, Modules().server, directory_);
  const RemoteLogin r = LoginOnce(server, "alice", Typed("open sesame"));
  ASSERT_TRUE(r.server.has_value()) << r.failure;
  EXPECT_TRUE(r.success) << "a sync that fails does not fail the login";
  EXPECT_EQ(r.server->sync, host::SyncResult::kFailed);
  // One write was tried, the password value; the module did not fall back to
  // writing the password in plain into "Password Hash".
  EXPECT_EQ(directory_.puts(), 1u);
  // The stored hash is left exactly as it was before the failed sync.
  EXPECT_EQ(directory_.Find("alice")->passwordHash, sha1.passwordHash);
  EXPECT_EQ(server.Settled().syncsFailed, 1u);
}

TEST_F(NetLogins, NoPasswordHashOrAnswerInAnyLogOrTraceLine) {
  const std::string password = "Corr3ct-Horse";
  const Bytes digest = wistra::reference::Sha1(wistra::reference::Of(password));
  directory::UserRecord r;
  r.passwordHash = StoredHash(2, digest);
  directory_.Set("alice", r);
  ServerOptions options = Options();
  options.trace = true;
  // Tracing is on so the module's own trace lines reach the log and are searched too.
  RunningServer server(options, *acceptor_, Modules().server, directory_);
  const RemoteLogin right = LoginOnce(server, "alice", Typed(password), true);
  ASSERT_TRUE(right.success) << right.failure;
  // The first login synced the plain password, so this second one takes the plain-value path and
  // its lines are searched as well.
  LoginOnce(server, "alice", Typed(password), true);  // against the synced plain value now
  server.Settled();

  const auto lines = server.log().Lines();
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // Both checks make sure there is trace output to search, so the absence checks below cannot pass
  // on an empty log.
  ASSERT_NE(all.find("PWD LSM"), std::string::npos) << "the module's trace lines are there to be checked";
  ASSERT_NE(all.find("\"frames\""), std::string::npos);
  std::string hexLower, hexUpper;
  // The digest as hex in both cases, two characters per byte: 0x3f gives "3f" and "3F".
  for (std::uint8_t b : digest) {
    static const char kL[] = "0123456789abcdef", kU[] = "0123456789ABCDEF";
    hexLower += {kL[b >> 4], kL[b & 15]};
    hexUpper += {kU[b >> 4], kU[b & 15]};
  }
  // The halves of the password are searched too, so a part of it logged alone is caught.
  for (const std::string& secret : {password, hexLower, hexUpper, std::string("Corr3ct"), std::string("Horse")}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << "\"" << secret << "\" is in the log:\n" << all;
  }
  const std::string raw(digest.begin(), digest.end());
  // A raw prefix is enough: any line holding the whole raw digest also holds its first 8 bytes.
  EXPECT_EQ(all.find(raw.substr(0, 8)), std::string::npos) << "digest bytes are in the log";
}

// An entry that holds its attempt open until the test lets it go.
struct Gate {
  // mu guards open and inside; cv wakes both the entry waiting for open and the test waiting for
  // inside.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  unsigned inside = 0;
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  // Returns false if fewer than n attempts have entered within kWait.
  bool WaitInside(unsigned n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kWait, [&] { return inside >= n; });
  }
};
// HeldEntry takes only a handle, so it reaches the test's Gate through this pointer; each test
// that uses it sets it first and clears it at the end.
Gate* gate = nullptr;
// A module entry that begins the attempt, counts itself inside the gate, then blocks until the
// test opens the gate or kWait passes, and ends the attempt with outcome 0. A failed MAF_Begin
// status is returned as it is, without touching the gate.
std::int32_t HeldEntry(mafHandle h) {
  if (const std::int32_t st = MAF_Begin(h)) return st;
  {
    std::unique_lock<std::mutex> lock(gate->mu);
    ++gate->inside;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, kWait, [] { return gate->open; });
  }
  MAF_End(h, 0, 0, 0);
  return 0;
}

// With one attempt slot, a second connection's hello cannot start an attempt while the first is
// held in the gate.
TEST_F(NetLogins, BeyondItsAttemptSlotsAConnectionWaitsThenHearsBusy) {
  Gate g;
  gate = &g;
  directory_.Set("alice", PlainRecord("x"));
  ServerOptions options = Options();
  options.maxAttempts = 1;
  options.messageTimeout = 300ms;
  RunningServer server(options, *acceptor_, HeldEntry, directory_);
  RawClient first(server.address());
  first.SendFrame(HelloFrame{1, "alice"});
  // The first attempt must be inside the entry, holding the only slot, before the second
  // connection says hello.
  ASSERT_TRUE(g.WaitInside(1));

  RawClient second(server.address());
  second.SendFrame(HelloFrame{1, "alice"});
  bool closed = false;
  const auto frames = second.ReadUntilClose(kWait, &closed);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::get<ErrorFrame>(frames[0]).status, kStatusMafBusy);
  EXPECT_TRUE(closed);

  // Opening the gate lets the held attempt end, and its end frame reaches the first client.
  g.Open();
  const auto end = first.ReadFrame(kWait);
  ASSERT_TRUE(end && std::holds_alternative<EndFrame>(*end));
  first.Close();
  const Accounting a = server.Settled();
  EXPECT_EQ(a.refusedBusy, 1u);
  EXPECT_EQ(a.peakAttempts, 1u);
  EXPECT_EQ(a.attemptsSucceeded, 1u);
  gate = nullptr;
}

TEST_F(NetLogins, StopLetsARunningAttemptFinishAndClosesIdleConnections) {
  Gate g;
  gate = &g;
  directory_.Set("alice", PlainRecord("x"));
  auto server = std::make_unique<RunningServer>(Options(), *acceptor_, HeldEntry, directory_);
  // One connection kept after an attempt, idle in the front, before the gate closes.
  RawClient kept(server->address());
  // No attempt has started yet, so the first one passes straight through the gate.
  g.open = true;
  kept.SendFrame(HelloFrame{1, "alice"});
  const auto verdict = kept.ReadFrame(kWait);
  ASSERT_TRUE(verdict && std::holds_alternative<EndFrame>(*verdict));
  // Answering the end frame finishes the attempt; the connection then sits idle waiting for
  // another hello.
  kept.SendFrame(EndFrame{0, 0, host::SyncResult::kNotRequested});
  ASSERT_TRUE(server->server().WaitUntil([](const Accounting& a) { return a.idle == 1; }, After(kWait)));
  {
    // Server threads may now read open, so it is closed under the lock.
    std::lock_guard<std::mutex> lock(g.mu);
    g.open = false;
  }
  RawClient busy(server->address());
  busy.SendFrame(HelloFrame{1, "alice"});
  // inside counts every attempt that entered: the kept connection's finished one made it 1, so 2
  // means busy's attempt is now held.
  ASSERT_TRUE(g.WaitInside(2));
  RawClient idle(server->address());
  // The idle connection is being served (waiting for its hello) before Stop.
  ASSERT_TRUE(server->WaitOpen(3));

  // Destroying the server blocks until the held attempt ends, so it runs on its own thread while
  // this one checks the clients and then opens the gate.
  std::thread stopper([&] { server.reset(); });  // Stop, then wait for Run
  // No ASSERT before the gate opens: the stopper thread waits on it.
  for (RawClient* waiting : {&idle, &kept}) {
    bool closed = false;
    const auto frames = waiting->ReadUntilClose(kWait, &closed);
    EXPECT_TRUE(closed) << "a connection without an attempt is closed at once";
    EXPECT_FALSE(frames.empty());
    if (!frames.empty()) {
      EXPECT_EQ(std::get<ErrorFrame>(frames.back()).text, "server stopping");
    }
  }
  g.Open();  // only now may the running attempt end, and Run return
  const auto end = busy.ReadFrame(kWait);
  ASSERT_TRUE(end && std::holds_alternative<EndFrame>(*end)) << "the running attempt finished";
  EXPECT_EQ(std::get<EndFrame>(*end).outcome, 0);
  busy.Close();
  stopper.join();
  gate = nullptr;
}

// A session's thread waits a while for the next connection, rather than
// each connection costing a thread made and unmade; past its wait it ends.
TEST_F(NetLogins, ASessionThreadServesConnectionAfterConnectionUntilItsWaitEnds) {
  directory_.Set("alice", PlainRecord("x"));
  struct Case {
    const char* name;
    std::chrono::milliseconds spareWait;
    bool waitForItsEnd;  // between logins: the spare thread gone, else waiting
    std::uint64_t started;
  };
  // With kWait the one spare thread takes all four connections, so 1 thread starts; with 100ms the
  // test waits for the thread to end between logins, so each of the 4 connections starts its own.
  const Case cases[] = {
      {"a spare thread takes the next connection", kWait, false, 1},
      {"a spare thread past its wait is gone", 100ms, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options = Options();
    options.spareThreadWait = c.spareWait;
    RunningServer server(options, *acceptor_, Modules().server, directory_);
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(LoginOnce(server, "alice", Typed("x")).success);
      // Before the next login the connection must be closed and the thread count settled, one
      // spare waiting or none, so the next connection meets exactly the state the case names.
      ASSERT_TRUE(server.server().WaitUntil(
          [&](const Accounting& a) {
            return a.connectionsOpen == 0 && a.sessionThreads == (c.waitForItsEnd ? 0u : 1u) &&
                   a.spareThreads == a.sessionThreads;
          },
          After(kWait)));
    }
    EXPECT_EQ(server.server().Stats().sessionThreadsStarted, c.started);
  }
}

// Two connections fill the limit; the third is closed with no frame, and closing one frees a place
// for a fourth.
TEST_F(NetLogins, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  ServerOptions options = Options();
  options.maxConnections = 2;
  RunningServer server(options, *acceptor_, Modules().server, directory_);
  RawClient a(server.address()), b(server.address());
  // Both must be open on the server's side before the third connects, or the third might be
  // counted among the first two.
  ASSERT_TRUE(server.WaitOpen(2));
  RawClient c(server.address());
  bool closed = false;
  const auto frames = c.ReadUntilClose(kWait, &closed);
  EXPECT_TRUE(closed) << "the third connection is closed without a word";
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(server.server().Stats().refusedOverLimit, 1u);
  a.Close();
  ASSERT_TRUE(server.WaitOpen(1));
  RawClient d(server.address());
  ASSERT_TRUE(server.WaitOpen(2)) << "a place freed is taken again";
}

// A directory that cannot answer refuses the attempt with its own status and text, counts as no
// attempt, and logs one refused line carrying the directory's reason.
TEST_F(NetLogins, ADirectoryThatDoesNotAnswerRefusesTheAttemptClearly) {
  directory_.Set("alice", PlainRecord("x"));
  directory_.SetUnavailable(true);
  RunningServer server(Options(), *acceptor_, Modules().server, directory_);
  const RemoteLogin r = LoginOnce(server, "alice", Typed("x"));
  EXPECT_FALSE(r.success);
  ASSERT_TRUE(r.refused.has_value()) << r.failure;
  EXPECT_EQ(r.refused->status, kStatusMafDirectoryUnavailable);
  EXPECT_EQ(r.refused->text, "directory unavailable");
  EXPECT_EQ(r.clientStatus, kStatusMafDirectoryUnavailable);
  const Accounting a = server.Settled();
  EXPECT_EQ(a.attempts(), 0u);
  EXPECT_EQ(a.refusedDirectory, 1u);
  const auto refused = server.log().Events("refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("the test made the directory unavailable"), std::string::npos) << refused[0];

  directory_.SetUnavailable(false);
  // Once the directory answers again, the same server accepts the login.
  EXPECT_TRUE(LoginOnce(server, "alice", Typed("x")).success) << "the server recovers with its directory";
}

}  // namespace
}  // namespace vesk::net
