// What every directory does, written once and run on each store: the SQLite
// file, LDAP in a real slapd, and the in-memory directory the server tests
// use. A store is made through a factory that also plays the site (makes a
// person's entry where the store only adds to existing ones) and another host
// (removes a record behind the store's back).
#include <algorithm>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "host/directory/directory.h"
#include "host/directory/ldap/slapd_fixture.h"
#include "host/directory/record_expect.h"
#include "host/net/testing/memory_directory.h"

namespace vesk::directory {
namespace {

using testing::ExpectSameRecord;
using testing::Slapd;
using testing::Succeeded;

class StoreUnderTest {
 public:
  virtual ~StoreUnderTest() = default;
  virtual Directory& store() = 0;
  // The user as the site holds him before the method wrote anything: an
  // entry, for a store that adds only to entries the site made.
  virtual void Person(const std::string&) {}
  // Removes the user's record the way another host or the site would.
  virtual void RemoveElsewhere(const std::string& user) = 0;
  // Whether Put makes a record for a user the store does not hold.
  virtual bool putMakesRecords() const { return true; }
  // The site gives the user (who has a Person) the cleartext password, or
  // takes his password away (nullopt), the way the store learns the site's
  // values. false for a store that holds no values of a site.
  virtual bool SiteSets(const std::string&, const std::optional<std::string>&) { return false; }
};

class MemoryStore : public StoreUnderTest {
 public:
  Directory& store() override { return store_; }
  void RemoveElsewhere(const std::string& user) override { ASSERT_TRUE(Succeeded(store_.Delete(user))); }

 private:
  net::testing::MemoryDirectory store_;
};

class SqliteStore : public StoreUnderTest {
 public:
  static std::unique_ptr<StoreUnderTest> Make(std::string* error) {
    auto made = std::unique_ptr<SqliteStore>(new SqliteStore());
    char folder[] = "/tmp/directory-contract-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
      *error = "no temporary folder";
      return nullptr;
    }
    made->folder_ = folder;
    made->store_ = made->Open(error);
    if (made->store_ == nullptr) return nullptr;
    return made;
  }
  ~SqliteStore() override {
    store_.reset();
    std::filesystem::remove_all(folder_);
  }
  Directory& store() override { return *store_; }
  // An import of the site's userPassword, or the operator clearing it.
  bool SiteSets(const std::string& user, const std::optional<std::string>& cleartext) override {
    if (!cleartext) return Succeeded(store_->Clear(user, kFieldPasswordHash));
    UserRecord imported;
    imported.passwordHash = Bytes{1};
    imported.passwordHash->insert(imported.passwordHash->end(), cleartext->begin(), cleartext->end());
    imported.passwordHashFromSite = true;
    return Succeeded(store_->PutMany({{user, imported}}));
  }
  // Another host on the same file.
  void RemoveElsewhere(const std::string& user) override {
    std::string error;
    std::unique_ptr<Directory> other = Open(&error);
    ASSERT_NE(other, nullptr) << error;
    ASSERT_TRUE(Succeeded(other->Delete(user)));
  }

 private:
  std::unique_ptr<Directory> Open(std::string* error) const {
    OpenOptions options;
    options.location = folder_ + "/users.db";
    options.create = true;
    return Directory::Open(options, error);
  }
  std::string folder_;
  std::unique_ptr<Directory> store_;
};

class LdapStore : public StoreUnderTest {
 public:
  static std::unique_ptr<StoreUnderTest> Make(std::string* error) {
    auto made = std::unique_ptr<LdapStore>(new LdapStore());
    made->slapd_ = Slapd::Start(error);
    if (made->slapd_ == nullptr) return nullptr;
    made->store_ = OpenLdap(made->slapd_->ServiceOptions(made->slapd_->Setting("LDAP_URL")), error);
    if (made->store_ == nullptr) return nullptr;
    return made;
  }
  Directory& store() override { return *store_; }
  void Person(const std::string& user) override {
    std::string error;
    ASSERT_TRUE(slapd_->Apply("dn: " + Dn(user) + "\nobjectClass: inetOrgPerson\nuid: " + user + "\ncn: " + user + "\nsn: person\n",
                              &error))
        << error;
  }
  // The site's administrator deletes the person's entry.
  void RemoveElsewhere(const std::string& user) override {
    std::string error;
    ASSERT_TRUE(slapd_->Apply("dn: " + Dn(user) + "\nchangetype: delete\n", &error)) << error;
  }
  bool putMakesRecords() const override { return false; }
  // The site's administrator sets or removes userPassword.
  bool SiteSets(const std::string& user, const std::optional<std::string>& cleartext) override {
    std::string error;
    const std::string change = cleartext ? "replace: userPassword\nuserPassword: " + *cleartext + "\n"
                                         : "delete: userPassword\n";
    const bool applied = slapd_->Apply("dn: " + Dn(user) + "\nchangetype: modify\n" + change, &error);
    EXPECT_TRUE(applied) << error;
    return applied;
  }

 private:
  std::string Dn(const std::string& user) const { return "uid=" + user + "," + slapd_->Setting("LDAP_BASE"); }
  std::unique_ptr<Slapd> slapd_;
  std::unique_ptr<Directory> store_;
};

struct Factory {
  const char* name;
  std::function<std::unique_ptr<StoreUnderTest>(std::string*)> make;
};

const Factory kFactories[] = {
    {"memory", [](std::string*) -> std::unique_ptr<StoreUnderTest> { return std::make_unique<MemoryStore>(); }},
    {"sqlite", SqliteStore::Make},
    {"ldap", LdapStore::Make},
};

class DirectoryContract : public ::testing::TestWithParam<Factory> {
 protected:
  void SetUp() override {
    std::string error;
    under_ = GetParam().make(&error);
    ASSERT_NE(under_, nullptr) << error;
  }
  Directory& store() { return under_->store(); }
  // Makes the user with the record, as `user set` would on a site holding him.
  void Make(const std::string& user, const UserRecord& record) {
    under_->Person(user);
    ASSERT_TRUE(Succeeded(store().Put(user, record))) << user;
  }

  std::unique_ptr<StoreUnderTest> under_;
};

Bytes Typed(std::uint8_t type, std::string data) {
  Bytes value(data.size() + 1);
  value[0] = type;
  std::copy(data.begin(), data.end(), value.begin() + 1);
  return value;
}

struct Kind {
  const char* user;
  UserRecord record;
};

// A user of every kind a record holds.
std::vector<Kind> EveryKind() {
  std::vector<Kind> kinds(9);
  kinds[0].user = "plain";
  kinds[0].record.password = "gr\xc3\xbcn sesam";
  kinds[1].user = "plain-flagged";
  kinds[1].record.password = "pw";
  kinds[1].record.passwordFlag = true;
  kinds[2].user = "hash-plain";
  kinds[2].record.passwordHash = Typed(1, "secret");
  kinds[3].user = "hash-sha1";
  kinds[3].record.passwordHash = Typed(2, std::string(20, '\x5a') + '\0');
  kinds[4].user = "hash-md5";
  kinds[4].record.passwordHash = Typed(3, std::string(16, '\xa5') + '\0');
  kinds[5].user = "hash-crypt";
  kinds[5].record.passwordHash = Typed(4, "abJnggxhB/yWI");
  kinds[6].user = "hash-salted";
  // Zero and high bytes go through unchanged.
  kinds[6].record.passwordHash = Typed(8, std::string(20, '\0') + "\xff\x80\x01" + '\0');
  kinds[7].user = "galt";
  kinds[7].record.galtHash = Bytes(16, 0xf0);
  kinds[7].record.galtSalt = Bytes{0, 1, 0, 2};
  kinds[8].user = "everything";
  kinds[8].record.password = "all";
  kinds[8].record.passwordHash = Typed(1, "all");
  kinds[8].record.passwordFlags = 0xfffffffeu;
  kinds[8].record.galtHash = Bytes(16, 7);
  kinds[8].record.galtSalt = Bytes{4, 3, 2, 1};
  return kinds;
}

TEST_P(DirectoryContract, KnownUsersOfEveryKindReadBackAndAreListedSorted) {
  const std::vector<Kind> kinds = EveryKind();
  for (const Kind& k : kinds) Make(k.user, k.record);
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.user);
    UserRecord got;
    ASSERT_TRUE(Succeeded(store().Get(k.user, &got)));
    ExpectSameRecord(got, k.record);
    EXPECT_EQ(got.name, k.user);
    EXPECT_FALSE(got.identity.empty());
  }
  std::vector<std::pair<std::string, UserRecord>> listed;
  ASSERT_TRUE(Succeeded(store().List(&listed)));
  ASSERT_EQ(listed.size(), kinds.size());
  for (std::size_t i = 0; i + 1 < listed.size(); ++i) EXPECT_LT(listed[i].first, listed[i + 1].first);
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.user);
    const auto at = std::find_if(listed.begin(), listed.end(), [&](const auto& u) { return u.first == k.user; });
    ASSERT_NE(at, listed.end());
    ExpectSameRecord(at->second, k.record);
  }
}

TEST_P(DirectoryContract, UnknownUsersAreNoUserAndNothingIsMadeForThem) {
  Make("known", EveryKind()[0].record);
  for (const std::string& name : std::vector<std::string>{"nobody", "", std::string("kno\0wn", 6), "*", "known)(uid=*", "kn*"}) {
    SCOPED_TRACE(name);
    UserRecord got;
    EXPECT_EQ(store().Get(name, &got).result, Result::kNoSuchUser);
    EXPECT_EQ(store().Clear(name, kFieldPassword).result, Result::kNoSuchUser);
    EXPECT_EQ(store().Delete(name).result, Result::kNoSuchUser);
  }
  std::vector<std::pair<std::string, UserRecord>> listed;
  ASSERT_TRUE(Succeeded(store().List(&listed)));
  EXPECT_EQ(listed.size(), 1u);
}

TEST_P(DirectoryContract, PutOnAUserTheStoreLacksMakesARecordOnlyWhereTheStoreOwnsThem) {
  UserRecord fields;
  fields.password = "pw";
  const Status put = store().Put("stranger", fields);
  UserRecord got;
  if (under_->putMakesRecords()) {
    EXPECT_TRUE(Succeeded(put));
    EXPECT_TRUE(Succeeded(store().Get("stranger", &got)));
  } else {
    EXPECT_EQ(put.result, Result::kNoSuchUser) << put.message;
    EXPECT_EQ(store().Get("stranger", &got).result, Result::kNoSuchUser);
  }
}

TEST_P(DirectoryContract, PutLaysTheSetFieldsOverTheRecordAndClearRemovesTheNamedOnes) {
  const UserRecord full = EveryKind()[8].record;
  Make("ann", full);
  struct Update {
    const char* what;
    std::function<void(UserRecord&)> set;
  };
  const Update updates[] = {
      {"password and its flag", [](UserRecord& r) { r.password = "other", r.passwordFlag = true; }},
      {"Password Hash", [](UserRecord& r) { r.passwordHash = Typed(1, "x"); }},
      {"Password Flags", [](UserRecord& r) { r.passwordFlags = 0; }},
      {"Galt hash with its salt", [](UserRecord& r) { r.galtHash = Bytes(16, 9), r.galtSalt = Bytes{9, 9, 9, 9}; }},
      {"nothing", [](UserRecord&) {}},
  };
  UserRecord expected = full;
  for (const Update& u : updates) {
    SCOPED_TRACE(u.what);
    UserRecord fields;
    u.set(fields);
    ASSERT_TRUE(Succeeded(store().Put("ann", fields)));
    Overlay(expected, fields);
    UserRecord got;
    ASSERT_TRUE(Succeeded(store().Get("ann", &got)));
    ExpectSameRecord(got, expected);
  }
  struct Cleared {
    unsigned fields;
    std::function<void(UserRecord&)> clear;
  };
  const Cleared clears[] = {
      {kFieldPasswordFlags, [](UserRecord& r) { r.passwordFlags.reset(); }},
      {kFieldGalt, [](UserRecord& r) { r.galtHash.reset(), r.galtSalt.reset(); }},
      {kFieldPassword, [](UserRecord& r) { r.password.reset(), r.passwordFlag = false; }},
  };
  for (const Cleared& c : clears) {
    SCOPED_TRACE(c.fields);
    ASSERT_TRUE(Succeeded(store().Clear("ann", c.fields)));
    c.clear(expected);
    UserRecord got;
    ASSERT_TRUE(Succeeded(store().Get("ann", &got)));
    ExpectSameRecord(got, expected);
  }
}

TEST_P(DirectoryContract, DeleteRemovesOneUsersRecord) {
  Make("ann", EveryKind()[0].record);
  Make("bob", EveryKind()[2].record);
  ASSERT_TRUE(Succeeded(store().Delete("ann")));
  UserRecord got;
  EXPECT_EQ(store().Get("ann", &got).result, Result::kNoSuchUser);
  EXPECT_TRUE(Succeeded(store().Get("bob", &got)));
  std::vector<std::pair<std::string, UserRecord>> listed;
  ASSERT_TRUE(Succeeded(store().List(&listed)));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, "bob");
}

TEST_P(DirectoryContract, AnImportStoresEveryUserItNames) {
  const std::vector<Kind> kinds = EveryKind();
  std::vector<std::pair<std::string, UserRecord>> batch;
  for (const Kind& k : kinds) {
    under_->Person(k.user);
    batch.emplace_back(k.user, k.record);
  }
  // A user named twice ends with the later fields laid over the earlier.
  UserRecord again;
  again.passwordFlags = 5;
  batch.emplace_back(kinds[0].user, again);
  ASSERT_TRUE(Succeeded(store().PutMany(batch)));
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.user);
    UserRecord want = k.record;
    if (&k == &kinds[0]) Overlay(want, again);
    UserRecord got;
    ASSERT_TRUE(Succeeded(store().Get(k.user, &got)));
    ExpectSameRecord(got, want);
  }
}

// What a sync writes depends on what became of the record its attempt read.
TEST_P(DirectoryContract, ASyncWritesOnlyTheRecordItsAttemptRead) {
  struct Case {
    const char* what;
    bool removed;
    bool madeAgain;
  };
  const Case cases[] = {{"still there", false, false},
                        {"deleted under the attempt", true, false},
                        {"deleted and made again", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string user = std::string("sync-") + (c.removed ? "r" : "") + (c.madeAgain ? "m" : "");
    UserRecord first;
    first.passwordHash = Typed(1, "old");
    Make(user, first);
    UserRecord read;
    ASSERT_TRUE(Succeeded(store().Get(user, &read)));
    if (c.removed) under_->RemoveElsewhere(user);
    UserRecord second;
    second.passwordHash = Typed(1, "made again");
    if (c.madeAgain) Make(user, second);

    UserRecord synced;
    synced.password = "chosen by the client";
    const Status sync = store().Sync(read, synced);
    UserRecord got;
    const Status after = store().Get(user, &got);
    if (!c.removed) {
      EXPECT_TRUE(Succeeded(sync));
      ASSERT_TRUE(Succeeded(after));
      EXPECT_EQ(got.password, synced.password);
    } else {
      EXPECT_EQ(sync.result, Result::kNoSuchUser) << sync.message;
      if (c.madeAgain) {
        ASSERT_TRUE(Succeeded(after));
        ExpectSameRecord(got, second);
      } else {
        EXPECT_EQ(after.result, Result::kNoSuchUser) << after.message;
      }
    }
  }
}

// A re-sealed value replaces the one read and only it: a host's sync between
// the read and the write is newer and stays, whichever value it changed.
TEST_P(DirectoryContract, AResealWritesOnlyWhileTheRecordHoldsTheValuesItRead) {
  enum class Meanwhile { kNothing, kPasswordSynced, kHashSynced, kRemoved };
  struct Case {
    const char* what;
    Meanwhile meanwhile;
    Result result;
  };
  const Case cases[] = {{"unchanged", Meanwhile::kNothing, Result::kOk},
                        {"password synced since the read", Meanwhile::kPasswordSynced, Result::kChanged},
                        {"Password Hash synced since the read", Meanwhile::kHashSynced, Result::kChanged},
                        {"deleted since the read", Meanwhile::kRemoved, Result::kNoSuchUser}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string user = "reseal" + std::to_string(n++);
    UserRecord first = EveryKind()[8].record;
    first.passwordFlag = true;
    Make(user, first);
    UserRecord read;
    ASSERT_TRUE(Succeeded(store().Get(user, &read)));
    UserRecord newer;
    if (c.meanwhile == Meanwhile::kPasswordSynced) newer.password = "synced", newer.passwordFlag = true;
    if (c.meanwhile == Meanwhile::kHashSynced) newer.passwordHash = Typed(1, "synced");
    if (c.meanwhile == Meanwhile::kRemoved) under_->RemoveElsewhere(user);
    if (newer.password || newer.passwordHash) {
      ASSERT_TRUE(Succeeded(store().Sync(read, newer)));
    }

    UserRecord resealed;
    resealed.password = "sealed again";
    resealed.passwordHash = Typed(1, "sealed again");
    const Status written = store().Reseal(read, resealed);
    EXPECT_EQ(written.result, c.result) << written.message;
    UserRecord got;
    const Status after = store().Get(user, &got);
    if (c.meanwhile == Meanwhile::kRemoved) {
      EXPECT_EQ(after.result, Result::kNoSuchUser) << after.message;
      continue;
    }
    ASSERT_TRUE(Succeeded(after));
    UserRecord want = first;
    // Only the values change: the password's flag stays as it was.
    if (c.result == Result::kOk) want.password = resealed.password, want.passwordHash = resealed.passwordHash;
    Overlay(want, newer);
    ExpectSameRecord(got, want);
  }
}

// A password synced from the site's value is a copy of it: it stands in for
// that value while the site keeps it, and for nothing else. A reset or a
// removal at the site ends it, and the login is checked against what the
// site holds now; the operator's own password is bound to nothing.
TEST_P(DirectoryContract, ASyncedCopyStandsInForTheSiteValueItWasProvenAgainstOnly) {
  struct Case {
    const char* what;
    std::optional<std::string> then;  // what the site holds after the sync
    bool copyUsed;
  };
  const Case cases[] = {{"the same value given again", "old", true},
                        {"reset to another", "new", false},
                        {"removed", std::nullopt, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string user = "site" + std::to_string(n++);
    under_->Person(user);
    if (!under_->SiteSets(user, "old")) GTEST_SKIP() << "this store holds no site values";
    UserRecord read;
    ASSERT_TRUE(Succeeded(store().Get(user, &read)));
    EXPECT_EQ(read.passwordHash, Typed(1, "old"));
    EXPECT_FALSE(read.password.has_value());
    EXPECT_FALSE(read.syncedFrom.empty()) << "a sync of the site's value is bound to it";
    UserRecord synced;
    synced.password = "old";
    ASSERT_TRUE(Succeeded(store().Sync(read, synced)));
    UserRecord got;
    ASSERT_TRUE(Succeeded(store().Get(user, &got)));
    ASSERT_EQ(got.password, "old");

    ASSERT_TRUE(under_->SiteSets(user, c.then));
    ASSERT_TRUE(Succeeded(store().Get(user, &got)));
    if (c.copyUsed) {
      EXPECT_EQ(got.password, "old");
      continue;
    }
    EXPECT_FALSE(got.password.has_value()) << "the copy of a value the site no longer holds is used";
    EXPECT_EQ(got.passwordHash, c.then ? std::optional<Bytes>(Typed(1, *c.then)) : std::nullopt);
    if (!c.then) continue;
    // The next sync is bound to the value the site holds now.
    synced.password = *c.then;
    ASSERT_TRUE(Succeeded(store().Sync(got, synced)));
    ASSERT_TRUE(Succeeded(store().Get(user, &got)));
    EXPECT_EQ(got.password, *c.then);
    ASSERT_TRUE(under_->SiteSets(user, "third"));
    ASSERT_TRUE(Succeeded(store().Get(user, &got)));
    EXPECT_FALSE(got.password.has_value());
  }

  // A password the operator sets is the method's own: no reset at the site ends it.
  under_->Person("own");
  ASSERT_TRUE(under_->SiteSets("own", "old"));
  UserRecord own;
  own.password = "the operator's";
  ASSERT_TRUE(Succeeded(store().Put("own", own)));
  ASSERT_TRUE(under_->SiteSets("own", "new"));
  UserRecord got;
  ASSERT_TRUE(Succeeded(store().Get("own", &got)));
  EXPECT_EQ(got.password, "the operator's");
  EXPECT_TRUE(got.syncedFrom.empty());
}

// Names match as LDAP's uid matching does: case and extra spaces aside.
TEST_P(DirectoryContract, ANameMatchesAsUidDoesAndTheRecordNamesItsOwnSpelling) {
  Make("Jane Doe", EveryKind()[0].record);
  for (const char* typed : {"Jane Doe", "jane doe", "JANE DOE", " jane doe", "jane doe  ", "jane   doe"}) {
    SCOPED_TRACE(typed);
    UserRecord got;
    ASSERT_TRUE(Succeeded(store().Get(typed, &got)));
    EXPECT_EQ(got.name, "Jane Doe");
  }
  UserRecord got;
  EXPECT_EQ(store().Get("janedoe", &got).result, Result::kNoSuchUser);
  // A write under another spelling reaches the same user.
  UserRecord fields;
  fields.passwordFlags = 3;
  ASSERT_TRUE(Succeeded(store().Put("JANE  DOE", fields)));
  std::vector<std::pair<std::string, UserRecord>> listed;
  ASSERT_TRUE(Succeeded(store().List(&listed)));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, "Jane Doe");
  EXPECT_EQ(listed[0].second.passwordFlags, 3u);
}

TEST_P(DirectoryContract, ConcurrentWritersEachKeepTheirOwnAndShareOneRecord) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  Make("shared", EveryKind()[0].record);
  for (int t = 0; t < kThreads; ++t) Make("writer" + std::to_string(t), EveryKind()[0].record);
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "writer" + std::to_string(t);
      for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
        UserRecord fields;
        fields.password = own + "-" + std::to_string(round);
        UserRecord got;
        Status s = store().Put(own, fields);
        if (s.ok()) s = store().Get(own, &got);
        if (s.ok() && got.password != fields.password) s = Status{Result::kFailed, "read back " + *got.password};
        UserRecord flags;
        flags.passwordFlags = static_cast<std::uint32_t>(t);
        if (s.ok()) s = store().Put("shared", flags);
        if (!s.ok()) failures[t] = own + " round " + std::to_string(round) + ": " + s.message;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  UserRecord shared;
  ASSERT_TRUE(Succeeded(store().Get("shared", &shared)));
  EXPECT_EQ(shared.password, EveryKind()[0].record.password);
  ASSERT_TRUE(shared.passwordFlags.has_value());
  EXPECT_LT(*shared.passwordFlags, static_cast<std::uint32_t>(kThreads));
}

INSTANTIATE_TEST_SUITE_P(EveryStore, DirectoryContract, ::testing::ValuesIn(kFactories),
                         [](const ::testing::TestParamInfo<Factory>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::directory
