// The client module as a client host inside someone else's process loads it:
// its own hold on the late-bound calls (so that no other host in the process
// can switch them under it) and nothing else process-wide. The broker's key
// is not touched: only the server module opens the broker.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/vesk/vesk.h"

namespace vesk::net {

class ClientModule {
 public:
  // Loads the module at path with the late-bound calls `calls`; null with
  // *error (naming the file) when it cannot be used.
  static std::unique_ptr<ClientModule> Load(const std::string& path, HostCallSet calls, std::string* error);

  Entry entry() const { return entry_; }
  // err_warn lines its constructor wrote.
  const std::vector<std::string>& Warnings() const { return module_->Warnings(); }

 private:
  ClientModule() = default;
  // Declared first so that it goes last: the module looked the calls up.
  std::unique_ptr<HostCallsHold> calls_;
  std::unique_ptr<Module> module_;
  Entry entry_ = nullptr;
};

}  // namespace vesk::net
