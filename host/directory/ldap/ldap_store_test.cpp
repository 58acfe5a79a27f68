// The LDAP store against a real slapd: what Put writes is what Get and List
// read, the person's entry and userPassword are never touched, userPassword
// forms are presented as "Password Hash" values, names are escaped, and an
// import is stored whole or not at all.
#include <gtest/gtest.h>
#include <ldap.h>

#include <string>
#include <vector>

#include "host/directory/directory.h"
#include "host/directory/ldap/slapd_fixture.h"
#include "host/directory/ldap/test_values.h"
#include "tests/support/reference.h"

namespace vesk::directory {
namespace {

namespace ref = wistra::reference;
using testing::EntryView;
using testing::Slapd;
using testing::Succeeded;

using testing::Base64;
using testing::Typed;

void ExpectSameRecord(const UserRecord& got, const UserRecord& want) {
  EXPECT_EQ(got.password, want.password);
  EXPECT_EQ(got.passwordFlag, want.passwordFlag);
  EXPECT_EQ(got.passwordHash, want.passwordHash);
  EXPECT_EQ(got.passwordFlags, want.passwordFlags);
  EXPECT_EQ(got.galtHash, want.galtHash);
  EXPECT_EQ(got.galtSalt, want.galtSalt);
  EXPECT_EQ(got.passwordHashFromUserPassword, want.passwordHashFromUserPassword);
}

UserRecord FullRecord() {
  UserRecord r;
  r.password = "gr\xc3\xbcn sesam";
  r.passwordFlag = true;
  // Binary values with zero bytes and high bytes go through unchanged.
  r.passwordHash = Typed(8, {ref::Sha1(ref::Of("pw")), Bytes{0, 0xff, 0x80}, Bytes{0}});
  r.passwordFlags = 0xfffffffeu;
  r.galtHash = ref::Pattern(16, 0xf0, 1);
  r.galtSalt = Bytes{0, 1, 0, 2};
  return r;
}

class LdapStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    slapd_ = Slapd::Start(&error);
    ASSERT_NE(slapd_, nullptr) << error;
    store_ = OpenLdap(slapd_->ServiceOptions(slapd_->Setting("LDAP_URL")), &error);
    ASSERT_NE(store_, nullptr) << error;
  }

  std::string Base() const { return slapd_->Setting("LDAP_BASE"); }

  // A person's entry as a site keeps it, made by the administrator.
  void AddPerson(const std::string& uid, const std::vector<std::string>& userPasswords) {
    std::string ldif = "dn: uid=" + uid + "," + Base() +
                       "\nobjectClass: inetOrgPerson\ncn: " + uid + "\nsn: person\nmail: " + uid + "@example.org\n";
    for (const std::string& v : userPasswords) ldif += "userPassword:: " + Base64(ref::Of(v)) + "\n";
    std::string error;
    ASSERT_TRUE(slapd_->Apply(ldif, &error)) << error;
  }

  EntryView AsService(const std::string& dn) {
    EntryView entry;
    const std::string password = Slapd::FileText(slapd_->Setting("LDAP_SERVICE_PASSWORD_FILE"));
    EXPECT_EQ(slapd_->Read(dn, slapd_->Setting("LDAP_SERVICE_DN"), password, &entry), LDAP_SUCCESS) << dn;
    return entry;
  }

  // A site's rule, ahead of all others, that leaves the entry at rdn under
  // the base readable by everyone and writable by no one.
  void RefuseTheHost(const std::string& rdn) {
    std::string error;
    ASSERT_TRUE(slapd_->Apply("dn: olcDatabase={1}mdb,cn=config\nchangetype: modify\nadd: olcAccess\n"
                              "olcAccess: {0}to dn.exact=\"" + rdn + "," + Base() + "\" by * read\n",
                              &error))
        << error;
  }

  std::unique_ptr<Slapd> slapd_;
  std::unique_ptr<Directory> store_;
};

TEST_F(LdapStoreTest, PutThenGetGivesBackEveryFieldAndAnUpdateKeepsTheRest) {
  // A new entry with a Galt hash and no salt.
  UserRecord saltless;
  saltless.galtHash = Bytes(16, 3);
  ASSERT_TRUE(Succeeded(store_->Put("alan", saltless)));
  UserRecord got;
  ASSERT_TRUE(Succeeded(store_->Get("alan", &got)));
  ExpectSameRecord(got, saltless);

  const UserRecord full = FullRecord();
  ASSERT_TRUE(Succeeded(store_->Put("alice", full)));
  ASSERT_TRUE(Succeeded(store_->Get("alice", &got)));
  ExpectSameRecord(got, full);

  struct Case {
    const char* name;
    UserRecord update;
  };
  std::vector<Case> cases(5);
  cases[0] = {"password and its flag", {}};
  cases[0].update.password = "other";
  cases[0].update.passwordFlag = false;
  cases[1] = {"Password Hash", {}};
  cases[1].update.passwordHash = Typed(1, {ref::Of("x")});
  cases[2] = {"Password Flags", {}};
  cases[2].update.passwordFlags = 0;
  cases[3] = {"Galt hash without salt removes the salt", {}};
  cases[3].update.galtHash = Bytes(16, 7);
  cases[4] = {"nothing set changes nothing", {}};

  UserRecord expected = full;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status put = store_->Put("alice", c.update);
    ASSERT_TRUE(put.ok()) << put.message;
    if (c.update.password) {
      expected.password = c.update.password;
      expected.passwordFlag = c.update.passwordFlag;
    }
    if (c.update.passwordHash) expected.passwordHash = c.update.passwordHash;
    if (c.update.passwordFlags) expected.passwordFlags = c.update.passwordFlags;
    if (c.update.galtHash) {
      expected.galtHash = c.update.galtHash;
      expected.galtSalt = c.update.galtSalt;
    }
    ASSERT_TRUE(Succeeded(store_->Get("alice", &got)));
    ExpectSameRecord(got, expected);
  }
}

TEST_F(LdapStoreTest, ThePersonsEntryAndUserPasswordAreNeverTouched) {
  AddPerson("bob", {"{SSHA256}abc", "{CRYPT}$6$x$y"});
  const std::string dn = "uid=bob," + Base();
  const EntryView before = AsService(dn);

  UserRecord sync;
  sync.password = "bob's password";
  ASSERT_TRUE(Succeeded(store_->Put("bob", sync)));
  EntryView after = AsService(dn);
  EXPECT_EQ(after["userpassword"], before.at("userpassword"));
  EXPECT_EQ(after["mail"], before.at("mail"));
  EXPECT_EQ(after["objectclass"].size(), before.at("objectclass").size() + 1);

  // Delete takes the method's class and attributes away, and nothing else.
  ASSERT_TRUE(Succeeded(store_->Put("bob", FullRecord())));
  const Status deleted = store_->Delete("bob");
  ASSERT_TRUE(deleted.ok()) << deleted.message;
  EXPECT_EQ(AsService(dn), before);
  UserRecord got;
  EXPECT_EQ(store_->Get("bob", &got).result, Result::kNoSuchUser);
  EXPECT_EQ(store_->Delete("bob").result, Result::kNoSuchUser);
}

TEST_F(LdapStoreTest, ClearRemovesOnlyTheNamedFields) {
  struct Case {
    const char* name;
    unsigned fields;
    void (*expect)(UserRecord&);
  };
  const std::vector<Case> cases = {
      {"password", kFieldPassword, [](UserRecord& r) { r.password.reset(), r.passwordFlag = false; }},
      {"Password Hash", kFieldPasswordHash, [](UserRecord& r) { r.passwordHash.reset(); }},
      {"Password Flags", kFieldPasswordFlags, [](UserRecord& r) { r.passwordFlags.reset(); }},
      {"Galt", kFieldGalt, [](UserRecord& r) { r.galtHash.reset(), r.galtSalt.reset(); }},
      {"all", kFieldPassword | kFieldPasswordHash | kFieldPasswordFlags | kFieldGalt,
       [](UserRecord& r) { r = UserRecord(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Succeeded(store_->Put("carol", FullRecord())));
    const Status cleared = store_->Clear("carol", c.fields);
    ASSERT_TRUE(cleared.ok()) << cleared.message;
    UserRecord expected = FullRecord();
    c.expect(expected);
    UserRecord got;
    // A record emptied by Clear still exists, as it does in the file store.
    ASSERT_TRUE(Succeeded(store_->Get("carol", &got)));
    ExpectSameRecord(got, expected);
  }
  EXPECT_EQ(store_->Clear("nobody", kFieldPassword).result, Result::kNoSuchUser);
}

TEST_F(LdapStoreTest, UserPasswordInACheckableFormIsPresentedAsThePasswordHash) {
  const Bytes pw = ref::Of("open sesame");
  const Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes salted = ref::Sha1(ref::Join({pw, salt}));
  const Bytes crypt = ref::CryptText("open sesame", "Xy");
  struct Case {
    const char* name;
    std::vector<std::string> userPasswords;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"ssha", {"{SSHA}" + Base64(ref::Join({salted, salt}))}, Typed(8, {salted, salt, Bytes{0}})},
      {"sha", {"{SHA}" + Base64(ref::Sha1(pw))}, Typed(2, {ref::Sha1(pw), Bytes{0}})},
      {"md5", {"{md5}" + Base64(ref::Md5(pw))}, Typed(3, {ref::Md5(pw), Bytes{0}})},
      {"crypt", {"{CRYPT}" + std::string(crypt.begin(), crypt.end())}, Typed(4, {crypt})},
      {"cleartext", {"open sesame"}, Typed(1, {pw})},
      {"first checkable of several",
       {"{SSHA256}" + Base64(ref::Join({salted, salted})), "{CRYPT}$1$ab$cdefghijklmnopqrstuvwx",
        "{SHA}" + Base64(ref::Sha1(pw)), "open sesame"},
       Typed(2, {ref::Sha1(pw), Bytes{0}})},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = "person" + std::to_string(n++);
    AddPerson(user, c.userPasswords);
    UserRecord got;
    const Status read = store_->Get(user, &got);
    ASSERT_TRUE(read.ok()) << read.message;
    EXPECT_EQ(got.passwordHash, c.expected);
    EXPECT_TRUE(got.passwordHashFromUserPassword);
    EXPECT_FALSE(got.password.has_value());

    // The first login's sync lands in the method's attribute, which then
    // stands in for userPassword; userPassword stays as it was.
    const EntryView before = AsService("uid=" + user + "," + Base());
    UserRecord sync;
    sync.password = "open sesame";
    ASSERT_TRUE(Succeeded(store_->Put(user, sync)));
    ASSERT_TRUE(Succeeded(store_->Get(user, &got)));
    EXPECT_EQ(got.password, sync.password);
    EXPECT_FALSE(got.passwordHash.has_value());
    EXPECT_FALSE(got.passwordHashFromUserPassword);
    EXPECT_EQ(AsService("uid=" + user + "," + Base())["userpassword"], before.at("userpassword"));
  }

  // Only the flag words of the method: userPassword is still what is checked.
  AddPerson("flagged", {"open sesame"});
  UserRecord flags;
  flags.passwordFlags = 4;
  ASSERT_TRUE(Succeeded(store_->Put("flagged", flags)));
  UserRecord got;
  ASSERT_TRUE(Succeeded(store_->Get("flagged", &got)));
  EXPECT_EQ(got.passwordHash, Typed(1, {pw}));
  EXPECT_EQ(got.passwordFlags, 4u);

  // Nothing the method can check: no record, and the reason says why.
  AddPerson("unchecked", {"{SSHA512}" + Base64(ref::Join({salted, salted, salted}))});
  const Status none = store_->Get("unchecked", &got);
  EXPECT_EQ(none.result, Result::kNoSuchUser);
  EXPECT_NE(none.message.find("{SSHA512} is not a scheme"), std::string::npos) << none.message;
}

TEST_F(LdapStoreTest, ListHoldsEveryUserWithARecordSortedByName) {
  AddPerson("dora", {"{SHA}" + Base64(ref::Sha1(ref::Of("x")))});
  AddPerson("zed", {"{SSHA512}abcd"});  // nothing the method can check
  UserRecord r;
  r.password = "p";
  ASSERT_TRUE(Succeeded(store_->Put("eve", r)));
  ASSERT_TRUE(Succeeded(store_->Put("Adam", r)));
  std::string error;
  // Entries not named by uid are no users of the store.
  ASSERT_TRUE(slapd_->Apply("dn: cn=printer," + Base() + "\nobjectClass: device\nobjectClass: wistraUser\ncn: printer\n",
                            &error))
      << error;

  std::vector<std::pair<std::string, UserRecord>> users;
  const Status listed = store_->List(&users);
  ASSERT_TRUE(listed.ok()) << listed.message;
  std::vector<std::string> names;
  for (const auto& [name, record] : users) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Adam", "dora", "eve"}));
  EXPECT_TRUE(users[1].second.passwordHashFromUserPassword);
  EXPECT_EQ(users[2].second.password, "p");
}

TEST_F(LdapStoreTest, NamesAreEscapedAndReachOnlyTheirOwnEntry) {
  const std::vector<std::string> names = {
      "a,b",  "a+b", "a\"b", "a\\b", "a<b>", "a;b", "a=b", " lead", "trail ", "#hash", "x,uid=alice",
      "a*",   "(a)", "*",    "a\\2a", "caf\xc3\xa9",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    UserRecord r;
    r.password = "pw of " + name;
    const Status put = store_->Put(name, r);
    ASSERT_TRUE(put.ok()) << put.message;
    UserRecord got;
    ASSERT_TRUE(Succeeded(store_->Get(name, &got)));
    EXPECT_EQ(got.password, r.password);
  }
  std::vector<std::pair<std::string, UserRecord>> users;
  ASSERT_TRUE(Succeeded(store_->List(&users)));
  ASSERT_EQ(users.size(), names.size());
  for (const auto& [name, record] : users) EXPECT_EQ(record.password, "pw of " + name);

  // Each entry is exactly uid=NAME under the base: nothing was made elsewhere.
  std::vector<std::string> dns;
  const std::string password = Slapd::FileText(slapd_->Setting("LDAP_SERVICE_PASSWORD_FILE"));
  ASSERT_EQ(slapd_->Search(slapd_->Setting("LDAP_SUFFIX"), "(objectClass=wistraUser)",
                           slapd_->Setting("LDAP_SERVICE_DN"), password, &dns),
            LDAP_SUCCESS);
  EXPECT_EQ(dns.size(), names.size());

  struct Missing {
    const char* name;
    std::string user;
  };
  const std::vector<Missing> missing = {
      {"a wildcard is no pattern", "a"},
      {"a prefix of an escaped name", "x"},
      {"empty", ""},
      {"a zero byte", std::string("a\0b", 3)},
      {"not UTF-8", "bad\xff"},
  };
  for (const Missing& m : missing) {
    SCOPED_TRACE(m.name);
    UserRecord got;
    EXPECT_EQ(store_->Get(m.user, &got).result, Result::kNoSuchUser);
  }
  UserRecord r;
  r.password = "x";
  EXPECT_EQ(store_->Put(std::string("a\0b", 3), r).result, Result::kFailed);
  EXPECT_EQ(store_->Put("bad\xff", r).result, Result::kFailed);
}

TEST_F(LdapStoreTest, PutManyStoresEveryUserOrNone) {
  AddPerson("fay", {"{SHA}" + Base64(ref::Sha1(ref::Of("fay")))});
  UserRecord first, second;
  first.password = "one";
  first.passwordFlags = 1;
  second.passwordHash = Typed(1, {ref::Of("two")});
  const std::vector<std::pair<std::string, UserRecord>> batch = {
      {"fay", first}, {"gus", first}, {"hal", second}, {"gus", second}};
  Status stored = store_->PutMany(batch);
  ASSERT_TRUE(stored.ok()) << stored.message;
  // Run twice: the same batch leaves the same records.
  stored = store_->PutMany(batch);
  ASSERT_TRUE(stored.ok()) << stored.message;
  UserRecord got;
  ASSERT_TRUE(Succeeded(store_->Get("fay", &got)));
  EXPECT_EQ(got.password, "one");
  ASSERT_TRUE(Succeeded(store_->Get("gus", &got)));
  EXPECT_EQ(got.password, "one");  // the second entry for gus is laid over the first
  EXPECT_EQ(got.passwordHash, second.passwordHash);
  ASSERT_TRUE(Succeeded(store_->Get("hal", &got)));
  EXPECT_EQ(got.passwordHash, second.passwordHash);

  // One change the server refuses (a site's rule keeps hal's entry from the
  // host), wherever it falls in the batch, leaves every entry as it was: one
  // with the method's record (fay), one with only a userPassword (jo), and
  // none made for the users the directory lacked (ivy, kay).
  AddPerson("jo", {"{SHA}" + Base64(ref::Sha1(ref::Of("jo")))});
  RefuseTheHost("uid=hal");
  const auto dnOf = [this](const std::string& user) { return "uid=" + user + "," + Base(); };
  const EntryView fayBefore = AsService(dnOf("fay"));
  const EntryView joBefore = AsService(dnOf("jo"));
  const EntryView halBefore = AsService(dnOf("hal"));
  const UserRecord changed = FullRecord();
  const std::vector<std::vector<std::string>> orders = {
      {"hal", "fay", "jo", "ivy"}, {"fay", "ivy", "hal", "jo", "kay"}, {"ivy", "jo", "fay", "fay", "hal"}};
  for (const std::vector<std::string>& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    std::vector<std::pair<std::string, UserRecord>> refused;
    for (const std::string& user : order) refused.emplace_back(user, changed);
    const Status failed = store_->PutMany(refused);
    EXPECT_EQ(failed.result, Result::kFailed);
    EXPECT_NE(failed.message.find("uid=hal"), std::string::npos) << failed.message;
    EXPECT_NE(failed.message.find("nothing was stored"), std::string::npos) << failed.message;
    EXPECT_EQ(AsService(dnOf("fay")), fayBefore);
    EXPECT_EQ(AsService(dnOf("jo")), joBefore);
    EXPECT_EQ(AsService(dnOf("hal")), halBefore);
    for (const char* absent : {"ivy", "kay"}) {
      EntryView entry;
      EXPECT_EQ(slapd_->Read(dnOf(absent), slapd_->Setting("LDAP_SERVICE_DN"),
                             Slapd::FileText(slapd_->Setting("LDAP_SERVICE_PASSWORD_FILE")), &entry),
                LDAP_NO_SUCH_OBJECT)
          << absent;
    }
  }
}

TEST_F(LdapStoreTest, ABatchThatCannotBeUndoneNamesTheUsersLeftChanged) {
  // A site that lets the host make kim's entry but not remove it, and refuses
  // hal: the batch fails at hal and cannot take back kim's new entry.
  UserRecord before;
  before.passwordHash = Typed(1, {ref::Of("old")});
  ASSERT_TRUE(Succeeded(store_->Put("hal", before)));
  RefuseTheHost("uid=hal");
  std::string error;
  ASSERT_TRUE(slapd_->Apply("dn: olcDatabase={1}mdb,cn=config\nchangetype: modify\nadd: olcAccess\n"
                            "olcAccess: {0}to dn.exact=\"uid=kim," + Base() + "\" attrs=entry by dn.exact=\"" +
                                slapd_->Setting("LDAP_SERVICE_DN") + "\" =arscd by * break\n",
                            &error))
      << error;
  UserRecord changed;
  changed.password = "changed";
  const Status failed = store_->PutMany({{"kim", changed}, {"hal", changed}});
  EXPECT_EQ(failed.result, Result::kFailed);
  EXPECT_NE(failed.message.find("uid=hal"), std::string::npos) << failed.message;
  EXPECT_NE(failed.message.find("may stay changed"), std::string::npos) << failed.message;
  EXPECT_NE(failed.message.find("kim"), std::string::npos) << failed.message;
  EXPECT_EQ(failed.message.find("nothing was stored"), std::string::npos) << failed.message;
  UserRecord got;
  ASSERT_TRUE(Succeeded(store_->Get("kim", &got)));
  EXPECT_EQ(got.password, "changed");
  ASSERT_TRUE(Succeeded(store_->Get("hal", &got)));
  ExpectSameRecord(got, before);
}

TEST_F(LdapStoreTest, AnImportAndTheListReachPastTheServersDefaultSizeLimit) {
  // slapd answers a search with at most 500 entries unless told otherwise.
  constexpr int kUsers = 600;
  std::vector<std::pair<std::string, UserRecord>> batch;
  for (int i = 0; i < kUsers; ++i) {
    UserRecord r;
    r.passwordHash = Typed(1, {ref::Of("pw" + std::to_string(i))});
    batch.emplace_back("u" + std::to_string(i), r);
  }
  ASSERT_TRUE(Succeeded(store_->PutMany(batch)));
  std::vector<std::pair<std::string, UserRecord>> users;
  ASSERT_TRUE(Succeeded(store_->List(&users)));
  EXPECT_EQ(users.size(), static_cast<std::size_t>(kUsers));
}

}  // namespace
}  // namespace vesk::directory
