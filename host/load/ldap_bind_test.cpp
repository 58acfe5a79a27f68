#include "host/load/ldap_bind.h"

#include <gtest/gtest.h>

namespace vesk::load {
namespace {

TEST(EscapeRdnValue, EscapesWhatADnGivesAMeaningTo) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"u0001", "u0001"},
      {"a,b+c", "a\\,b\\+c"},
      {"x=y;z", "x\\=y\\;z"},
      {"\"q\"<>\\", "\\\"q\\\"\\<\\>\\\\"},
      {"#lead", "\\#lead"},
      {"mid#dle", "mid#dle"},
      {" both ", "\\ both\\ "},
      {"in side", "in side"},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"tab\tdel\x7f", "tab\\09del\\7F"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeRdnValue(c.in), c.out) << c.in;
}

TEST(LdapBindWorkers, RefusesWhatWouldNotMeasureAVerifiedTlsBind) {
  const struct {
    const char* name;
    LdapBindOptions options;
    const char* error;
  } cases[] = {
      {"plain ldap", {"ldap://127.0.0.1:389", "uid=%s,dc=x", "/etc/hostname"}, "ldaps://"},
      {"no CA", {"ldaps://127.0.0.1:636", "uid=%s,dc=x", ""}, "--tls-ca"},
      {"no conversion", {"ldaps://127.0.0.1:636", "uid=alice,dc=x", "/etc/hostname"}, "exactly one %s"},
      {"two conversions", {"ldaps://127.0.0.1:636", "uid=%s,cn=%s", "/etc/hostname"}, "a second conversion"},
      {"not a URL", {"ldaps://[::1:636", "uid=%s", "/etc/hostname"}, "not an LDAP URL"},
      {"unreadable CA", {"ldaps://127.0.0.1:636", "uid=%s,dc=x", "/nonexistent/ca.pem"}, "the CA file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(LdapBindWorkers(c.options, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace vesk::load
