#include "osa/osactx.h"
#include "osa/osaplatform.h"

namespace {
std::uint32_t ReadSeconds() {
  std::int64_t seconds = 0, micros = 0;
  osa::platform::WallClock(&seconds, &micros);
  return static_cast<std::uint32_t>(seconds);
}
}  // namespace

extern "C" std::uint32_t OSA_GetTODULong(std::uint32_t) { return ReadSeconds(); }

extern "C" std::uint32_t OSA_GetSecMsec(std::uint32_t* seconds, std::uint32_t* tenfold) {
  // The second word is ten times the seconds, not a fraction: its only caller
  // mixes the pair into an identifier.
  const std::uint32_t s = ReadSeconds();
  *seconds = s;
  *tenfold = s * 10u;
  return s;
}
