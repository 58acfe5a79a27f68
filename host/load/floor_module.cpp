// The floor a login is measured against: a module pair that exchanges exactly
// the messages of a current-form login against a plain password, with their
// sizes and in their order, and does nothing else. Loaded by a server host
// (--server-module) and a load generator (--client-module) in place of the real
// modules, it gives the cost of the frames and the hosts alone, over the same
// kept connections; the verification is added to it from the benchmark.
#include <cstdint>

#include "method/maf.h"

namespace {

struct Step {
  bool clientWrites;
  std::uint32_t size;
};
// Marker and version; wire_pwdInfo and its 16 bytes of extra data; the answer
// header and the salted SHA-1 answer; the verdict.
constexpr Step kExchange[] = {{true, 8}, {true, 4}, {false, 16}, {false, 16}, {true, 8}, {true, 20}, {false, 4}};

std::int32_t Walk(mafHandle handle, bool client) {
  if (MAF_Begin(handle) != 0) return -1;
  std::uint8_t buffer[32] = {};
  std::int32_t status = 0;
  for (const Step& step : kExchange) {
    if (step.clientWrites == client) {
      status = MAF_Write(handle, step.size, buffer);
    } else {
      std::uint32_t length = sizeof buffer;
      status = MAF_Read(handle, &length, buffer);
      if (status == 0 && length != step.size) status = -1642;
    }
    if (status != 0) break;
  }
  MAF_End(handle, status, 0, 0);
  return status;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t LSM00000009(mafHandle handle) {
  return Walk(handle, false);
}
extern "C" __attribute__((visibility("default"))) std::int32_t LCM00000009(mafHandle handle) {
  return Walk(handle, true);
}
