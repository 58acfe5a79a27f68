// Test-only definitions of the layer's platform services, each behind a hook.
// Linked ahead of the layer's library, they keep the osaplatform_*.cpp units out
// of the test program: every function of osaplatform.h must be defined here.
#include "osa/test_platform.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "osa/osaplatform.h"
#include "osa/osastate.h"

namespace {

// The real paths; each path setter falls back to its default here when given nullptr.
constexpr const char* kRandomDevice = "/dev/urandom";
constexpr const char* kConfigFile = "/etc/tarn.cfg";
constexpr const char* kDefaultTraceFile = "/tmp/tarn.log";

// Each hook is atomic so a test thread can set or clear it while other threads call the service;
// nullptr means the real call is made.
std::atomic<osa::test::WallClockFn> wallClock{nullptr};
std::atomic<osa::test::YieldFn> yield{nullptr};
std::atomic<osa::test::ReadFn> readFn{nullptr};
std::atomic<osa::test::WriteFn> writeFn{nullptr};
std::atomic<const char*> randomDevice{kRandomDevice};
std::atomic<const char*> configFile{kConfigFile};
std::atomic<const char*> defaultTraceFile{kDefaultTraceFile};

}  // namespace

void osa::platform::WallClock(std::int64_t* seconds, std::int64_t* micros) {
  if (const auto hook = wallClock.load()) return hook(seconds, micros);
  // Seconds and the microseconds within that second come from one clock reading: 1.5 s after the
  // epoch gives 1 and 500000.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  *seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  *micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 1000000;
}

void osa::platform::Yield() {
  if (const auto hook = yield.load()) return hook();
  sched_yield();
}

ssize_t osa::platform::Read(int fd, void* buf, std::size_t n) {
  const auto hook = readFn.load();
  return hook != nullptr ? hook(fd, buf, n) : ::read(fd, buf, n);
}
ssize_t osa::platform::Write(int fd, const void* buf, std::size_t n) {
  const auto hook = writeFn.load();
  return hook != nullptr ? hook(fd, buf, n) : ::write(fd, buf, n);
}

// The pointer is returned as stored, so the text must stay alive while it is set, as the header
// requires.
const char* osa::platform::RandomDevice() { return randomDevice.load(); }
const char* osa::platform::ConfigFile() { return configFile.load(); }
const char* osa::platform::DefaultTraceFile() { return defaultTraceFile.load(); }

void osa::test::SetWallClock(WallClockFn clock) { wallClock.store(clock); }
void osa::test::SetYield(YieldFn hook) { yield.store(hook); }
// Passing nullptr for both restores the real descriptor reads and writes.
void osa::test::SetFileIo(ReadFn read, WriteFn write) {
  readFn.store(read);
  writeFn.store(write);
}
// A nullptr argument restores the default path instead of being stored, so the path getters never
// return null.
void osa::test::SetRandomDevice(const char* path) { randomDevice.store(path != nullptr ? path : kRandomDevice); }
void osa::test::SetConfigPath(const char* path) { configFile.store(path != nullptr ? path : kConfigFile); }
void osa::test::SetDefaultTraceFile(const char* path) {
  defaultTraceFile.store(path != nullptr ? path : kDefaultTraceFile);
  // The name buffer is zeroed first and at most its size minus one bytes are copied, so the name
  // stays terminated even when the path is longer than the buffer.
  std::memset(osa::OSA_TraceFileName, 0, sizeof osa::OSA_TraceFileName);
  std::strncpy(osa::OSA_TraceFileName, defaultTraceFile.load(), sizeof osa::OSA_TraceFileName - 1);
}
