// What this veskhost was built from and runs with, for --version, the log
// and the metrics page.
#pragma once
#include <string>

namespace veskhost {

struct BuildInfo {
  std::string version, commit, buildType;
  // The libraries as loaded at run time, which may be newer than those built against.
  std::string tls, sqlite, ldap;
};
BuildInfo TheBuild();

}  // namespace veskhost
