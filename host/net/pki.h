// Throwaway certificates for tests and the demonstration: a CA, a server
// certificate for 127.0.0.1, ::1 and localhost, and a client certificate, all
// issued by that CA. The CA's key is never written: nothing more can be issued
// under it once the files exist.
#pragma once
#include <string>

namespace vesk::net {

enum class KeyType { kEcP256, kRsa2048 };

// The files WriteTestPki makes in its folder.
inline constexpr char kCaCertFile[] = "ca.pem";
inline constexpr char kServerCertFile[] = "server.pem";
inline constexpr char kServerKeyFile[] = "server.key";
inline constexpr char kClientCertFile[] = "client.pem";
inline constexpr char kClientKeyFile[] = "client.key";

// Writes the five files into dir (made, mode 0700, when missing); keys are
// mode 0600. Refuses, writing nothing, when any of the files exists already.
bool WriteTestPki(const std::string& dir, KeyType type, std::string* error);

}  // namespace vesk::net
