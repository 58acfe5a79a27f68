// veskhost login --connect: the client host. The client module runs here; the
// server module runs in the server host (veskhost serve) at the other end of
// a TLS connection.
#pragma once
#include <optional>
#include <string>

#include "host/veskhost/cli.h"

namespace veskhost {

struct ConnectOptions {
  std::string connect, tlsCa, tlsName, tlsCert, tlsKey;
  double timeout = 30;
  bool noResumption = false;

  void Add(CLI::App* cmd);
  bool Given() const { return connectOpt_ != nullptr && connectOpt_->count() > 0; }

 private:
  CLI::Option* connectOpt_ = nullptr;
};

// One attempt as `user` through the server host. Options that cannot be used
// throw Usage; a connection that cannot be made or verified gives nullopt and
// *error says why. The result's record fields are empty: this host cannot see
// the directory.
std::optional<LoginResult> LoginRemote(const ConnectOptions& options, const HostOptions& host, const std::string& user,
                                       const ClientInput& input, bool trace, std::string* error);

}  // namespace veskhost
