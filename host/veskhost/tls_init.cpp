// veskhost tls-init: throwaway certificates for tests and the demonstration.
#include <iostream>

#include "host/net/pki.h"
#include "host/veskhost/commands.h"

namespace veskhost {

namespace {

struct TlsInitOptions {
  std::string dir;
  std::string keyType = "ec";
  std::vector<std::string> names;
  int days = 30;
};

int RunTlsInit(const TlsInitOptions& o) {
  vesk::net::PkiOptions options;
  if (o.keyType == "ec") {
    options.type = vesk::net::KeyType::kEcP256;
  } else if (o.keyType == "rsa") {
    options.type = vesk::net::KeyType::kRsa2048;
  } else {
    throw Usage{"--key-type: ec or rsa, not \"" + o.keyType + "\""};
  }
  if (o.days < 1 || o.days > 3650) throw Usage{"--days: 1 to 3650, not " + std::to_string(o.days)};
  options.days = o.days;
  options.serverNames = o.names;
  std::string error;
  if (!vesk::net::WriteTestPki(o.dir, options, &error)) throw EnvironmentFailure{error};
  for (const char* f : {vesk::net::kCaCertFile, vesk::net::kServerCertFile, vesk::net::kServerKeyFile,
                        vesk::net::kClientCertFile, vesk::net::kClientKeyFile}) {
    std::cout << o.dir << "/" << f << "\n";
  }
  return kExitSuccess;
}

}  // namespace

Command AddTlsInit(CLI::App& app) {
  auto o = std::make_shared<TlsInitOptions>();
  auto* cmd = app.add_subcommand(
      "tls-init", "write a throwaway CA, a server certificate (for 127.0.0.1, ::1 and localhost unless --name) and a "
                  "client certificate");
  cmd->add_option("DIR", o->dir, "the folder (made when missing); keys are written mode 0600")->required();
  cmd->add_option("--key-type", o->keyType, "ec (P-256) or rsa (2048 bits)")->capture_default_str();
  cmd->add_option("--name", o->names,
                  "a name the server certificate carries: an address or a host name (repeatable; the first is also "
                  "its common name)");
  cmd->add_option("--days", o->days, "the certificates' lifetime in days (at most 3650)")->capture_default_str();
  return {cmd, [o] { return RunTlsInit(*o); }};
}

}  // namespace veskhost
