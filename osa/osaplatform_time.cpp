// The clock and the scheduler of osaplatform.h, each platform service family in
// a unit of its own so that a module pulls in only what it calls.
#include <sched.h>
#include <sys/time.h>

#include "osa/osaplatform.h"

void osa::platform::WallClock(std::int64_t* seconds, std::int64_t* micros) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  *seconds = tv.tv_sec;
  *micros = tv.tv_usec;
}

void osa::platform::Yield() { sched_yield(); }
