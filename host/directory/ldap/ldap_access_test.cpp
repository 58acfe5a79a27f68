// The shipped access rules: only the host's service account reads and writes
// the method's attributes, the replication identity reads them, and nobody
// else — the user himself included — sees or can search by any of them, nor
// that an entry holds the method's class. The service account writes nothing
// else of the site's: every other write it could try is refused.
#include <gtest/gtest.h>
#include <ldap.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "host/directory/directory.h"
#include "host/directory/ldap/slapd_fixture.h"

namespace vesk::directory {
namespace {

using testing::EntryView;
using testing::Slapd;
using testing::Succeeded;

// Lowercase, as they are looked up in EntryView; all but wistrasyncedfrom are checked on erin,
// whom Put fills, and that one on finn, whom Sync binds to his userPassword.
const std::vector<std::string> kMethodAttributes = {"wistrapassword",     "wistrapasswordvalueflags",
                                                    "wistrapasswordhash", "wistrapasswordflags",
                                                    "wistragalthash",     "wistragaltsalt",
                                                    "wistrasyncedfrom"};

// One LDAP modify of dn: op on attribute with values.
int Modify(LDAP* ld, const std::string& dn, int op, const char* attribute, std::vector<std::string> values) {
  // The bervals point into values, which this call owns until the modify returns; pointers is
  // filled only once bervals is complete, so no later push_back moves what they point at.
  std::vector<berval> bervals;
  for (std::string& v : values) bervals.push_back(berval{v.size(), v.data()});
  std::vector<berval*> pointers;
  for (berval& b : bervals) pointers.push_back(&b);
  // libldap reads the list up to this null; with no values, as in a delete of a whole attribute,
  // the list holds only the null.
  pointers.push_back(nullptr);
  LDAPMod mod{};
  // LDAP_MOD_BVALUES makes libldap read mod_vals as bervals instead of C strings.
  mod.mod_op = op | LDAP_MOD_BVALUES;
  mod.mod_type = const_cast<char*>(attribute);
  mod.mod_vals.modv_bvals = pointers.data();
  LDAPMod* mods[] = {&mod, nullptr};
  return ldap_modify_ext_s(ld, dn.c_str(), mods, nullptr, nullptr);
}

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
  // Every method attribute is given a value so that each can be counted for every identity below;
  // flags 5 is what the compare and the filter look for.
  UserRecord record;
  record.password = "p";
  record.passwordFlag = true;
  record.passwordHash = Bytes{1, 'p'};
  record.passwordFlags = 5;
  record.galtHash = Bytes(16, 1);
  record.galtSalt = Bytes(4, 2);
  ASSERT_TRUE(Succeeded(store->Put("erin", record)));
  // A sync, so that the binding to userPassword is there too.
  UserRecord read;
  // finn's stored record is read first so that Sync gets it, and he is then synced from his own
  // userPassword, which gives him wistrasyncedfrom and a wistraPassword of his own.
  ASSERT_TRUE(Succeeded(store->Get("finn", &read)));
  UserRecord synced;
  synced.password = "finn's own";
  ASSERT_TRUE(Succeeded(store->Sync(read, synced)));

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
  // Only the service account's write of wistraPasswordHash succeeds, and its case comes last,
  // after every other identity has read erin; anonymous writes end in LDAP_STRONG_AUTH_REQUIRED.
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
    // The read itself succeeds for every identity, so a missing attribute means it was hidden, not
    // that the entry was refused.
    ASSERT_EQ(slapd->Read(erin, c.bindDn, c.password, &entry), LDAP_SUCCESS);
    for (const std::string& attribute : kMethodAttributes) {
      if (attribute != "wistrasyncedfrom") {
        EXPECT_EQ(entry.count(attribute), c.reads ? 1u : 0u) << attribute;
      }
    }
    EntryView finn;
    ASSERT_EQ(slapd->Read("uid=finn," + base, c.bindDn, c.password, &finn), LDAP_SUCCESS);
    EXPECT_EQ(finn.count("wistrasyncedfrom"), c.reads ? 1u : 0u);
    // Which entries hold the method's class is for the two identities only.
    const std::vector<std::string>& classes = entry["objectclass"];
    // wistraUser is counted among erin's object class values: readers see it once, others not at
    // all.
    EXPECT_EQ(std::count(classes.begin(), classes.end(), "wistraUser"), c.reads ? 1 : 0);
    std::vector<std::string> holders;
    ASSERT_EQ(slapd->Search(base, "(objectClass=wistraUser)", c.bindDn, c.password, &holders), LDAP_SUCCESS);
    // Two holders: erin through Put and finn through Sync.
    EXPECT_EQ(holders.size(), c.reads ? 2u : 0u);
    // Nor can a compare or a filter tell whether a value is there.
    EXPECT_EQ(slapd->Compare(erin, "wistraPasswordFlags", "5", c.bindDn, c.password),
              c.reads ? LDAP_COMPARE_TRUE : LDAP_INSUFFICIENT_ACCESS);
    std::vector<std::string> found;
    ASSERT_EQ(slapd->Search(base, "(wistraPasswordFlags=5)", c.bindDn, c.password, &found), LDAP_SUCCESS);
    // A filter on a hidden attribute matches nothing rather than failing, so the search still
    // succeeds and finds no entry.
    EXPECT_EQ(found.size(), c.reads ? 1u : 0u);
    // erin's own password and finn's synced one.
    ASSERT_EQ(slapd->Search(base, "(wistraPassword=*)", c.bindDn, c.password, &found), LDAP_SUCCESS);
    EXPECT_EQ(found.size(), c.reads ? 2u : 0u);

    // Each identity tries to overwrite erin's wistraPasswordHash; the expected code comes from its
    // case.
    EXPECT_EQ(slapd->Replace(erin, "wistraPasswordHash", "\x01x", c.bindDn, c.password), c.write);
    // The person's own password is the site's: the host reads it, never writes it.
    const int userPasswordWrite = slapd->Replace(erin, "userPassword", "changed", c.bindDn, c.password);
    // Only the service account's result is checked here; the other identities' attempts are made,
    // but their codes are not asserted.
    if (c.bindDn == service) {
      EXPECT_EQ(userPasswordWrite, LDAP_INSUFFICIENT_ACCESS);
    }
  }
}

// Every write of the site's entries the service account could try, refused;
// beside it, the writes it needs, allowed.
TEST(LdapAccessRules, TheServiceAccountWritesOnlyTheMethodsValues) {
  std::string error;
  const std::unique_ptr<Slapd> slapd = Slapd::Start(&error);
  ASSERT_NE(slapd, nullptr) << error;
  const std::string base = slapd->Setting("LDAP_BASE");
  // gwen is made with only the site's class and attributes; every write below aims at her entry or
  // at a new uid=admin.
  const std::string gwen = "uid=gwen," + base;
  ASSERT_TRUE(slapd->Apply("dn: " + gwen + "\nobjectClass: inetOrgPerson\ncn: gwen\nsn: g\nuserPassword: g\n", &error))
      << error;
  const std::string service = slapd->Setting("LDAP_SERVICE_DN");
  const std::string password = Slapd::FileText(slapd->Setting("LDAP_SERVICE_PASSWORD_FILE"));
  // The attributes of a new inetOrgPerson with cn and uid set to uid and sn set to "x", as the add
  // case passes them to ldap_add_ext_s.
  const auto person = [](const std::string& uid) {
    std::vector<std::string> classes = {"inetOrgPerson"}, cn = {uid}, sn = {"x"}, uids = {uid};
    return std::vector<std::pair<const char*, std::vector<std::string>>>{
        {"objectClass", classes}, {"cn", cn}, {"sn", sn}, {"uid", uids}};
  };
  struct Write {
    const char* what;
    std::function<int(LDAP*)> op;
    int expected;
  };
  // The refused writes come first; the three allowed ones follow in order, adding wistraUser,
  // writing wistraPassword and removing both, so gwen ends with the class and values she began
  // with.
  const std::vector<Write> writes = {
      {"add a uid value (uid: admin)", [&](LDAP* ld) { return Modify(ld, gwen, LDAP_MOD_ADD, "uid", {"admin"}); },
       LDAP_INSUFFICIENT_ACCESS},
      {"replace the uid", [&](LDAP* ld) { return Modify(ld, gwen, LDAP_MOD_REPLACE, "uid", {"root"}); },
       LDAP_INSUFFICIENT_ACCESS},
      {"add another object class",
       [&](LDAP* ld) { return Modify(ld, gwen, LDAP_MOD_ADD, "objectClass", {"simpleSecurityObject"}); },
       LDAP_INSUFFICIENT_ACCESS},
      {"write userPassword", [&](LDAP* ld) { return Modify(ld, gwen, LDAP_MOD_REPLACE, "userPassword", {"x"}); },
       LDAP_INSUFFICIENT_ACCESS},
      {"write another of the site's attributes",
       [&](LDAP* ld) { return Modify(ld, gwen, LDAP_MOD_REPLACE, "sn", {"changed"}); }, LDAP_INSUFFICIENT_ACCESS},
      {"rename the entry",
       [&](LDAP* ld) { return ldap_rename_s(ld, gwen.c_str(), "uid=admin", nullptr, 1, nullptr, nullptr); },
       LDAP_INSUFFICIENT_ACCESS},
      {"delete the entry", [&](LDAP* ld) { return ldap_delete_ext_s(ld, gwen.c_str(), nullptr, nullptr); },
       LDAP_INSUFFICIENT_ACCESS},
      {"add an entry",
       [&](LDAP* ld) {
         // attributes stays alive until the add returns, since the bervals point into its strings.
         auto attributes = person("admin");
         std::vector<std::vector<berval>> bervals;
         std::vector<std::vector<berval*>> pointers;
         std::vector<LDAPMod> mods(attributes.size());
         std::vector<LDAPMod*> list;
         // With room reserved, emplace_back never reallocates bervals or pointers, so the
         // references values and p stay valid; mods is sized up front so &mods[i] does not move.
         bervals.reserve(attributes.size());
         pointers.reserve(attributes.size());
         for (std::size_t i = 0; i < attributes.size(); ++i) {
           auto& values = bervals.emplace_back();
           for (std::string& v : attributes[i].second) values.push_back(berval{v.size(), v.data()});
           auto& p = pointers.emplace_back();
           for (berval& b : values) p.push_back(&b);
           p.push_back(nullptr);
           mods[i].mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
           mods[i].mod_type = const_cast<char*>(attributes[i].first);
           mods[i].mod_vals.modv_bvals = p.data();
           list.push_back(&mods[i]);
         }
         // The null ends the list of modifications, as libldap expects.
         list.push_back(nullptr);
         const std::string dn = "uid=admin," + base;
         return ldap_add_ext_s(ld, dn.c_str(), list.data(), nullptr, nullptr);
       },
       LDAP_INSUFFICIENT_ACCESS},
      {"add the method's class", [&](LDAP* ld) { return Modify(ld, gwen, LDAP_MOD_ADD, "objectClass", {"wistraUser"}); },
       LDAP_SUCCESS},
      {"write the method's attribute",
       [&](LDAP* ld) { return Modify(ld, gwen, LDAP_MOD_REPLACE, "wistraPassword", {"p"}); }, LDAP_SUCCESS},
      {"remove the method's values and class",
       [&](LDAP* ld) {
         // Deleting with no values removes every wistraPassword value; wistraUser is taken away
         // only after that delete succeeded, so no attribute of the class is left on an entry
         // without it.
         const int rc = Modify(ld, gwen, LDAP_MOD_DELETE, "wistraPassword", {});
         return rc != LDAP_SUCCESS ? rc : Modify(ld, gwen, LDAP_MOD_DELETE, "objectClass", {"wistraUser"});
       },
       LDAP_SUCCESS},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.what);
    // Each write runs bound as the service account, and its LDAP result code is compared with the
    // expected one.
    EXPECT_EQ(slapd->As(service, password, w.op), w.expected);
  }
  // The entry is the site's as it was.
  EntryView entry;
  // Read anonymously after all the writes: the values the refused writes aimed at are as gwen was
  // made.
  ASSERT_EQ(slapd->Read(gwen, "", "", &entry), LDAP_SUCCESS);
  EXPECT_EQ(entry["uid"], std::vector<std::string>{"gwen"});
  EXPECT_EQ(entry["sn"], std::vector<std::string>{"g"});
  EXPECT_EQ(entry["objectclass"], std::vector<std::string>{"inetOrgPerson"});
  std::vector<std::string> dns;
  // Neither the add nor the rename left an entry with uid=admin.
  ASSERT_EQ(slapd->Search(base, "(uid=admin)", "", "", &dns), LDAP_SUCCESS);
  EXPECT_TRUE(dns.empty());
}

// The secret the hosts of one directory share for their decoys: the first
// host that asks makes it, two that ask at once agree on one, a host started
// later reads the same; nobody but the hosts' account and the replication
// identity can read it, or even tell that it is there.
TEST(LdapAccessRules, TheHostsShareOneSecretOnlyTheirAccountReads) {
  std::string error;
  const std::unique_ptr<Slapd> slapd = Slapd::Start(&error);
  ASSERT_NE(slapd, nullptr) << error;
  const std::string base = slapd->Setting("LDAP_BASE");
  const std::string ivy = "uid=ivy," + base;
  ASSERT_TRUE(slapd->Apply("dn: " + ivy + "\nobjectClass: inetOrgPerson\ncn: ivy\nsn: i\nuserPassword: ivy's own\n", &error))
      << error;
  const OpenOptions options = slapd->ServiceOptions(slapd->Setting("LDAP_URL"));
  // Two hosts, each with its own store and connections, on the same directory.
  std::unique_ptr<Directory> hosts[2];
  for (auto& host : hosts) {
    host = OpenLdap(options, &error);
    ASSERT_NE(host, nullptr) << error;
  }
  Bytes secrets[2];
  Status made[2];
  // The second host asks on another thread while the first asks on this one, so both may find no
  // secret and try to make one.
  std::thread second([&] { made[1] = hosts[1]->HostSecret(&secrets[1]); });
  made[0] = hosts[0]->HostSecret(&secrets[0]);
  second.join();
  for (const Status& s : made) ASSERT_TRUE(Succeeded(s));
  EXPECT_EQ(secrets[0].size(), kHostSecretSize);
  // Both must end with the same bytes, whichever of them made the secret.
  EXPECT_EQ(secrets[0], secrets[1]) << "two hosts of one directory made a secret each";
  // A store opened after the secret exists must read it, not make another.
  const std::unique_ptr<Directory> later = OpenLdap(options, &error);
  ASSERT_NE(later, nullptr) << error;
  Bytes again;
  ASSERT_TRUE(Succeeded(later->HostSecret(&again)));
  EXPECT_EQ(again, secrets[0]);

  const std::string service = slapd->Setting("LDAP_SERVICE_DN");
  // The secret is kept in an entry named under the service account's DN.
  const std::string dn = "cn=host-secret," + service;
  struct Case {
    const char* name;
    std::string bindDn;
    std::string password;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"anonymous", "", "", false},
      {"a user", ivy, "ivy's own", false},
      {"the replication identity", slapd->Setting("LDAP_REPLICATOR_DN"),
       Slapd::FileText(slapd->Setting("LDAP_REPLICATOR_PASSWORD_FILE")), true},
      {"the service account", service, Slapd::FileText(slapd->Setting("LDAP_SERVICE_PASSWORD_FILE")), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryView entry;
    const int read = slapd->Read(dn, c.bindDn, c.password, &entry);
    if (!c.reads) {
      // Not "insufficient access": that would say the entry exists.
      EXPECT_EQ(read, LDAP_NO_SUCH_OBJECT);
    } else {
      ASSERT_EQ(read, LDAP_SUCCESS);
      // The stored value is the secret's raw bytes.
      EXPECT_EQ(entry["wistrahostsecret"], std::vector<std::string>{std::string(secrets[0].begin(), secrets[0].end())});
    }
    std::vector<std::string> found;
    // The search starts at LDAP_SUFFIX rather than the users' base, so the holder is found
    // wherever it lies under the suffix.
    ASSERT_EQ(slapd->Search(slapd->Setting("LDAP_SUFFIX"), "(objectClass=wistraHostSecretHolder)", c.bindDn,
                            c.password, &found),
              LDAP_SUCCESS);
    EXPECT_EQ(found.size(), c.reads ? 1u : 0u);
  }
  // A user can neither replace the secret nor put one of his own in its place.
  const int replaced = slapd->Replace(dn, "wistraHostSecret", std::string(kHostSecretSize, 'x'), ivy, "ivy's own");
  // Either code is accepted: a user who cannot see the entry may be told it is not there.
  EXPECT_TRUE(replaced == LDAP_INSUFFICIENT_ACCESS || replaced == LDAP_NO_SUCH_OBJECT) << replaced;
  const int deleted =
      slapd->As(ivy, "ivy's own", [&](LDAP* ld) { return ldap_delete_ext_s(ld, dn.c_str(), nullptr, nullptr); });
  EXPECT_TRUE(deleted == LDAP_INSUFFICIENT_ACCESS || deleted == LDAP_NO_SUCH_OBJECT) << deleted;
  // Read again through the later store: the secret is unchanged after the user's attempts.
  ASSERT_TRUE(Succeeded(later->HostSecret(&again)));
  EXPECT_EQ(again, secrets[0]);
}

}  // namespace
}  // namespace vesk::directory
