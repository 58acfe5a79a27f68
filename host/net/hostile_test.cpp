// Clients that break the rules, and clients that go away at every step: each
// ends with a clear error frame or a closed connection, the server goes on
// serving, every connection's thread comes back, every MAF_Malloc of an
// attempt is freed, and MAF_End is called once wherever an attempt began.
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

constexpr auto kWait = 30s;
constexpr auto kMessageTimeout = 500ms;

Bytes FrameBytes(const Frame& f) {
  Bytes b;
  Encode(f, &b);
  return b;
}
Bytes Hello(const std::string& user = "alice") { return FrameBytes(HelloFrame{1, user}); }
Bytes Msg(const Bytes& m, Via via = Via::kPlain) { return FrameBytes(MessageFrame{via, m}); }
Bytes ClientEnd() { return FrameBytes(EndFrame{0, 0, host::SyncResult::kNotRequested}); }

// Everything a client sends in one step, and whether it waits a while after.
struct Step {
  Bytes bytes;
  std::chrono::milliseconds pause{0};
};

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Modules().server, nullptr);
    directory_.Set("alice", PlainRecord("right"));
    acceptor_ = testing::NewPlainAcceptor();
    ServerOptions options;
    options.messageTimeout = kMessageTimeout;
    options.idleTimeout = kMessageTimeout;
    server_ = std::make_unique<RunningServer>(options, *acceptor_, Modules().server, directory_);
  }
  void TearDown() override { server_.reset(); }

  // After every case: the server is whole and still logs users in.
  void ExpectServerWhole(const Accounting& before, std::uint64_t attemptsBegun) {
    const Accounting a = server_->Settled(before.connections + 1);
    EXPECT_EQ(a.connectionsOpen, 0u) << "a connection's thread did not come back";
    EXPECT_EQ(a.attemptsRunning, 0u);
    EXPECT_EQ(a.attempts() - before.attempts(), attemptsBegun) << [&] {
      std::string all;
      for (const auto& l : server_->log().Lines()) all += l + "\n";
      return all;
    }();
    EXPECT_EQ(a.endMismatches, 0u) << "MAF_End not called exactly once where MAF_Begin was";
    EXPECT_EQ(a.mallocOutstanding, 0u) << "an attempt's MAF_Malloc was not freed";

    auto connector = testing::NewPlainConnector();
    std::string error;
    auto c = ClientConnection::Open(server_->address(), "", *connector, kWait, &error);
    ASSERT_NE(c, nullptr) << error;
    ClientInput in;
    in.typed = ToBytes("right");
    const RemoteLogin r = c->Login(Modules().client, "alice", in, false);
    EXPECT_TRUE(r.success) << "the server no longer serves: " << r.failure;
    c.reset();
    server_->Settled(before.connections + 2);  // that login is counted before the next case starts
  }

  MemoryDirectory directory_;
  std::unique_ptr<Acceptor> acceptor_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(Hostile, RuleBreakersGetAClearErrorFrameAndAreClosed) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::int32_t error;       // the status of the last frame the server sends; 0: it just closes
    std::uint64_t attempts;   // attempts begun
  };
  Bytes slowHello;  // each byte in time, the whole frame not
  const Bytes hello = Hello();
  std::vector<Step> trickle;
  for (std::uint8_t b : hello) trickle.push_back(Step{Bytes{b}, kMessageTimeout / 8});
  const Case cases[] = {
      {"a hello that never comes", {}, kStatusMafTimedOut, 0},
      {"a frame that never ends", {{Bytes(hello.begin(), hello.begin() + 7)}}, kStatusMafTimedOut, 0},
      {"a hello sent a byte at a time past the deadline", trickle, kStatusMafTimedOut, 0},
      {"an oversized frame", {{Bytes{2, 0xFC, 0xFF, 0, 0}}}, kStatusMafProtocol, 0},
      {"a frame of an unknown kind", {{Bytes{9, 0, 0, 0, 0}}}, kStatusMafProtocol, 0},
      {"garbage for a hello", {{ToBytes("GET / HTTP/1.0\r\n\r\n")}}, kStatusMafProtocol, 0},
      {"a message before the hello", {{Msg(OpeningMessage())}}, kStatusMafProtocol, 0},
      {"an end before the hello", {{ClientEnd()}}, kStatusMafProtocol, 0},
      {"a hello of another version", {{FrameBytes(HelloFrame{2, "alice"})}}, kStatusMafBadHello, 0},
      {"a hello with a name too long", {{Bytes{1, 6 + 3, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 'a', 'b', 'c'}}},
       kStatusMafBadHello, 0},
      {"a hello inside an attempt", {{Hello()}, {Hello()}}, kStatusMafProtocol, 1},
      {"garbage inside an attempt", {{Hello()}, {Bytes(16, 0xEE)}}, kStatusMafProtocol, 1},
      {"an oversized frame inside an attempt", {{Hello()}, {Msg(OpeningMessage())}, {Bytes{2, 0, 0, 1, 0}}},
       kStatusMafProtocol, 1},
      {"silence inside an attempt", {{Hello()}, {Msg(OpeningMessage())}}, kStatusMafTimedOut, 1},
      {"a message after the client's end", {{Hello()}, {ClientEnd()}, {Msg(OpeningMessage())}}, kStatusMafProtocol,
       1},
      {"an error frame from the client", {{Hello()}, {FrameBytes(ErrorFrame{-1, "bye"})}}, 0, 1},
      {"idle past the idle time-out after an attempt", {{Hello()}, {ClientEnd()}}, kStatusMafTimedOut, 1},
      {"garbage for the next hello, after a pause", {{Hello()}, {ClientEnd(), kMessageTimeout / 8}, {Bytes(16, 0xEE)}},
       kStatusMafProtocol, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Accounting before = server_->server().Stats();
    RawClient client(server_->address());
    ASSERT_TRUE(client.valid());
    for (const Step& s : c.steps) {
      client.SendBytes(s.bytes);
      if (s.pause.count() > 0) std::this_thread::sleep_for(s.pause);
    }
    bool closed = false;
    const std::vector<Frame> frames = client.ReadUntilClose(kWait, &closed);
    EXPECT_TRUE(closed) << "the server did not close the connection";
    const ErrorFrame* last = frames.empty() ? nullptr : std::get_if<ErrorFrame>(&frames.back());
    if (c.error == 0) {
      EXPECT_EQ(last, nullptr) << "the server owed no error frame";
    } else {
      ASSERT_NE(last, nullptr) << "the connection ended without an error frame";
      EXPECT_EQ(last->status, c.error) << last->text;
      EXPECT_FALSE(last->text.empty());
    }
    client.Close();
    ExpectServerWhole(before, c.attempts);
  }
}

TEST_F(Hostile, AClientThatLeavesAtAnyStepCostsTheServerNothing) {
  // A whole current-form exchange as the client sends it; the client leaves
  // after `sent` of these (and, with `half`, inside the next one).
  const std::vector<Bytes> exchange = {Hello(),
                                       Msg(OpeningMessage()),
                                       Msg(VersionMessage()),
                                       Msg(Le32s({8, 0})),        // answer header: salted SHA-1
                                       Msg(Bytes(20, 0x11)),      // a wrong answer
                                       ClientEnd()};
  for (std::size_t sent = 0; sent <= exchange.size(); ++sent) {
    for (bool half : {false, true}) {
      if (half && sent == exchange.size()) continue;
      SCOPED_TRACE(::testing::Message() << "after " << sent << " frames" << (half ? " and half of the next" : ""));
      const Accounting before = server_->server().Stats();
      {
        RawClient client(server_->address());
        ASSERT_TRUE(client.valid());
        for (std::size_t i = 0; i < sent; ++i) client.SendBytes(exchange[i]);
        if (half) {
          const Bytes& next = exchange[sent];
          client.SendBytes(std::span<const std::uint8_t>(next).first(next.size() / 2 + 1));
        }
        if (sent == exchange.size()) {
          // The whole exchange: wait for the server's end frame, so the
          // attempt is over before the client goes.
          bool closed = false;
          for (int i = 0; i < 8 && !closed; ++i) {
            const auto f = client.ReadFrame(kWait);
            closed = !f || std::holds_alternative<EndFrame>(*f);
          }
        }
      }  // the client goes
      ExpectServerWhole(before, sent >= 1 ? 1 : 0);
    }
  }
  // Every attempt that began was logged as a failed login.
  for (const std::string& line : server_->log().Events("attempt")) {
    const auto j = nlohmann::json::parse(line);
    if (j.value("user", "") == "alice" && j.contains("connection")) {
      EXPECT_EQ(j["outcome"], wistra::kStatusLoginFailed) << line;
    }
  }
}

}  // namespace
}  // namespace vesk::net
