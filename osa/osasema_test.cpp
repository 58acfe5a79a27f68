/*
 * Tests the semaphores through both interfaces. The cases cover the deadline arithmetic on its
 * own, the checks made when a handle is allocated, waits that take units, block or time out, the
 * refusal of a post on a full count, wake-ups that bring no unit, negative counts, and the
 * cancellation of a blocked waiter. Blocking is checked with calls on other threads that must be
 * seen blocked before the post that should release them. The fixture frees any handle a test
 * allocated and reads the count through OSA_QuerySemaphore.
 */
#include "osa/osasema.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <chrono>
#include <thread>

#include "osa/osatest_support.h"
#include "osa/osathrd.h"

namespace {

TEST(OsaSemaphoreDeadline, AddsMillisecondsToTheWallClock) {
  struct Case {
    std::int64_t s;
    std::uint32_t u, ms;
    std::int64_t wantSec;
    long wantNsec;
  };
  // In the fourth case, 500000 microseconds plus 500 ms add up to exactly one second, giving 11
  // seconds and 0 nanoseconds. In the last, 4294967294 ms splits into 4294967 seconds and 294 ms,
  // so n = (1 + 294000) * 1000 = 294001000, which is below a second and adds nothing more.
  const Case cases[] = {
      {10, 800000, 1500, 12, 300000000},
      {10, 0, 0, 10, 0},
      {10, 999999, 999, 11, 998999000},  // the largest nanosecond sum
      {10, 500000, 500, 11, 0},
      {10, 1, 0xFFFFFFFEu, 10 + 4294967 + 0, 294000000 + 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.u) + "us + " + std::to_string(c.ms) + "ms");
    const timespec d = osa::SemaphoreDeadline(c.s, c.u, c.ms);
    EXPECT_EQ(d.tv_sec, c.wantSec);
    EXPECT_EQ(d.tv_nsec, c.wantNsec);
  }
}

class OsaSemaphore : public ::testing::Test {
 protected:
  // Frees the handle only if the test allocated one; a failed free fails the test.
  void TearDown() override {
    if (h != nullptr) {
      EXPECT_EQ(OSA_FreeSemaphore(h), 0);
    }
  }
  std::int32_t Count() {
    // The -99 sentinel shows whether the query wrote the value at all.
    std::int32_t v = -99;
    EXPECT_EQ(OSA_QuerySemaphore(h, &v), 0);
    return v;
  }
  OSA_Semaphore* h = nullptr;
};

TEST_F(OsaSemaphore, AllocRefusesReservedArgumentsAndNullOut) {
  struct Case {
    std::int32_t a, b;
    bool withOut;
  };
  const Case cases[] = {{1, 0, true}, {0, 1, true}, {0, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + "," + std::to_string(c.b) + (c.withOut ? "" : " null out"));
    // out starts out non-null, so a null afterwards shows that the allocation cleared it.
    OSA_Semaphore* out = reinterpret_cast<OSA_Semaphore*>(this);
    EXPECT_EQ(OSA_AllocSemaphore(nullptr, c.a, c.b, 1, c.withOut ? &out : nullptr), -2);
    if (c.withOut) {
      EXPECT_EQ(out, nullptr);
    }
  }
}

TEST_F(OsaSemaphore, WaitsTakeUnitsAndBlockAtZero) {
  ASSERT_EQ(OSA_AllocSemaphore(nullptr, 0, 0, 2, &h), 0);
  EXPECT_EQ(OSA_WaitForeverOnSemaphore(h), 0);
  EXPECT_EQ(OSA_WaitForeverOnSemaphore(h), 0);
  EXPECT_EQ(Count(), 0);
  // The count is 0, so this third wait must block on its own thread until the post below.
  osa::test::BlockingCall third([&] { return OSA_WaitForeverOnSemaphore(h); });
  ASSERT_TRUE(third.Blocked());
  EXPECT_EQ(OSA_PostSemaphore(h), 0);
  EXPECT_EQ(third.Join(), 0);
  EXPECT_EQ(Count(), 0);
}

TEST_F(OsaSemaphore, TimedWaitWithoutUnits) {
  ASSERT_EQ(OSA_AllocSemaphore(nullptr, 0, 0, 0, &h), 0);
  // With 0 ms the deadline is already due, so the wait times out at once without taking anything.
  EXPECT_EQ(OSA_WaitOnSemaphore(h, 0), ETIMEDOUT);
  EXPECT_EQ(Count(), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(OSA_WaitOnSemaphore(h, 30), ETIMEDOUT);
  // The bound is one millisecond under the time-out, because the deadline comes from the wall
  // clock while this measure uses the steady clock.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
  EXPECT_EQ(Count(), 0);

  EXPECT_EQ(OSA_PostSemaphore(h), 0);
  EXPECT_EQ(OSA_WaitOnSemaphore(h, 0), 0);  // a unit is there: no waiting at all
  EXPECT_EQ(Count(), 0);
}

// A post on a full count is refused and the count stays: wrapping it would
// leave a semaphore that had every unit with none.
TEST(OsaSemaphorePost, RefusedOnAFullCount) {
  struct Case {
    const char* label;
    std::function<std::int32_t()> post;
    std::function<std::int32_t()> count;
    std::function<void()> done;
  };
  OSA_Semaphore* h = nullptr;
  // Both semaphores start one below INT_MAX, so the first post reaches INT_MAX and the second is
  // refused.
  ASSERT_EQ(OSA_AllocSemaphore(nullptr, 0, 0, INT_MAX - 1, &h), 0);
  semx_t sem;
  ASSERT_EQ(semx_init(&sem, 0, INT_MAX - 1), 0);
  const Case cases[] = {
      {"OSA_PostSemaphore", [&] { return OSA_PostSemaphore(h); },
       [&] {
         std::int32_t v = -99;
         EXPECT_EQ(OSA_QuerySemaphore(h, &v), 0);
         return v;
       },
       [&] { EXPECT_EQ(OSA_FreeSemaphore(h), 0); }},
      {"semx_post", [&] { return semx_post(&sem); },
       [&] {
         std::int32_t v = -99;
         EXPECT_EQ(semx_getvalue(&sem, &v), 0);
         return v;
       },
       [&] { EXPECT_EQ(semx_destroy(&sem), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.post(), 0);
    EXPECT_EQ(c.count(), INT_MAX);
    // The refusal leaves the count at INT_MAX instead of wrapping it.
    EXPECT_EQ(c.post(), EOVERFLOW);
    EXPECT_EQ(c.count(), INT_MAX);
    c.done();
  }
}

TEST_F(OsaSemaphore, PostWakesATimedWaiter) {
  ASSERT_EQ(OSA_AllocSemaphore(nullptr, 0, 0, 0, &h), 0);
  osa::test::BlockingCall waiter([&] { return OSA_WaitOnSemaphore(h, 60000); });
  ASSERT_TRUE(waiter.Blocked());
  EXPECT_EQ(OSA_PostSemaphore(h), 0);
  EXPECT_EQ(waiter.Join(), 0);
  EXPECT_EQ(Count(), 0);
}

// Wake-ups without a post send the waiter back to wait for the same deadline;
// it never takes a unit that is not there.
TEST(OsaSemx, WakeWithoutPostKeepsWaiting) {
  semx_t sem;
  ASSERT_EQ(semx_init(&sem, 0, 0), 0);
  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] {
    // With no post ever made, this wait must run to its 200 ms deadline.
    EXPECT_EQ(semx_timedwait(&sem, 200), ETIMEDOUT);
    done.store(true);
  });
  // Broadcasts under the mutex, again and again, to wake the waiter with no unit to take, until it
  // has returned.
  while (!done.load()) {
    OSA_mutex_lock(&sem.mutex);
    pthread_cond_broadcast(&sem.cond);
    OSA_mutex_unlock(&sem.mutex);
    std::this_thread::yield();
  }
  waiter.join();
  // Shows that the repeated wake-ups did not end the wait early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(199));
  std::int32_t v = -99;
  EXPECT_EQ(semx_getvalue(&sem, &v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(semx_destroy(&sem), 0);
}

TEST(OsaSemx, CountsPostsAndWaits) {
  semx_t sem;
  ASSERT_EQ(semx_init(&sem, 0, 0), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(semx_post(&sem), 0);
  std::int32_t v = -99;
  EXPECT_EQ(semx_getvalue(&sem, &v), 0);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(semx_wait(&sem), 0);
  // A zero time-out still succeeds when a unit is there, leaving 1 of the 3 units posted.
  EXPECT_EQ(semx_timedwait(&sem, 0), 0);
  EXPECT_EQ(semx_getvalue(&sem, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(semx_destroy(&sem), 0);
  // A successful destroy leaves the count at 0.
  EXPECT_EQ(sem.count, 0);
}

// A negative count holds no units: waits block on it as on zero.
TEST(OsaSemx, NegativeCountHasNoUnits) {
  semx_t sem;
  // An initial value of -1 is stored as it is.
  ASSERT_EQ(semx_init(&sem, 0, -1), 0);
  EXPECT_EQ(semx_timedwait(&sem, 0), ETIMEDOUT);
  osa::test::BlockingCall waiter([&] { return semx_wait(&sem); });
  ASSERT_TRUE(waiter.Blocked());
  EXPECT_EQ(semx_post(&sem), 0);  // count 0: still nothing to take
  EXPECT_EQ(semx_post(&sem), 0);
  // The second post raises the count to 1 and the waiter takes it, leaving 0.
  EXPECT_EQ(waiter.Join(), 0);
  EXPECT_EQ(sem.count, 0);
  EXPECT_EQ(semx_destroy(&sem), 0);
}

// A waiter cancelled in its wait lets go of the mutex and takes nothing.
TEST(OsaSemx, CancelledWaiterReleasesTheMutex) {
  semx_t sem;
  ASSERT_EQ(semx_init(&sem, 0, 0), 0);
  std::atomic<pid_t> tid{0};
  struct Arg {
    semx_t* sem;
    std::atomic<pid_t>* tid;
  } arg{&sem, &tid};
  pthread_t t;
  ASSERT_EQ(OSA_pthread_create(
                &t, nullptr,
                [](void* p) -> void* {
                  auto* a = static_cast<Arg*>(p);
                  a->tid->store(osa::test::ThreadId());
                  semx_wait(a->sem);
                  return nullptr;
                },
                &arg),
            0);
  while (tid.load() == 0 || !osa::test::IsSleeping(tid.load())) std::this_thread::yield();
  ASSERT_EQ(pthread_cancel(t), 0);
  void* result = nullptr;
  ASSERT_EQ(OSA_pthread_join(t, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  // The lock can be taken, which shows that the clean-up released the mutex the cancelled waiter
  // held.
  EXPECT_EQ(OSA_mutex_trylock(&sem.mutex), 0);
  EXPECT_EQ(OSA_mutex_unlock(&sem.mutex), 0);
  EXPECT_EQ(sem.count, 0);
  EXPECT_EQ(semx_destroy(&sem), 0);
}

TEST(OsaThread, WrappersPassThrough) {
  EXPECT_NE(OSA_pthread_equal(OSA_pthread_self(), OSA_pthread_self()), 0);
  pthread_t t;
  static int value = 7;
  // The exit value is static so it outlives the thread, and join must hand back that same pointer.
  ASSERT_EQ(OSA_pthread_create(&t, nullptr, [](void*) -> void* { OSA_pthread_exit(&value); }, nullptr), 0);
  EXPECT_EQ(OSA_pthread_equal(t, OSA_pthread_self()), 0);
  void* result = nullptr;
  EXPECT_EQ(OSA_pthread_join(t, &result), 0);
  EXPECT_EQ(result, &value);
  // Signal 0 only checks that the thread exists; nothing is delivered.
  EXPECT_EQ(OSA_pthread_kill(OSA_pthread_self(), 0), 0);
}

}  // namespace
