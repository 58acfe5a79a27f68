#include "host/veskhost/login_remote.h"

#include <cmath>
#include <iostream>

#include "method/status.h"
#include "host/net/client.h"
#include "host/net/tls.h"

namespace veskhost {

void ConnectOptions::Add(CLI::App* cmd) {
  connectOpt_ = cmd->add_option("--connect", connect, "HOST:PORT of a server host: log in across the network");
  cmd->add_option("--tls-ca", tlsCa, "with --connect: the CA the server's certificate must chain to (PEM)");
  cmd->add_option("--tls-name", tlsName, "with --connect: the name the server's certificate must carry (default: HOST)");
  cmd->add_option("--tls-cert", tlsCert, "with --connect: this host's certificate (PEM), with --tls-key");
  cmd->add_option("--tls-key", tlsKey, "with --connect: its private key (PEM)");
  cmd->add_option("--timeout", timeout, "with --connect: seconds to wait for the server at each step")
      ->capture_default_str();
  cmd->add_flag("--tls-no-resumption", noResumption, "with --connect: offer no session ticket");
}

std::optional<LoginResult> LoginRemote(const ConnectOptions& o, const HostOptions& host, const std::string& user,
                                       const ClientInput& input, bool trace, std::string* error) {
  if (o.tlsCa.empty()) throw Usage{"--connect needs --tls-ca: the server is always verified"};
  if (!std::isfinite(o.timeout) || o.timeout <= 0 || o.timeout > 3600) {
    throw Usage{"--timeout: seconds above 0, at most 3600"};
  }
  if (!o.tlsKey.empty()) CheckSecretFile(o.tlsKey, "the TLS private key");
  vesk::net::TlsClientOptions tls;
  tls.caFile = o.tlsCa;
  tls.certFile = o.tlsCert;
  tls.keyFile = o.tlsKey;
  tls.resumption = !o.noResumption;
  std::string why;
  auto connector = vesk::net::NewTlsConnector(tls, &why);
  if (!connector) throw Usage{why};

  vesk::Entry entry = nullptr;
  std::vector<std::string> warnings;
  auto module = LoadClientModule(host, &entry, &warnings, &why);
  if (!module) throw Usage{why};
  for (const auto& w : warnings) std::cerr << "veskhost: module warning: " << w << "\n";

  const auto timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(o.timeout * 1000)));
  auto connection = vesk::net::ClientConnection::Open(o.connect, o.tlsName, *connector, timeout, &why);
  if (!connection) {
    *error = "cannot connect to " + o.connect + ": " + why;
    return std::nullopt;
  }
  const vesk::net::RemoteLogin remote = connection->Login(entry, user, input, trace);
  connection.reset();  // closed before the module goes

  LoginResult r;
  r.success = remote.success;
  r.client = SideResult{remote.clientStatus, remote.clientOutcome, false};
  if (remote.server) {
    r.server = SideResult{remote.server->status, remote.server->outcome, false};
    r.sync.result = remote.server->sync;
    if (r.sync.result == SyncResult::kFailed) {
      r.sync.reason = "the server host could not store it (its log says why)";
    }
  } else {
    // No end frame: the server host refused the attempt, or the connection
    // broke; its status is the one the client module met.
    const std::int32_t status = remote.refused && remote.refused->status < 0 ? remote.refused->status
                                                                             : vesk::kStatusMafConnectionLost;
    r.server = SideResult{status, status, false};
  }
  if (remote.refused) {
    r.brokenOff = "the server host refused: " + remote.refused->text + " (" + std::to_string(remote.refused->status) +
                  " " + wistra::StatusName(remote.refused->status) + ")";
  } else if (!remote.failure.empty()) {
    r.brokenOff = remote.failure;
  }
  r.trace = remote.trace;
  return r;
}

}  // namespace veskhost
