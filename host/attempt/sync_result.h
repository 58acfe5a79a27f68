// What became of the plain password a client sends after a login against a
// hash: one type for the host that runs both sides, the server host, the
// end frame that carries it across, and the client host that reads it.
#pragma once
#include <cstdint>
#include <string>

namespace vesk::host {

struct SyncResult {
  // The end frame carries Result as one byte: these values never change.
  enum Result : std::uint8_t { kNotRequested = 0, kStored = 1, kFailed = 2 };
  Result result = kNotRequested;
  std::string reason;  // kFailed: why, for people; never sent across hosts
};

}  // namespace vesk::host
