// What the LDAP store does beyond the stores' one contract, against a real
// slapd: the site's entries are found where the site keeps them and never
// made, moved or touched beyond the method's values; userPassword forms are
// presented as "Password Hash" values and a synced copy follows them; names
// are escaped; an import stores every user it finds or none.
#include <gtest/gtest.h>
#include <ldap.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "host/directory/directory.h"
#include "host/directory/ldap/slapd_fixture.h"
#include "host/directory/ldap/test_values.h"
#include "host/directory/record_expect.h"
#include "tests/support/reference.h"

namespace vesk::directory {
namespace {

namespace ref = wistra::reference;
using testing::EntryView;
using testing::Slapd;
using testing::Succeeded;

using testing::Base64;
using testing::ExpectSameRecord;
using testing::HashSource;
using testing::Typed;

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

  // A person's entry as a site keeps it, made by the administrator: named
  // uid=UID under the base unless rdn names it otherwise (then with a uid of
  // UID all the same).
  void AddPerson(const std::string& uid, const std::vector<std::string>& userPasswords, std::string rdn = "") {
    if (rdn.empty()) rdn = "uid=" + uid;
    std::string ldif = "dn: " + rdn + "," + Base() + "\nobjectClass: inetOrgPerson\nuid:: " + Base64(ref::Of(uid)) +
                       "\ncn: person\nsn: person\nmail: person@example.org\n";
    for (const std::string& v : userPasswords) ldif += "userPassword:: " + Base64(ref::Of(v)) + "\n";
    std::string error;
    ASSERT_TRUE(slapd_->Apply(ldif, &error)) << error;
  }

  void Admin(const std::string& ldif) {
    std::string error;
    ASSERT_TRUE(slapd_->Apply(ldif, &error)) << error;
  }

  // The record of user, read and then synced with fields, as a login would.
  void Login(const std::string& user, const UserRecord& fields) {
    UserRecord read;
    ASSERT_TRUE(Succeeded(store_->Get(user, &read)));
    ASSERT_TRUE(Succeeded(store_->Sync(read, fields)));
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
  EXPECT_EQ(after["uid"], before.at("uid"));
  EXPECT_EQ(after["objectclass"].size(), before.at("objectclass").size() + 1);

  // Delete takes the method's class and attributes away, and nothing else.
  ASSERT_TRUE(Succeeded(store_->Put("bob", FullRecord())));
  const Status deleted = store_->Delete("bob");
  ASSERT_TRUE(deleted.ok()) << deleted.message;
  EXPECT_EQ(AsService(dn), before);
  UserRecord got;
  EXPECT_EQ(store_->Get("bob", &got).result, Result::kNoSuchUser);
  EXPECT_EQ(store_->Delete("bob").result, Result::kNoSuchUser);
  // Nor is an entry made or removed for a user: Put finds none and says so.
  const Status put = store_->Put("nobody", sync);
  EXPECT_EQ(put.result, Result::kNoSuchUser);
  EXPECT_NE(put.message.find("no entry matches (uid=nobody) under " + Base()), std::string::npos) << put.message;
  EXPECT_NE(put.message.find("none is added"), std::string::npos) << put.message;
  std::vector<std::string> dns;
  ASSERT_EQ(slapd_->Search(Base(), "(uid=nobody)", "", "", &dns), LDAP_SUCCESS);
  EXPECT_TRUE(dns.empty());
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
    ASSERT_TRUE(Succeeded(store_->Sync(got, sync)));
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

  // Nothing the method can check: no record, and the reason names the forms.
  struct Unchecked {
    std::vector<std::string> values;
    std::string reason;
  };
  const std::vector<Unchecked> unchecked = {
      {{"{SSHA512}" + Base64(ref::Join({salted, salted, salted}))}, "holds only a {SSHA512} value, which the method"},
      {{"{CRYPT}$6$rounds=5000$salt$" + std::string(86, 'a')}, "holds only a {CRYPT}$6$ value, which the method"},
      {{"{crypt}$5$salt$x", "{SHA256}abc", "{SMD5}abc"}, "holds only {CRYPT}$5$, {SHA256}, {SMD5} values"},
  };
  for (const Unchecked& u : unchecked) {
    SCOPED_TRACE(u.reason);
    const std::string user = "unchecked" + std::to_string(n++);
    AddPerson(user, u.values);
    const Status none = store_->Get(user, &got);
    EXPECT_EQ(none.result, Result::kNoSuchUser);
    EXPECT_NE(none.message.find(u.reason), std::string::npos) << none.message;
  }
}

// A synced copy stands in for the userPassword it was proven against, and for
// no other: a reset or a removal in the directory ends it, while a password
// the operator set is the method's own and stays.
TEST_F(LdapStoreTest, TheSyncedCopyFollowsTheUserPasswordItCameFrom) {
  const std::string oldValue = "{SHA}" + Base64(ref::Sha1(ref::Of("old")));
  const std::string newValue = "{SHA}" + Base64(ref::Sha1(ref::Of("new")));
  struct Case {
    const char* what;
    std::string change;  // LDIF change of the entry after the sync, by the site's administrator
    bool copyUsed;
    std::optional<Bytes> presented;  // what Get presents as the "Password Hash" instead
    bool resealed = false;           // the copy's value sealed again before the change
  };
  const std::string reset = "replace: userPassword\nuserPassword: " + newValue + "\n";
  const std::vector<Case> cases = {
      {"unchanged", "", true, std::nullopt},
      {"reset (ldappasswd)", reset, false, Typed(2, {ref::Sha1(ref::Of("new")), Bytes{0}})},
      {"another value added", "add: userPassword\nuserPassword: " + newValue + "\n", false,
       Typed(2, {ref::Sha1(ref::Of("old")), Bytes{0}})},
      {"removed", "delete: userPassword\n", false, std::nullopt},
      {"sealed again, then reset", reset, false, Typed(2, {ref::Sha1(ref::Of("new")), Bytes{0}}), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string user = "reset" + std::to_string(n++);
    AddPerson(user, {oldValue});
    UserRecord synced;
    synced.password = "old";
    Login(user, synced);
    if (c.resealed) {
      UserRecord read;
      ASSERT_TRUE(Succeeded(store_->Get(user, &read)));
      UserRecord again;
      again.password = "old, sealed again";
      ASSERT_TRUE(Succeeded(store_->Reseal(read, again)));
    }
    if (!c.change.empty()) Admin("dn: uid=" + user + "," + Base() + "\nchangetype: modify\n" + c.change);
    UserRecord got;
    ASSERT_TRUE(Succeeded(store_->Get(user, &got)));
    if (c.copyUsed) {
      EXPECT_EQ(got.password, "old");
      EXPECT_FALSE(got.passwordHash.has_value());
      continue;
    }
    EXPECT_FALSE(got.password.has_value());
    EXPECT_EQ(got.passwordHash, c.presented);
    EXPECT_EQ(got.passwordHashFromUserPassword, c.presented.has_value());
    if (!c.presented) continue;
    // The next sync replaces the stale copy and is bound to the values now there.
    synced.password = "new";
    ASSERT_TRUE(Succeeded(store_->Sync(got, synced)));
    ASSERT_TRUE(Succeeded(store_->Get(user, &got)));
    EXPECT_EQ(got.password, "new");
    EXPECT_FALSE(got.passwordHash.has_value());
  }

  // The operator's own password is no copy: a reset does not end it.
  AddPerson("own", {oldValue});
  UserRecord own;
  own.password = "the operator's";
  ASSERT_TRUE(Succeeded(store_->Put("own", own)));
  Admin("dn: uid=own," + Base() + "\nchangetype: modify\nreplace: userPassword\nuserPassword: " + newValue + "\n");
  UserRecord got;
  ASSERT_TRUE(Succeeded(store_->Get("own", &got)));
  EXPECT_EQ(got.password, "the operator's");
  EXPECT_TRUE(got.syncedFrom.empty());

  // And it ends a copy that was there: the operator's value is all there is.
  AddPerson("was-synced", {oldValue});
  UserRecord synced;
  synced.password = "old";
  Login("was-synced", synced);
  UserRecord hash;
  hash.passwordHash = Typed(1, {ref::Of("set")});
  ASSERT_TRUE(Succeeded(store_->Put("was-synced", hash)));
  Admin("dn: uid=was-synced," + Base() + "\nchangetype: modify\nreplace: userPassword\nuserPassword: " + newValue +
        "\n");
  ASSERT_TRUE(Succeeded(store_->Get("was-synced", &got)));
  EXPECT_FALSE(got.password.has_value());
  EXPECT_EQ(got.passwordHash, hash.passwordHash);
  EXPECT_FALSE(got.passwordHashFromUserPassword);
}

// Users are found by the site's filter anywhere under the base, named by the
// entry's own uid; a name two entries answer to is refused, naming both.
TEST_F(LdapStoreTest, EntriesAreFoundWhereTheSiteKeepsThem) {
  Admin("dn: ou=Staff," + Base() + "\nobjectClass: organizationalUnit\nou: Staff\n");
  AddPerson("jane", {"jane's"}, "cn=Jane Doe");
  AddPerson("kim", {"kim's"}, "uid=kim,ou=Staff");
  AddPerson("Lee", {"lee's"});
  struct Case {
    const char* typed;
    std::string name;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"jane", "jane", "jane's"}, {"kim", "kim", "kim's"}, {"LEE", "Lee", "lee's"}, {" lee ", "Lee", "lee's"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    UserRecord got;
    ASSERT_TRUE(Succeeded(store_->Get(c.typed, &got)));
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.passwordHash, Typed(1, {ref::Of(c.password)}));
    // The method's values go onto that entry, where the site keeps it.
    UserRecord flags;
    flags.passwordFlags = 1;
    ASSERT_TRUE(Succeeded(store_->Put(c.typed, flags)));
  }
  std::vector<std::string> dns;
  const std::string password = Slapd::FileText(slapd_->Setting("LDAP_SERVICE_PASSWORD_FILE"));
  ASSERT_EQ(slapd_->Search(Base(), "(objectClass=wistraUser)", slapd_->Setting("LDAP_SERVICE_DN"), password, &dns),
            LDAP_SUCCESS);
  std::sort(dns.begin(), dns.end());
  EXPECT_EQ(dns, (std::vector<std::string>{"cn=Jane Doe," + Base(), "uid=Lee," + Base(),
                                           "uid=kim,ou=Staff," + Base()}));
  std::vector<std::pair<std::string, UserRecord>> users;
  ASSERT_TRUE(Succeeded(store_->List(&users)));
  std::vector<std::string> names;
  for (const auto& u : users) names.push_back(u.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Lee", "jane", "kim"}));

  // A second kim elsewhere under the base: neither is taken for the other.
  AddPerson("kim", {"other kim's"});
  UserRecord got;
  const Status two = store_->Get("kim", &got);
  EXPECT_EQ(two.result, Result::kFailed);
  EXPECT_NE(two.message.find("uid=kim,ou=Staff," + Base()), std::string::npos) << two.message;
  EXPECT_NE(two.message.find("uid=kim," + Base()), std::string::npos) << two.message;
  UserRecord flags;
  flags.passwordFlags = 2;
  EXPECT_EQ(store_->Put("kim", flags).result, Result::kFailed);

  // A site's own filter: only people of one class are users.
  std::string error;
  OpenOptions options = slapd_->ServiceOptions(slapd_->Setting("LDAP_URL"));
  options.ldapFilter = "(&(objectClass=inetOrgPerson)(|(uid=%s)(mail=%s)))";
  const std::unique_ptr<Directory> filtered = OpenLdap(options, &error);
  ASSERT_NE(filtered, nullptr) << error;
  ASSERT_TRUE(Succeeded(filtered->Get("Lee", &got)));
  EXPECT_EQ(got.name, "Lee");
  // The name is escaped into every place it goes: no pattern reaches the filter.
  EXPECT_EQ(filtered->Get("L*", &got).result, Result::kNoSuchUser);
  EXPECT_EQ(filtered->Get("x)(uid=Lee", &got).result, Result::kNoSuchUser);
  for (const char* refused : {"uid=%s", "(uid=jane)", "", "(uid=%s"}) {
    SCOPED_TRACE(refused);
    options.ldapFilter = refused;
    EXPECT_EQ(OpenLdap(options, &error), nullptr);
    EXPECT_NE(error.find("--ldap-filter"), std::string::npos) << error;
  }
}

TEST_F(LdapStoreTest, ListHoldsEveryUserWithARecordOrACheckableUserPassword) {
  AddPerson("dora", {"{SHA}" + Base64(ref::Sha1(ref::Of("x")))});
  AddPerson("zed", {"{SSHA512}abcd"});  // nothing the method can check
  AddPerson("eve", {});
  AddPerson("Adam", {});
  UserRecord r;
  r.password = "p";
  ASSERT_TRUE(Succeeded(store_->Put("eve", r)));
  ASSERT_TRUE(Succeeded(store_->Put("Adam", r)));
  std::string error;
  // Entries without a uid are no users anyone could name.
  ASSERT_TRUE(slapd_->Apply("dn: cn=printer," + Base() + "\nobjectClass: device\nobjectClass: wistraUser\ncn: printer\n",
                            &error))
      << error;

  std::vector<std::pair<std::string, UserRecord>> users;
  const Status listed = store_->List(&users);
  ASSERT_TRUE(listed.ok()) << listed.message;
  std::vector<std::string> names;
  for (const auto& [name, record] : users) names.push_back(name);
  // zed is listed too, with the form that keeps him out.
  EXPECT_EQ(names, (std::vector<std::string>{"Adam", "dora", "eve", "zed"}));
  EXPECT_TRUE(users[1].second.passwordHashFromUserPassword);
  EXPECT_EQ(users[2].second.password, "p");
  EXPECT_EQ(users[3].second.uncheckable, "{SSHA512}");
  EXPECT_FALSE(users[3].second.passwordHash.has_value());
}

TEST_F(LdapStoreTest, NamesAreEscapedAndReachOnlyTheirOwnEntry) {
  const std::vector<std::string> names = {
      "a,b",  "a+b", "a\"b", "a\\b", "a<b>", "a;b", "a=b", " lead", "trail ", "#hash", "x,uid=alice",
      "a*",   "(a)", "*",    "a\\2a", "caf\xc3\xa9",
  };
  int n = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    AddPerson(name, {}, "cn=person" + std::to_string(n++));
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

  // Each value went to its own entry, and nothing was made elsewhere.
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
  EXPECT_NE(store_->Put("bad\xff", r).result, Result::kOk);
}

TEST_F(LdapStoreTest, AnImportStoresEveryUserItFindsOrNoneAndNamesThoseItDoesNot) {
  AddPerson("fay", {"{SHA}" + Base64(ref::Sha1(ref::Of("fay")))});
  AddPerson("gus", {});
  AddPerson("hal", {});
  UserRecord first, second;
  first.password = "one";
  first.passwordFlags = 1;
  second.passwordHash = Typed(1, {ref::Of("two")});
  const std::vector<std::pair<std::string, UserRecord>> batch = {
      {"fay", first}, {"gus", first}, {"ivy", first}, {"hal", second}, {"gus", second}, {"kay", second}};
  Status stored = store_->PutMany(batch);
  ASSERT_TRUE(stored.ok()) << stored.message;
  EXPECT_EQ(stored.notFound, (std::vector<std::string>{"ivy", "kay"}));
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
  // none made for the users the directory lacks (ivy, kay).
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
  // A site that lets the host add the method's class to kim's entry but not
  // take it away, and refuses hal: the batch fails at hal and cannot take
  // back kim's class.
  AddPerson("kim", {});
  AddPerson("hal", {});
  UserRecord before;
  before.passwordHash = Typed(1, {ref::Of("old")});
  ASSERT_TRUE(Succeeded(store_->Put("hal", before)));
  RefuseTheHost("uid=hal");
  std::string error;
  ASSERT_TRUE(slapd_->Apply("dn: olcDatabase={1}mdb,cn=config\nchangetype: modify\nadd: olcAccess\n"
                            "olcAccess: {0}to dn.exact=\"uid=kim," + Base() + "\" attrs=objectClass val=wistraUser"
                            " by dn.exact=\"" + slapd_->Setting("LDAP_SERVICE_DN") + "\" =arscd by * break\n",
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
  ExpectSameRecord(got, before, HashSource::kCompared);
}

TEST_F(LdapStoreTest, AnImportAndTheListReachPastTheServersDefaultSizeLimit) {
  // slapd answers a search with at most 500 entries unless told otherwise.
  constexpr int kUsers = 600;
  std::string people;
  for (int i = 0; i < kUsers; ++i) {
    people += "dn: uid=u" + std::to_string(i) + "," + Base() + "\nobjectClass: account\nuid: u" + std::to_string(i) +
              "\n\n";
  }
  Admin(people);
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

// A login's search for a name without an entry waits for, and reads, a
// stand-in (an entry found before): its answer must never become the name's,
// nor the stand-in's absence a failure, and a found name must get its own
// entry while the stand-in's answer is under way on the same connection.
TEST_F(LdapStoreTest, ANameWithoutAnEntryFindsNoneWhateverStandsInForIt) {
  AddPerson("alice", {});
  AddPerson("carol", {"{SSHA}" + Base64(ref::Of("01234567890123456789salt"))});
  ASSERT_TRUE(Succeeded(store_->Put("alice", FullRecord())));
  UserRecord carolRecord;
  carolRecord.password = "carol's own";
  ASSERT_TRUE(Succeeded(store_->Put("carol", carolRecord)));

  const auto expectNone = [&](const std::string& user) {
    UserRecord got;
    const Status s = store_->Get(user, &got);
    EXPECT_EQ(s.result, Result::kNoSuchUser) << user << ": " << s.message;
    EXPECT_EQ(s.message, "no entry matches (uid=" + user + ") under " + Base()) << user;
    EXPECT_FALSE(got.password || got.passwordHash || got.galtHash) << user << ": a stand-in's values came back";
    EXPECT_TRUE(got.identity.empty()) << user;
  };
  const auto expectOwn = [&](const std::string& user, const UserRecord& want) {
    UserRecord got;
    ASSERT_TRUE(Succeeded(store_->Get(user, &got))) << user;
    EXPECT_EQ(got.name, user);
    testing::ExpectSameRecord(got, want);
  };

  expectNone("nobody");  // before any entry was found: no stand-in yet
  std::vector<std::pair<std::string, UserRecord>> users;
  ASSERT_TRUE(Succeeded(store_->List(&users)));  // as a host counts its kinds at start
  for (int i = 0; i < 16; ++i) {
    expectNone("nobody" + std::to_string(i));
    expectOwn(i % 2 == 0 ? "alice" : "carol", i % 2 == 0 ? FullRecord() : carolRecord);
  }

  // The stand-ins' entries go: an unknown name is still only unknown.
  Admin("dn: uid=alice," + Base() + "\nchangetype: delete\n");
  for (int i = 0; i < 16; ++i) expectNone("gone" + std::to_string(i));
  expectOwn("carol", carolRecord);
  Admin("dn: uid=carol," + Base() + "\nchangetype: delete\n");
  for (int i = 0; i < 4; ++i) expectNone("empty" + std::to_string(i));
}

}  // namespace
}  // namespace vesk::directory
