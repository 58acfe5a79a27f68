// What `serve` checks before it serves, again on each reload, and all at once
// under --check: the certificate and key (readable, what they should hold,
// their dates, the key's mode), the directory, and that the account it drops
// to can still read what a reload reads again.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "host/veskhost/serve_config.h"

namespace veskhost {

struct Findings {
  std::vector<std::string> problems;  // each stops a start, a reload, or fails --check
  std::vector<std::string> warnings;  // each is logged, and the host goes on
  bool ok() const { return problems.empty(); }
};

// The account `--user` names, with its groups.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};
// The account, or nullopt with *error.
std::optional<Account> LookUpAccount(const std::string& name, std::string* error);

// A certificate expiring within this many days is warned about.
inline constexpr int kCertificateWarningDays = 30;

// The server's certificate, its key and the client CA: each readable, holding
// what it should, the certificate within its dates (a warning within
// kCertificateWarningDays of its end), the key readable by its owner only
// and belonging to the certificate.
void CheckTlsFiles(const ServeConfig& c, Findings* out);

// The files a reload reads again, and the folders it writes, as the account
// would see them once the server has dropped to it (`as` null: this process).
void CheckReloadAccess(const ServeConfig& c, const Account* as, Findings* out);

// The directory opened read-only: a file that is a directory of ours, or an
// LDAP directory whose base exists (an LDAP server that does not answer is a
// warning: it may be back by the time logins come).
void CheckDirectory(const ServeConfig& c, Findings* out);

// Whether `as` (null: this process) may open path for mode (R_OK, W_OK, ...),
// from the file's owner, group and mode bits.
bool Accessible(const std::string& path, int mode, const Account* as);

}  // namespace veskhost
