// A server host under attack from one address while others log in: a guesser
// is cut off after its tries and then refused for a growing while, a source's
// trickling attempts hold no more than its cap of slots, connections that
// never say hello are capped per source and in all, and a whole attempt ends
// at the login grace time however slowly its frames come. Each client comes
// from its own loopback address; the fixture's own 127.0.0.1 is exempt.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "method/status.h"
#include "host/net/testing/net_fixture.h"
#include "host/net/testing/plain_stream.h"

namespace vesk::net {
namespace {

using namespace std::chrono_literals;
using testing::MemoryDirectory;
using testing::Modules;
using testing::OpeningMessage;
using testing::PlainRecord;
using testing::RawClient;
using testing::RunningServer;
using testing::VersionMessage;
using Json = nlohmann::json;

constexpr auto kWait = 30s;

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Modules().server, nullptr);
    directory_.Set("alice", PlainRecord("right"));
    acceptor_ = testing::NewPlainAcceptor();
    connector_ = testing::NewPlainConnector();
  }
  void Start(const ServerOptions& options) {
    server_ = std::make_unique<RunningServer>(options, *acceptor_, Modules().server, directory_);
  }

  std::unique_ptr<ClientConnection> Connect(const std::string& from) {
    std::string error;
    auto c = ClientConnection::Open(server_->address(), "", *connector_, kWait, &error, {}, from);
    EXPECT_NE(c, nullptr) << error;
    return c;
  }
  RemoteLogin Login(ClientConnection& c, const std::string& password) {
    ClientInput in;
    in.typed = ToBytes(password);
    return c.Login(Modules().client, "alice", in, false);
  }
  RemoteLogin LoginOnce(const std::string& from, const std::string& password) {
    auto c = Connect(from);
    return c ? Login(*c, password) : RemoteLogin{};
  }
  static bool Failed(const RemoteLogin& r) {
    return !r.success && r.server && r.server->outcome == wistra::kStatusLoginFailed;
  }
  std::vector<Json> Events(const std::string& event) {
    std::vector<Json> out;
    for (const std::string& line : server_->log().Events(event)) out.push_back(Json::parse(line));
    return out;
  }
  bool WaitFor(const std::function<bool(const Accounting&)>& done) {
    return server_->server().WaitUntil(done, After(kWait));
  }

  MemoryDirectory directory_;
  std::unique_ptr<Acceptor> acceptor_;
  std::unique_ptr<Connector> connector_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(Limits, AConnectionIsClosedAfterItsTriesWithAStatusOfItsOwn) {
  ServerOptions o;
  o.maxAuthTries = 3;
  o.sources.offences = 0;  // no penalties: only the connection's own limit
  Start(o);
  auto c = Connect("127.0.0.2");
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Failed(Login(*c, "wrong"))) << "try " << i + 1 << " got its verdict";
    // The tries are counted across the connection's waits in the front.
    if (i < 2) {
      ASSERT_TRUE(WaitFor([](const Accounting& a) { return a.idle == 1; }));
    }
  }
  const RemoteLogin fourth = Login(*c, "right");
  EXPECT_FALSE(fourth.success);
  ASSERT_TRUE(fourth.refused) << fourth.failure;
  EXPECT_EQ(fourth.refused->status, kStatusMafTooManyTries) << fourth.refused->text;
  // A fresh connection starts with its tries whole.
  EXPECT_TRUE(LoginOnce("127.0.0.2", "right").success);
  EXPECT_EQ(server_->Settled().refusedTooManyTries, 1u);
}

TEST_F(Limits, AGuessersSourceIsRefusedForAGrowingWhileAndOthersAreServedThroughout) {
  ServerOptions o;
  o.sources.offences = 4;
  o.sources.first = 600ms;
  Start(o);
  const std::string guesser = "127.0.0.3", other = "127.0.0.4";

  // Four failures on one kept connection begin the penalty; the next hello
  // on it is refused, and a new connection is closed before anything is said.
  auto c = Connect(guesser);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Failed(Login(*c, "wrong")));
  const RemoteLogin refused = Login(*c, "right");
  ASSERT_TRUE(refused.refused) << refused.failure;
  EXPECT_EQ(refused.refused->status, kStatusMafSourceRefused);
  const RemoteLogin closed = LoginOnce(guesser, "right");
  EXPECT_FALSE(closed.success);
  EXPECT_FALSE(closed.server || closed.refused) << "a penalised source is told nothing";
  EXPECT_TRUE(LoginOnce(other, "right").success) << "another source is served meanwhile";

  // The penalty ends, is logged, and the right password gets in again.
  ASSERT_TRUE(WaitFor([](const Accounting& a) { return a.penaltiesEnded >= 1; }));
  EXPECT_TRUE(LoginOnce(guesser, "right").success);
  // Four more failures begin the second penalty, twice as long.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Failed(LoginOnce(guesser, "wrong")));
  ASSERT_TRUE(WaitFor([](const Accounting& a) { return a.penaltiesBegun >= 2; }));
  const std::vector<Json> penalties = Events("penalty");
  ASSERT_EQ(penalties.size(), 2u);
  EXPECT_EQ(penalties[0]["source"], "127.0.0.3/32");
  EXPECT_EQ(penalties[0]["offence"], "failed login");
  EXPECT_DOUBLE_EQ(penalties[0]["seconds"].get<double>(), 0.6);
  EXPECT_DOUBLE_EQ(penalties[1]["seconds"].get<double>(), 1.2);
  const std::vector<Json> ended = Events("penalty ended");
  ASSERT_GE(ended.size(), 1u);
  EXPECT_EQ(ended[0]["source"], "127.0.0.3/32");
  bool logged = false;
  for (const Json& r : Events("refused")) logged = logged || r.value("reason", "") == "source under a penalty";
  EXPECT_TRUE(logged) << "the refusal before TLS has its reason in the log";
}

TEST_F(Limits, TricklingAttemptsOfOneSourceHoldOnlyItsCapAndOthersAreNeverBusy) {
  ServerOptions o;
  o.maxAttempts = 4;
  o.sources.maxAttempts = 2;
  o.sources.offences = 0;
  o.messageTimeout = 3s;
  Start(o);
  // Six attempts from one source, each stopping after its first message.
  std::vector<std::unique_ptr<RawClient>> tricklers;
  for (int i = 0; i < 6; ++i) {
    tricklers.push_back(std::make_unique<RawClient>(server_->address(), "127.0.0.5"));
    ASSERT_TRUE(tricklers.back()->valid());
    tricklers.back()->SendFrame(HelloFrame{1, "alice"});
    tricklers.back()->SendFrame(MessageFrame{Via::kPlain, OpeningMessage()});
  }
  ASSERT_TRUE(WaitFor([](const Accounting& a) { return a.attemptsRunning == 2; }));
  for (int i = 0; i < 3; ++i) {
    const RemoteLogin r = LoginOnce("127.0.0.6", "right");
    EXPECT_TRUE(r.success) << (r.refused ? r.refused->text : r.failure);
  }
  // Had the source taken more than its two, the server's four slots would be
  // full and the others' logins would wait, then be answered busy. The
  // trickling source's own waiting attempts may be answered busy once their
  // wait runs out (a slow machine), and only they.
  for (const Json& r : Events("refused")) {
    if (r.value("reason", "").rfind("server busy", 0) != 0) continue;
    EXPECT_EQ(r.value("peer", "").rfind("127.0.0.5:", 0), 0u) << "busy told to another source: " << r.dump();
  }
  tricklers.clear();
  server_->Settled();
}

TEST_F(Limits, ConnectionsBeforeTheirHelloAreCappedPerSourceAndInAll) {
  ServerOptions o;
  o.sources.maxStartups = 2;
  o.sources.offences = 0;
  std::string error;
  ASSERT_TRUE(ParseStartups("3", &o.startups, &error));
  o.messageTimeout = 20s;  // no silent connection times out during the case
  Start(o);
  std::vector<std::unique_ptr<RawClient>> silent;
  auto open = [&](const std::string& from) {
    silent.push_back(std::make_unique<RawClient>(server_->address(), from));
    return silent.back().get();
  };
  // Whether a connection was closed with nothing said (a time-out would say so).
  auto closedAtOnce = [](RawClient* c) {
    bool closed = false;
    const auto frames = c->ReadUntilClose(kWait, &closed);
    return closed && frames.empty();
  };
  open("127.0.0.7");
  open("127.0.0.7");
  ASSERT_TRUE(WaitFor([](const Accounting& a) { return a.unauthenticated == 2; }));
  EXPECT_TRUE(closedAtOnce(open("127.0.0.7"))) << "a third from the same source";
  open("127.0.0.8");
  ASSERT_TRUE(WaitFor([](const Accounting& a) { return a.unauthenticated == 3; }));
  EXPECT_TRUE(closedAtOnce(open("127.0.0.9"))) << "past the hard limit, from anywhere";
  const Accounting a = server_->server().Stats();
  EXPECT_EQ(a.refusedSourceStartups, 1u);
  EXPECT_EQ(a.droppedStartups, 1u);
  silent.clear();
  ASSERT_TRUE(WaitFor([](const Accounting& a) { return a.unauthenticated == 0; }));
  EXPECT_TRUE(LoginOnce("127.0.0.9", "right").success);
}

TEST_F(Limits, AWholeAttemptEndsAtTheLoginGraceTimeHoweverItsFramesTrickle) {
  ServerOptions o;
  o.messageTimeout = 800ms;
  o.loginGraceTime = 1200ms;
  o.sources.offences = 0;
  Start(o);
  RawClient client(server_->address(), "127.0.0.10");
  ASSERT_TRUE(client.valid());
  // Each frame well inside the message time-out; the attempt as a whole not.
  const std::vector<Frame> exchange = {HelloFrame{1, "alice"},
                                       MessageFrame{Via::kPlain, OpeningMessage()},
                                       MessageFrame{Via::kPlain, VersionMessage()},
                                       MessageFrame{Via::kPlain, Le32s({8, 0})},
                                       MessageFrame{Via::kPlain, Bytes(20, 0x11)},
                                       EndFrame{}};
  for (const Frame& f : exchange) {
    client.SendFrame(f);
    std::this_thread::sleep_for(450ms);
  }
  bool closed = false;
  const std::vector<Frame> frames = client.ReadUntilClose(kWait, &closed);
  EXPECT_TRUE(closed);
  ASSERT_FALSE(frames.empty());
  const auto* error = std::get_if<ErrorFrame>(&frames.back());
  ASSERT_NE(error, nullptr) << "the attempt was not cut off";
  EXPECT_EQ(error->status, kStatusMafTimedOut);
  EXPECT_NE(error->text.find("grace"), std::string::npos) << error->text;
  server_->Settled();
}

}  // namespace
}  // namespace vesk::net
