// veskhost run as a process, as a person or a script runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/vesk/veskhost/hex.h"

// Used to pass the test's own environment on to each spawned veskhost.
extern char** environ;

namespace {

using veskhost::Bytes;
using veskhost::ToHex;

// exit stays -1 only if Wait is never reached; otherwise it holds the exit code, or 128 plus the
// signal number.
struct Outcome {
  int exit = -1;
  std::string out, err;
};

// A missing or unreadable file yields an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test runs in a fresh temporary folder, held in dir_ and removed in TearDown.
class Veskhost : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in tmpl in place, so tmpl holds the real path afterwards.
    char tmpl[] = "/tmp/veskhost-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Starts veskhost with args (and `env` added to the environment); returns the
  // child's pid. Output goes to files named by tag.
  pid_t Start(const std::vector<std::string>& args, const std::string& tag,
              const std::vector<std::string>& env = {}) {
    // argv and envp hold raw pointers into exe, copy and envCopy, so those strings must stay alive
    // until posix_spawn returns.
    std::vector<char*> argv;
    std::string exe = VESKHOST_PATH;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout goes to <tag>.out; the file is truncated so an earlier run with the same
    // tag leaves nothing behind.
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/" + tag + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/" + tag + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    // The extra entries come before the inherited ones in the child's environment.
    for (auto& e : envCopy) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    pid_t pid = -1;
    // EXPECT rather than ASSERT, because the function must return a pid; on failure pid stays -1.
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  Outcome Wait(pid_t pid, const std::string& tag) {
    int st = 0;
    waitpid(pid, &st, 0);
    Outcome r;
    // A child killed by a signal maps to 128 plus its number, so SIGKILL (9) gives 137 and never
    // looks like a normal exit code.
    r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = ReadAll(dir_ + "/" + tag + ".out");
    r.err = ReadAll(dir_ + "/" + tag + ".err");
    return r;
  }
  // Every Exec uses the tag "run", so its output files are overwritten; use it only for one
  // process at a time.
  Outcome Exec(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return Wait(Start(args, "run", env), "run");
  }

  nlohmann::json Json(const Outcome& r) {
    // Parsing without exceptions; invalid output gives a discarded value, and the expectation
    // prints the raw stdout and stderr.
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    return j;
  }

  std::string File(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

// Runs SQL on a directory file behind veskhost's back.
void Sql(const std::string& db, const std::string& sql) {
  // Opened READWRITE without CREATE, so a missing database fails the assertion instead of creating
  // an empty file.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(h);
}

std::string Md5Hex(const std::string& text) {
  md5_ctx c;
  md5_init(&c);
  md5_update(&c, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
  Bytes d(MD5_DIGEST_SIZE);
  md5_digest(&c, d.size(), d.data());
  return ToHex(d);
}

std::string Sha1Hex(const std::string& text) {
  sha1_ctx c;
  sha1_init(&c);
  sha1_update(&c, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
  Bytes d(SHA1_DIGEST_SIZE);
  sha1_digest(&c, d.size(), d.data());
  return ToHex(d);
}

// "Password Hash" of type 8 for password with a 16-byte salt.
std::string SaltedSha1Hex(const std::string& password, const Bytes& salt) {
  sha1_ctx c;
  sha1_init(&c);
  sha1_update(&c, password.size(), reinterpret_cast<const std::uint8_t*>(password.data()));
  sha1_update(&c, salt.size(), salt.data());
  Bytes d(SHA1_DIGEST_SIZE);
  sha1_digest(&c, d.size(), d.data());
  return "08" + ToHex(d) + ToHex(salt) + "00";
}

TEST_F(Veskhost, JsonForASuccessAndAFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
    const char* login;
  };
  // A wrong password must give exit 1 and "failure"; a right one exit 0 and "success", for both
  // the plain and the hashed form.
  const Case cases[] = {
      {"plain value, right password", {"--password", "hunter2", "--typed", "hunter2"}, 0, "success"},
      {"plain value, wrong password", {"--password", "hunter2", "--typed", "hunter3"}, 1, "failure"},
      {"SHA-1 hash, right password", {"--password-hash", "02" + Sha1Hex("hunter2") + "00", "--typed", "hunter2"}, 0,
       "success"},
      {"SHA-1 hash, wrong password", {"--password-hash", "02" + Sha1Hex("hunter2") + "00", "--typed", "Hunter2"}, 1,
       "failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"login", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = Exec(args);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    const auto j = Json(r);
    EXPECT_EQ(j.value("login", ""), c.login);
    ASSERT_TRUE(j.contains("client") && j.contains("server") && j.contains("stored"));
    // The server's outcome is 0 exactly when the process exits 0.
    EXPECT_EQ(j["server"]["outcome"].get<int>() == 0, c.exit == 0);
    EXPECT_TRUE(j["client"]["status"].is_number_integer());
  }
}

TEST_F(Veskhost, TraceShowsBothSides) {
  const Outcome r = Exec({"login", "--json", "--trace", "--password", "pw", "--typed", "pw"});
  EXPECT_EQ(r.exit, 0) << r.err;
  const auto j = Json(r);
  bool server = false, client = false;
  for (const auto& line : j["trace"]) {
    // rfind(prefix, 0) == 0 is a starts-with test, so a line passes only if its text begins with
    // the side's prefix.
    server |= line["side"] == "server" && line["text"].get<std::string>().rfind("PWD LSM", 0) == 0;
    client |= line["side"] == "client" && line["text"].get<std::string>().rfind("PWD LCM", 0) == 0;
  }
  EXPECT_TRUE(server && client) << r.out;
}

TEST_F(Veskhost, BadArgumentsAreUsageErrors) {
  // Ten bytes, against the 32 that --broker-key requires.
  const std::string shortKey = File("short.key", "0123456789");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // "0x12" fails as non-hex and "abc" as odd-length; every case must exit 2 and print its message
  // on stderr.
  const Case cases[] = {
      {{"login", "--password-hash", "0x12"}, "--password-hash: not an even-length hex string"},
      {{"login", "--password-hash", "abc"}, "--password-hash: not an even-length hex string"},
      {{"login", "--galt-hash", "00112233445566778899aabbccddeeff", "--galt-salt", "0011"}, "the salt must be 4 bytes"},
      {{"login", "--typed", "a", "--typed-hex", "61"}, "--typed and --typed-hex exclude each other"},
      {{"login", "--typed", "a", "--server-module", "/nonexistent/pwdlsm.so"}, "module file not found"},
      {{"login", "--typed", "a", "--broker-key", "/nonexistent/key"}, "--broker-key: cannot read"},
      {{"login", "--typed", "a", "--broker-key", shortKey}, "must hold exactly 32 bytes"},
      {{"login", "--password-flags", "12x"}, "--password-flags: not a 32-bit number"},
      {{"login", "--without", "MAF_Nothing"}, "--without: unknown call"},
      {{"login", "--no-such-option"}, "veskhost: "},
      {{"galt-hash", "--password", "x", "--salt", "001122"}, "the salt must be 4 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const Outcome r = Exec(c.args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(Veskhost, DirectoryRoundTripStoresTheSync) {
  const std::string db = dir_ + "/users.db";
  const Bytes salt(16, 0x42);
  // The salt is 16 bytes of 0x42, and the login below syncs the typed password into bob's record.
  Outcome r = Exec({"user", "set", "bob", "--password-hash", SaltedSha1Hex("s3cret", salt), "--directory", db});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Exec({"login", "--json", "--directory", db, "--user", "bob", "--typed", "s3cret"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r)["stored"]["password"], "s3cret");
  r = Exec({"user", "show", "bob", "--directory", db});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r)["password"], "s3cret");
  // The stored plain password now serves a login of another kind.
  std::uint8_t id = 7;
  const Bytes challenge(16, 0x33);
  md5_ctx m;
  md5_init(&m);
  md5_update(&m, 1, &id);
  md5_update(&m, 6, reinterpret_cast<const std::uint8_t*>("s3cret"));
  md5_update(&m, challenge.size(), challenge.data());
  // Layout of the 76-byte answer as this test fills it: the id at 0, the challenge at 4, the byte
  // 16 at 36 and 72, and the digest at 40; everything else is zero.
  Bytes answer(76, 0);
  answer[0] = id;
  std::copy(challenge.begin(), challenge.end(), answer.begin() + 4);
  answer[36] = 16;
  md5_digest(&m, 16, answer.data() + 40);
  answer[72] = 16;
  // This passes only because the earlier login stored "s3cret" in plain form, since the file held
  // only a salted hash before.
  r = Exec({"login", "--json", "--directory", db, "--user", "bob", "--typed-hex", ToHex(answer), "--typed-type", "5"});
  EXPECT_EQ(r.exit, 0) << r.err << r.out;
}

TEST_F(Veskhost, TwoProcessesSyncingOneFileKeepBothUpdates) {
  const std::string db = dir_ + "/users.db";
  const Bytes salt(16, 0x17);
  const std::vector<std::string> users = {"carol", "dave", "erin", "frank"};
  for (const auto& u : users) {
    // Each user gets its own password "pw-<name>" under the same salt, so a mix-up between records
    // shows up as a wrong password.
    ASSERT_EQ(Exec({"user", "set", u, "--password-hash", SaltedSha1Hex("pw-" + u, salt), "--directory", db}).exit, 0);
  }
  std::vector<pid_t> pids;
  for (const auto& u : users) {
    // Started without waiting and tagged by user name, so the four logins run concurrently and
    // write separate output files.
    pids.push_back(Start({"login", "--json", "--directory", db, "--user", u, "--typed", "pw-" + u}, u));
  }
  for (std::size_t i = 0; i < users.size(); ++i) {
    const Outcome r = Wait(pids[i], users[i]);
    EXPECT_EQ(r.exit, 0) << users[i] << r.err;
  }
  // Every user's synced password must be present afterwards; a sync that overwrote another's
  // update would leave that user's password different or null.
  for (const auto& u : users) {
    const Outcome r = Exec({"user", "show", u, "--directory", db});
    EXPECT_EQ(Json(r)["password"], "pw-" + u) << u;
  }
}

TEST_F(Veskhost, DemoPrintsTwoLogins) {
  const Outcome r = Exec({"demo"});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("1. typed password against the salted SHA-1 hash: login succeeded"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2. a CHAP answer against the synced plain password: login succeeded"), std::string::npos)
      << r.out;
}

}  // namespace

namespace {

// Substring test used by the checks below.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A login on a directory file takes the file's record as it stands: a trial
// value given beside it would otherwise be synced into the user's real record.
TEST_F(Veskhost, RecordOptionsWithADirectoryAreAUsageError) {
  const std::string db = dir_ + "/users.db";
  const std::string real = "02" + Sha1Hex("real password") + "00";
  ASSERT_EQ(Exec({"user", "set", "usha", "--password-hash", real, "--directory", db}).exit, 0);
  // Each option that would change the record must be refused alongside --directory.
  const std::vector<std::vector<std::string>> extras = {
      {"--password-hash", "03" + Md5Hex("zzz") + "00"},
      {"--password", "zzz"},
      {"--password-flags", "0x10"},
      {"--galt-from", "zzz", "--galt-salt", "01020304"},
  };
  for (const auto& extra : extras) {
    SCOPED_TRACE(extra[0]);
    std::vector<std::string> args = {"login", "--directory", db, "--user", "usha", "--typed", "zzz"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome r = Exec(args);
    EXPECT_EQ(r.exit, 2) << r.out;
    EXPECT_TRUE(Contains(r.err, extra[0] + ": not with --directory")) << r.err;
    // After each refused run the file must still hold the original hash and no plain password.
    const auto shown = Json(Exec({"user", "show", "usha", "--directory", db}));
    EXPECT_EQ(shown["password_hash"], real);
    EXPECT_TRUE(shown["password"].is_null());
  }
}

// A sync the file refuses is refused to the module too: it traces the failure
// and the tool says the password was not stored, with exit code 4; the file and
// the JSON `stored` object keep the record the file holds.
TEST_F(Veskhost, SyncRefusedByTheFileIsReportedAsNotStored) {
  const Bytes salt(16, 0x42);
  const std::string hash = SaltedSha1Hex("s3cret", salt);
  // Runs once storing the synced password as the password value, and once with MAF_SetPassword
  // withheld so it falls back to "Password Hash".
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "stored as \"Password Hash\" (no MAF_SetPassword)" : "stored as the password value");
    const std::string db = dir_ + (fallback ? "/fallback.db" : "/users.db");
    ASSERT_EQ(Exec({"user", "set", "bob", "--password-hash", hash, "--directory", db}).exit, 0);
    // The trigger blocks only UPDATE, so the record inserted by `user set` above stays readable
    // while every sync fails.
    Sql(db, "CREATE TRIGGER refuse BEFORE UPDATE ON users BEGIN SELECT RAISE(ABORT, 'updates refused'); END");
    std::vector<std::string> args = {"login", "--directory", db, "--user", "bob", "--typed", "s3cret"};
    if (fallback) args.insert(args.end(), {"--without", "MAF_SetPassword"});

    std::vector<std::string> jsonArgs = args;
    jsonArgs.insert(jsonArgs.end(), {"--json", "--trace"});
    Outcome r = Exec(jsonArgs);
    EXPECT_EQ(r.exit, 4) << r.out << r.err;
    auto j = Json(r);
    EXPECT_EQ(j["login"], "success");
    EXPECT_EQ(j["sync"]["result"], "failed");
    EXPECT_TRUE(Contains(j["sync"]["reason"].get<std::string>(), "updates refused")) << j["sync"];
    EXPECT_TRUE(j["stored"]["password"].is_null()) << j["stored"];
    EXPECT_EQ(j["stored"]["password_hash"], hash);
    bool traced = false;
    for (const auto& line : j["trace"]) traced |= line["text"] == "PWD LSM: setPassword not successful";
    EXPECT_TRUE(traced) << j["trace"];

    // Without --json the same failure is told in text, and the success message must not appear.
    r = Exec(args);
    EXPECT_EQ(r.exit, 4);
    EXPECT_TRUE(Contains(r.out, "the login succeeded, but the synced password was not stored: ")) << r.out;
    EXPECT_FALSE(Contains(r.out, "stored the plain password")) << r.out;

    const auto shown = Json(Exec({"user", "show", "bob", "--directory", db}));
    EXPECT_TRUE(shown["password"].is_null());
    EXPECT_EQ(shown["password_hash"], hash) << "not replaced by the password in plain";

    // The same login once the file takes updates again.
    Sql(db, "DROP TRIGGER refuse");
    r = Exec(jsonArgs);
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    j = Json(r);
    EXPECT_EQ(j["sync"]["result"], "stored");
    EXPECT_TRUE(j["sync"]["reason"].is_null());
    if (fallback) {
      // The fallback stores "01" followed by the password's bytes in hex, here "01733363726574".
      EXPECT_EQ(j["stored"]["password_hash"], "01" + ToHex(Bytes{'s', '3', 'c', 'r', 'e', 't'}));
    } else {
      EXPECT_EQ(j["stored"]["password"], "s3cret");
    }
  }
}

TEST_F(Veskhost, SyncIsNotRequestedAgainstAPlainPassword) {
  const auto j = Json(Exec({"login", "--json", "--password", "pw", "--typed", "pw"}));
  // A login against a plain --password, with no directory, asks for no sync.
  EXPECT_EQ(j["sync"]["result"], "not_requested");
}

// Only `user set` creates a directory file, and only its owner can read it.
TEST_F(Veskhost, OnlyUserSetCreatesADirectoryFile) {
  const std::string missing = dir_ + "/mistyped.db";
  const std::vector<std::vector<std::string>> readers = {
      {"user", "show", "bob", "--directory", missing},
      {"login", "--directory", missing, "--user", "bob", "--typed", "pw"},
  };
  for (const auto& args : readers) {
    SCOPED_TRACE(args[0]);
    const Outcome r = Exec(args);
    EXPECT_EQ(r.exit, 2);
    // Readers must fail as usage errors and must not leave a file behind at the mistyped path.
    EXPECT_TRUE(Contains(r.err, "no directory file " + missing)) << r.err;
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
  const std::string db = dir_ + "/new.db";
  ASSERT_EQ(Exec({"user", "set", "bob", "--password", "pw", "--directory", db}).exit, 0);
  struct stat st {};
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, which must be owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The demo's folder goes whether the demo runs through or fails half-way.
TEST_F(Veskhost, DemoLeavesNoTemporaryFolder) {
  // TMPDIR points the demo's temporary folder inside the test folder, so its removal can be
  // checked.
  const std::string tmp = dir_ + "/tmp";
  ASSERT_TRUE(std::filesystem::create_directory(tmp));
  const std::vector<std::vector<std::string>> runs = {
      {"demo"},
      {"demo", "--server-module", dir_ + "/no-such-module.so"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args.size());
    const Outcome r = Exec(args, {"TMPDIR=" + tmp});
    // The plain demo exits 0; the one with a missing server module exits 1.
    EXPECT_EQ(r.exit, args.size() == 1 ? 0 : 1) << r.out << r.err;
    // "directory <folder>/directory.db: ..."
    const std::string file = r.out.substr(0, r.out.find(':')).substr(std::string("directory ").size());
    ASSERT_TRUE(Contains(file, "/veskhost-demo-")) << r.out;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(file).parent_path())) << file;
    // Neither the demo's folder nor anything else may remain under TMPDIR.
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  }
}

}  // namespace
