/*
 * Loads the client module from a file. It checks that the path is a regular file, takes a hold on
 * the host calls, loads the module, and looks up its versioned client entry. The hold is taken
 * before the module loads, and each step's failure returns null with a message naming the file.
 */
#include "host/net/client_module.h"

#include <sys/stat.h>

namespace vesk::net {

namespace {

constexpr char kClientEntry[] = "LCM00000009";
constexpr char kClientVersion[] = "PXY_SHA1_VERSION_1.0.0";

}  // namespace

std::unique_ptr<ClientModule> ClientModule::Load(const std::string& path, HostCallSet calls, std::string* error) {
  struct stat st {};
  // stat first, so a missing path gives a plain not-found message before any loading is tried.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "client module not found: " + path;
    return nullptr;
  }
  // Built first so that an early return destroys whatever the steps below had already taken.
  std::unique_ptr<ClientModule> loaded(new ClientModule());
  std::string why;
  loaded->calls_ = HostCallsHold::Take(calls, &why);
  if (!loaded->calls_) {
    *error = "cannot load " + path + ": " + why;
    return nullptr;
  }
  loaded->module_ = Module::Load(path, &why);
  if (!loaded->module_) {
    *error = "cannot load " + path + ": " + why;
    return nullptr;
  }
  // Load fails unless FindVersioned finds this entry name together with this version.
  loaded->entry_ = loaded->module_->FindVersioned(kClientEntry, kClientVersion);
  if (loaded->entry_ == nullptr) {
    *error = path + " has no " + std::string(kClientEntry) + "@" + kClientVersion;
    return nullptr;
  }
  return loaded;
}

}  // namespace vesk::net
