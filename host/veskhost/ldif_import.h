// Users' stored values read from an LDIF file, as a directory exports them:
// each entry's uid and the first of its userPassword values the method can
// check. The records are split and parsed by libldap's LDIF reader.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "host/veskhost/hex.h"

namespace veskhost {

struct LdifUser {
  std::string name;  // the entry's uid
  Bytes value;       // its "Password Hash" value
  unsigned long line = 0;
};

struct LdifSkipped {
  unsigned long line = 0;  // where the entry starts
  std::string dn;          // empty when it could not be read
  std::string reason;
};

struct LdifContents {
  std::vector<LdifUser> users;
  std::vector<LdifSkipped> skipped;
};

// Reads every entry of the file. A value given by reference (attr:< URL) is
// never fetched: its entry is skipped; an include: line refuses the whole file.
// `progress` is called with the number of entries read so far, now and then.
// Throws EnvironmentFailure when the file cannot be read, Usage when it must
// be refused whole.
LdifContents ReadLdif(const std::string& path, const std::function<void(std::size_t)>& progress);

}  // namespace veskhost
