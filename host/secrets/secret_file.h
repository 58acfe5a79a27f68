// Files that hold secrets (a directory file, the LDAP service password, the
// directory key, a TLS private key) are used only when the world cannot read
// them. A group that may read one is common on purpose (Debian keeps TLS keys
// 0640 root:ssl-cert), so that earns a warning only.
#pragma once
#include <sys/types.h>

#include <string>

namespace wistra::secrets {

struct FileVerdict {
  // Why the file must not be used: names the file and its mode. Empty: usable.
  std::string refusal;
  // Set when the file is usable but its group may read or write it.
  std::string warning;
  bool ok() const { return refusal.empty(); }
};

// The verdict on a file of this mode; `what` says what it holds ("the
// directory key").
FileVerdict JudgeSecretMode(const std::string& path, const std::string& what, mode_t mode);
// The same for an open descriptor of the file (no race with a rename).
FileVerdict JudgeSecretFd(int fd, const std::string& path, const std::string& what);
// The same for the file a path names now. A file that does not exist has no
// verdict (ok, no warning): the caller reports it missing in its own words.
FileVerdict JudgeSecretPath(const std::string& path, const std::string& what);

}  // namespace wistra::secrets
