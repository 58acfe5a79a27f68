// The SQLite directory: what each call leaves in the file, a refused change
// leaving nothing behind, and many threads sharing one Directory.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "host/directory/directory.h"

namespace {

using vesk::directory::Bytes;
using vesk::directory::Directory;
using vesk::directory::OpenOptions;
using vesk::directory::Result;
using vesk::directory::UserRecord;

class SqliteDirectory : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/directory-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    path_ = folder_ + "/users.db";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::unique_ptr<Directory> Open(bool create = true) {
    OpenOptions o;
    o.location = path_;
    o.create = create;
    std::string error;
    auto d = Directory::Open(o, &error);
    EXPECT_EQ(d == nullptr, !error.empty()) << error;
    error_ = error;
    return d;
  }

  void Sql(const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &h), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(h);
  }

  // A column of the user's row as the file holds it ("" for NULL).
  std::string Column(const std::string& user, const std::string& column) {
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &h), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(h, ("SELECT " + column + " FROM users WHERE name = ?").c_str(), -1, &st, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(st, 1, user.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
        value.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
      }
    } else {
      ADD_FAILURE() << sqlite3_errmsg(h);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return value;
  }

  std::string folder_, path_, error_;
};

UserRecord Full() {
  UserRecord r;
  r.password = "pw";
  r.passwordFlag = true;
  r.passwordHash = Bytes{2, 1, 2, 3, 0};
  r.passwordFlags = 0x10;
  r.galtHash = Bytes(16, 7);
  r.galtSalt = Bytes{1, 2, 3, 4};
  return r;
}

bool Same(const UserRecord& a, const UserRecord& b) {
  return a.password == b.password && a.passwordFlag == b.passwordFlag && a.passwordHash == b.passwordHash &&
         a.passwordFlags == b.passwordFlags && a.galtHash == b.galtHash && a.galtSalt == b.galtSalt;
}

TEST_F(SqliteDirectory, OnlyCreateMakesTheFileAndOnlyItsOwnerReadsIt) {
  EXPECT_EQ(Open(false), nullptr);
  EXPECT_NE(error_.find("no directory file " + path_), std::string::npos) << error_;
  EXPECT_FALSE(std::filesystem::exists(path_));

  auto d = Open(true);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->Put("ann", Full()).ok());
  for (const char* suffix : {"", "-wal"}) {
    struct stat st {};
    ASSERT_EQ(stat((path_ + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
  EXPECT_NE(Open(false), nullptr);
}

// An LDAP URL goes to the LDAP store (which asks for its settings before it
// connects anywhere), never to a file of that name.
TEST_F(SqliteDirectory, LdapUrlsAreNotTakenForFileNames) {
  for (const char* url : {"ldap://127.0.0.1:3890", "LDAPS://127.0.0.1", " ldapi://%2Fnonexistent%2Fslapd"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(vesk::directory::IsLdapLocation(url));
    path_ = url;
    EXPECT_EQ(Open(true), nullptr);
    EXPECT_NE(error_.find("--ldap-"), std::string::npos) << error_;
  }
  for (const char* path : {"users.db", "ldap.db", "./ldap://x", "ldapx://x"}) {
    EXPECT_FALSE(vesk::directory::IsLdapLocation(path)) << path;
  }
  EXPECT_FALSE(std::filesystem::exists("ldap:"));
}

TEST_F(SqliteDirectory, PutLaysFieldsOverTheRecordAndClearRemovesThem) {
  auto d = Open();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->Put("ann", Full()).ok());
  UserRecord change;
  change.passwordHash = Bytes{8, 9};
  ASSERT_TRUE(d->Put("ann", change).ok());
  UserRecord expected = Full();
  expected.passwordHash = Bytes{8, 9};
  UserRecord got;
  ASSERT_TRUE(d->Get("ann", &got).ok());
  EXPECT_TRUE(Same(got, expected));

  struct Case {
    unsigned fields;
    void (*clear)(UserRecord&);
  };
  const Case cases[] = {
      {vesk::directory::kFieldPassword, [](UserRecord& r) { r.password.reset(), r.passwordFlag = false; }},
      {vesk::directory::kFieldPasswordHash, [](UserRecord& r) { r.passwordHash.reset(); }},
      {vesk::directory::kFieldPasswordFlags, [](UserRecord& r) { r.passwordFlags.reset(); }},
      {vesk::directory::kFieldGalt, [](UserRecord& r) { r.galtHash.reset(), r.galtSalt.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    ASSERT_TRUE(d->Put("ann", Full()).ok());
    ASSERT_TRUE(d->Clear("ann", c.fields).ok());
    expected = Full();
    c.clear(expected);
    ASSERT_TRUE(d->Get("ann", &got).ok());
    EXPECT_TRUE(Same(got, expected));
  }
  EXPECT_EQ(d->Clear("nobody", vesk::directory::kFieldPassword).result, Result::kNoSuchUser);
}

TEST_F(SqliteDirectory, ListIsSortedAndDeleteRemovesOneUser) {
  auto d = Open();
  ASSERT_NE(d, nullptr);
  for (const char* u : {"carl", "ann", "bea"}) ASSERT_TRUE(d->Put(u, Full()).ok());
  ASSERT_TRUE(d->Delete("bea").ok());
  EXPECT_EQ(d->Delete("bea").result, Result::kNoSuchUser);
  UserRecord got;
  EXPECT_EQ(d->Get("bea", &got).result, Result::kNoSuchUser);
  std::vector<std::pair<std::string, UserRecord>> all;
  ASSERT_TRUE(d->List(&all).ok());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, "ann");
  EXPECT_EQ(all[1].first, "carl");
  EXPECT_TRUE(Same(all[1].second, Full()));
}

// A change the file refuses (here a trigger) leaves the file as it was: a
// refused Put keeps the old record, a refused PutMany stores none of its users.
TEST_F(SqliteDirectory, ARefusedChangeLeavesNothingBehind) {
  auto d = Open();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->Put("ann", Full()).ok());
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON users WHEN NEW.name = 'zed'"
      " BEGIN SELECT RAISE(ABORT, 'zed refused'); END;"
      "CREATE TRIGGER keep BEFORE UPDATE ON users BEGIN SELECT RAISE(ABORT, 'updates refused'); END");
  UserRecord change;
  change.password = "other";
  const auto put = d->Put("ann", change);
  EXPECT_EQ(put.result, Result::kFailed);
  EXPECT_NE(put.message.find("updates refused"), std::string::npos) << put.message;

  const auto many = d->PutMany({{"bea", Full()}, {"zed", Full()}});
  EXPECT_EQ(many.result, Result::kFailed);
  EXPECT_NE(many.message.find("zed refused"), std::string::npos) << many.message;
  std::vector<std::pair<std::string, UserRecord>> all;
  ASSERT_TRUE(d->List(&all).ok());
  ASSERT_EQ(all.size(), 1u) << "bea was rolled back with zed";
  EXPECT_TRUE(Same(all[0].second, Full()));
}

// Many attempt threads on one Directory, more than its pool holds: every
// change is kept and every read sees a whole record.
TEST_F(SqliteDirectory, ThreadsShareOneDirectory) {
  OpenOptions o;
  o.location = path_;
  o.create = true;
  o.poolSize = 3;
  std::string error;
  auto d = Directory::Open(o, &error);
  ASSERT_NE(d, nullptr) << error;
  constexpr int kThreads = 8, kRounds = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string user = "user" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        UserRecord r;
        r.password = std::to_string(i);
        r.passwordHash = Bytes{1, static_cast<std::uint8_t>(i)};
        UserRecord got;
        if (!d->Put(user, r).ok() || !d->Get(user, &got).ok() || got.password != r.password ||
            got.passwordHash != r.passwordHash) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<std::pair<std::string, UserRecord>> all;
  ASSERT_TRUE(d->List(&all).ok());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [name, r] : all) EXPECT_EQ(r.password, std::to_string(kRounds - 1)) << name;
}

// A file another writer holds (another host, or the operator's sqlite3) keeps
// a call waiting only until the wait limit: SQLite's own busy time-out would
// have held it for half a minute, past every deadline of the server host.
TEST_F(SqliteDirectory, AFileAnotherWriterHoldsFailsTheCallAtTheWaitLimit) {
  ASSERT_NE(Open(), nullptr);
  OpenOptions o;
  o.location = path_;
  o.waitLimit = std::chrono::milliseconds(200);
  std::string error;
  auto d = Directory::Open(o, &error);
  ASSERT_NE(d, nullptr) << error;
  ASSERT_TRUE(d->Put("ann", Full()).ok());

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto started = std::chrono::steady_clock::now();
  UserRecord change;
  change.password = "other";
  const auto put = d->Put("ann", change);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(put.result, Result::kUnavailable) << put.message;
  // Far below the 30 s SQLite would have waited; the margin is for a loaded machine.
  EXPECT_LT(waited, std::chrono::seconds(10));
  // Readers are not held: the last committed record is there to read.
  UserRecord got;
  ASSERT_TRUE(d->Get("ann", &got).ok());
  EXPECT_EQ(got.password, Full().password);

  ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  EXPECT_TRUE(d->Put("ann", change).ok());
}

// A value imported from the site and the password synced from it: the
// copy stays bound to the value through a re-sealing of it (the same value in
// new bytes), and goes, from the file and not only from what Get presents,
// when the value is replaced or removed.
TEST_F(SqliteDirectory, ASyncedCopyOfAnImportedValueGoesWithTheValue) {
  auto d = Open();
  ASSERT_NE(d, nullptr);
  UserRecord imported;
  imported.passwordHash = Bytes{1, 'o', 'l', 'd'};
  imported.passwordHashFromSite = true;
  struct Case {
    const char* what;
    std::function<void(Directory&, const std::string&)> then;
    bool copyKept;
    bool siteValue;  // what stands in password_hash afterwards is the site's
  };
  const Case cases[] = {
      {"sealed again",
       [](Directory& dir, const std::string& user) {
         UserRecord read;
         ASSERT_TRUE(dir.Get(user, &read).ok());
         UserRecord again;
         again.passwordHash = Bytes{1, 'o', 'l', 'd', '*'};
         ASSERT_TRUE(dir.Reseal(read, again).ok());
       },
       true, true},
      {"imported again, unchanged", [&](Directory& dir, const std::string& user) {
         ASSERT_TRUE(dir.PutMany({{user, imported}}).ok());
       }, true, true},
      {"imported again, another value",
       [](Directory& dir, const std::string& user) {
         UserRecord other;
         other.passwordHash = Bytes{1, 'n', 'e', 'w'};
         other.passwordHashFromSite = true;
         ASSERT_TRUE(dir.PutMany({{user, other}}).ok());
       },
       false, true},
      {"the operator's own value set",
       [](Directory& dir, const std::string& user) {
         UserRecord own;
         own.passwordHash = Bytes{1, 'o', 'w', 'n'};
         ASSERT_TRUE(dir.Put(user, own).ok());
       },
       false, false},
      {"cleared",
       [](Directory& dir, const std::string& user) {
         ASSERT_TRUE(dir.Clear(user, vesk::directory::kFieldPasswordHash).ok());
       },
       false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string user = "u" + std::to_string(n++);
    ASSERT_TRUE(d->PutMany({{user, imported}}).ok());
    UserRecord read;
    ASSERT_TRUE(d->Get(user, &read).ok());
    EXPECT_TRUE(read.passwordHashFromSite);
    UserRecord synced;
    synced.password = "old";
    synced.passwordFlag = true;
    ASSERT_TRUE(d->Sync(read, synced).ok());

    c.then(*d, user);
    UserRecord got;
    ASSERT_TRUE(d->Get(user, &got).ok());
    EXPECT_EQ(got.password.has_value(), c.copyKept);
    EXPECT_EQ(got.passwordFlag, c.copyKept);
    EXPECT_EQ(got.passwordHashFromSite, c.siteValue);
    EXPECT_EQ(got.syncedFrom.empty(), !c.siteValue);
    EXPECT_EQ(Column(user, "password").empty(), !c.copyKept) << "a copy that went is still in the file";
  }

  // A value imported between a login's read and its sync: the password was
  // proven against the value replaced, and is not kept as a copy of the new one.
  ASSERT_TRUE(d->PutMany({{"late", imported}}).ok());
  UserRecord read;
  ASSERT_TRUE(d->Get("late", &read).ok());
  UserRecord other;
  other.passwordHash = Bytes{1, 'n', 'e', 'w'};
  other.passwordHashFromSite = true;
  ASSERT_TRUE(d->PutMany({{"late", other}}).ok());
  UserRecord synced;
  synced.password = "old";
  ASSERT_TRUE(d->Sync(read, synced).ok());
  UserRecord got;
  ASSERT_TRUE(d->Get("late", &got).ok());
  EXPECT_FALSE(got.password.has_value());
  EXPECT_EQ(got.passwordHash, other.passwordHash);
  EXPECT_TRUE(Column("late", "password").empty());
}

// The file's own lockout policy, off unless asked for: failures within the
// interval lock the account for the duration, a success clears the count,
// and a lock ends when its duration has passed (the test moves the recorded
// times back rather than wait).
TEST_F(SqliteDirectory, ALockoutPolicyLocksAfterFailuresUntilItsDurationEnds) {
  OpenOptions o;
  o.location = path_;
  o.create = true;
  std::string error;
  {
    // Off by default: failures are not even kept.
    auto plain = Directory::Open(o, &error);
    ASSERT_NE(plain, nullptr) << error;
    ASSERT_TRUE(plain->Put("ann", Full()).ok());
    UserRecord read;
    ASSERT_TRUE(plain->Get("ann", &read).ok());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(plain->RecordFailure(read).ok());
    ASSERT_TRUE(plain->Get("ann", &read).ok());
    EXPECT_EQ(read.locked, "");
    EXPECT_EQ(Column("ann", "failures"), "");
  }
  o.sqliteMaxFailures = 3;
  o.sqliteFailureCountInterval = std::chrono::seconds(300);
  o.sqliteLockoutDuration = std::chrono::seconds(600);
  auto d = Directory::Open(o, &error);
  ASSERT_NE(d, nullptr) << error;
  const auto fail = [&](int times) {
    for (int i = 0; i < times; ++i) {
      UserRecord read;
      ASSERT_TRUE(d->Get("ann", &read).ok());
      ASSERT_TRUE(d->RecordFailure(read).ok());
    }
  };
  const auto get = [&] {
    UserRecord read;
    EXPECT_TRUE(d->Get("ann", &read).ok());
    return read;
  };

  fail(2);
  EXPECT_EQ(get().locked, "");
  EXPECT_TRUE(get().failuresRecorded);
  ASSERT_TRUE(d->RecordSuccess(get()).ok());
  EXPECT_FALSE(get().failuresRecorded) << "a success left the failures counting";
  fail(2);
  EXPECT_EQ(get().locked, "") << "failures from before the success still count";

  // Failures older than the interval no longer count.
  const std::string old = std::to_string(
      (std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()) -
       std::chrono::seconds(400))
          .count());
  Sql("UPDATE users SET failures = '" + old + " " + old + "' WHERE name = 'ann'");
  fail(2);
  EXPECT_EQ(get().locked, "");
  fail(1);
  const std::string locked = get().locked;
  EXPECT_NE(locked.find("after 3 failed logins"), std::string::npos) << locked;
  // More failures while locked do not extend the lock.
  fail(2);
  EXPECT_EQ(get().locked, locked);

  // Its duration over, the account logs in again, and the success clears the lock.
  Sql("UPDATE users SET locked_at = locked_at - 601000000 WHERE name = 'ann'");
  EXPECT_EQ(get().locked, "");
  ASSERT_TRUE(d->RecordSuccess(get()).ok());
  EXPECT_EQ(Column("ann", "locked_at"), "");
  EXPECT_EQ(Column("ann", "failures"), "");

  // An unknown user's failure writes nothing anywhere.
  ASSERT_TRUE(d->RecordFailure(UserRecord{}).ok());
  EXPECT_EQ(Column("ann", "failures"), "");

  // A lock nothing would end is refused.
  o.sqliteLockoutDuration = std::chrono::seconds(0);
  EXPECT_EQ(Directory::Open(o, &error), nullptr);
  EXPECT_NE(error.find("lock duration above 0"), std::string::npos) << error;
}

// A file from before names matched as LDAP's uid does: it opens, its users are
// found under any spelling, and names that are now one user are refused with
// both named rather than one picked.
TEST_F(SqliteDirectory, AnOlderFileGetsNameKeysAndItsCollidingNamesAreNamed) {
  Sql("CREATE TABLE users (name TEXT PRIMARY KEY, password TEXT, password_flag INTEGER NOT NULL DEFAULT 0,"
      " password_hash BLOB, password_flags INTEGER, galt_hash BLOB, galt_salt BLOB);"
      "INSERT INTO users (name, password) VALUES ('Kim', 'k'), ('ann', 'a'), ('ANN ', 'b')");
  auto d = Open(false);
  ASSERT_NE(d, nullptr);
  UserRecord got;
  ASSERT_TRUE(d->Get("KIM", &got).ok());
  EXPECT_EQ(got.name, "Kim");
  EXPECT_EQ(got.password, "k");
  const auto both = d->Get("ann", &got);
  EXPECT_EQ(both.result, Result::kFailed);
  EXPECT_NE(both.message.find("\"ANN \" and \"ann\""), std::string::npos) << both.message;
  // A sync to a record read before keeps to that record.
  ASSERT_TRUE(d->Get("kim", &got).ok());
  UserRecord synced;
  synced.password = "new";
  ASSERT_TRUE(d->Sync(got, synced).ok());
  ASSERT_TRUE(d->Get("Kim", &got).ok());
  EXPECT_EQ(got.password, "new");
}

// A read that finds no row reads a stand-in row (one found before) in its
// stead: nothing of it may reach the caller, its absence must fail nothing,
// and the next read must get its own row.
TEST_F(SqliteDirectory, ANameWithoutARowFindsNoneWhateverStandsInForIt) {
  for (const unsigned maxFailures : {0u, 3u}) {
    SCOPED_TRACE("lockout after " + std::to_string(maxFailures));
    OpenOptions o;
    o.location = path_ + std::to_string(maxFailures);
    o.create = true;
    o.sqliteMaxFailures = maxFailures;
    o.sqliteLockoutDuration = std::chrono::seconds(60);
    std::string error;
    auto d = Directory::Open(o, &error);
    ASSERT_NE(d, nullptr) << error;
    UserRecord alice, bob;
    alice.password = "alice's secret";
    alice.passwordFlags = 7;
    bob.passwordHash = Bytes{8, 1, 2, 3};
    ASSERT_TRUE(d->Put("alice", alice).ok());
    ASSERT_TRUE(d->Put("bob", bob).ok());

    const auto expectNone = [&](const std::string& user) {
      UserRecord got;
      const auto s = d->Get(user, &got);
      EXPECT_EQ(s.result, Result::kNoSuchUser) << user << ": " << s.message;
      EXPECT_EQ(s.message, "no user \"" + user + "\"");
      EXPECT_FALSE(got.password || got.passwordHash || got.passwordFlags) << user << ": a stand-in's values came back";
      EXPECT_TRUE(got.identity.empty() && got.name.empty()) << user;
    };
    const auto expectOwn = [&](const std::string& user, const UserRecord& want) {
      UserRecord got;
      ASSERT_TRUE(d->Get(user, &got).ok()) << user;
      EXPECT_EQ(got.name, user);
      EXPECT_EQ(got.password, want.password) << user;
      EXPECT_EQ(got.passwordHash, want.passwordHash) << user;
      EXPECT_EQ(got.passwordFlags, want.passwordFlags) << user;
    };

    expectNone("nobody");
    expectOwn("bob", bob);
    expectNone("nobody");
    expectOwn("alice", alice);
    expectNone("nobody");
    expectOwn("bob", bob);
    // The row that stood in goes, then every row.
    ASSERT_TRUE(d->Delete("bob").ok());
    expectNone("nobody");
    expectOwn("alice", alice);
    ASSERT_TRUE(d->Delete("alice").ok());
    expectNone("nobody");
    expectNone("alice");
  }
}

}  // namespace
