// `veskhost load` as a process against a server host over TLS (run in this
// test process with the real modules): every answer kind it builds travels as
// that kind and gets the right verdict, the certificate options reach the
// handshake, and options it would ignore are refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/net/pki.h"
#include "host/net/testing/net_fixture.h"
#include "host/net/testing/program.h"
#include "host/net/testing/temp_dir.h"
#include "host/net/tls.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using vesk::net::testing::Finished;
using vesk::net::testing::RunToEnd;
using vesk::net::testing::TempDir;

// `veskhost load ARGS...` to its end (its run is bounded by its own time limits).
Finished Load(const TempDir& dir, std::vector<std::string> args) {
  // Prepending "load" lets each caller pass only the subcommand's own options; the temp dir and
  // the "load" label go to RunToEnd along with the binary path.
  args.insert(args.begin(), "load");
  return RunToEnd(VESKHOST_PATH, std::move(args), dir, "load");
}

Json Report(const Finished& r) {
  // Parsing without exceptions turns output that is not JSON into a discarded value. The
  // expectation then fails, but an empty object is returned so later value("right", 0) calls read
  // 0 instead of throwing.
  Json j = Json::parse(r.out, nullptr, false);
  EXPECT_TRUE(j.is_object()) << "no JSON report: " << r.out << r.err;
  return j.is_object() ? j : Json::object();
}

class LoadCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test here runs the real server module, so a missing one stops the test before any
    // setup.
    ASSERT_NE(vesk::net::testing::Modules().server, nullptr);
    std::string error;
    // Writes the P-256 test PKI under dir_/pki. Start and the tests read server.pem, server.key,
    // ca.pem, client.pem and client.key from it.
    ASSERT_TRUE(vesk::net::WriteTestPki(dir_ / "pki", vesk::net::KeyType::kEcP256, &error)) << error;
    // What the patterns of Base() make: user1..user4, passwords pw-user1..pw-user4.
    for (int i = 1; i <= 4; ++i) {
      directory_.Set("user" + std::to_string(i), vesk::net::testing::PlainRecord("pw-user" + std::to_string(i)));
    }
  }

  // Each call makes a new acceptor and keeps it in acceptors_, so two servers can run at once.
  // With requireClientCertificate the acceptor also gets ca.pem as its client CA, so a handshake
  // without a certificate from that CA fails.
  std::unique_ptr<vesk::net::testing::RunningServer> Start(bool requireClientCertificate) {
    vesk::net::TlsServerOptions tls;
    tls.certFile = dir_ / "pki/server.pem";
    tls.keyFile = dir_ / "pki/server.key";
    if (requireClientCertificate) tls.clientCaFile = dir_ / "pki/ca.pem";
    std::string error;
    acceptors_.push_back(vesk::net::NewTlsAcceptor(tls, &error));
    EXPECT_NE(acceptors_.back(), nullptr) << error;
    return std::make_unique<vesk::net::testing::RunningServer>(vesk::net::ServerOptions{}, *acceptors_.back(),
                                                               vesk::net::testing::Modules().server, directory_);
  }

  // The options that name the server and the users.
  std::vector<std::string> Base(const std::string& address) const {
    // user%d with a count of 4 and pw-%s must match the records SetUp stores. Changing either side
    // makes every login fail.
    return {"--connect", address, "--tls-ca", dir_ / "pki/ca.pem", "--user-pattern", "user%d", "--users-count", "4",
            "--password-pattern", "pw-%s", "--json"};
  }

  TempDir dir_;
  vesk::net::testing::MemoryDirectory directory_;
  std::vector<std::unique_ptr<vesk::net::Acceptor>> acceptors_;  // outlive the servers
};

TEST_F(LoadCommand, EveryLoginKindTravelsAsItselfAndGetsTheRightVerdict) {
  auto server = Start(false);
  const struct {
    std::vector<std::string> args;
    std::optional<int> answerType;  // what the server's log must name for every attempt
  } cases[] = {
      {{}, std::nullopt},
      {{"--reuse", "--tls-no-resumption"}, std::nullopt},
      {{"--answer", "chap"}, 5},
      {{"--answer", "mschap-nt"}, 6},
      {{"--answer", "mschap-lm", "--reuse"}, 6},
      {{"--answer", "cifs-nt"}, 7},
      {{"--answer", "cifs-lm"}, 7},
      {{"--answer", "afp"}, 10},
      {{"--answer", "afp2"}, 10},
      {{"--answer", "vesk-pelu"}, 11},
  };
  // The server's attempt log builds up across cases, so logged marks where each case's lines
  // begin. For example, after three cases it is 18, and the fourth must bring the total to exactly
  // 24.
  std::size_t logged = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args = Base(server->address());
    // --wrong-every 3 makes some of the 6 logins wrong on purpose. "right" is still expected to be
    // 6, so every attempt, the wrong ones included, must get the verdict it was meant to get.
    args.insert(args.end(), {"--concurrency", "2", "--logins", "6", "--wrong-every", "3"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string what = ::testing::PrintToString(c.args);
    const Finished r = Load(dir_, args);
    EXPECT_EQ(r.exit, 0) << what << ": " << r.out << r.err;
    const Json report = Report(r);
    EXPECT_EQ(report.value("right", 0), 6) << what << ": " << r.out;

    server->Settled();  // every attempt's log line is written before its connection closes
    const auto lines = server->log().Events("attempt");
    ASSERT_EQ(lines.size(), logged + 6) << what;
    for (std::size_t i = logged; i < lines.size(); ++i) {
      const Json line = Json::parse(lines[i]);
      // Without --answer the typed password travels in the current form. With --answer it travels
      // in the direct form, and several kinds share one type number: mschap-nt and mschap-lm are
      // both 6, cifs-nt and cifs-lm 7, afp and afp2 10.
      if (c.answerType) {
        EXPECT_EQ(line["form"], "direct") << what;
        EXPECT_EQ(line["answer_type"], *c.answerType) << what;
      } else {
        EXPECT_EQ(line["form"], "current") << what;
      }
    }
    logged = lines.size();
  }
}

TEST_F(LoadCommand, TheCertificateOptionsReachTheHandshake) {
  // One server accepts any client, the other demands a client certificate. Each case picks one of
  // them by mutualServer.
  auto open = Start(false);
  auto mutual = Start(true);
  const std::string cert = dir_ / "pki/client.pem", key = dir_ / "pki/client.key";
  const struct {
    const char* what;
    bool mutualServer;
    std::vector<std::string> args;
    bool right;
  } cases[] = {
      {"the name the certificate carries", false, {"--tls-name", "localhost"}, true},
      {"a name it does not carry", false, {"--tls-name", "elsewhere.example"}, false},
      {"no client certificate where one is required", true, {}, false},
      {"a client certificate", true, {"--tls-cert", cert, "--tls-key", key}, true},
      {"bare handshakes with a client certificate", true, {"--handshake-only", "--tls-cert", cert, "--tls-key", key},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = Base((c.mutualServer ? mutual : open)->address());
    // --timeout 20 bounds each run, so a handshake that fails ends the process instead of hanging.
    args.insert(args.end(), {"--logins", "2", "--timeout", "20"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished r = Load(dir_, args);
    const Json report = Report(r);
    // A refused case must exit 1 and count no right logins. An accepted case must exit 0 and count
    // both of its 2 logins.
    EXPECT_EQ(r.exit, c.right ? 0 : 1) << r.out << r.err;
    EXPECT_EQ(report.value("right", 0), c.right ? 2 : 0) << r.out;
  }
  // The bare handshakes ran no attempt.
  EXPECT_EQ(mutual->Settled().attempts(), 2u);
}

// No server is started here. Each case must be refused with exit 2 and its message, whatever
// address it names.
TEST_F(LoadCommand, RefusesOptionsItWouldIgnore) {
  const std::string ca = dir_ / "pki/ca.pem";
  const std::vector<std::string> users = {"--user-pattern", "u%d", "--users-count", "2", "--password-pattern", "p%s"};
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--connect", "127.0.0.1:1", "--ldap-bind", "ldaps://127.0.0.1:1"}, "exclude each other"},
      {{"--connect", "127.0.0.1:1", "--handshake-only", "--silent"}, "exclude each other"},
      {{"--ldap-bind", "ldaps://127.0.0.1:1", "--ldap-dn-pattern", "uid=%s", "--answer", "chap"}, "go with --connect"},
      {{"--ldap-bind", "ldaps://127.0.0.1:1", "--ldap-dn-pattern", "uid=%s", "--tls-name", "x"}, "go with --connect"},
      {{"--connect", "127.0.0.1:1", "--handshake-only", "--wrong-every", "2"}, "never logs in"},
      {{"--connect", "127.0.0.1:1", "--silent", "--reuse"}, "need logins"},
      {{"--connect", "127.0.0.1:1", "--answer", "morse"}, "unknown kind"},
      {{"--connect", "127.0.0.1:1", "--answer", "hedra-pivo"}, "--broker-key"},
      {{"--connect", "127.0.0.1:1", "--broker-key", "k"}, "goes with --answer hedra-pivo"},
      {{"--connect", "127.0.0.1:1", "--tls-cert", ca}, "both its certificate file and its key file"},
      {{"--connect", "127.0.0.1:1", "--timeout", "0"}, "--timeout"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Every case also gets a CA and a full set of user options, so the refusal comes from the
    // options the case lists and not from missing ones.
    args.insert(args.end(), {"--tls-ca", ca});
    args.insert(args.end(), users.begin(), users.end());
    const Finished r = Load(dir_, args);
    EXPECT_EQ(r.exit, 2) << ::testing::PrintToString(c.args) << ": " << r.err;
    // Only a substring of standard error is checked, so the rest of each message can change
    // without breaking the test.
    EXPECT_NE(r.err.find(c.says), std::string::npos) << ::testing::PrintToString(c.args) << ": " << r.err;
  }
}

}  // namespace
