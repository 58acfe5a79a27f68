// User names as the directories compare them: LDAP's uid matching
// (caseIgnoreMatch with its insignificant-space handling) for the common
// cases, so that the SQLite file and an LDAP directory agree on who a typed
// name is, and the log can be searched by one name per person.
#pragma once
#include <string>
#include <string_view>

namespace vesk::directory {

// The key two names are the same user under: spaces around the name removed,
// inner runs of spaces made one, letters case-folded (Unicode simple folding).
// Bytes that are not UTF-8 are kept as they are.
std::string NameKey(std::string_view name);

}  // namespace vesk::directory
