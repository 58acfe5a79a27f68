// A thousand attempts at once, held after their hellos until the server counts
// a thousand running: all served, none refused as busy, and the server's RSS
// with all of them held printed (the target is 128 MiB; above 192 MiB fails).
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "tests/faults/fault_fixture.h"

namespace {

using namespace wistra::faults;
using namespace std::chrono_literals;

// Used for the load's concurrency and logins and the server's --max-attempts alike, so every
// attempt is in flight at the same moment.
constexpr int kAttempts = 1000;
// The failing bound, 192 MiB in KiB, half again above the 128 MiB target.
constexpr std::uint64_t kRssLimitKib = 192 * 1024;

TEST(HeldAttempts, AThousandAtOnceAllServedWithinTheirMemory) {
  // Two descriptors per attempt, one at each end, plus 256 for the directory, the log and the
  // rest.
  ASSERT_TRUE(RaiseDescriptorLimit(2 * kAttempts + 256));
  TempDir dir;
  ASSERT_TRUE(RunOk(dir, {"tls-init", dir / "tls"}));
  const std::string db = dir / "held.db", ca = dir / "tls/ca.pem";
  const std::vector<User> users = Numbered("p", 64);
  Write(dir / "held.users", UsersFile(users));
  Write(dir / "held.ldif", ClearLdif(users, "o=few"));
  ASSERT_TRUE(RunOk(dir, {"user", "import", "--ldif", dir / "held.ldif", "--directory", db}));

  const std::string n = std::to_string(kAttempts);
  // Startups allowed at twice the attempts keep that limit from refusing any of the thousand, and
  // 120 s message timeouts outlast the hold.
  ServeProcess server(dir, ServeArgs(dir, db, {"--max-attempts", n, "--message-timeout", "120", "--max-startups",
                                               std::to_string(2 * kAttempts)}));
  ASSERT_FALSE(server.address().empty()) << "the server host did not say where it listens";
  // Sampled before any load, for the idle figure printed at the end.
  const std::uint64_t idle = RssKib(server.pid());
  LoadProcess held(dir, "held", server.address(), ca,
                   {"--users", dir / "held.users", "--concurrency", n, "--logins", n, "--hold-after-hello",
                    "--timeout", "120", "--time-limit", "300"},
                   LoadProcess::Gate::kPipe);
  ASSERT_TRUE(held.started());
  std::uint64_t running = 0;
  // Each try asks for a fresh accounting, which can itself wait up to 20 s; a load that exits ends
  // the wait.
  ASSERT_TRUE(PollUntil(
      120s, 200ms,
      [&] {
        const Json a = Accounting(server);
        running = a.is_discarded() ? 0 : Count(a, "attempts.running");
        return running >= static_cast<std::uint64_t>(kAttempts);
      },
      [&] { return !held.running(); }))
      << running << " attempts running, not " << kAttempts << "\n"
      << held.errors();
  // Sampled while every attempt is still held, before the gate lets them finish.
  const std::uint64_t rss = RssKib(server.pid());
  held.OpenGate();
  held.Finish(360s);
  EXPECT_TRUE(Clean(held, kAttempts));
  const Json a = Accounting(server);
  // Exactly a thousand at once; fewer means they were not all held together.
  EXPECT_EQ(Count(a, "attempts.peak"), static_cast<std::uint64_t>(kAttempts)) << "peak of attempts at once";
  EXPECT_EQ(Count(a, "connections.refused.busy"), 0u) << "attempts refused as busy";
  EXPECT_EQ(Count(a, "allocations.outstanding"), 0u);
  EXPECT_EQ(server.Stop(), 0);

  std::ostringstream figures;
  figures << kAttempts << " attempts running at once, all served; server RSS " << Mib(rss) << " with all of them held ("
          << Mib(idle) << " idle); target 128 MiB";
  std::cout << "held: " << figures.str() << std::endl;
  ::testing::Test::RecordProperty("figures", figures.str());
  EXPECT_LE(rss, kRssLimitKib) << "server RSS " << Mib(rss) << " with " << kAttempts << " attempts, far above 128 MiB";
}

}  // namespace
