// veskhost galt-hash: the crypto service's Galt hash of a password.
#include <iostream>

#include "platform/tarn/tarn_host.h"
#include "host/veskhost/commands.h"

namespace veskhost {

namespace {

struct GaltOptions {
  std::string password, salt;
};

// The salt is decoded by SaltArg before hashing. The hash buffer is sized to kGaltHashSize up
// front because TarnHost_GaltHash writes into the caller's memory. The password's bytes go in
// unchanged, with the length narrowed to 32 bits.
int RunGaltHash(const GaltOptions& o) {
  const Bytes salt = SaltArg("--salt", o.salt);
  Bytes hash(tarn::kGaltHashSize);
  TarnHost_GaltHash(salt.data(), reinterpret_cast<const std::uint8_t*>(o.password.data()),
                    static_cast<std::uint32_t>(o.password.size()), hash.data());
  std::cout << ToHex(hash) << "\n";
  return kExitSuccess;
}

}  // namespace

Command AddGaltHash(CLI::App& app) {
  // CLI11 writes into these options while parsing and the action reads them afterwards, so they
  // live in a shared_ptr that outlives this function.
  auto o = std::make_shared<GaltOptions>();
  auto* cmd = app.add_subcommand("galt-hash", "print the crypto service's Galt hash of a password");
  cmd->add_option("--password", o->password, "the password")->required();
  cmd->add_option("--salt", o->salt, "the 4-byte salt (hex)")->required();
  return {cmd, [o] { return RunGaltHash(*o); }};
}

}  // namespace veskhost
