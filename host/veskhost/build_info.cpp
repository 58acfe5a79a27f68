/*
 * Gathers what this program was built from and the libraries it runs with: the version, commit and
 * build type come from build-time macros, while the TLS, SQLite and LDAP versions are asked of the
 * loaded libraries.
 */
#include "host/veskhost/build_info.h"

#include "build_info_values.h"  // written by the build: the commit and build type

#include <ldap.h>
#include <openssl/crypto.h>
#include <sqlite3.h>

namespace veskhost {

namespace {

std::string LdapVersion() {
  LDAPAPIInfo info{};
  info.ldapai_info_version = LDAP_API_INFO_VERSION;
  // A null handle asks the LDAP library for its global API info; on failure the version reads
  // "unknown". A vendor version of 20604 is printed as "2.6.4", and the name and extensions the
  // library allocated are freed once copied.
  if (ldap_get_option(nullptr, LDAP_OPT_API_INFO, &info) != LDAP_OPT_SUCCESS) return "unknown";
  const int v = info.ldapai_vendor_version;  // major*10000 + minor*100 + patch
  std::string out = std::string(info.ldapai_vendor_name != nullptr ? info.ldapai_vendor_name : "LDAP") + " " +
                    std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." + std::to_string(v % 100);
  ldap_memfree(info.ldapai_vendor_name);
  ldap_memvfree(reinterpret_cast<void**>(info.ldapai_extensions));
  return out;
}

}  // namespace

BuildInfo TheBuild() {
  BuildInfo b;
  b.version = VESKHOST_VERSION;
  b.commit = VESKHOST_COMMIT;
  b.buildType = VESKHOST_BUILD_TYPE;
  b.tls = OpenSSL_version(OPENSSL_VERSION);
  b.sqlite = std::string("SQLite ") + sqlite3_libversion();
  b.ldap = LdapVersion();
  return b;
}

}  // namespace veskhost
