// The service manager's notification protocol: readiness, reloading,
// stopping and a status line, sent when the manager asked for them
// (NOTIFY_SOCKET set) and nothing otherwise.
#pragma once
#include <string>

namespace veskhost {

// Sends the state lines (e.g. "READY=1\nSTATUS=..."); false when the manager
// is there and could not be told.
bool Notify(const std::string& state);
// "RELOADING=1" with the monotonic time the manager wants beside it.
std::string ReloadingState();

}  // namespace veskhost
