// The method's password values at rest, with the deployment as processes: a
// login's sync through `veskhost serve`, a value an operator sets and a
// value stored before the hosts had a key all end up sealed in the store
// itself (the SQLite file and its log byte for byte, the slapd's database
// files and what its service account reads); a value under a key the host
// does not hold, or altered, or moved to another user, fails that attempt
// cleanly with the key named in the log; files that hold secrets are refused
// when other users may read them; and a rekey while logins run fails none.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "host/veskhost/serve_fixture.h"
#include "tests/support/hex.h"
#include "tests/support/reference.h"

namespace {

using namespace std::chrono_literals;
using namespace veskhost::testing;
using vesk::directory::testing::EntryView;
using vesk::directory::testing::Slapd;

constexpr char kSealedPrefix[] = "{AES-256-GCM}v1:";

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// A folder with fresh certificates, for a server host and its clients.
class WithTls : public ::testing::Test {
 protected:
  void SetUp() override {
    const Finished init = Veskhost(dir_, {"tls-init", dir_ / "tls"});
    ASSERT_EQ(init.exit, 0) << init.err;
  }
  std::vector<std::string> ServerTls() const {
    return {"--tls-cert", dir_ / "tls/server.pem", "--tls-key", dir_ / "tls/server.key"};
  }
  Finished Login(const ServeProcess& server, const std::string& user, const std::string& typed) {
    return Veskhost(dir_, {"login", "--json", "--connect", server.address(), "--tls-ca", dir_ / "tls/ca.pem",
                           "--user", user, "--typed", typed});
  }

  TempDir dir_;
};

class SecretsAtRest : public WithTls, public ::testing::WithParamInterface<DirectoryKind> {
 protected:
  void SetUp() override {
    WithTls::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    directory_ = TestDirectory::Make(GetParam(), dir_, "users", &error);
    ASSERT_NE(directory_, nullptr) << error;
  }

  // A fresh key file: its id.
  std::string MakeKey(const std::string& name) {
    const Finished made = Veskhost(dir_, {"directory-key", dir_ / name});
    EXPECT_EQ(made.exit, 0) << made.err;
    std::smatch m;
    const bool found = std::regex_search(made.out, m, std::regex("directory key ([0-9a-f]{16}) written"));
    EXPECT_TRUE(found) << made.out;
    return found ? m[1].str() : std::string();
  }
  // --directory and its options, with these key files.
  std::vector<std::string> Where(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = directory_->args();
    for (const auto& k : keys) args.insert(args.end(), {"--directory-key", dir_ / k});
    return args;
  }
  Json Show(const std::string& user, const std::vector<std::string>& keys) {
    const Finished shown = Veskhost(dir_, Cat({"user", "show", user, "--reveal"}, Where(keys)));
    EXPECT_EQ(shown.exit, 0) << shown.err;
    return Json::parse(shown.out, nullptr, false);
  }
  bool Ldap() const { return GetParam() == DirectoryKind::kLdap; }
  Slapd& slapd() { return *directory_->slapd(); }
  EntryView AsService(const std::string& user) {
    EntryView entry;
    const std::string password = Slapd::FileText(slapd().Setting("LDAP_SERVICE_PASSWORD_FILE"));
    const std::string dn = "uid=" + user + "," + slapd().Setting("LDAP_BASE");
    EXPECT_EQ(slapd().Read(dn, slapd().Setting("LDAP_SERVICE_DN"), password, &entry), 0) << user;
    return entry;
  }
  // Every byte the store keeps on disk: the directory file and its log, or
  // the slapd's database files.
  std::string RawStore() {
    std::string bytes;
    if (!Ldap()) {
      for (const char* suffix : {"", "-wal"}) bytes += Slurp(dir_ / (std::string("users.db") + suffix));
      EXPECT_FALSE(bytes.empty());
      return bytes;
    }
    for (const auto& f : std::filesystem::recursive_directory_iterator(slapd().folder() + "/db")) {
      if (f.is_regular_file()) bytes += Slurp(f.path().string());
    }
    EXPECT_FALSE(bytes.empty());
    return bytes;
  }

  std::unique_ptr<TestDirectory> directory_;
};

INSTANTIATE_TEST_SUITE_P(Directories, SecretsAtRest, ::testing::Values(DirectoryKind::kFile, DirectoryKind::kLdap),
                         [](const auto& info) { return std::string(KindName(info.param)); });

TEST_P(SecretsAtRest, SyncedSetAndOlderValuesAreSealedInTheStoreItself) {
  const std::string id = MakeKey("k1.key");
  struct User {
    std::string name, password;
    std::vector<std::string> record;  // `user set` options
    bool keyed;                       // set with the key (else: before the hosts had one)
    bool fallback;                    // logs in through the host without MAF_SetPassword
  };
  const std::string fallbackPw = "Fallback-Pw-85";
  const std::vector<User> users = {
      {"legacy", "Legacy-Clear-41", {"--password", "Legacy-Clear-41"}, false, false},
      {"hashed", "Synced-Ssha-52", {"--hash", "ssha", "--password", "Synced-Ssha-52"}, true, false},
      {"plainhash", "Plain-Hash-63", {"--hash", "plain", "--password", "Plain-Hash-63"}, true, false},
      {"valued", "Set-Value-74", {"--password", "Set-Value-74"}, true, false},
      {"fallback",
       fallbackPw,
       {"--password-hash", "02" + wistra::test::Hex(wistra::reference::Sha1(wistra::reference::Of(fallbackPw))) + "00"},
       true,
       true},
  };
  std::string error;
  for (const User& u : users) {
    ASSERT_TRUE(directory_->Person(u.name, &error)) << error;
    const Finished set =
        Veskhost(dir_, Cat(Cat({"user", "set", u.name}, Where(u.keyed ? std::vector<std::string>{"k1.key"}
                                                                       : std::vector<std::string>{})),
                           u.record));
    ASSERT_EQ(set.exit, 0) << u.name << ": " << set.err;
  }
  ServeProcess host(dir_, Cat(Where({"k1.key"}), ServerTls()));
  ServeProcess fallbackHost(dir_, Cat(Cat(Where({"k1.key"}), ServerTls()), {"--without", "MAF_SetPassword"}));
  ASSERT_FALSE(host.address().empty() || fallbackHost.address().empty());

  // The first logins type the names in capitals: a value is sealed for the
  // name the directory holds, so it opens however the name is typed next.
  auto logInEveryone = [&](const char* when, bool capitals = false) {
    for (const User& u : users) {
      SCOPED_TRACE(std::string(when) + ": " + u.name);
      std::string typed = u.name;
      if (capitals) std::transform(typed.begin(), typed.end(), typed.begin(), [](char c) { return std::toupper(c); });
      const Finished r = Login(u.fallback ? fallbackHost : host, typed, u.password);
      EXPECT_EQ(r.exit, 0) << r.out << r.err;
      EXPECT_EQ(Login(host, u.name, u.password + "x").exit, 1);
    }
  };
  logInEveryone("first", true);
  logInEveryone("again, as the directory spells them");
  for (const char* synced : {"hashed", "fallback"}) {
    const Json shown = Show(synced, {"k1.key"});
    const char* field = std::string(synced) == "fallback" ? "password_hash" : "password";
    EXPECT_EQ(shown[field]["sealed_by"], id) << shown.dump();
  }
  EXPECT_EQ(Show("legacy", {"k1.key"})["password"]["sealed_by"], nullptr) << "read as it stands, not yet rewritten";

  // The older clear value is sealed at the rekey, and everyone still logs in.
  const Finished rekey = Veskhost(dir_, Cat({"directory", "rekey"}, Where({"k1.key"})));
  ASSERT_EQ(rekey.exit, 0) << rekey.out << rekey.err;
  EXPECT_EQ(Show("legacy", {"k1.key"})["password"]["sealed_by"], id);
  logInEveryone("after the rekey");
  // Read while the hosts still hold the store open: nothing has been
  // checkpointed or compacted on their way out.
  const std::string raw = RawStore();
  EXPECT_EQ(host.Stop(), 0);
  EXPECT_EQ(fallbackHost.Stop(), 0);

  for (const User& u : users) {
    SCOPED_TRACE(u.name);
    // A slapd's database may keep a replaced clear value in a free page; the
    // SQLite file is scrubbed by the rekey.
    if (!(Ldap() && !u.keyed)) {
      EXPECT_FALSE(Contains(raw, u.password)) << "in clear on disk";
    }
    if (!Ldap()) continue;
    EntryView entry = AsService(u.name);
    std::string seen;
    for (const char* attribute : {"wistrapassword", "wistrapasswordhash"}) {
      for (const std::string& v : entry[attribute]) {
        seen += v;
        if (v.rfind(kSealedPrefix, 0) == 0) {
          EXPECT_TRUE(Contains(v, id)) << v;
        }
      }
    }
    EXPECT_FALSE(Contains(seen, u.password)) << "the service account reads it in clear";
    EXPECT_TRUE(Contains(seen, kSealedPrefix)) << seen;
  }
}

TEST_P(SecretsAtRest, ARekeyWhileLoginsRunFailsNoneOfThem) {
  const std::string oldId = MakeKey("old.key");
  const std::string newId = MakeKey("new.key");
  constexpr int kUsers = 24;
  for (int i = 1; i <= kUsers; ++i) {
    const std::string name = "u" + std::to_string(i);
    std::string error;
    ASSERT_TRUE(directory_->Person(name, &error)) << error;
    const Finished set = Veskhost(dir_, Cat({"user", "set", name, "--password", "pw-" + name}, Where({"old.key"})));
    ASSERT_EQ(set.exit, 0) << set.err;
  }
  // The hosts first learn the new key (and seal with it), then the values move.
  ServeProcess host(dir_, Cat(Where({"new.key", "old.key"}), ServerTls()));
  ASSERT_FALSE(host.address().empty());
  constexpr int kLogins = 1200;
  const pid_t load = SpawnVeskhost(
      {"load", "--json", "--connect", host.address(), "--tls-ca", dir_ / "tls/ca.pem", "--user-pattern", "u%d",
       "--users-count", std::to_string(kUsers), "--password-pattern", "pw-%s", "--concurrency", "4", "--logins",
       std::to_string(kLogins), "--time-limit", "300"},
      dir_ / "load.out", dir_ / "load.err");
  ASSERT_GT(load, 0);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (host.Events("attempt").size() < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);  // polling the log for progress, never a wait for an outcome
  }
  const Finished rekey = Veskhost(dir_, Cat({"directory", "rekey"}, Where({"new.key", "old.key"})));
  const std::size_t loginsByThen = host.Events("attempt").size();
  const int loadExit = WaitExit(load);
  ASSERT_EQ(rekey.exit, 0) << rekey.out << rekey.err;
  EXPECT_TRUE(Contains(rekey.out, "re-sealed the values of " + std::to_string(kUsers) + " users")) << rekey.out;
  EXPECT_LT(loginsByThen, static_cast<std::size_t>(kLogins)) << "the logins were over before the rekey was";
  const Json report = Json::parse(Slurp(dir_ / "load.out"), nullptr, false);
  EXPECT_EQ(loadExit, 0) << report.dump() << Slurp(dir_ / "load.err");
  EXPECT_EQ(report.value("right", -1), kLogins) << report.dump();
  EXPECT_EQ(host.Stop(), 0);

  // The old key can go: a host with only the new one serves everyone.
  ServeProcess newOnly(dir_, Cat(Where({"new.key"}), ServerTls()));
  ASSERT_FALSE(newOnly.address().empty());
  for (const char* user : {"u1", "u24"}) {
    EXPECT_EQ(Login(newOnly, user, "pw-" + std::string(user)).exit, 0) << user;
    EXPECT_EQ(Show(user, {"new.key"})["password"]["sealed_by"], newId);
  }
}

// The SQLite file's rows, edited as an intruder with write access would.
void Sql(const std::string& file, const std::string& statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

class SecretsFile : public WithTls {
 protected:
  std::vector<std::string> Where(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"--directory", dir_ / "users.db"};
    for (const auto& k : keys) args.insert(args.end(), {"--directory-key", dir_ / k});
    return args;
  }
};

TEST_F(SecretsFile, AValueThatCannotBeOpenedFailsItsAttemptCleanlyWithTheKeyNamed) {
  ASSERT_EQ(Veskhost(dir_, {"directory-key", dir_ / "k1.key"}).exit, 0);
  ASSERT_EQ(Veskhost(dir_, {"directory-key", dir_ / "k2.key"}).exit, 0);
  const std::string id1 = Veskhost(dir_, Cat({"user", "set", "alice", "--password", "Alice-Pw-1"}, Where({"k1.key"})))
                              .exit == 0
                              ? Json::parse(Veskhost(dir_, Cat({"user", "show", "alice"}, Where({"k1.key"}))).out)
                                    ["password"]["sealed_by"]
                                        .get<std::string>()
                              : std::string("(not set)");
  ASSERT_EQ(Veskhost(dir_, Cat({"user", "set", "bob", "--password", "Bob-Pw-2"}, Where({"k1.key"}))).exit, 0);
  ASSERT_EQ(Veskhost(dir_, Cat({"user", "set", "carol", "--password", "Carol-Pw-3"}, Where({"k1.key"}))).exit, 0);
  // bob's row holds alice's value; carol's is altered in its body.
  Sql(dir_ / "users.db", "UPDATE users SET password = (SELECT password FROM users WHERE name = 'alice') "
                         "WHERE name = 'bob'");
  Sql(dir_ / "users.db", "UPDATE users SET password = substr(password, 1, length(password) - 30) || "
                         "CASE substr(password, length(password) - 29, 1) WHEN 'A' THEN 'B' ELSE 'A' END || "
                         "substr(password, length(password) - 28) WHERE name = 'carol'");

  struct Case {
    const char* name;
    std::vector<std::string> keys;  // the host's
    const char* user;
    const char* password;
    std::string detail;  // in the log's reason; empty: the login succeeds
  };
  const Case cases[] = {
      {"the key held", {"k1.key"}, "alice", "Alice-Pw-1", ""},
      {"the key held second", {"k2.key", "k1.key"}, "alice", "Alice-Pw-1", ""},
      {"another key only", {"k2.key"}, "alice", "Alice-Pw-1", "directory key " + id1 + ", which this host does not hold"},
      {"no key", {}, "alice", "Alice-Pw-1", "directory key " + id1 + ", and this host holds no directory key"},
      {"another user's value", {"k1.key"}, "bob", "Alice-Pw-1", "does not open"},
      {"an altered value", {"k1.key"}, "carol", "Carol-Pw-3", "does not open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeProcess host(dir_, Cat(Where(c.keys), ServerTls()));
    ASSERT_FALSE(host.address().empty());
    const Finished r = Login(host, c.user, c.password);
    EXPECT_EQ(host.Stop(), 0);
    const Json j = Json::parse(r.out, nullptr, false);
    if (c.detail.empty()) {
      EXPECT_EQ(r.exit, 0) << r.out << r.err;
      continue;
    }
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    EXPECT_EQ(j["server"]["status_name"], "directory unavailable") << r.out;
    EXPECT_FALSE(Contains(r.out + r.err, id1)) << "the client hears nothing of the keys";
    const std::vector<Json> refused = host.Events("refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(Contains(refused[0].value("detail", ""), c.detail)) << refused[0].dump();
    EXPECT_EQ(host.Events("attempt").size(), 0u) << "no attempt ran against an unopened record";
  }
  const Finished shown = Veskhost(dir_, Cat({"user", "show", "alice", "--reveal"}, Where({"k2.key"})));
  EXPECT_EQ(shown.exit, 3);
  EXPECT_TRUE(Contains(shown.err, id1)) << shown.err;
  EXPECT_FALSE(Contains(shown.out, "Alice-Pw-1"));
}

// A host learns a new key from its file on SIGHUP, without a restart; a
// keyring that cannot be read then is refused and the one in force kept.
TEST_F(SecretsFile, AReloadReadsTheDirectoryKeysAgain) {
  ASSERT_EQ(Veskhost(dir_, {"directory-key", dir_ / "old.key"}).exit, 0);
  ASSERT_EQ(Veskhost(dir_, {"directory-key", dir_ / "new.key"}).exit, 0);
  ASSERT_EQ(Veskhost(dir_, Cat({"user", "set", "alice", "--password", "Alice-Pw-1"}, Where({"old.key"}))).exit, 0);
  ASSERT_EQ(Veskhost(dir_, Cat({"user", "set", "bob", "--password", "Bob-Pw-2"}, Where({"new.key"}))).exit, 0);
  const std::string config = dir_ / "serve.conf";
  auto writeConfig = [&](const std::vector<std::string>& keys) {
    std::ofstream out(config, std::ios::trunc);
    out << "Directory " << (dir_ / "users.db") << "\n";
    for (const auto& k : keys) out << "DirectoryKey " << (dir_ / k) << "\n";
  };
  writeConfig({"old.key"});
  ServeProcess host(dir_, Cat({"--config", config}, ServerTls()));
  ASSERT_FALSE(host.address().empty());
  EXPECT_EQ(Login(host, "alice", "Alice-Pw-1").exit, 0);
  EXPECT_EQ(Login(host, "bob", "Bob-Pw-2").exit, 1) << "bob's key is not held yet";

  writeConfig({"new.key", "old.key"});
  host.Signal(SIGHUP);
  ASSERT_TRUE(WaitForEvents(host, "reloaded", 1));
  EXPECT_EQ(Login(host, "bob", "Bob-Pw-2").exit, 0);
  EXPECT_EQ(Login(host, "alice", "Alice-Pw-1").exit, 0);

  writeConfig({"missing.key"});
  host.Signal(SIGHUP);
  ASSERT_TRUE(WaitForEvents(host, "reload refused", 1));
  EXPECT_TRUE(Contains(host.Events("reload refused")[0].dump(), "missing.key"));
  EXPECT_EQ(Login(host, "bob", "Bob-Pw-2").exit, 0) << "the keys in force are kept";
  EXPECT_EQ(host.Stop(), 0);
}

TEST_F(SecretsFile, FilesHoldingSecretsAreRefusedWhenOthersMayReadThemAndWarnedAboutForTheGroup) {
  ASSERT_EQ(Veskhost(dir_, {"directory-key", dir_ / "k.key"}).exit, 0);
  ASSERT_EQ(Veskhost(dir_, Cat({"user", "set", "alice", "--password", "pw"}, Where({"k.key"}))).exit, 0);
  std::ofstream(dir_ / "service.password") << "secret\n";
  std::ofstream(dir_ / "users.ldif") << "dn: uid=bob,dc=example\nuid: bob\nuserPassword: bob-pw\n";
  const std::vector<std::string> ldap = {"--directory", "ldap://127.0.0.1:9", "--ldap-base", "dc=example",
                                         "--ldap-bind-dn", "cn=host,dc=example", "--ldap-password-file",
                                         dir_ / "service.password"};
  // serve stops at a listen address it cannot bind (a documentation address,
  // never this host's), after its checks; its warnings are in its log.
  const std::vector<std::string> serve = Cat(Cat({"serve", "--listen", "192.0.2.1:9"}, Where({"k.key"})), ServerTls());
  struct Case {
    std::string file;
    mode_t mode;
    std::vector<std::string> args;
    int exit;
    std::string says;  // on standard error
  };
  const std::string db = dir_ / "users.db", key = dir_ / "k.key", tlsKey = dir_ / "tls/server.key";
  const std::string ldapPw = dir_ / "service.password";
  const Case cases[] = {
      {db, 0644, Cat({"user", "set", "alice", "--password", "pw2"}, Where({"k.key"})), 3,
       "the directory file " + db + " has mode 0644: other users may read it"},
      {db, 0604, Cat({"user", "import", "--ldif", dir_ / "users.ldif"}, Where({"k.key"})), 3,
       "the directory file " + db + " has mode 0604: other users may read it"},
      {db, 0606, Cat({"user", "show", "alice"}, Where({"k.key"})), 3,
       "the directory file " + db + " has mode 0606: other users may read it"},
      {db, 0602, Cat({"user", "list"}, Where({})), 3, "has mode 0602: other users may write it"},
      {db, 0640, Cat({"user", "list"}, Where({})), 0, "warning: the directory file " + db + " has mode 0640: its group may read it"},
      {key, 0644, Cat({"user", "list"}, Where({"k.key"})), 3, "the directory key " + key + " has mode 0644"},
      {key, 0640, Cat({"user", "show", "alice"}, Where({"k.key"})), 0, "warning: the directory key " + key + " has mode 0640"},
      {ldapPw, 0644, Cat({"user", "list"}, ldap), 3, "the LDAP password file " + ldapPw + " has mode 0644"},
      {tlsKey, 0644, serve, 3, "the TLS private key " + tlsKey + " has mode 0644: other users may read it"},
      {tlsKey, 0640, serve, 3, "the TLS private key " + tlsKey + " has mode 0640: its group may read it"},
      {tlsKey, 0666, {"login", "--connect", "127.0.0.1:9", "--tls-ca", dir_ / "tls/ca.pem", "--tls-cert",
                      dir_ / "tls/server.pem", "--tls-key", tlsKey, "--user", "alice", "--typed", "pw"}, 3,
       "the TLS private key " + tlsKey + " has mode 0666"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    struct stat before {};
    ASSERT_EQ(stat(c.file.c_str(), &before), 0);
    ASSERT_EQ(chmod(c.file.c_str(), c.mode), 0);
    const Finished r = Veskhost(dir_, c.args);
    chmod(c.file.c_str(), before.st_mode & 07777);
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
  }
  // Nothing refused was written.
  const Json alice = Json::parse(Veskhost(dir_, Cat({"user", "show", "alice", "--reveal"}, Where({"k.key"}))).out);
  EXPECT_EQ(alice["password"]["value"], "pw");
  EXPECT_EQ(Veskhost(dir_, Cat({"user", "show", "bob"}, Where({"k.key"}))).exit, 1) << "import refused";

  // A host without a key says that it writes in clear.
  const Finished keyless =
      Veskhost(dir_, Cat(Cat({"serve", "--listen", "192.0.2.1:9"}, Where({})), ServerTls()));
  EXPECT_TRUE(Contains(keyless.err, "no DirectoryKey: the password values synced to the directory are written there "
                                    "in clear"))
      << keyless.err;
}

}  // namespace
