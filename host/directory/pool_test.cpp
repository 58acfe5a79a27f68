// The pool every store shares: no more connections than its size, every wait
// for one ended by the caller's deadline, a broken one closed and its place
// freed, and idle ones dropped at once when their server went away.
#include "host/directory/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vesk::directory {
namespace {

using namespace std::chrono_literals;

// A connection that counts how many of its kind are open.
struct Counted {
  explicit Counted(std::atomic<int>* open) : open(open) { ++*open; }
  ~Counted() { --*open; }
  std::atomic<int>* open;
};

TEST(Pool, AWaitForAConnectionEndsAtTheDeadlineAndAGivenBackOneIsTakenAgain) {
  std::atomic<int> open{0};
  Pool<Counted> pool(2);
  std::optional<Pool<Counted>::Lease> a = pool.Take(Clock::now());
  std::optional<Pool<Counted>::Lease> b = pool.Take(Clock::now());
  ASSERT_TRUE(a && b);
  // Both are rights to open one: nothing was idle.
  EXPECT_EQ(a->get(), nullptr);
  a->Fill(std::make_unique<Counted>(&open));
  b->Fill(std::make_unique<Counted>(&open));

  // Full: a caller gives up at its deadline instead of waiting on.
  EXPECT_FALSE(pool.Take(Clock::now() + 20ms).has_value());
  EXPECT_FALSE(pool.Take(Clock::now() - 1s).has_value());

  // A waiter is handed the connection given back while it waits.
  Counted* given = a->get();
  std::optional<Pool<Counted>::Lease> waited;
  std::thread waiter([&] { waited = pool.Take(Clock::now() + 60s); });
  a.reset();
  waiter.join();
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->get(), given);
  EXPECT_EQ(open, 2);
}

TEST(Pool, ABrokenConnectionIsClosedAndFreesItsPlace) {
  std::atomic<int> open{0};
  Pool<Counted> pool(1);
  {
    std::optional<Pool<Counted>::Lease> lease = pool.Take(Clock::now());
    ASSERT_TRUE(lease);
    lease->Fill(std::make_unique<Counted>(&open));
    lease->Discard();
    EXPECT_EQ(open, 0);
  }
  std::optional<Pool<Counted>::Lease> next = pool.Take(Clock::now());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->get(), nullptr);

  // A right to open that was never used frees its place too.
  next.reset();
  EXPECT_TRUE(pool.Take(Clock::now()).has_value());
}

TEST(Pool, DroppingTheIdleClosesThemAndFreesTheirPlaces) {
  std::atomic<int> open{0};
  Pool<Counted> pool(2);
  {
    std::optional<Pool<Counted>::Lease> a = pool.Take(Clock::now());
    std::optional<Pool<Counted>::Lease> b = pool.Take(Clock::now());
    a->Fill(std::make_unique<Counted>(&open));
    b->Fill(std::make_unique<Counted>(&open));
  }
  EXPECT_EQ(open, 2);
  pool.DropIdle();
  EXPECT_EQ(open, 0);
  std::optional<Pool<Counted>::Lease> a = pool.Take(Clock::now());
  std::optional<Pool<Counted>::Lease> b = pool.Take(Clock::now());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), nullptr);
  EXPECT_EQ(b->get(), nullptr);
}

}  // namespace
}  // namespace vesk::directory
