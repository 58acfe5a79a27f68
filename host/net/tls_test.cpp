// TLS between the two hosts: who is let in, who is refused and with what
// message, that nothing older than TLS 1.3 is spoken, resumption as switched,
// and that every wait ends at its deadline. The throwaway certificates are
// what tls-init writes.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "host/net/pki.h"
#include "host/net/testing/temp_dir.h"
#include "host/net/tls.h"

namespace vesk::net {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Bound on each wait where the test expects success; the deadline test uses 200ms deadlines and
// only checks that they returned before this much time passed.
constexpr auto kWait = 10s;

// Two CAs' worth of certificates, made once.
class Tls : public ::testing::Test {
 protected:
  // Runs once for the suite: two temporary directories, each holding its own EC P-256 PKI from
  // WriteTestPki. dirs_[0] is "ours" and dirs_[1] is "theirs", so the certificates of one were not
  // issued by the other's CA.
  static void SetUpTestSuite() {
    dirs_ = new TempDir[2];
    std::string error;
    ASSERT_TRUE(WriteTestPki(dirs_[0].path() + "/pki", KeyType::kEcP256, &error)) << error;
    ASSERT_TRUE(WriteTestPki(dirs_[1].path() + "/pki", KeyType::kEcP256, &error)) << error;
  }
  // delete[] matches the new[] in SetUpTestSuite; this runs after the last test in the suite.
  static void TearDownTestSuite() { delete[] dirs_; }
  // Both helpers need SetUpTestSuite to have run, since they read dirs_.
  static std::string Ours(const char* file) { return dirs_[0].path() + "/pki/" + file; }
  static std::string Theirs(const char* file) { return dirs_[1].path() + "/pki/" + file; }

  // With requireClient the server is given our CA as clientCaFile and must then demand a client
  // certificate issued by it. Without it, no client CA is set and clients connect with no
  // certificate.
  static TlsServerOptions ServerOptions(bool requireClient = false) {
    TlsServerOptions o;
    o.certFile = Ours(kServerCertFile);
    o.keyFile = Ours(kServerKeyFile);
    if (requireClient) o.clientCaFile = Ours(kCaCertFile);
    return o;
  }
  // Trusts only our CA and gives no client certificate; tests set certFile and keyFile themselves
  // when they need one.
  static TlsClientOptions ClientOptions() {
    TlsClientOptions o;
    o.caFile = Ours(kCaCertFile);
    return o;
  }

  // One connection: the client's handshake and an echo of "ping" on one
  // thread, the server's on this one. Errors say who refused and why.
  struct Result {
    // serverOk and clientOk turn true once that side's handshake succeeds. echoed is true only if
    // the client read back the same four bytes it sent.
    bool serverOk = false, clientOk = false, echoed = false, resumed = false;
    std::string serverError, clientError;
  };
  // Listens on port 0 so the kernel picks a free port and writes it into port. The client thread
  // captures port, r, connector and name by reference, which is why the join comes before the
  // return. Each side has its own kWait deadline. A refusal shows up as a null stream, with the
  // text in clientError or serverError.
  static Result Connect(Acceptor& acceptor, Connector& connector, const std::string& name = "127.0.0.1") {
    std::string error;
    std::uint16_t port = 0;
    UniqueFd listener = Listen(HostPort{"127.0.0.1", 0}, &port, &error);
    // EXPECT rather than ASSERT, because gtest's ASSERT only works in functions returning void. If
    // Listen fails, the client simply fails to connect.
    EXPECT_TRUE(listener.valid()) << error;
    Result r;
    // The client thread writes only client fields of r and the server side writes only server
    // fields, so the two never write the same member.
    std::thread client([&] {
      const Deadline deadline = After(kWait);
      UniqueFd fd = ConnectTo(HostPort{"127.0.0.1", port}, deadline, &r.clientError);
      if (!fd.valid()) return;
      auto stream = connector.Connect(std::move(fd), name, deadline, &r.clientError);
      if (!stream) return;
      r.clientOk = true;
      const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
      std::uint8_t back[4] = {};
      std::size_t got = 0, total = 0;
      if (stream->WriteAll(ping, deadline) != IoStatus::kOk) {
        r.clientError = stream->LastError();
        return;
      }
      // ReadSome may return fewer bytes than asked. Each call reports its own count in got, and
      // total advances until all four have arrived, e.g. 3 then 1.
      while (total < 4) {
        if (stream->ReadSome(std::span<std::uint8_t>(back + total, 4 - total), deadline, &got) != IoStatus::kOk) {
          r.clientError = stream->LastError();
          return;
        }
        total += got;
      }
      r.echoed = std::equal(back, back + 4, ping);
      r.resumed = TlsSessionResumed(*stream);
      // One more read: it carries the server's close, so a ticket sent after
      // the echo has been taken in before this connection goes.
      stream->ReadSome(back, After(2s), &got);
    });
    const Deadline deadline = After(kWait);
    // If the listener never becomes readable, the server side is skipped and serverOk stays false.
    // The join below still waits for the client.
    if (WaitFor(listener.get(), POLLIN, deadline) == Wait::kReady) {
      // Accepted non-blocking like the client's socket, and close-on-exec.
      UniqueFd fd(accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      auto stream = fd.valid() ? acceptor.Accept(std::move(fd), deadline, &r.serverError) : nullptr;
      if (stream) {
        r.serverOk = true;
        std::uint8_t buf[4];
        std::size_t got = 0, total = 0;
        // Stops at the first status other than kOk. The echo is written only when all four bytes
        // came in.
        while (total < 4 && stream->ReadSome(std::span<std::uint8_t>(buf + total, 4 - total), deadline, &got) ==
                                IoStatus::kOk) {
          total += got;
        }
        if (total == 4) stream->WriteAll(std::span<const std::uint8_t>(buf, 4), deadline);
        // Closing after the echo is what the client's extra read sees.
        stream->Close();
      }
    }
    client.join();
    return r;
  }

  // One pointer shared by every test in the suite; it is null before SetUpTestSuite.
  static TempDir* dirs_;
};
TempDir* Tls::dirs_ = nullptr;

TEST_F(Tls, TestPkiWritesFiveFilesWithPrivateKeysAndRefusesToOverwrite) {
  // Both key types go through the same checks: key file modes, the presence of the certificates, a
  // working handshake, and refusal to overwrite.
  for (KeyType type : {KeyType::kEcP256, KeyType::kRsa2048}) {
    SCOPED_TRACE(type == KeyType::kEcP256 ? "EC P-256" : "RSA-2048");
    TempDir dir;
    std::string error;
    ASSERT_TRUE(WriteTestPki(dir / "pki", type, &error)) << error;
    for (const char* key : {kServerKeyFile, kClientKeyFile}) {
      struct stat st {};
      ASSERT_EQ(stat((dir / "pki/" + key).c_str(), &st), 0);
      // Masking with 0777 drops the file-type bits, leaving permissions. 0600 is read and write
      // for the owner only.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
    }
    for (const char* cert : {kCaCertFile, kServerCertFile, kClientCertFile}) {
      EXPECT_TRUE(std::filesystem::exists(dir / "pki/" + cert)) << cert;
    }
    // The certificates work: a handshake by name and by each address.
    TlsServerOptions so;
    // These literal names must match the files WriteTestPki writes, or the acceptor cannot be
    // built.
    so.certFile = dir / "pki/server.pem";
    so.keyFile = dir / "pki/server.key";
    TlsClientOptions co;
    co.caFile = dir / "pki/ca.pem";
    auto acceptor = NewTlsAcceptor(so, &error);
    ASSERT_NE(acceptor, nullptr) << error;
    auto connector = NewTlsConnector(co, &error);
    ASSERT_NE(connector, nullptr) << error;
    // One acceptor and one connector serve both names, so the server certificate must be valid for
    // the name "localhost" and for the address 127.0.0.1.
    for (const char* name : {"127.0.0.1", "localhost"}) {
      const Result r = Connect(*acceptor, *connector, name);
      EXPECT_TRUE(r.echoed) << name << ": " << r.clientError << " / " << r.serverError;
    }

    // The key's size before the second call stands as the check that the file was not rewritten.
    const std::uintmax_t before = std::filesystem::file_size(dir / "pki/server.key");
    EXPECT_FALSE(WriteTestPki(dir / "pki", type, &error));
    EXPECT_NE(error.find("exists already"), std::string::npos) << error;
    EXPECT_EQ(std::filesystem::file_size(dir / "pki/server.key"), before);
  }
}

TEST_F(Tls, RefusesEveryPeerItCannotVerifyWithAClearMessage) {
  struct Case {
    const char* name;
    bool requireClient;
    std::string clientCa, clientCert, clientKey, serverName;
    bool ok;
    const char* clientSays;  // in the client's error, when refused
    const char* serverSays;  // in the server's error, when refused
  };
  // Where a side is not expected to refuse, its expected text is empty. find on an empty string
  // returns 0, so that check passes whatever the error says.
  const Case cases[] = {
      {"trusted server", false, Ours(kCaCertFile), "", "", "127.0.0.1", true, "", ""},
      {"another name than the certificate's", false, Ours(kCaCertFile), "", "", "wrong.example", false,
       "certificate verify failed: hostname mismatch", ""},
      {"another address than the certificate's", false, Ours(kCaCertFile), "", "", "127.0.0.2", false,
       "certificate verify failed: IP address mismatch", ""},
      {"a CA the client does not trust", false, Theirs(kCaCertFile), "", "", "127.0.0.1", false,
       "certificate verify failed: unable to get local issuer certificate", ""},
      {"client certificate required and given", true, Ours(kCaCertFile), Ours(kClientCertFile), Ours(kClientKeyFile),
       "127.0.0.1", true, "", ""},
      {"client certificate required, none given", true, Ours(kCaCertFile), "", "", "127.0.0.1", false,
       "certificate required", "peer did not return a certificate"},
      {"client certificate from another CA", true, Ours(kCaCertFile), Theirs(kClientCertFile),
       Theirs(kClientKeyFile), "127.0.0.1", false, "unknown ca", "certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // Each case builds a fresh acceptor and connector, so no session or setting carries over from
    // the case before.
    auto acceptor = NewTlsAcceptor(ServerOptions(c.requireClient), &error);
    ASSERT_NE(acceptor, nullptr) << error;
    TlsClientOptions co;
    co.caFile = c.clientCa;
    co.certFile = c.clientCert;
    co.keyFile = c.clientKey;
    auto connector = NewTlsConnector(co, &error);
    ASSERT_NE(connector, nullptr) << error;
    const Result r = Connect(*acceptor, *connector, c.serverName);
    // Success is judged by the echo, not the handshake flags, so a case counts as passing only
    // when data went both ways.
    EXPECT_EQ(r.echoed, c.ok) << r.clientError << " / " << r.serverError;
    if (!c.ok) {
      EXPECT_NE(r.clientError.find(c.clientSays), std::string::npos) << r.clientError;
      EXPECT_NE(r.serverError.find(c.serverSays), std::string::npos) << r.serverError;
    }
  }
}

TEST_F(Tls, SpeaksNothingOlderThanTls13AndNothingToAPlaintextPeer) {
  std::string error;
  auto acceptor = NewTlsAcceptor(ServerOptions(), &error);
  ASSERT_NE(acceptor, nullptr) << error;

  // A client that offers TLS 1.2 at most.
  std::uint16_t port = 0;
  UniqueFd listener = Listen(HostPort{"127.0.0.1", 0}, &port, &error);
  ASSERT_TRUE(listener.valid()) << error;
  bool clientRefused = false;
  // Built with raw OpenSSL so the version cap is certain. With SSL_VERIFY_NONE, the only ground
  // left for the client to refuse is the protocol version.
  std::thread old([&] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    UniqueFd fd = ConnectTo(HostPort{"127.0.0.1", port}, After(kWait), &error);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd.get());
    // Blocking is fine here: the server answers or closes at once.
    const int flags = fcntl(fd.get(), F_GETFL);
    // Clears only the non-blocking bit and keeps the other flags. On a non-blocking socket
    // SSL_connect would return -1 with a want-read before any answer, and that would count as
    // refused.
    fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // Any return other than 1, whether 0 or negative, means the handshake did not complete.
    clientRefused = SSL_connect(ssl) != 1;
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  });
  ASSERT_EQ(WaitFor(listener.get(), POLLIN, After(kWait)), Wait::kReady);
  std::string serverError;
  EXPECT_EQ(acceptor->Accept(UniqueFd(accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK)), After(kWait),
                             &serverError),
            nullptr);
  old.join();
  EXPECT_TRUE(clientRefused);
  EXPECT_NE(serverError.find("unsupported protocol"), std::string::npos) << serverError;

  // A peer that sends a frame in the clear.
  std::thread plain([&] {
    UniqueFd fd = ConnectTo(HostPort{"127.0.0.1", port}, After(kWait), &error);
    const std::uint8_t hello[] = {1, 11, 0, 0, 0, 1, 0, 0, 0, 5, 0, 'a', 'l', 'i', 'c', 'e'};
    send(fd.get(), hello, sizeof hello, MSG_NOSIGNAL);
    std::uint8_t b[64];
    // The peer waits for the server's answer or close, so the server's failure happens while this
    // socket is still open.
    WaitFor(fd.get(), POLLIN, After(kWait));
    recv(fd.get(), b, sizeof b, 0);
  });
  ASSERT_EQ(WaitFor(listener.get(), POLLIN, After(kWait)), Wait::kReady);
  EXPECT_EQ(acceptor->Accept(UniqueFd(accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK)), After(kWait),
                             &serverError),
            nullptr);
  plain.join();
  EXPECT_NE(serverError.find("TLS handshake failed"), std::string::npos) << serverError;

  // A health probe connects and closes: told apart from a peer that closes in
  // the middle of its hello, which is a failed handshake.
  for (const std::size_t sent : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(sent);
    std::thread probe([&] {
      UniqueFd fd = ConnectTo(HostPort{"127.0.0.1", port}, After(kWait), &error);
      const std::uint8_t start[] = {0x16, 0x03, 0x01};
      // After this, the thread ends and fd goes out of scope before the server has read anything
      // more.
      if (sent > 0) send(fd.get(), start, sent, MSG_NOSIGNAL);
    });
    ASSERT_EQ(WaitFor(listener.get(), POLLIN, After(kWait)), Wait::kReady);
    EXPECT_EQ(acceptor->Accept(UniqueFd(accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK)), After(kWait),
                               &serverError),
              nullptr);
    probe.join();
    if (sent == 0) {
      // Compared exactly, not by substring: a bare connect and close must yield exactly this
      // message.
      EXPECT_EQ(serverError, kClosedBeforeAnyByte);
    } else {
      EXPECT_NE(serverError.find("TLS handshake failed"), std::string::npos) << serverError;
    }
  }
}

// Each case uses one acceptor and one connector for two connections. Only the second can resume,
// and only when both sides set resumption.
TEST_F(Tls, ResumesASessionOnlyWhenBothSidesAllowIt) {
  struct Case {
    bool server, client, resumed;
  };
  for (const Case c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "server " << c.server << ", client " << c.client);
    std::string error;
    TlsServerOptions so = ServerOptions();
    so.resumption = c.server;
    TlsClientOptions co = ClientOptions();
    co.resumption = c.client;
    auto acceptor = NewTlsAcceptor(so, &error);
    auto connector = NewTlsConnector(co, &error);
    ASSERT_TRUE(acceptor && connector) << error;
    const Result first = Connect(*acceptor, *connector);
    ASSERT_TRUE(first.echoed) << first.clientError << " / " << first.serverError;
    EXPECT_FALSE(first.resumed);
    const Result second = Connect(*acceptor, *connector);
    ASSERT_TRUE(second.echoed) << second.clientError << " / " << second.serverError;
    // The second connection uses the same connector, so any session kept from the first lives in
    // these objects. Connect's last read lets a ticket arrive before the first connection ends.
    EXPECT_EQ(second.resumed, c.resumed);
  }
}

TEST_F(Tls, EveryWaitEndsAtItsDeadline) {
  std::string error;
  auto acceptor = NewTlsAcceptor(ServerOptions(), &error);
  auto connector = NewTlsConnector(ClientOptions(), &error);
  ASSERT_TRUE(acceptor && connector) << error;
  std::uint16_t port = 0;
  // Nobody accepts yet, but the kernel completes TCP connects into the listen backlog, so
  // ConnectTo below succeeds.
  UniqueFd listener = Listen(HostPort{"127.0.0.1", 0}, &port, &error);

  // A server that never answers the handshake: the client gives up at its deadline.
  UniqueFd fd = ConnectTo(HostPort{"127.0.0.1", port}, After(kWait), &error);
  ASSERT_TRUE(fd.valid()) << error;
  const auto start = Clock::now();
  // With a 200ms deadline, the client sends its hello and waits for an answer that never comes.
  EXPECT_EQ(connector->Connect(std::move(fd), "127.0.0.1", After(200ms), &error), nullptr);
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  // Compared with kWait rather than 200ms, leaving slack for scheduling while still catching a
  // wait that ignores its deadline.
  EXPECT_LT(Clock::now() - start, kWait) << "the handshake waited past its deadline";

  // A client that connects and says nothing: the server gives up likewise.
  UniqueFd silent = ConnectTo(HostPort{"127.0.0.1", port}, After(kWait), &error);
  ASSERT_EQ(WaitFor(listener.get(), POLLIN, After(kWait)), Wait::kReady);
  UniqueFd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK));  // the first, abandoned
  // The second connection in the backlog is silent, which sends nothing, so Accept waits for a
  // hello until its 200ms end.
  ASSERT_EQ(WaitFor(listener.get(), POLLIN, After(kWait)), Wait::kReady);
  std::string serverError;
  EXPECT_EQ(acceptor->Accept(UniqueFd(accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK)), After(200ms),
                             &serverError),
            nullptr);
  EXPECT_NE(serverError.find("timed out"), std::string::npos) << serverError;
}

// The client host runs inside other people's programs: writing to a server
// that has gone must fail the write, with SIGPIPE left at whatever the
// program chose (here its default, which would end the process).
TEST_F(Tls, WritingToAPeerThatHasGoneFailsWithoutSigpipeAndLeavesItsPolicyAlone) {
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
  // Under an ignored or handled SIGPIPE, a raised signal would go unnoticed. Only the default
  // action makes one fatal, and so visible.
  ASSERT_EQ(before.sa_handler, SIG_DFL) << "the test needs SIGPIPE's default action";
  std::string error;
  auto acceptor = NewTlsAcceptor(ServerOptions(), &error);
  ASSERT_NE(acceptor, nullptr) << error;
  auto connector = NewTlsConnector(ClientOptions(), &error);
  ASSERT_NE(connector, nullptr) << error;
  std::uint16_t port = 0;
  UniqueFd listener = Listen(HostPort{"127.0.0.1", 0}, &port, &error);
  ASSERT_TRUE(listener.valid()) << error;
  std::thread server([&] {
    const Deadline deadline = After(kWait);
    if (WaitFor(listener.get(), POLLIN, deadline) != Wait::kReady) return;
    UniqueFd fd(accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    std::string why;
    // Whether Accept succeeded is not checked; either way the server side ends here.
    auto stream = acceptor->Accept(std::move(fd), deadline, &why);
    // Gone: the client's next write is answered with a reset, and the writes
    // after that meet EPIPE.
    stream.reset();
  });
  const Deadline deadline = After(kWait);
  UniqueFd fd = ConnectTo(HostPort{"127.0.0.1", port}, deadline, &error);
  ASSERT_TRUE(fd.valid()) << error;
  auto stream = connector->Connect(std::move(fd), "127.0.0.1", deadline, &error);
  // Joined before writing, so the server side is gone before the first write.
  server.join();
  ASSERT_NE(stream, nullptr) << error;
  // Up to 64 writes of 16384 bytes, 1048576 in all. The first writes can land in socket buffers
  // before the reset comes back, and the loop stops at the first status other than kOk.
  const std::vector<std::uint8_t> block(16384, 0x5a);
  IoStatus status = IoStatus::kOk;
  for (int i = 0; i < 64 && status == IoStatus::kOk; ++i) status = stream->WriteAll(block, After(kWait));
  EXPECT_NE(status, IoStatus::kOk) << "a write to a reset connection went through";
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
  // Reaching this line means no SIGPIPE ended the process, and the disposition must still be the
  // default one read above.
  EXPECT_EQ(after.sa_handler, SIG_DFL) << "the library changed the process's SIGPIPE policy";
}

TEST(HostPorts, ParseTheFormsAnOperatorTypes) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
  };
  // Accepted: host:port and [IPv6]:port with ports 0 to 65535. Refused: an unbracketed IPv6
  // address, a missing or empty port, an out-of-range or negative port, an empty host, a bracket
  // not followed by a colon, and a port with leading zeros.
  const Case cases[] = {{"127.0.0.1:0", true, "127.0.0.1", 0},      {"localhost:65535", true, "localhost", 65535},
                        {"[::1]:7000", true, "::1", 7000},           {"::1:7000", false, "", 0},
                        {"127.0.0.1", false, "", 0},                 {"127.0.0.1:65536", false, "", 0},
                        {"127.0.0.1:-1", false, "", 0},              {":7000", false, "", 0},
                        {"[::1]7000", false, "", 0},                 {"127.0.0.1:", false, "", 0},
                        {"127.0.0.1:0000080", false, "", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HostPort hp;
    std::string error;
    // On failure only the error text is checked; hp's contents are then not examined.
    ASSERT_EQ(ParseHostPort(c.text, &hp, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(hp.host, c.host);
      EXPECT_EQ(hp.port, c.port);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
}  // namespace vesk::net
