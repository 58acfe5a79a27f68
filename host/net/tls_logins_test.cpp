// The server host and the client host over TLS, as they are deployed: two
// hundred logins at once, and every peer that cannot be verified refused with
// a clear message before any attempt runs, the server serving on.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <poll.h>

#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "method/status.h"

#include "host/net/pki.h"
#include "host/net/testing/net_fixture.h"
#include "host/net/testing/temp_dir.h"
#include "host/net/tls.h"

namespace vesk::net {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr auto kWait = 60s;

class TlsLogins : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testing::Modules().server, nullptr);
    std::string error;
    ASSERT_TRUE(WriteTestPki(ours_ / "pki", KeyType::kEcP256, &error)) << error;
    ASSERT_TRUE(WriteTestPki(theirs_ / "pki", KeyType::kEcP256, &error)) << error;
    directory_.Set("alice", testing::PlainRecord("right"));
  }

  std::unique_ptr<testing::RunningServer> Start(bool requireClient, ServerOptions options = {}) {
    TlsServerOptions tls;
    tls.certFile = ours_ / "pki/server.pem";
    tls.keyFile = ours_ / "pki/server.key";
    if (requireClient) tls.clientCaFile = ours_ / "pki/ca.pem";
    std::string error;
    acceptor_ = NewTlsAcceptor(tls, &error);
    EXPECT_NE(acceptor_, nullptr) << error;
    return std::make_unique<testing::RunningServer>(options, *acceptor_, testing::Modules().server, directory_);
  }

  std::unique_ptr<Connector> Client(const TempDir& caFrom, const TempDir* certFrom = nullptr) {
    TlsClientOptions o;
    o.caFile = caFrom / "pki/ca.pem";
    if (certFrom) {
      o.certFile = *certFrom / "pki/client.pem";
      o.keyFile = *certFrom / "pki/client.key";
    }
    std::string error;
    auto c = NewTlsConnector(o, &error);
    EXPECT_NE(c, nullptr) << error;
    return c;
  }

  // One login as alice; "" on success, else what the client host was told.
  std::string Login(const std::string& address, Connector& connector, const std::string& name = "") {
    std::string error;
    auto c = ClientConnection::Open(address, name, connector, kWait, &error);
    if (!c) return error;
    return LoginOn(*c);
  }
  std::string LoginOn(ClientConnection& c) {
    ClientInput in;
    in.typed = ToBytes("right");
    const RemoteLogin r = c.Login(testing::Modules().client, "alice", in, false);
    return r.success ? "" : "login failed: " + r.failure;
  }

  TempDir ours_, theirs_;
  testing::MemoryDirectory directory_;
  std::unique_ptr<Acceptor> acceptor_;
};

TEST_F(TlsLogins, TwoHundredAttemptsAtOnceAllGetTheRightVerdict) {
  constexpr unsigned kClients = 200;
  testing::AddManyUsers(directory_, kClients);
  ServerOptions options;
  options.messageTimeout = kWait;
  auto server = Start(false, options);
  auto connector = Client(ours_);
  const testing::ManyResult r = testing::LoginManyAtOnce(server->address(), *connector, kClients);
  EXPECT_EQ(r.right, kClients) << (r.failures.empty() ? "" : r.failures.front());
  const Accounting a = server->Settled();
  EXPECT_EQ(a.attempts(), kClients);
  EXPECT_EQ(a.endMismatches, 0u);
  EXPECT_EQ(a.mallocOutstanding, 0u);
  EXPECT_EQ(a.refusedTls, 0u);
}

TEST_F(TlsLogins, PeersThatCannotBeVerifiedAreRefusedBeforeAnyAttempt) {
  struct Case {
    const char* name;
    bool requireClient;
    const TempDir* ca;
    const TempDir* cert;
    std::string serverName;
    const char* clientSays;
  };
  const Case cases[] = {
      {"the server's certificate names another host", false, &ours_, nullptr, "wrong.example",
       "certificate verify failed: hostname mismatch"},
      {"a CA the client does not trust", false, &theirs_, nullptr, "",
       "certificate verify failed: unable to get local issuer certificate"},
      {"no client certificate where one is required", true, &ours_, nullptr, "", "certificate required"},
      {"a client certificate from another CA", true, &ours_, &theirs_, "", "unknown ca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Start(c.requireClient);
    auto connector = Client(*c.ca, c.cert);
    const std::string said = Login(server->address(), *connector, c.serverName);
    EXPECT_NE(said.find(c.clientSays), std::string::npos) << said;
    const Accounting a = server->Settled();
    EXPECT_EQ(a.attempts(), 0u) << "an attempt ran for an unverified peer";
    EXPECT_EQ(a.refusedTls, 1u);
    const auto refused = server->log().Events("refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("TLS handshake failed"), std::string::npos) << refused[0];
    // The server serves the peers it can verify, on.
    auto good = Client(ours_, c.requireClient ? &ours_ : nullptr);
    EXPECT_EQ(Login(server->address(), *good), "");
  }
}

TEST_F(TlsLogins, APlaintextClientOrGarbageBeforeTheHandshakeRunsNoAttempt) {
  auto server = Start(false);
  Bytes hello;
  EncodeHello("alice", &hello);
  const Bytes inputs[] = {hello, ToBytes("GET / HTTP/1.0\r\n\r\n"), Bytes(300, 0x16)};
  for (const Bytes& bytes : inputs) {
    SCOPED_TRACE(Hex(std::span<const std::uint8_t>(bytes).first(8)));
    testing::RawClient plain(server->address());  // the plain transport speaks frames in the clear
    plain.SendBytes(bytes);
    bool closed = false;
    // What comes back, if anything, is a TLS alert: never a frame.
    const auto frames = plain.ReadUntilClose(kWait, &closed);
    EXPECT_TRUE(frames.empty()) << "the server answered with a frame in the clear";
  }
  const Accounting a = server->Settled();
  EXPECT_EQ(a.attempts(), 0u);
  EXPECT_EQ(a.refusedTls, 3u);
  auto good = Client(ours_);
  EXPECT_EQ(Login(server->address(), *good), "");
}

// The threads of this process, as the kernel counts them.
unsigned Threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(8)));
  }
  return 0;
}

TEST_F(TlsLogins, ConnectionsBeforeTheirHelloHoldNoThreadAndTheDeadlineEndsThem) {
  // A third each: silent TCP, a handshake stopped after its first bytes, a
  // handshake done and no hello; all from the fixture's exempt address.
  constexpr unsigned kEach = 40;
  ServerOptions options;
  options.messageTimeout = 3s;
  auto server = Start(false, options);
  auto connector = Client(ours_);
  ASSERT_EQ(Login(server->address(), *connector), "");
  ASSERT_TRUE(server->WaitOpen(0));
  const unsigned before = Threads();

  HostPort where;
  std::string error;
  ASSERT_TRUE(ParseHostPort(server->address(), &where, &error)) << error;
  std::vector<UniqueFd> silent, halfway;
  std::vector<std::unique_ptr<Stream>> handshaken;
  // The first bytes of a ClientHello record: the server waits for the rest.
  const std::uint8_t partial[] = {0x16, 0x03, 0x01, 0x01, 0x00, 0x01, 0x00};
  for (unsigned i = 0; i < kEach; ++i) {
    silent.push_back(ConnectTo(where, After(kWait), &error));
    ASSERT_TRUE(silent.back().valid()) << error;
    halfway.push_back(ConnectTo(where, After(kWait), &error));
    ASSERT_TRUE(halfway.back().valid()) << error;
    ASSERT_EQ(send(halfway.back().get(), partial, sizeof partial, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof partial));
    UniqueFd fd = ConnectTo(where, After(kWait), &error);
    ASSERT_TRUE(fd.valid()) << error;
    handshaken.push_back(connector->Connect(std::move(fd), "127.0.0.1", After(kWait), &error));
    ASSERT_NE(handshaken.back(), nullptr) << error;
  }
  ASSERT_TRUE(server->WaitOpen(3 * kEach));
  EXPECT_EQ(server->server().Stats().unauthenticated, 3 * kEach);
  // A thread per waiting connection would be 120 more.
  EXPECT_LE(Threads(), before + 2) << "threads held by connections before their hello";
  EXPECT_EQ(Login(server->address(), *connector), "") << "a login is served meanwhile";

  // Nobody closes them: the deadline does, each as its stage calls for.
  const Accounting a = server->Settled(3 * kEach + 2);
  EXPECT_EQ(a.unauthenticated, 0u);
  EXPECT_EQ(a.refusedTls, 2 * kEach) << "the silent and the halfway handshakes";
  EXPECT_EQ(a.refusedTimedOut, kEach) << "the handshakes that sent no hello";
  EXPECT_EQ(a.attemptsSucceeded, 2u);
  for (auto& stream : handshaken) {
    Frame frame;
    FrameConnection connection(std::move(stream));
    ASSERT_EQ(connection.Read(After(kWait), &frame), ReadStatus::kFrame);
    const auto* refused = std::get_if<ErrorFrame>(&frame);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->status, kStatusMafTimedOut) << refused->text;
  }
}

// A connection kept after its attempt waits for its next hello in the front,
// as a new one waits for its first: idle, it holds no thread and is not
// counted as a connection before its hello; its next login is served on it
// with what the last one left (its number on the connection, the client's
// certificate); and the idle time-out ends it with its refusal.
TEST_F(TlsLogins, KeptConnectionsHoldNoThreadBetweenAttemptsAndTheIdleTimeOutEndsThem) {
  constexpr unsigned kKept = 24;
  ServerOptions options;
  options.idleTimeout = 8s;  // past both rounds of logins; the test's end waits for it
  options.spareThreads = 2;
  options.spareThreadWait = kWait;  // spare threads stay, to be counted
  auto server = Start(true, options);
  auto connector = Client(ours_, &ours_);
  // The front's threads are up once it has served a login.
  ASSERT_EQ(Login(server->address(), *connector), "");
  ASSERT_TRUE(server->WaitOpen(0));
  const unsigned before = Threads();

  std::vector<std::unique_ptr<ClientConnection>> kept;
  for (unsigned i = 0; i < kKept; ++i) {
    std::string error;
    kept.push_back(ClientConnection::Open(server->address(), "", *connector, kWait, &error));
    ASSERT_NE(kept.back(), nullptr) << error;
    ASSERT_EQ(LoginOn(*kept.back()), "");
  }
  ASSERT_TRUE(server->server().WaitUntil(
      [&](const Accounting& a) { return a.idle == kKept && a.sessionThreads == a.spareThreads; }, After(kWait)));
  const Accounting idle = server->server().Stats();
  EXPECT_EQ(idle.connectionsOpen, kKept);
  EXPECT_EQ(idle.unauthenticated, 0u) << "an idle kept connection counted as one before its hello";
  EXPECT_LE(idle.spareThreads, options.spareThreads);
  // A thread per kept connection would be 24 more; a thread that just left
  // the spare ones may take a moment to be gone.
  const Deadline until = After(5s);
  while (Threads() > before + options.spareThreads && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_LE(Threads(), before + options.spareThreads) << "threads held by idle kept connections";

  for (auto& c : kept) EXPECT_EQ(LoginOn(*c), "") << "a second login on a kept connection";
  ASSERT_TRUE(server->server().WaitUntil([&](const Accounting& a) { return a.idle == kKept; }, After(kWait)));
  unsigned seconds = 0;
  std::set<std::string> subjects;
  for (const std::string& line : server->log().Events("attempt")) {
    const auto j = nlohmann::json::parse(line);
    if (j["on_connection"] == 2) ++seconds;
    subjects.insert(j.value("client_subject", ""));
  }
  EXPECT_EQ(seconds, kKept) << "attempts numbered on from the connection's last";
  EXPECT_EQ(subjects, std::set<std::string>{"CN=veskhost client"})
      << "the client certificate's subject is every attempt's, the second ones' too";

  // Nobody closes them: the idle time-out does, and says so.
  const Accounting a = server->Settled(kKept + 1);
  EXPECT_EQ(a.idle, 0u);
  EXPECT_EQ(a.attemptsSucceeded, 2 * kKept + 1);
  EXPECT_EQ(a.refusedTimedOut, kKept);
  unsigned idleRefusals = 0;
  for (const std::string& line : server->log().Events("refused")) {
    if (nlohmann::json::parse(line)["reason"] == "idle time-out") ++idleRefusals;
  }
  EXPECT_EQ(idleRefusals, kKept);
}

// A relay between one client and the server that passes the client's first
// TLS record on a byte at a time, each given the time to arrive on its own,
// and everything after it as it comes. Bounded by kWait.
class TricklingRelay {
 public:
  explicit TricklingRelay(const HostPort& server) {
    std::string error;
    listener_ = Listen(HostPort{"127.0.0.1", 0}, &port_, &error);
    EXPECT_TRUE(listener_.valid()) << error;
    thread_ = std::thread([this, server] { Run(server); });
  }
  ~TricklingRelay() { thread_.join(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Run(const HostPort& server) {
    const Deadline deadline = After(kWait);
    pollfd accepting{listener_.get(), POLLIN, 0};
    if (poll(&accepting, 1, 30000) != 1) return;
    UniqueFd client(accept(listener_.get(), nullptr, nullptr));
    std::string error;
    UniqueFd upstream = ConnectTo(server, deadline, &error);
    if (!client.valid() || !upstream.valid()) return;
    std::uint8_t buffer[4096];
    std::size_t first = 5;  // the record header's length, then the whole record's
    for (std::size_t sent = 0; sent < first && Clock::now() < deadline; ++sent) {
      if (recv(client.get(), buffer, 1, MSG_WAITALL) != 1) return;
      if (sent == 4) first += (std::size_t{header_[3]} << 8) | buffer[0];
      if (sent < 5) header_[sent] = buffer[0];
      if (send(upstream.get(), buffer, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    pollfd both[2] = {{client.get(), POLLIN, 0}, {upstream.get(), POLLIN, 0}};
    while (Clock::now() < deadline && poll(both, 2, 1000) >= 0) {
      for (int i = 0; i < 2; ++i) {
        if (both[i].revents == 0) continue;
        const ssize_t n = recv(both[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return;  // either end closing ends the relay
        if (send(both[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::uint8_t header_[5] = {};
  std::thread thread_;
};

// The server waits in the kernel for a client's whole first record before it
// spends anything on TLS: a record that comes in pieces still starts a
// handshake that runs to a login, and one cut short by a close is refused
// when it closes, not when the deadline comes.
TEST_F(TlsLogins, AFirstRecordInPiecesIsAwaitedAndOneCutShortIsRefusedAtTheClose) {
  ServerOptions options;
  options.messageTimeout = kWait;  // far beyond Settled's own wait: a close that is missed fails the test
  auto server = Start(false, options);
  auto connector = Client(ours_);
  HostPort where;
  std::string error;
  ASSERT_TRUE(ParseHostPort(server->address(), &where, &error)) << error;
  {
    TricklingRelay relay(where);
    EXPECT_EQ(Login(relay.address(), *connector), "") << "a first record that came in pieces";
  }

  // What a client's first record starts with (a handshake record of 512
  // bytes, as a ClientHello is), cut at three places.
  const std::uint8_t record[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
  struct Cut {
    const char* name;
    std::size_t sent;
  };
  const Cut cuts[] = {
      {"part of the record's header", 3},
      {"the header alone", 5},
      {"the header and part of the record", sizeof record},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    UniqueFd fd = ConnectTo(where, After(kWait), &error);
    ASSERT_TRUE(fd.valid()) << error;
    ASSERT_EQ(send(fd.get(), record, cut.sent, MSG_NOSIGNAL), static_cast<ssize_t>(cut.sent));
    // Let the server see the piece and wait for the rest before the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const Accounting a = server->Settled(1 + std::size(cuts));
  EXPECT_EQ(a.attemptsSucceeded, 1u);
  EXPECT_EQ(a.refusedTls, std::size(cuts));
  for (const std::string& line : server->log().Events("refused")) {
    EXPECT_EQ(line.find("timed out"), std::string::npos) << line;
  }

  // A stop finds connections that have no TLS state yet (a silent one, one
  // waiting for the rest of its record) and closes them.
  UniqueFd silent = ConnectTo(where, After(kWait), &error);
  UniqueFd partway = ConnectTo(where, After(kWait), &error);
  ASSERT_TRUE(silent.valid() && partway.valid()) << error;
  ASSERT_EQ(send(partway.get(), record, 3, MSG_NOSIGNAL), 3);
  ASSERT_TRUE(server->WaitOpen(2));
  server.reset();
  for (const UniqueFd* fd : {&silent, &partway}) {
    pollfd p{fd->get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << "a connection outlived the server";
    std::uint8_t byte;
    EXPECT_LE(recv(fd->get(), &byte, 1, 0), 0) << "something other than the close came";
  }
}

}  // namespace
}  // namespace vesk::net
