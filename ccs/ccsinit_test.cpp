// The facade's lifecycle against the crypto service stand-in: the reference
// count, registration, the failure rows, the module identifier and the state
// lock between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "ccs/ccs.h"
#include "ccs/ccsstate.h"
#include "ccs/scoped.h"
#include "ccs/test_platform.h"
#include "method/status.h"
#include "osa/osactx.h"
#include "osa/test_platform.h"
#include "platform/tarn/tarn_control.h"

namespace {

using wistra::kStatusFacadeDown;
using wistra::kStatusFacadeNoMemory;
using wistra::kStatusInvalidArgument;

// Always fails, so when installed CCS_Init meets no memory for the registration.
void* NoMemory(std::size_t) { return nullptr; }

// Up exactly when a wrapper gets through to the service.
bool FacadeUp() {
  ccs::ScopedContext context;
  const std::int32_t rc = context.Create();
  // Any status other than 0 or kStatusFacadeDown fails the test, so an unrelated error is never
  // counted as the facade being down.
  EXPECT_TRUE(rc == 0 || rc == kStatusFacadeDown) << rc;
  return rc == 0;
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    CCS_ShutdownAll();
    TarnControl_Reset();
  }
  // The hooks that single tests install are removed before the final CCS_ShutdownAll, so it runs
  // with the platform defaults and none of them leak into later tests.
  void TearDown() override {
    ccs::test::SetRegistrationAllocator(nullptr);
    osa::test::SetWallClock(nullptr);
    osa::test::SetYield(nullptr);
    CCS_ShutdownAll();
  }
  // Its address is the non-null caller given to CCS_Init and goes into the module identifier.
  int caller_ = 0;
};

enum class Step { Init, InitNull, Shutdown, ShutdownAll, RefuseRegistration, NoMemory, Flags0, Flags1 };

struct LifecycleCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::int32_t> results;  // one per step that returns a status
  bool up;
  std::int32_t counter;
  std::uint32_t registrations;  // CCSX_Register calls
  std::uint32_t goodbyes;
};

constexpr std::int32_t kRefused = -1234;

TEST_F(Lifecycle, TransitionsAndFailureRows) {
  using S = Step;
  // Shutting down while down takes InitCounter below zero (0 to -1) without a goodbye; an init
  // from -1 brings the facade up at 0, and a further shutdown takes it to -1 and tears down. An
  // init while up only counts, so a registration failure armed then is never reached and the
  // result is 0.
  const LifecycleCase cases[] = {
      {"init", {S::Init}, {0}, true, 1, 1, 0},
      {"null caller", {S::InitNull}, {kStatusInvalidArgument}, false, 0, 0, 0},
      {"null caller, then init", {S::InitNull, S::Init}, {kStatusInvalidArgument, 0}, true, 1, 1, 0},
      {"init twice, shut down once", {S::Init, S::Init, S::Shutdown}, {0, 0}, true, 1, 1, 0},
      {"init twice, shut down twice", {S::Init, S::Init, S::Shutdown, S::Shutdown}, {0, 0}, false, 0, 1, 1},
      {"init three times, shut down all", {S::Init, S::Init, S::Init, S::ShutdownAll}, {0, 0, 0}, false, 0, 1, 1},
      {"shut down while down", {S::Shutdown}, {}, false, -1, 0, 0},
      {"shut down all while down", {S::Shutdown, S::ShutdownAll}, {}, false, 0, 0, 0},
      {"shut down while down, then init", {S::Shutdown, S::Init}, {0}, true, 0, 1, 0},
      {"below zero, init, shut down", {S::Shutdown, S::Init, S::Shutdown}, {0}, false, -1, 1, 1},
      {"registration refused", {S::RefuseRegistration}, {kRefused}, false, 0, 1, 0},
      {"registration refused, then init", {S::RefuseRegistration, S::Init}, {kRefused, 0}, true, 1, 2, 0},
      {"refused while up changes nothing", {S::Init, S::RefuseRegistration}, {0, 0}, true, 2, 1, 0},
      {"no memory to register", {S::NoMemory}, {kStatusFacadeNoMemory}, false, 0, 0, 0},
      {"no memory, then init", {S::NoMemory, S::Init}, {kStatusFacadeNoMemory, 0}, true, 1, 1, 0},
      {"flags while down", {S::Flags0, S::Flags1}, {0, kStatusInvalidArgument}, false, 0, 0, 0},
      {"flags while up", {S::Init, S::Flags1, S::Flags0}, {0, kStatusInvalidArgument, 0}, true, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts down, at InitCounter 0 and with cleared records, since SetUp runs only once
    // for the whole table.
    CCS_ShutdownAll();
    TarnControl_Reset();
    std::vector<std::int32_t> results;
    for (Step step : c.steps) {
      switch (step) {
        case S::Init: results.push_back(CCS_Init(&caller_)); break;
        case S::InitNull: results.push_back(CCS_Init(nullptr)); break;
        case S::Shutdown: CCS_Shutdown(); break;
        case S::ShutdownAll: CCS_ShutdownAll(); break;
        case S::RefuseRegistration:
          ASSERT_EQ(TarnControl_FailNext("CCSX_Register", kRefused, 1), 0);
          results.push_back(CCS_Init(&caller_));
          break;
        case S::NoMemory:
          // Restored at once, so any later step in the same row registers normally.
          ccs::test::SetRegistrationAllocator(&NoMemory);
          results.push_back(CCS_Init(&caller_));
          ccs::test::SetRegistrationAllocator(nullptr);
          break;
        case S::Flags0: results.push_back(CCS_SetInitFlags(0)); break;
        case S::Flags1: results.push_back(CCS_SetInitFlags(1)); break;
      }
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(ccs::InitCounter, c.counter);
    EXPECT_EQ(TarnControl_CallCount("CCSX_Register"), c.registrations);
    EXPECT_EQ(TarnControl_CallCount("CCSX_Goodbye"), c.goodbyes);
    // Registered with the service exactly while up, and hModule 0 while down.
    EXPECT_EQ(TarnControl_RegisteredCount(), c.up ? 1u : 0u);
    // CCS_Init's unwind zeroes hModule on each failure after it is set, and TearDown zeroes it on
    // shutdown.
    EXPECT_EQ(ccs::hModule == 0, !c.up);
    EXPECT_EQ(FacadeUp(), c.up);
    // The state lock is free again: this would spin for ever otherwise.
    CCS_ShutdownAll();
  }
}

// Fixes the clock for the identifier tests.
std::atomic<std::int64_t> fixedSeconds{0};
void FixedClock(std::int64_t* seconds, std::int64_t* micros) {
  *seconds = fixedSeconds.load();
  *micros = 999999;
}

TEST_F(Lifecycle, ReinitialisingMakesAndRegistersANewIdentifier) {
  osa::test::SetWallClock(&FixedClock);
  std::uint32_t ids[2] = {};
  const std::int64_t times[2] = {1000, 2000};
  for (int i = 0; i < 2; ++i) {
    fixedSeconds = times[i];
    ASSERT_EQ(CCS_Init(&caller_), 0);
    // Kept from hModule and checked against what CCSX_Register received, so the identifier kept is
    // the one registered.
    ids[i] = ccs::hModule;
    std::uint32_t registered = 0;
    ASSERT_EQ(TarnControl_LastModule("CCSX_Register", &registered), 0);
    EXPECT_EQ(registered, ids[i]);
    CCS_Shutdown();
  }
  EXPECT_EQ(TarnControl_CallCount("CCSX_Register"), 2u);
  // The goodbye carries the first identifier, so a shutdown ends the registration under the
  // identifier it was made with.
  EXPECT_EQ(TarnControl_CallCountFor("CCSX_Goodbye", ids[0]), 1u);
  // Same caller, same stack depth: the identifiers differ by the clock term,
  // (seconds << 10) | 10 * seconds, alone.
  const auto term = [](std::uint32_t s) { return (s << 10) | (s * 10u); };
  EXPECT_EQ(ids[0] ^ ids[1], term(1000) ^ term(2000));
}

TEST_F(Lifecycle, IdentifierFoldsTheWholeCallerAddress) {
  osa::test::SetWallClock(&FixedClock);
  fixedSeconds = 1000;
  // Two callers that differ only above bit 31 (on a 64-bit build) or in bit 4.
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(&caller_);
  // Two 20-bit shifts reach bit 40 with no shift count of 32 or more, because this expression is
  // still compiled on the 32-bit build.
  const std::uintptr_t other = sizeof(std::uintptr_t) > 4 ? base ^ ((std::uintptr_t{1} << 20) << 20) : base ^ 0x10;
  const std::uint32_t a = ccs::generateModuleID(reinterpret_cast<const void*>(base));
  const std::uint32_t b = ccs::generateModuleID(reinterpret_cast<const void*>(other));
  EXPECT_NE(a, b);
  // Both calls come from the same frame at the same clock reading, so every term but the folded
  // caller address cancels in the XOR.
  EXPECT_EQ(a ^ b, ccs::FoldAddress(base) ^ ccs::FoldAddress(other));
}

// Holds the first CCS_Init inside the state lock (in its clock reading) until
// the second thread has been seen spinning for the lock.
std::atomic<bool> releaseClock{false};
std::atomic<int> clockReads{0};
std::atomic<int> yields{0};
// Counts the read, then holds until released; CCS_Init reads the clock inside the state lock, so
// the first thread stays there holding it.
void BlockingClock(std::int64_t* seconds, std::int64_t* micros) {
  clockReads.fetch_add(1);
  while (!releaseClock.load()) std::this_thread::yield();
  *seconds = 1000;
  *micros = 0;
}
// Counts each yield, so a test can tell whether a waiter gave the processor away.
void CountingYield() {
  yields.fetch_add(1);
  std::this_thread::yield();
}

// Polls until done() holds, for at most two seconds; a broken lock shows as a
// failure, not as a hang.
template <typename F>
bool WaitUntil(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(Lifecycle, TwoThreadsInitialisingADownFacadeRegisterOnce) {
  releaseClock = false;
  clockReads = 0;
  yields = 0;
  osa::test::SetWallClock(&BlockingClock);
  osa::test::SetYield(&CountingYield);

  std::int32_t results[2] = {-1, -1};
  std::thread first([&] { results[0] = CCS_Init(&caller_); });
  // The second thread starts only once the first is inside the state lock, so it is sure to find
  // the lock held.
  EXPECT_TRUE(WaitUntil([] { return clockReads.load() > 0; }));
  std::thread second([&] { results[1] = CCS_Init(&caller_); });
  // The second thread spins at yield level 2, giving the processor away.
  const bool spun = WaitUntil([] { return yields.load() >= 3; });
  // Released whether or not the wait succeeded, so both threads can be joined and a failure
  // reported instead of a hang.
  releaseClock = true;
  first.join();
  second.join();
  EXPECT_TRUE(spun) << "the second CCS_Init did not wait for the state lock at yield level 2";

  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  // A single clock read and a single registration show the second CCS_Init found the facade up
  // once it had the lock and only counted itself.
  EXPECT_EQ(clockReads.load(), 1);
  EXPECT_EQ(TarnControl_CallCount("CCSX_Register"), 1u);
  EXPECT_EQ(ccs::InitCounter, 2);
  // Two shutdowns match the two inits; the facade goes down only at the second.
  CCS_Shutdown();
  EXPECT_TRUE(FacadeUp());
  CCS_Shutdown();
  EXPECT_FALSE(FacadeUp());
}

TEST_F(Lifecycle, ShutdownWaitsForARunningInitWithoutYielding) {
  releaseClock = false;
  clockReads = 0;
  yields = 0;
  osa::test::SetWallClock(&BlockingClock);
  osa::test::SetYield(&CountingYield);

  std::atomic<bool> shutdownDone{false};
  std::thread init([&] { EXPECT_EQ(CCS_Init(&caller_), 0); });
  EXPECT_TRUE(WaitUntil([] { return clockReads.load() > 0; }));
  std::thread shutdown([&] {
    CCS_Shutdown();
    shutdownDone = true;
  });
  // The sleep gives a shutdown that did not wait time to finish; shutdownDone still false shows it
  // is held at the state lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(shutdownDone.load());
  releaseClock = true;
  init.join();
  shutdown.join();

  // Shutdown spins at kYieldShutdown and retries at once, so the yield hook never runs even though
  // it waited; it then ran after the init, taking InitCounter from 1 to 0 and tearing down with
  // one goodbye.
  EXPECT_EQ(yields.load(), 0);
  EXPECT_EQ(ccs::InitCounter, 0);
  EXPECT_FALSE(FacadeUp());
  EXPECT_EQ(TarnControl_CallCount("CCSX_Goodbye"), 1u);
}

}  // namespace
