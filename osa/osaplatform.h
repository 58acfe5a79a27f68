// The platform services the layer reaches through one function each, where a
// test needs to put something else in their place: the wall clock, the
// scheduler's yield, descriptor reads and writes, and the three fixed paths.
// The osaplatform_*.cpp units define them for the modules; the layer's tests
// link their own definitions (test_platform.cpp) ahead of the library instead,
// so the modules carry no hook and no state for them.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace osa::platform {

// Seconds and microseconds since 1 January 1970 UTC.
void WallClock(std::int64_t* seconds, std::int64_t* micros);
// Gives the processor away once.
void Yield();
// One read or write on a descriptor, with the platform's result.
ssize_t Read(int fd, void* buf, std::size_t n);
ssize_t Write(int fd, const void* buf, std::size_t n);
// "/dev/urandom", "/etc/tarn.cfg" and "/tmp/tarn.log".
const char* RandomDevice();
const char* ConfigFile();
const char* DefaultTraceFile();

}  // namespace osa::platform
