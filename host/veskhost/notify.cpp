/*
 * Sends state lines to the service manager through sd_notify, and builds the reloading message
 * stamped with the monotonic clock in microseconds.
 */
#include "host/veskhost/notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

namespace veskhost {

bool Notify(const std::string& state) { return sd_notify(0, state.c_str()) >= 0; }

std::string ReloadingState() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole seconds times a million plus nanoseconds over a thousand: 2 s and 500000 ns give
  // 2000500.
  const unsigned long long usec =
      static_cast<unsigned long long>(ts.tv_sec) * 1000000ull + static_cast<unsigned long long>(ts.tv_nsec) / 1000;
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
}

}  // namespace veskhost
