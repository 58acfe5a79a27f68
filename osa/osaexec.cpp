#include "osa/osactx.h"
#include "osa/osaplatform.h"

extern "C" std::int32_t OSA_YieldExecution(std::int32_t level) {
  // Only level 2 gives the processor away; the facade's shutdown spin passes 1
  // and so retries at once.
  if (level == 2) osa::platform::Yield();
  return 0;
}

extern "C" std::int32_t OSA_Delay(std::uint32_t) { return 0; }
