// A child a test starts goes when the test does, even a test that dies
// before it can stop its child.
#include "host/net/testing/program.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>

#include "host/net/stream.h"

namespace vesk::net::testing {
namespace {

TEST(SpawnTied, AChildEndsWhenTheProcessThatStartedItDies) {
  TempDir dir;
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  UniqueFd reading(report[0]);
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    // A test that starts a long-lived child and then dies without stopping it.
    const pid_t child = SpawnTied("/bin/sleep", {"120"}, {"/dev/null", dir / "out", dir / "err"});
    // Dies only once the child runs, so that what ends the child is the tie,
    // not a start that found its parent gone.
    const auto deadline = After(std::chrono::seconds(10));
    while (Slurp("/proc/" + std::to_string(child) + "/comm") != "sleep\n" && Clock::now() < deadline) {
      usleep(1000);
    }
    const ssize_t ignored = write(report[1], &child, sizeof child);
    (void)ignored;
    abort();
  }
  close(report[1]);
  pid_t child = -1;
  ASSERT_EQ(read(reading.get(), &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ASSERT_GT(child, 0) << "the child did not start";
  EXPECT_EQ(WaitExit(test), 128 + SIGABRT);
  // No longer ours to wait for (its parent is gone): watched by its pidfd.
  UniqueFd watch(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
  if (!watch.valid()) {
    EXPECT_EQ(errno, ESRCH);  // already gone
    return;
  }
  const bool ended = WaitFor(watch.get(), POLLIN, After(std::chrono::seconds(20))) == Wait::kReady;
  EXPECT_TRUE(ended) << "the child outlived the process that started it";
  if (!ended) kill(child, SIGKILL);
}

}  // namespace
}  // namespace vesk::net::testing
