// What both stores share: the record's overlay and the choice of store.
#include "host/directory/directory.h"

#include <cctype>

namespace vesk::directory {

// Fields move in groups: a set password brings its flag, a set hash brings both provenance bits,
// and a set Galt hash replaces the salt with whatever the update holds, even none.
void Overlay(UserRecord& base, const UserRecord& update) {
  if (update.password) {
    base.password = update.password;
    base.passwordFlag = update.passwordFlag;
  }
  if (update.passwordHash) {
    base.passwordHash = update.passwordHash;
    base.passwordHashFromUserPassword = update.passwordHashFromUserPassword;
    base.passwordHashFromSite = update.passwordHashFromSite;
  }
  if (update.passwordFlags) base.passwordFlags = update.passwordFlags;
  if (update.galtHash) {
    base.galtHash = update.galtHash;
    base.galtSalt = update.galtSalt;
  }
}

bool IsLdapLocation(const std::string& location) {
  std::size_t start = location.find_first_not_of(' ');
  if (start == std::string::npos) return false;
  std::string scheme;
  for (std::size_t i = start; i < location.size() && location[i] != ':'; ++i) {
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(location[i])));
  }
  const std::string rest = location.substr(start + scheme.size());
  return (scheme == "ldap" || scheme == "ldaps" || scheme == "ldapi") && rest.rfind("://", 0) == 0;
}

std::unique_ptr<Directory> Directory::Open(const OpenOptions& options, std::string* error) {
  // Any location that is not an LDAP URL, a blank one included, is opened as an SQLite file.
  return IsLdapLocation(options.location) ? OpenLdap(options, error) : OpenSqlite(options, error);
}

}  // namespace vesk::directory
