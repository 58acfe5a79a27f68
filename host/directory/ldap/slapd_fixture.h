// A slapd for a test: scripts/slapd-test.sh runs it in a temporary folder of
// its own; the object stops it and removes the folder, and the script's
// watchdog stops it too should the test process die first.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

typedef struct ldap LDAP;

#include "host/directory/directory.h"

namespace vesk::directory::testing {

// A store call's status as a test assertion that shows the message.
inline ::testing::AssertionResult Succeeded(const Status& status) {
  if (status.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "result " << static_cast<int>(status.result) << ": " << status.message;
}

// An entry as a client sees it: attribute name (lower case) to values.
using EntryView = std::map<std::string, std::vector<std::string>>;

class Slapd {
 public:
  // A fresh instance; with `join`, another provider of join's data (same CA,
  // accounts and entries, replicated both ways). nullptr with *error.
  static std::unique_ptr<Slapd> Start(std::string* error, const Slapd* join = nullptr);
  ~Slapd();
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  // Stops the server, keeping its data and ports.
  bool Stop(std::string* error);
  // Kills it at once (SIGKILL), as a crash would; its data and ports stay.
  bool Kill(std::string* error);
  // Starts it again after Stop.
  bool Restart(std::string* error);

  // A setting of the instance (LDAP_URL, LDAPS_URL, LDAP_BASE, LDAP_CA, ...).
  const std::string& Setting(const std::string& name) const;
  const std::string& folder() const { return folder_; }

  // Options that open the store at location as the service account.
  OpenOptions ServiceOptions(const std::string& location) const;

  // Applies LDIF change records (changetype given, or adds) as the administrator.
  bool Apply(const std::string& ldif, std::string* error) const;
  // Turns the password-policy overlay on for the users' database, with the
  // policy entry defaultDn (empty: none) as its default, or changes that
  // default when it is on already.
  bool UsePasswordPolicy(const std::string& defaultDn, std::string* error);

  // Reads dn over ldap:// bound as bindDn with password (anonymously when
  // bindDn is empty). The result code, with the entry in *out on success.
  int Read(const std::string& dn, const std::string& bindDn, const std::string& password, EntryView* out) const;
  // Replaces attribute of dn with value, bound as bindDn; the LDAP result code.
  int Replace(const std::string& dn, const std::string& attribute, const std::string& value, const std::string& bindDn,
              const std::string& password) const;
  // Compares attribute of dn with value, bound as bindDn; the LDAP result code.
  int Compare(const std::string& dn, const std::string& attribute, const std::string& value, const std::string& bindDn,
              const std::string& password) const;
  // Runs op on a connection bound as bindDn (anonymous when empty); the bind's
  // result code when it fails, else op's.
  int As(const std::string& bindDn, const std::string& password, const std::function<int(LDAP*)>& op) const;
  // Searches base's subtree with filter, anonymously or bound; the DNs found.
  int Search(const std::string& base, const std::string& filter, const std::string& bindDn,
             const std::string& password, std::vector<std::string>* dns) const;

  // The content of a file the instance made (for example a password file).
  static std::string FileText(const std::string& path);

 private:
  Slapd() = default;
  bool Script(const std::vector<std::string>& args, std::string* output, std::string* error);

  std::string root_;    // the temporary folder
  std::string folder_;  // the instance's folder inside it
  std::map<std::string, std::string> settings_;
  bool passwordPolicy_ = false;
};

}  // namespace vesk::directory::testing
