// The two real login modules of this build, loaded into the test program as the
// framework loads them, over the framework and crypto service stand-ins.
#pragma once
#include <memory>
#include <string>

#include "platform/vesk/vesk.h"

namespace wistra::test {

// The entries and the symbol versions they are exported under.
inline constexpr char kServerEntry[] = "LSM00000009";
inline constexpr char kServerVersion[] = "SHA1_VERSION_1.0.0";
inline constexpr char kClientEntry[] = "LCM00000009";
inline constexpr char kClientVersion[] = "PXY_SHA1_VERSION_1.0.0";

// Where this build puts pwdlsm.so and pwdlcm.so.
const char* ServerModulePath();
const char* ClientModulePath();

// Both modules, loaded with a chosen set of late-bound host calls (every one
// unless told), each entry found under its version. Unloaded (client first)
// when it goes.
class ModulePair {
 public:
  // Null, with *error saying why, when a module does not load or lacks its entry.
  static std::unique_ptr<ModulePair> Load(const std::string& serverPath = ServerModulePath(),
                                          const std::string& clientPath = ClientModulePath(),
                                          std::string* error = nullptr,
                                          vesk::HostCallSet hostCalls = vesk::kAllHostCalls);
  ~ModulePair();
  ModulePair(const ModulePair&) = delete;
  ModulePair& operator=(const ModulePair&) = delete;

  vesk::Entry server() const { return server_; }
  vesk::Entry client() const { return client_; }

 private:
  ModulePair() = default;
  std::unique_ptr<vesk::Module> lsm_;
  std::unique_ptr<vesk::Module> lcm_;
  vesk::Entry server_ = nullptr;
  vesk::Entry client_ = nullptr;
};

}  // namespace wistra::test
