// Test-only: the layer's platform services (osaplatform.h) with a hook each.
// A test program links test_platform.cpp ahead of the layer's library, and its
// definitions take the place of the real ones; nullptr restores the real
// behaviour.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace osa::test {

// The wall-clock reading under the clock operations, to fix the time.
using WallClockFn = void (*)(std::int64_t* seconds, std::int64_t* micros);
void SetWallClock(WallClockFn clock);
// The scheduler yield under OSA_YieldExecution, to count yields.
using YieldFn = void (*)();
void SetYield(YieldFn yield);
// The descriptor reads and writes under the file operations, to watch the
// chunks or to make a transfer fall short.
using ReadFn = ssize_t (*)(int fd, void* buf, std::size_t n);
using WriteFn = ssize_t (*)(int fd, const void* buf, std::size_t n);
void SetFileIo(ReadFn read, WriteFn write);
// The random device, the configuration file and the default log file; the
// caller keeps the text alive while it is set.
void SetRandomDevice(const char* path);
void SetConfigPath(const char* path);
// Also puts the path in the log's file name, as it would be at load.
void SetDefaultTraceFile(const char* path);

}  // namespace osa::test
