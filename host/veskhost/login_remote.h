// veskhost login --connect: the client host. The client module runs here; the
// server module runs in the server host (veskhost serve) at the other end of
// a TLS connection.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/net/stream.h"
#include "host/veskhost/cli.h"

namespace veskhost {

// The server hosts: --connect (repeatable, tried in order) with the --tls-
// options, or a workstation's client configuration file (--config), as the
// PAM module reads it.
struct ConnectOptions {
  std::vector<std::string> connect;
  std::string config, tlsCa, tlsName, tlsCert, tlsKey;
  double timeout = 30;
  bool noResumption = false;

  void Add(CLI::App* cmd);
  bool Given() const { return !connect.empty() || !config.empty(); }

 private:
  friend std::optional<LoginResult> LoginRemote(const ConnectOptions&, const HostOptions&, const std::string&,
                                                const ClientInput&, bool, std::string*);
  CLI::Option* timeoutOpt_ = nullptr;
};

// One attempt as `user` through the first server host that runs it (a host
// that cannot be reached, or refuses the attempt as busy or without its
// directory, is passed over for the next). Options that cannot be used throw
// Usage; when no host could be reached or verified, nullopt and *error says
// why. The result's record fields are empty: this host cannot see
// the directory.
std::optional<LoginResult> LoginRemote(const ConnectOptions& options, const HostOptions& host, const std::string& user,
                                       const ClientInput& input, bool trace, std::string* error);

// A client host's TLS side: the CA it trusts, its own certificate and key
// (the key checked first as a file of secrets), and whether it resumes
// sessions. Null with *error when the files do not make one.
std::shared_ptr<vesk::net::Connector> ClientTls(const std::string& ca, const std::string& cert, const std::string& key,
                                                bool resumption, std::string* error);

}  // namespace veskhost
