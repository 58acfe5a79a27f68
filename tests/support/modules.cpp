/*
 * Loads the server and client modules as a pair and looks up each one's versioned entry, returning
 * null with a message at the first failure.
 */
#include "tests/support/modules.h"

namespace wistra::test {

const char* ServerModulePath() { return WISTRA_PWDLSM_PATH; }
const char* ClientModulePath() { return WISTRA_PWDLCM_PATH; }

std::unique_ptr<ModulePair> ModulePair::Load(const std::string& serverPath, const std::string& clientPath,
                                             std::string* error, vesk::HostCallSet hostCalls) {
  std::string why;
  std::unique_ptr<ModulePair> pair(new ModulePair);
  // Host calls are set before either module loads, and the client module loads only if the server
  // one did.
  if (!vesk::SetHostCalls(hostCalls, &why)) {
    if (error) *error = "host calls: " + why;
    return nullptr;
  }
  pair->lsm_ = vesk::Module::Load(serverPath, &why);
  if (pair->lsm_) pair->lcm_ = vesk::Module::Load(clientPath, &why);
  if (!pair->lsm_ || !pair->lcm_) {
    if (error) *error = why;
    return nullptr;
  }
  pair->server_ = pair->lsm_->FindVersioned(kServerEntry, kServerVersion);
  pair->client_ = pair->lcm_->FindVersioned(kClientEntry, kClientVersion);
  if (pair->server_ == nullptr || pair->client_ == nullptr) {
    if (error) *error = "a module lacks its entry under its version";
    return nullptr;
  }
  return pair;
}

ModulePair::~ModulePair() {
  // The client module is released before the server module.
  lcm_.reset();
  lsm_.reset();
}

}  // namespace wistra::test
