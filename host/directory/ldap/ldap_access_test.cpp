// The shipped access rules: only the host's service account reads and writes
// the method's attributes, the replication identity reads them, and nobody
// else — the user himself included — sees or can search by any of them.
#include <gtest/gtest.h>
#include <ldap.h>

#include "host/directory/directory.h"
#include "host/directory/ldap/slapd_fixture.h"

namespace vesk::directory {
namespace {

using testing::EntryView;
using testing::Slapd;
using testing::Succeeded;

const std::vector<std::string> kMethodAttributes = {"wistrapassword",      "wistrapasswordvalueflags",
                                                    "wistrapasswordhash",  "wistrapasswordflags",
                                                    "wistragalthash",      "wistragaltsalt"};

TEST(LdapAccessRules, OnlyTheServiceAccountAndTheReplicatorReadTheMethodsAttributes) {
  std::string error;
  const std::unique_ptr<Slapd> slapd = Slapd::Start(&error);
  ASSERT_NE(slapd, nullptr) << error;
  const std::string base = slapd->Setting("LDAP_BASE");
  ASSERT_TRUE(slapd->Apply("dn: uid=erin," + base +
                               "\nobjectClass: inetOrgPerson\ncn: erin\nsn: e\nuserPassword: erin's own\n\n"
                               "dn: uid=finn," + base +
                               "\nobjectClass: inetOrgPerson\ncn: finn\nsn: f\nuserPassword: finn's own\n",
                           &error))
      << error;
  const std::unique_ptr<Directory> store = OpenLdap(slapd->ServiceOptions(slapd->Setting("LDAP_URL")), &error);
  ASSERT_NE(store, nullptr) << error;
  UserRecord record;
  record.password = "p";
  record.passwordFlag = true;
  record.passwordHash = Bytes{1, 'p'};
  record.passwordFlags = 5;
  record.galtHash = Bytes(16, 1);
  record.galtSalt = Bytes(4, 2);
  ASSERT_TRUE(Succeeded(store->Put("erin", record)));

  const std::string erin = "uid=erin," + base;
  const std::string service = slapd->Setting("LDAP_SERVICE_DN");
  const std::string replicator = slapd->Setting("LDAP_REPLICATOR_DN");
  struct Case {
    const char* name;
    std::string bindDn;
    std::string password;
    bool reads;
    int write;  // the result of a write of the method's attribute
  };
  const std::vector<Case> cases = {
      {"anonymous", "", "", false, LDAP_STRONG_AUTH_REQUIRED},
      {"the user himself", erin, "erin's own", false, LDAP_INSUFFICIENT_ACCESS},
      {"another user", "uid=finn," + base, "finn's own", false, LDAP_INSUFFICIENT_ACCESS},
      {"the replication identity", replicator, Slapd::FileText(slapd->Setting("LDAP_REPLICATOR_PASSWORD_FILE")), true,
       LDAP_INSUFFICIENT_ACCESS},
      {"the service account", service, Slapd::FileText(slapd->Setting("LDAP_SERVICE_PASSWORD_FILE")), true,
       LDAP_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryView entry;
    ASSERT_EQ(slapd->Read(erin, c.bindDn, c.password, &entry), LDAP_SUCCESS);
    for (const std::string& attribute : kMethodAttributes) {
      EXPECT_EQ(entry.count(attribute), c.reads ? 1u : 0u) << attribute;
    }
    // Nor can a compare or a filter tell whether a value is there.
    EXPECT_EQ(slapd->Compare(erin, "wistraPasswordFlags", "5", c.bindDn, c.password),
              c.reads ? LDAP_COMPARE_TRUE : LDAP_INSUFFICIENT_ACCESS);
    std::vector<std::string> found;
    ASSERT_EQ(slapd->Search(base, "(wistraPasswordFlags=5)", c.bindDn, c.password, &found), LDAP_SUCCESS);
    EXPECT_EQ(found.size(), c.reads ? 1u : 0u);
    ASSERT_EQ(slapd->Search(base, "(wistraPassword=*)", c.bindDn, c.password, &found), LDAP_SUCCESS);
    EXPECT_EQ(found.size(), c.reads ? 1u : 0u);

    EXPECT_EQ(slapd->Replace(erin, "wistraPasswordHash", "\x01x", c.bindDn, c.password), c.write);
    // The person's own password is the site's: the host reads it, never writes it.
    const int userPasswordWrite = slapd->Replace(erin, "userPassword", "changed", c.bindDn, c.password);
    if (c.bindDn == service) {
      EXPECT_EQ(userPasswordWrite, LDAP_INSUFFICIENT_ACCESS);
    }
  }
}

}  // namespace
}  // namespace vesk::directory
