/*
 * Runs one login attempt from this host against a remote server host, and folds the outcome into
 * the same LoginResult a local login returns. The options become a client configuration, and a TLS
 * connector and the loaded client module are handed to a failover client with it. ConfigOf either
 * reads a configuration file or builds one from --connect and the --tls- options, and it rejects
 * any mix of the two. Bad options throw Usage, and TLS files or a module that cannot be used throw
 * EnvironmentFailure. When no host could be reached, the result is nullopt and *error lists each
 * host and its reason.
 */
#include "host/veskhost/login_remote.h"

#include <cmath>
#include <iostream>

#include "method/status.h"
#include "host/net/client.h"
#include "host/net/failover.h"
#include "host/net/tls.h"

namespace veskhost {

void ConnectOptions::Add(CLI::App* cmd) {
  // TakeAll keeps every repeated --connect in command-line order, which is the order the hosts are
  // tried in, and expected(1) makes each occurrence take exactly one address.
  cmd->add_option("--connect", connect,
                  "HOST:PORT of a server host: log in across the network; repeat it for hosts to fail over to, "
                  "in order")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  cmd->add_option("--config", config,
                  "a workstation's client configuration (as " + std::string(vesk::net::kDefaultClientConfig) +
                      "): the server hosts, the CA and the time-outs, in place of --connect and the --tls- options");
  cmd->add_option("--tls-ca", tlsCa, "with --connect: the CA the server's certificate must chain to (PEM)");
  cmd->add_option("--tls-name", tlsName, "with --connect: the name the server's certificate must carry (default: HOST)");
  cmd->add_option("--tls-cert", tlsCert, "with --connect: this host's certificate (PEM), with --tls-key");
  cmd->add_option("--tls-key", tlsKey, "with --connect: its private key (PEM)");
  // The option handle is kept so LoginRemote can tell an explicit --timeout from the default of
  // 30, since only an explicit one is refused with --config.
  timeoutOpt_ = cmd->add_option("--timeout", timeout, "with --connect: seconds to wait for the server at each step")
                    ->capture_default_str();
  cmd->add_flag("--tls-no-resumption", noResumption, "with --connect or --config: offer no session ticket");
}

namespace {

// The configuration the options give: the file's, or one made of --connect
// and the --tls- options (with no memory of the host that answered: the
// command line's order is the operator's).
vesk::net::ClientConfig ConfigOf(const ConnectOptions& o, bool timeoutGiven) {
  vesk::net::ClientConfig config;
  std::string why;
  if (!o.config.empty()) {
    // Each of these options is refused with --config, rather than one of them quietly overriding
    // what the file says.
    if (!o.connect.empty()) throw Usage{"--config and --connect exclude each other: the file lists the server hosts"};
    const std::pair<const char*, const std::string*> fromFile[] = {
        {"--tls-ca", &o.tlsCa}, {"--tls-name", &o.tlsName}, {"--tls-cert", &o.tlsCert}, {"--tls-key", &o.tlsKey}};
    for (const auto& [name, value] : fromFile) {
      if (!value->empty()) throw Usage{std::string(name) + ": not with --config; the file says it"};
    }
    if (timeoutGiven) throw Usage{"--timeout: not with --config; the file says it"};
    if (!vesk::net::ReadClientConfig(o.config, &config, &why)) throw Usage{"--config: " + why};
    return config;
  }
  if (o.tlsCa.empty()) throw Usage{"--connect needs --tls-ca: the server is always verified"};
  // The negated isfinite test rejects NaN and infinity, which would otherwise pass, because NaN
  // compares false against both bounds.
  if (!std::isfinite(o.timeout) || o.timeout <= 0 || o.timeout > 3600) {
    throw Usage{"--timeout: seconds above 0, at most 3600"};
  }
  // Each address is parsed only to reject a malformed one now. The parsed form is discarded and
  // the strings are stored as given.
  for (const std::string& address : o.connect) {
    vesk::net::HostPort where;
    if (!vesk::net::ParseHostPort(address, &where, &why)) throw Usage{"--connect: " + why};
  }
  config.servers = o.connect;
  config.ca = o.tlsCa;
  config.serverName = o.tlsName;
  config.cert = o.tlsCert;
  config.key = o.tlsKey;
  // Both time-outs come from the one --timeout value, rounded up to whole milliseconds. For
  // example, 2.5 gives 2500 ms and 0.0004 gives 1 ms, so a positive value never becomes zero.
  config.timeout = config.connectTimeout =
      std::chrono::milliseconds(static_cast<long long>(std::ceil(o.timeout * 1000)));
  config.stateFile.clear();
  return config;
}

}  // namespace

std::shared_ptr<vesk::net::Connector> ClientTls(const std::string& ca, const std::string& cert, const std::string& key,
                                                bool resumption, std::string* error) {
  // The key file is checked before any TLS setup reads it. A failure in CheckSecretFile is not
  // caught here.
  if (!key.empty()) CheckSecretFile(key, "the TLS private key");
  vesk::net::TlsClientOptions tls;
  tls.caFile = ca;
  tls.certFile = cert;
  tls.keyFile = key;
  tls.resumption = resumption;
  return vesk::net::NewTlsConnector(tls, error);
}

std::optional<LoginResult> LoginRemote(const ConnectOptions& o, const HostOptions& host, const std::string& user,
                                       const ClientInput& input, bool trace, std::string* error) {
  // count() > 0 means --timeout appeared on the command line. A null handle, which happens when
  // Add was never called, counts as not given.
  const vesk::net::ClientConfig config = ConfigOf(o, o.timeoutOpt_ != nullptr && o.timeoutOpt_->count() > 0);
  // This check runs after ConfigOf, so a mix with --config is reported first. With --config both
  // fields are already known to be empty.
  if (o.tlsCert.empty() != o.tlsKey.empty()) throw Usage{"--tls-cert and --tls-key go together"};
  std::string why;
  auto connector = ClientTls(config.ca, config.cert, config.key, !o.noResumption, &why);
  if (!connector) throw EnvironmentFailure{why};

  vesk::Entry entry = nullptr;
  std::vector<std::string> warnings;
  auto module = LoadClientModule(host, &entry, &warnings, &why);
  if (!module) throw EnvironmentFailure{why};
  // Module warnings are only printed; they do not stop the attempt.
  for (const auto& w : warnings) std::cerr << "veskhost: module warning: " << w << "\n";

  vesk::net::FailoverClient client(config, *connector,
                                   [](const std::string& note) { std::cerr << "veskhost: " << note << "\n"; });
  const vesk::net::FailoverLogin failover = client.Login(entry, user, input, trace);
  if (failover.badName) {
    *error = "the user name must be 1 to 256 bytes of UTF-8 without a zero byte";
    return std::nullopt;
  }
  // When lastReached is set, the final passed-over entry is not listed here. For example, with
  // three entries only the first two are printed.
  const std::size_t tried = failover.passedOver.size() - (failover.lastReached ? 1 : 0);
  // These notes are printed only when some host was reached. Otherwise every entry goes into
  // *error below instead.
  for (std::size_t i = 0; i < tried && (failover.answered || failover.lastReached); ++i) {
    std::cerr << "veskhost: passed over " << failover.passedOver[i].server << ": " << failover.passedOver[i].why
              << "\n";
  }
  if (!failover.answered && !failover.lastReached) {
    if (failover.passedOver.size() == 1) {
      *error = "cannot connect to " + failover.passedOver[0].server + ": " + failover.passedOver[0].why;
    } else {
      *error = "no server host answered:";
      for (const auto& p : failover.passedOver) *error += " " + p.server + ": " + p.why + ";";
      // Drops the ';' that follows the last host.
      error->pop_back();
    }
    return std::nullopt;
  }
  const vesk::net::RemoteLogin& remote = failover.login;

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
  // A refusal's text takes precedence over a transport failure text when both are present.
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
