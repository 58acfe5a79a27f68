// The fixed paths of osaplatform.h.
#include "osa/osaplatform.h"

const char* osa::platform::RandomDevice() { return "/dev/urandom"; }
const char* osa::platform::ConfigFile() { return "/etc/tarn.cfg"; }
const char* osa::platform::DefaultTraceFile() { return "/tmp/tarn.log"; }
