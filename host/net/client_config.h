// A workstation's client configuration: which server hosts to ask, in which
// order, and how to check them. One file serves the PAM module and
// `veskhost login --config`:
//
//   # /etc/wistra/client.conf
//   server 10.0.0.5:7466
//   server 10.0.0.6:7466
//   ca /etc/wistra/ca.pem
//   connect-timeout 3
//
// One `keyword value` a line, `#` starts a comment; every error names the
// file and the line.
#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::net {

inline constexpr char kDefaultClientConfig[] = "/etc/wistra/client.conf";
inline constexpr char kDefaultClientStateFile[] = "/run/wistra/client.state";

struct ClientConfig {
  std::vector<std::string> servers;  // HOST:PORT, tried in this order
  std::string ca;                    // PEM: the CA every server host's certificate chains to
  std::string serverName;            // the name the certificates carry; empty: each HOST
  std::string cert, key;             // this workstation's certificate and key, both or neither
  std::chrono::milliseconds connectTimeout{5000};  // to connect and finish the handshake
  std::chrono::milliseconds timeout{30000};        // every later wait for a server host
  std::string stateFile = kDefaultClientStateFile;  // where the host that answered is remembered
};

// Reads and checks the file; false with *error ("FILE:LINE: why", or
// "FILE: why" for what no line says) when it cannot be used. *out is
// untouched then.
bool ReadClientConfig(const std::string& path, ClientConfig* out, std::string* error);
// The same for text already read; `name` stands for the file in errors.
bool ParseClientConfig(std::string_view text, const std::string& name, ClientConfig* out, std::string* error);

// Seconds as the file and the command line give them ("3", "0.5"): above 0,
// at most an hour; false for anything else.
bool ParseSeconds(std::string_view text, std::chrono::milliseconds* out);

}  // namespace vesk::net
