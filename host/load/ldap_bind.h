// Workers that do LDAP simple binds over LDAPS with OpenLDAP's client library,
// so that an LDAP bind server is measured by the same engine as our hosts.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "host/load/load.h"
#include "host/load/users.h"

namespace vesk::load {

struct LdapBindOptions {
  std::string url;         // ldaps://HOST:PORT
  std::string dn_pattern;  // one %s, replaced by the user name escaped as an RDN value
  std::string ca_file;     // the server's certificate is verified against it, always
  bool reuse = false;      // one connection per worker, bind after bind on it
  std::chrono::milliseconds timeout{10000};  // connect, handshake and each reply
};

// The user name as an attribute value inside a DN: the characters a DN gives
// a meaning to are escaped with a backslash, control bytes as \XX.
std::string EscapeRdnValue(std::string_view value);

// Checks the options and sets up libldap's TLS (CA, verification, TLS 1.3 and
// nothing older) for the whole process, so call it once, before any worker
// runs. Returns the factory of workers, or null with *error.
WorkerFactory LdapBindWorkers(const LdapBindOptions& options, std::string* error);

}  // namespace vesk::load
