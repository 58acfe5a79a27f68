// TLS 1.3 through OpenSSL, and nothing older. The client always verifies the
// server's certificate chain and name; nothing here can turn that off. A
// server given a client CA requires a client certificate signed by it.
#pragma once
#include <memory>
#include <string>

#include "host/net/stream.h"

namespace vesk::net {

struct TlsServerOptions {
  std::string certFile;      // PEM: the server's certificate (and chain)
  std::string keyFile;       // PEM: its private key
  std::string clientCaFile;  // PEM: when set, clients must present a certificate it signed
  // Session tickets for clients that come back. Off, every connection pays a
  // full handshake (a comparison of servers wants that on both sides).
  bool resumption = true;
};

struct TlsClientOptions {
  std::string caFile;    // PEM: the CA the server's certificate must chain to
  std::string certFile;  // PEM: our certificate, with keyFile, for a server that asks for one
  std::string keyFile;
  // Offer the server's last ticket on the next connection to the same name.
  bool resumption = true;
};

// Null with *error when a file cannot be read or the key does not match.
std::unique_ptr<Acceptor> NewTlsAcceptor(const TlsServerOptions& options, std::string* error);
std::unique_ptr<Connector> NewTlsConnector(const TlsClientOptions& options, std::string* error);

// True when the stream's TLS session was resumed from a ticket (for tests).
bool TlsSessionResumed(const Stream& stream);

}  // namespace vesk::net
