// veskhost tls-init: throwaway certificates for tests and the demonstration.
#include <iostream>

#include "host/net/pki.h"
#include "host/veskhost/commands.h"

namespace veskhost {

namespace {

// Filled in by the command-line parser before the callback runs. keyType starts as "ec", and
// capture_default_str shows that default in the help.
struct TlsInitOptions {
  std::string dir;
  std::string keyType = "ec";
};

// Maps --key-type to a key type before anything is written, so a bad name is a Usage error and no
// files are made. A failed write goes to stderr as kExitFailure. On success it prints the path of
// each of the five files, one per line.
int RunTlsInit(const TlsInitOptions& o) {
  vesk::net::KeyType type;
  if (o.keyType == "ec") {
    type = vesk::net::KeyType::kEcP256;
  } else if (o.keyType == "rsa") {
    type = vesk::net::KeyType::kRsa2048;
  } else {
    throw Usage{"--key-type: ec or rsa, not \"" + o.keyType + "\""};
  }
  std::string error;
  if (!vesk::net::WriteTestPki(o.dir, type, &error)) {
    std::cerr << "veskhost: " << error << "\n";
    return kExitFailure;
  }
  for (const char* f : {vesk::net::kCaCertFile, vesk::net::kServerCertFile, vesk::net::kServerKeyFile,
                        vesk::net::kClientCertFile, vesk::net::kClientKeyFile}) {
    std::cout << o.dir << "/" << f << "\n";
  }
  return kExitSuccess;
}

}  // namespace

// The options sit behind a shared_ptr so the returned callback still owns them after this function
// returns and the parser has filled them.
Command AddTlsInit(CLI::App& app) {
  auto o = std::make_shared<TlsInitOptions>();
  auto* cmd = app.add_subcommand(
      "tls-init", "write a throwaway CA, a server certificate for 127.0.0.1, ::1 and localhost, and a client certificate");
  cmd->add_option("DIR", o->dir, "the folder (made when missing); keys are written mode 0600")->required();
  cmd->add_option("--key-type", o->keyType, "ec (P-256) or rsa (2048 bits)")->capture_default_str();
  return {cmd, [o] { return RunTlsInit(*o); }};
}

}  // namespace veskhost
