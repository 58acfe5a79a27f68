// The layer's module-wide state, each named as the layer's description names
// it; nothing outside osa/ includes this but the layer's own tests, which read
// it and put it back to its load-time values.
#pragma once
#include <atomic>
#include <cstdint>

#include "osa/osalog.h"
#include "osa/osaname.h"

namespace osa {

// Random numbers: the congruential generator's state and the completed passes.
extern std::atomic<std::uint32_t> nextRand;
extern std::atomic<std::uint32_t> callsCount;

// The log: open count, tracing switch, ident and file.
extern int OSA_SyslogInitialized;
extern int OSA_TraceEnabled;
extern const char* OSA_TraceIdent;
extern char OSA_TraceFileName[kTraceFileNameSize];

// The configuration file's directories: read once; the user directory fixed
// once it carries the user's number.
extern int alreadyDoneFlag;
extern bool userPathFixed;

// The configuration store's entries and the user's number.
extern const char* Names[kCfgEntryCount];
extern char userName[kUserNameSize];

}  // namespace osa
