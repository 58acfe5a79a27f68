// veskhost broker-encrypt: the token broker's encryption of a hash and a key
// reference, as another front end would make the encrypted digest of an answer.
#include <iostream>

#include "host/veskhost/answers.h"
#include "host/veskhost/commands.h"

namespace veskhost {

namespace {

struct EncryptOptions {
  std::string hash, keyRef, brokerKey;
};

int RunBrokerEncrypt(const EncryptOptions& o) {
  const std::string keyFile = BrokerKeyArg(o.brokerKey);
  Bytes out;
  std::string error;
  if (!BrokerEncrypt(keyFile, HexArg("--hash", o.hash), HexArg("--key-ref", o.keyRef), &out, &error)) {
    std::cerr << "veskhost: " << error << "\n";
    return kExitFailure;
  }
  std::cout << ToHex(out) << "\n";
  return kExitSuccess;
}

}  // namespace

Command AddBrokerEncrypt(CLI::App& app) {
  auto o = std::make_shared<EncryptOptions>();
  auto* cmd =
      app.add_subcommand("broker-encrypt", "print the token broker's encryption of a hash and a key reference");
  cmd->add_option("--hash", o->hash, "the hash (hex)")->required();
  cmd->add_option("--key-ref", o->keyRef, "the 4-byte key reference (hex)")->required();
  cmd->add_option("--broker-key", o->brokerKey, "the token broker's 32-byte secret key file")->required();
  return {cmd, [o] { return RunBrokerEncrypt(*o); }};
}

}  // namespace veskhost
