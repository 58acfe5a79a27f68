// Throwaway certificates for tests and the demonstration: a CA, a server
// certificate (for 127.0.0.1, ::1 and localhost unless named), and a client certificate, all
// issued by that CA. The CA's key is never written: nothing more can be issued
// under it once the files exist.
#pragma once
#include <string>
#include <vector>

namespace vesk::net {

enum class KeyType { kEcP256, kRsa2048 };

// The files WriteTestPki makes in its folder.
inline constexpr char kCaCertFile[] = "ca.pem";
inline constexpr char kServerCertFile[] = "server.pem";
inline constexpr char kServerKeyFile[] = "server.key";
inline constexpr char kClientCertFile[] = "client.pem";
inline constexpr char kClientKeyFile[] = "client.key";

struct PkiOptions {
  KeyType type = KeyType::kEcP256;
  // The server certificate's names: addresses become IP entries, the others
  // DNS entries; the first is also its common name. Empty: 127.0.0.1, ::1
  // and localhost.
  std::vector<std::string> serverNames;
  int days = 30;  // each certificate's lifetime, from an hour ago; at most 3650
};

// Writes the five files into dir (made, mode 0700, when missing); keys are
// mode 0600. Refuses, writing nothing, when any of the files exists already.
bool WriteTestPki(const std::string& dir, const PkiOptions& options, std::string* error);
inline bool WriteTestPki(const std::string& dir, KeyType type, std::string* error) {
  PkiOptions options;
  options.type = type;
  return WriteTestPki(dir, options, error);
}

}  // namespace vesk::net
