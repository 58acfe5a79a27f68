// veskhost broker-encrypt: the token broker's encryption of a hash and a key
// reference, as another front end would make the encrypted digest of an answer.
#include <iostream>

#include "ccs/ccsx.h"
#include "platform/tarn/tarn_host.h"
#include "platform/vesk/veskhost/commands.h"

namespace veskhost {

namespace {

// Holds the options' raw text; RunBrokerEncrypt checks the key file and decodes the hex only after
// parsing, so those errors arrive as thrown Usage values.
struct EncryptOptions {
  std::string hash, keyRef, brokerKey;
};

// The broker's encryption of hash ‖ keyRef under the key in keyFile.
bool BrokerEncrypt(const std::string& keyFile, const Bytes& hash, const Bytes& keyRef, Bytes* out,
                   std::string* error) {
  // The key file is named before the broker is opened below, and any non-zero answer is reported
  // as a name that is too long.
  if (TarnHost_SetBrokerKeyFile(keyFile.c_str()) != 0) {
    *error = "broker key file name too long";
    return false;
  }
  // Static, so its address stays the same for the whole process; the handle passed to the broker
  // is that address turned into a CCS_Word.
  static int brokerHandle;  // only its address is used, as the modules do
  const CCS_Word handle = reinterpret_cast<CCS_Word>(&brokerHandle);
  if (ATBX_OpenATB(handle) == 0) {
    *error = "the token broker did not open with key file " + keyFile;
    return false;
  }
  // Sizing pass: no capacity and no buffer, so the call only reports the length it needs in
  // `needed`.
  std::uint32_t needed = 0;
  std::int32_t rc = ATX_EncryptWithSecretKey(handle, static_cast<std::uint32_t>(hash.size()), hash.data(),
                                             static_cast<std::uint32_t>(keyRef.size()), keyRef.data(), 0, &needed,
                                             nullptr);
  // Either 0 or kStatusBufferTooSmall from the sizing pass leads to the real call; any other
  // status skips it and leaves *out untouched.
  if (rc == 0 || rc == wistra::kStatusBufferTooSmall) {
    out->assign(needed, 0);
    rc = ATX_EncryptWithSecretKey(handle, static_cast<std::uint32_t>(hash.size()), hash.data(),
                                  static_cast<std::uint32_t>(keyRef.size()), keyRef.data(), needed, &needed,
                                  out->data());
    // Trims the buffer to the length the second call reports.
    out->resize(needed);
  }
  // Runs on every path once the open has succeeded, including when encryption fails.
  ATBX_CloseATB(handle);
  if (rc != 0) *error = "the token broker refused to encrypt: status " + std::to_string(rc);
  return rc == 0;
}

// BrokerKeyArg and HexArg throw Usage, which is not caught here and so passes to the caller; only
// a broker failure is turned into kExitFailure.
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
  // Shared so the values outlive this function: CLI11 writes into *o while parsing, and the run
  // lambda reads it later.
  auto o = std::make_shared<EncryptOptions>();
  auto* cmd =
      app.add_subcommand("broker-encrypt", "print the token broker's encryption of a hash and a key reference");
  cmd->add_option("--hash", o->hash, "the hash (hex)")->required();
  cmd->add_option("--key-ref", o->keyRef, "the 4-byte key reference (hex)")->required();
  cmd->add_option("--broker-key", o->brokerKey, "the token broker's 32-byte secret key file")->required();
  return {cmd, [o] { return RunBrokerEncrypt(*o); }};
}

}  // namespace veskhost
