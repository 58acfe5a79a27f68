// Connections that never send a hello, held open while clients log in: every
// login right (their latency printed, never judged), and each silent
// connection closed by a time-out error frame once its hello is overdue, and
// none before.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "tests/faults/fault_fixture.h"

namespace {

using namespace wistra::faults;
using namespace std::chrono_literals;

// Sizes the descriptor limit, the silent load's concurrency and login count, and the exact number
// of hello time-outs expected at the end.
constexpr int kSilent = 500;
// The silent load gives each connection 60 s and itself 150 s, so the server's 30 s close should
// come well before the load gives up on its own.
constexpr int kHelloSeconds = 30;
constexpr int kClients = 16;

TEST(SilentConnections, ClosedByTheirHelloTimeOutAndNoneBeforeWhileOthersLogIn) {
  // This allows twice kSilent descriptors plus 256 more, which is 1256 at kSilent = 500.
  ASSERT_TRUE(RaiseDescriptorLimit(2 * kSilent + 256));
  TempDir dir;
  ASSERT_TRUE(RunOk(dir, {"tls-init", dir / "tls"}));
  const std::string db = dir / "silent.db", ca = dir / "tls/ca.pem";
  const std::vector<User> users = Numbered("p", 64);
  Write(dir / "silent.users", UsersFile(users));
  Write(dir / "silent.ldif", ClearLdif(users, "o=few"));
  ASSERT_TRUE(RunOk(dir, {"user", "import", "--ldif", dir / "silent.ldif", "--directory", db}));

  ServeProcess server(dir, ServeArgs(dir, db, {"--message-timeout", std::to_string(kHelloSeconds)}));
  ASSERT_FALSE(server.address().empty()) << "the server host did not say where it listens";
  const std::string n = std::to_string(kSilent);
  LoadProcess silent(dir, "silent-conns", server.address(), ca,
                     {"--silent", "--concurrency", n, "--logins", n, "--timeout", std::to_string(kHelloSeconds + 30),
                      "--time-limit", std::to_string(kHelloSeconds + 120)});
  ASSERT_TRUE(silent.started());
  Json a;
  // The wait checks every 200 ms for up to 60 s and stops early if the silent load exits; `a`
  // keeps the last accounting it read, which the check below uses.
  ASSERT_TRUE(PollUntil(
      60s, 200ms,
      [&] {
        a = Accounting(server);
        return !a.is_discarded() && Count(a, "connections.open") >= static_cast<std::uint64_t>(kSilent);
      },
      [&] { return !silent.running(); }))
      << "fewer than " << kSilent << " connections open after 60 s, or the silent load ended\n"
      << silent.errors();
  // At this point every silent connection is open but none has reached its hello deadline.
  EXPECT_EQ(Count(a, "connections.refused.timed_out"), 0u) << "connections timed out before the logins";

  std::uint64_t logins = 0;
  Json clientReport;
  {
    // Wrong passwords are mixed in through --wrong-every, so failing logins also run beside the
    // silent connections.
    LoadProcess clients(dir, "silent-logins", server.address(), ca,
                        {"--users", dir / "silent.users", "--concurrency", std::to_string(kClients), "--seconds", "5",
                         "--wrong-every", "7"});
    ASSERT_TRUE(clients.started());
    // The scope ends the client load before the accounting is read again, so the checks below come
    // after every login has finished.
    clients.Finish(120s);
    logins = clients.report().value("logins", std::uint64_t{0});
    EXPECT_GT(logins, 0u) << clients.errors();
    EXPECT_TRUE(Clean(clients, logins));
    clientReport = clients.report();
  }
  // Still all open: the logins ran beside every one of them.
  a = Accounting(server);
  EXPECT_EQ(Count(a, "connections.refused.timed_out"), 0u) << "connections timed out during the logins";
  EXPECT_GE(Count(a, "connections.open"), static_cast<std::uint64_t>(kSilent))
      << "connections open after the logins";

  // Right: closed by the server with a time-out error frame before the load's own time-out.
  silent.Finish(std::chrono::seconds(kHelloSeconds + 180));
  EXPECT_TRUE(Clean(silent, kSilent));
  const double p50 = Number(silent.report(), "latency_ms.p50");
  // The median must be at least 30000 ms; a p50 of 29500 ms would mean half the connections were
  // closed before their hello was due.
  EXPECT_GE(p50, kHelloSeconds * 1000.0) << "half the silent connections were closed within " << p50
                                         << " ms, before the " << kHelloSeconds << " s hello time-out";
  a = Accounting(server);
  // The count must equal kSilent exactly: the client logins' connections must add no hello
  // time-outs of their own.
  EXPECT_EQ(Count(a, "connections.refused.timed_out"), static_cast<std::uint64_t>(kSilent))
      << "connections the server closed for an overdue hello";
  EXPECT_EQ(Count(a, "allocations.outstanding"), 0u);
  EXPECT_EQ(server.Stop(), 0);

  // snprintf cuts the line at 400 bytes instead of writing past the buffer if the figures run
  // long.
  char figures[400];
  std::snprintf(figures, sizeof figures,
                "%d connections without a hello held open while %d clients made %llu logins (%.0f/s): p50 %.1f ms, "
                "p99 %.1f ms, max %.1f ms; each silent connection closed with a time-out frame after %.1f ms (p50), "
                "%.1f ms at most, its hello due after %d s",
                kSilent, kClients, static_cast<unsigned long long>(logins),
                clientReport.value("logins_per_second", 0.0), Number(clientReport, "latency_ms.p50"),
                Number(clientReport, "latency_ms.p99"), Number(clientReport, "latency_ms.max"), p50,
                Number(silent.report(), "latency_ms.max"), kHelloSeconds);
  std::cout << "silent: " << figures << std::endl;
  ::testing::Test::RecordProperty("figures", figures);
}

}  // namespace
