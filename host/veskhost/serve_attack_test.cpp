// `veskhost serve` under attack, as processes: `veskhost load` guesses from
// one loopback address, trickles attempts and holds silent connections from
// others, while clients of their own addresses log in. The guesser gets its
// tries and no more, then its source is refused before TLS; a trickling or
// silent source holds only its own share; the others are never refused.
#include <gtest/gtest.h>

#include <fstream>

#include "host/veskhost/serve_fixture.h"

namespace {

using namespace veskhost::testing;

class UnderAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    const Finished init = Veskhost(dir_, {"tls-init", dir_ / "tls"});
    ASSERT_EQ(init.exit, 0) << init.err;
    const Finished set = Veskhost(dir_, {"user", "set", "victim", "--password", "Right Pass 7", "--directory", db_});
    ASSERT_EQ(set.exit, 0) << set.err;
    std::ofstream(dir_ / "victim.users") << "victim:Right Pass 7\n";
  }
  std::vector<std::string> Serve(std::vector<std::string> more) {
    return Cat({"--directory", db_, "--tls-cert", dir_ / "tls/server.pem", "--tls-key", dir_ / "tls/server.key"},
               more);
  }
  // A load run to its end; its report.
  Json Load(const ServeProcess& server, std::vector<std::string> more, const std::string& stem) {
    const Finished r = vesk::net::testing::RunToEnd(
        VESKHOST_PATH,
        Cat({"load", "--connect", server.address(), "--tls-ca", dir_ / "tls/ca.pem", "--json", "--timeout", "10"},
            more),
        dir_, stem);
    const Json report = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << r.out << r.err;
    return report;
  }
  static std::uint64_t Failures(const Json& report, const std::string& name) {
    return report.contains("failures") ? report["failures"].value(name, std::uint64_t{0}) : 0;
  }

  TempDir dir_;
  std::string db_ = dir_ / "users.db";
};

TEST_F(UnderAttack, AGuesserGetsItsTriesThenItsSourceIsRefusedAndOthersAreNot) {
  ServeProcess server(dir_, Serve({"--max-auth-tries", "2", "--penalty-offences", "3", "--penalty-first", "60"}));
  ASSERT_FALSE(server.address().empty());
  const Json guess = Load(server,
                          {"--users", dir_ / "victim.users", "--guess", "--sources", "127.0.0.2", "--concurrency",
                           "1", "--logins", "10"},
                          "guess");
  // Two tries on the first connection, the connection closed; a third on the
  // next, which begins the penalty; then nothing but refusals.
  EXPECT_EQ(guess.value("right", 0), 3) << guess.dump();
  EXPECT_EQ(guess.value("wrong_accepted", 0), 0);
  EXPECT_EQ(Failures(guess, "too many tries"), 1u) << guess.dump();
  EXPECT_EQ(Failures(guess, "source refused"), 1u) << guess.dump();
  const std::vector<Json> penalties = server.Events("penalty");
  ASSERT_EQ(penalties.size(), 1u);
  EXPECT_EQ(penalties[0]["source"], "127.0.0.2/32");

  // The right password from the penalised address is refused before TLS;
  // from another address it gets in.
  const Json blocked = Load(server, {"--users", dir_ / "victim.users", "--sources", "127.0.0.2", "--logins", "1"},
                            "blocked");
  EXPECT_EQ(blocked.value("right", 0), 0) << blocked.dump();
  const Json other = Load(server, {"--users", dir_ / "victim.users", "--sources", "127.0.0.3", "--logins", "3"},
                          "other");
  EXPECT_EQ(other.value("right", 0), 3) << other.dump();
}

TEST_F(UnderAttack, TricklingAndSilentSourcesHoldOnlyTheirShareWhileOthersLogIn) {
  ServeProcess server(dir_, Serve({"--max-source-attempts", "2", "--max-source-startups", "2", "--message-timeout",
                                   "2", "--penalty-offences", "0"}));
  ASSERT_FALSE(server.address().empty());
  auto args = [&](std::vector<std::string> more) {
    return Cat({"load", "--connect", server.address(), "--tls-ca", dir_ / "tls/ca.pem", "--json", "--timeout", "30"},
               more);
  };
  // Held in the background while the clients log in.
  const pid_t trickle = SpawnVeskhost(args({"--trickle-attempt", "--concurrency", "8", "--logins", "8", "--sources",
                                            "127.0.0.4", "--interval", "1"}),
                                      dir_ / "trickle.out", dir_ / "trickle.err");
  const pid_t silent = SpawnVeskhost(
      args({"--silent-tcp", "--concurrency", "6", "--logins", "6", "--sources", "127.0.0.5"}), dir_ / "silent.out",
      dir_ / "silent.err");
  ASSERT_GT(trickle, 0);
  ASSERT_GT(silent, 0);
  const Json clients = Load(
      server, {"--users", dir_ / "victim.users", "--sources", "127.0.1.1+4", "--concurrency", "4", "--logins", "40"},
      "clients");
  EXPECT_EQ(clients.value("right", 0), 40) << clients.dump();
  EXPECT_EQ(Failures(clients, "server busy"), 0u);
  WaitExit(trickle);
  WaitExit(silent);
  // Every silent connection was closed by the server: two by their time-out,
  // the rest at once, over the source's cap.
  const Json silentReport = Json::parse(Slurp(dir_ / "silent.out"), nullptr, false);
  ASSERT_FALSE(silentReport.is_discarded()) << Slurp(dir_ / "silent.err");
  EXPECT_EQ(silentReport.value("right", 0), 6) << silentReport.dump();
  std::size_t capped = 0;
  for (const Json& r : server.Events("refused")) {
    capped += r.value("reason", "") == "the source is at its cap of connections before their hello" ? 1 : 0;
  }
  EXPECT_GE(capped, 4u);
  EXPECT_EQ(server.Stop(), 0);
  const std::vector<Json> accounting = server.Events("accounting");
  ASSERT_FALSE(accounting.empty());
  // The trickling source's two, and the clients' four; a client may begin
  // its next attempt before the server has counted the end of its last, so
  // each client may briefly count twice.
  EXPECT_LE(accounting.back()["attempts"]["peak"].get<unsigned>(), 2u + 2 * 4u) << accounting.back().dump();
}

}  // namespace
