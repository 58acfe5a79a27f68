// veskhost run as a process, as a person or a script runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <nettle/base64.h>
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

#include "host/directory/ldap/slapd_fixture.h"
#include "host/net/testing/program.h"
#include "tests/support/answers.h"
#include "tests/support/hex.h"
#include "tests/support/reference.h"

// The process environment, appended after the extra entries in Start.
extern char** environ;

namespace {

using wistra::test::Bytes;
using wistra::test::Hex;
namespace ref = wistra::reference;

// One finished run: its exit code (-1 until known, 128 plus the signal for a killed child) and its
// stdout and stderr, read back from files.
struct Outcome {
  int exit = -1;
  std::string out, err;
};

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test gets a fresh folder under /tmp. It holds the input and output files of every run and
// any directory files the test makes, and it is removed afterwards.
class Veskhost : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/veskhost-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ignored;  // a folder left behind in /tmp must not fail the test
    std::filesystem::remove_all(dir_, ignored);
  }

  // Starts veskhost with args (and `env` added to the environment); returns the
  // child's pid. Its standard input is `input` (empty when none), its output
  // goes to files named by tag.
  pid_t Start(const std::vector<std::string>& args, const std::string& tag,
              const std::vector<std::string>& env = {}, const std::string& input = "") {
    // Standard input comes from a file written here, empty when no input is given, so a child
    // reading stdin sees end of file instead of waiting.
    const std::string in = File(tag + ".in", input);
    // The extra entries are copied so data() gives writable char pointers. They go in front of the
    // inherited entries, and the list ends with a null pointer as exec requires.
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    for (auto& e : envCopy) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    // SpawnTied is given three paths: the input file and the .out and .err files named by tag.
    const pid_t pid = vesk::net::testing::SpawnTied(
        VESKHOST_PATH, args, {in, dir_ + "/" + tag + ".out", dir_ + "/" + tag + ".err"}, envp.data());
    EXPECT_GT(pid, 0);
    return pid;
  }
  // Blocks until the child ends. The exit code is WEXITSTATUS, or 128 plus the signal number when
  // a signal ended it, as shells report it.
  Outcome Wait(pid_t pid, const std::string& tag) {
    int st = 0;
    waitpid(pid, &st, 0);
    Outcome r;
    r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = ReadAll(dir_ + "/" + tag + ".out");
    r.err = ReadAll(dir_ + "/" + tag + ".err");
    return r;
  }
  // Exec and Feed both use the tag "run", so each run overwrites the last one's files. Runs that
  // overlap call Start with their own tags instead.
  Outcome Exec(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return Wait(Start(args, "run", env), "run");
  }
  // The same with `input` on standard input.
  Outcome Feed(const std::string& input, const std::vector<std::string>& args) {
    return Wait(Start(args, "run", {}, input), "run");
  }

  // Parses without throwing. Unparsable output fails the test with out and err shown, and the
  // discarded value is returned.
  nlohmann::json Json(const Outcome& r) {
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
  // Opens read-write without create, so a mistyped path fails the assertion instead of making an
  // empty database.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* msg = nullptr;
  // sqlite3_exec allocates msg only when there is an error, and sqlite3_free accepts null, so it
  // is freed either way.
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(h);
}

// These digests come from the reference primitives, not from veskhost.
std::string Md5Hex(const std::string& text) { return Hex(ref::Md5(ref::Of(text))); }
std::string Sha1Hex(const std::string& text) { return Hex(ref::Sha1(ref::Of(text))); }

// "Password Hash" of type 8 for password with a salt.
std::string SaltedSha1Hex(const std::string& password, const Bytes& salt) {
  // Builds a type 8 value: "08", the SHA-1 of the password followed by the salt, the salt, then
  // "00". A 16-byte salt gives 1+20+16+1 = 38 bytes, which is 76 hex digits.
  return "08" + Hex(ref::Sha1(ref::Join({ref::Of(password), salt}))) + Hex(salt) + "00";
}

TEST_F(Veskhost, JsonForASuccessAndAFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
    const char* login;
  };
  // In each case the exit code (0 success, 1 failure) must agree with the JSON's login field and
  // with the server's outcome.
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
    // The server outcome is 0 exactly when the run exits 0.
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
    // Each side must have at least one line starting with its prefix. rfind with position 0 tests
    // for a prefix.
    server |= line["side"] == "server" && line["text"].get<std::string>().rfind("PWD LSM", 0) == 0;
    client |= line["side"] == "client" && line["text"].get<std::string>().rfind("PWD LCM", 0) == 0;
  }
  EXPECT_TRUE(server && client) << r.out;
}

TEST_F(Veskhost, BadArgumentsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each malformed argument must give exit 2 and its message on stderr.
  const Case cases[] = {
      {{"login", "--password-hash", "0x12"}, "--password-hash: not an even-length hex string"},
      {{"login", "--password-hash", "abc"}, "--password-hash: not an even-length hex string"},
      {{"login", "--galt-hash", "00112233445566778899aabbccddeeff", "--galt-salt", "0011"}, "the salt must be 4 bytes"},
      {{"login", "--typed", "a", "--typed-hex", "61"}, "--typed and --typed-hex exclude each other"},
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

// Stores a salted hash, logs in with the password, and checks that the sync left the plain
// password in the file. That stored password then serves a CHAP answer.
TEST_F(Veskhost, DirectoryRoundTripStoresTheSync) {
  const std::string db = dir_ + "/users.db";
  const Bytes salt(16, 0x42);
  Outcome r = Exec({"user", "set", "bob", "--password-hash", SaltedSha1Hex("s3cret", salt), "--directory", db});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Exec({"login", "--json", "--reveal", "--directory", db, "--user", "bob", "--typed", "s3cret"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r)["stored"]["password"]["value"], "s3cret");
  r = Exec({"user", "show", "bob", "--reveal", "--directory", db});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r)["password"]["value"], "s3cret");
  // The stored plain password now serves a login of another kind.
  const Bytes answer = wistra::test::ChapAnswerFor("s3cret", 7, Bytes(16, 0x33));
  // The answer is sent as type 5, the chap type listed in the answer cases below. Only a stored
  // plain password can check it, so success shows the sync was written.
  r = Exec({"login", "--json", "--directory", db, "--user", "bob", "--typed-hex", Hex(answer), "--typed-type", "5"});
  EXPECT_EQ(r.exit, 0) << r.err << r.out;
}

// Four logins run at once on one file, each with its own tag so their outputs do not clash. Each
// user's synced password must be there afterwards, so no sync overwrote another.
TEST_F(Veskhost, TwoProcessesSyncingOneFileKeepBothUpdates) {
  const std::string db = dir_ + "/users.db";
  const Bytes salt(16, 0x17);
  const std::vector<std::string> users = {"carol", "dave", "erin", "frank"};
  for (const auto& u : users) {
    ASSERT_EQ(Exec({"user", "set", u, "--password-hash", SaltedSha1Hex("pw-" + u, salt), "--directory", db}).exit, 0);
  }
  std::vector<pid_t> pids;
  for (const auto& u : users) {
    pids.push_back(Start({"login", "--json", "--directory", db, "--user", u, "--typed", "pw-" + u}, u));
  }
  for (std::size_t i = 0; i < users.size(); ++i) {
    const Outcome r = Wait(pids[i], users[i]);
    EXPECT_EQ(r.exit, 0) << users[i] << r.err;
  }
  for (const auto& u : users) {
    const Outcome r = Exec({"user", "show", u, "--reveal", "--directory", db});
    EXPECT_EQ(Json(r)["password"]["value"], "pw-" + u) << u;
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

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A login on a directory file takes the file's record as it stands: a trial
// value given beside it would otherwise be synced into the user's real record.
TEST_F(Veskhost, RecordOptionsWithADirectoryAreAUsageError) {
  const std::string db = dir_ + "/users.db";
  const std::string real = "02" + Sha1Hex("real password") + "00";
  ASSERT_EQ(Exec({"user", "set", "usha", "--password-hash", real, "--directory", db}).exit, 0);
  // Each extra is a record option that must be refused when given beside --directory.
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
    // After each refused run the stored record must be unchanged: the same hash and no password.
    const auto shown = Json(Exec({"user", "show", "usha", "--reveal", "--directory", db}));
    EXPECT_EQ(shown["password_hash"]["value"], real);
    EXPECT_TRUE(shown["password"].is_null());
  }
}

// A sync the file refuses is refused to the module too: it traces the failure
// and the tool says the password was not stored, with exit code 4; the file and
// the JSON `stored` object keep the record the file holds.
TEST_F(Veskhost, SyncRefusedByTheFileIsReportedAsNotStored) {
  const Bytes salt(16, 0x42);
  const std::string hash = SaltedSha1Hex("s3cret", salt);
  // Runs twice: once syncing into the password value, and once with MAF_SetPassword withheld so
  // the sync falls back to the "Password Hash".
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "stored as \"Password Hash\" (no MAF_SetPassword)" : "stored as the password value");
    const std::string db = dir_ + (fallback ? "/fallback.db" : "/users.db");
    ASSERT_EQ(Exec({"user", "set", "bob", "--password-hash", hash, "--directory", db}).exit, 0);
    // A trigger that aborts every UPDATE on the users table makes the file refuse the sync while
    // reads still work.
    Sql(db, "CREATE TRIGGER refuse BEFORE UPDATE ON users BEGIN SELECT RAISE(ABORT, 'updates refused'); END");
    std::vector<std::string> args = {"login", "--directory", db, "--user", "bob", "--typed", "s3cret"};
    if (fallback) args.insert(args.end(), {"--without", "MAF_SetPassword"});

    std::vector<std::string> jsonArgs = args;
    jsonArgs.insert(jsonArgs.end(), {"--json", "--trace", "--reveal"});
    Outcome r = Exec(jsonArgs);
    // Exit 4 means the login succeeded but the synced password was not stored.
    EXPECT_EQ(r.exit, 4) << r.out << r.err;
    auto j = Json(r);
    EXPECT_EQ(j["login"], "success");
    EXPECT_EQ(j["sync"]["result"], "failed");
    EXPECT_TRUE(Contains(j["sync"]["reason"].get<std::string>(), "updates refused")) << j["sync"];
    // The stored object reports the file's record: no password and the original hash.
    EXPECT_TRUE(j["stored"]["password"].is_null()) << j["stored"];
    EXPECT_EQ(j["stored"]["password_hash"]["value"], hash);
    bool traced = false;
    for (const auto& line : j["trace"]) traced |= line["text"] == "PWD LSM: setPassword not successful";
    EXPECT_TRUE(traced) << j["trace"];

    // The same run without --json must say the same thing in its text output.
    r = Exec(args);
    EXPECT_EQ(r.exit, 4);
    EXPECT_TRUE(Contains(r.out, "the login succeeded, but the synced password was not stored: ")) << r.out;
    EXPECT_FALSE(Contains(r.out, "stored the plain password")) << r.out;

    const auto shown = Json(Exec({"user", "show", "bob", "--reveal", "--directory", db}));
    EXPECT_TRUE(shown["password"].is_null());
    EXPECT_EQ(shown["password_hash"]["value"], hash) << "not replaced by the password in plain";

    // The same login once the file takes updates again.
    Sql(db, "DROP TRIGGER refuse");
    r = Exec(jsonArgs);
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    j = Json(r);
    EXPECT_EQ(j["sync"]["result"], "stored");
    EXPECT_TRUE(j["sync"]["reason"].is_null());
    // With the fallback the plain password is stored as a type 1 value: "01" followed by the
    // password's bytes in hex.
    if (fallback) {
      EXPECT_EQ(j["stored"]["password_hash"]["value"], "01" + Hex(ref::Of("s3cret")));
    } else {
      EXPECT_EQ(j["stored"]["password"]["value"], "s3cret");
    }
  }
}

// A sync is stored only when the password proves itself against the value
// the login was checked against. A crypt text proves only a password's first
// 8 characters: a longer password logs in through it, but is not stored in
// its place, in memory or in a file; the user keeps the crypt value.
TEST_F(Veskhost, ASyncThatDoesNotProveItselfIsRefused) {
  // A password longer than 8 characters, with a two-character crypt salt.
  const std::string typed = "Right Pass 7 and more";
  const Bytes text = ref::CryptText(typed, "q7");
  const std::string crypt = "{CRYPT}" + std::string(text.begin(), text.end());
  const std::string db = dir_ + "/users.db";
  ASSERT_EQ(Exec({"user", "set", "carol", "--password-hash", crypt, "--directory", db}).exit, 0);
  // The same login is checked against a record given in memory and against one in a file. Both
  // must refuse the sync.
  for (const bool inFile : {false, true}) {
    SCOPED_TRACE(inFile ? "a directory file" : "a record in memory");
    std::vector<std::string> args = {"login", "--json", "--typed", typed};
    if (inFile) {
      args.insert(args.end(), {"--directory", db, "--user", "carol"});
    } else {
      args.insert(args.end(), {"--password-hash", crypt});
    }
    const Outcome r = Exec(args);
    EXPECT_EQ(r.exit, 4) << r.out << r.err;
    const auto j = Json(r);
    EXPECT_EQ(j["login"], "success");
    EXPECT_EQ(j["sync"]["result"], "failed");
    const std::string reason = j["sync"]["reason"].get<std::string>();
    EXPECT_TRUE(Contains(reason, "sync refused: a crypt text proves only a password's first 8 characters")) << reason;
    EXPECT_TRUE(j["stored"]["password"].is_null()) << j["stored"];
  }
  // The file keeps the crypt value, shown by kind, and no password.
  const auto shown = Json(Exec({"user", "show", "carol", "--directory", db}));
  EXPECT_TRUE(shown["password"].is_null());
  EXPECT_EQ(shown["password_hash"]["kind"], "crypt");
}

// The longest password the client syncs is stored as a plain text one byte
// longer, which the server reads whole: no check calls it damaged.
TEST_F(Veskhost, TheLongestSyncedPasswordIsAValueTheServerReads) {
  // 511 bytes of 'p', given as a type 1 value ("01" plus the bytes) and typed on stdin.
  const std::string pw(511, 'p');
  const Outcome r = Feed(pw + "\n", {"login", "--password-hash", "01" + Hex(ref::Of(pw)), "--typed-stdin"});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_FALSE(Contains(r.err, "can never match")) << r.err;
}

TEST_F(Veskhost, SyncIsNotRequestedAgainstAPlainPassword) {
  const auto j = Json(Exec({"login", "--json", "--password", "pw", "--typed", "pw"}));
  EXPECT_EQ(j["sync"]["result"], "not_requested");
}

// Only `user set` creates a directory file, and only its owner can read it.
TEST_F(Veskhost, OnlyUserSetCreatesADirectoryFile) {
  // A path that does not exist. Readers must not create it.
  const std::string missing = dir_ + "/mistyped.db";
  const std::vector<std::vector<std::string>> readers = {
      {"user", "show", "bob", "--directory", missing},
      {"login", "--directory", missing, "--user", "bob", "--typed", "pw"},
  };
  // Each reader on the missing file must exit 3 (environment) and leave no file behind.
  for (const auto& args : readers) {
    SCOPED_TRACE(args[0]);
    const Outcome r = Exec(args);
    EXPECT_EQ(r.exit, 3);
    EXPECT_TRUE(Contains(r.err, "no directory file " + missing)) << r.err;
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
  const std::string db = dir_ + "/new.db";
  ASSERT_EQ(Exec({"user", "set", "bob", "--password", "pw", "--directory", db}).exit, 0);
  struct stat st {};
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  // Only the owner's permission bits may be set on the new file: mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The demo's folder goes whether the demo runs through or fails half-way.
TEST_F(Veskhost, DemoLeavesNoTemporaryFolder) {
  // TMPDIR points into the test's folder, so any folder the demo left behind would show there.
  const std::string tmp = dir_ + "/tmp";
  ASSERT_TRUE(std::filesystem::create_directory(tmp));
  const std::vector<std::vector<std::string>> runs = {
      {"demo"},
      {"demo", "--server-module", dir_ + "/no-such-module.so"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args.size());
    const Outcome r = Exec(args, {"TMPDIR=" + tmp});
    // The demo with a missing module must exit 1 and still remove its folder.
    EXPECT_EQ(r.exit, args.size() == 1 ? 0 : 1) << r.out << r.err;
    // "directory <folder>/directory.db: ..."
    const std::string file = r.out.substr(0, r.out.find(':')).substr(std::string("directory ").size());
    ASSERT_TRUE(Contains(file, "/veskhost-demo-")) << r.out;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(file).parent_path())) << file;
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  }
}

}  // namespace

namespace {

// The base-64 of bytes, from Nettle rather than the code under test.
std::string Base64(const Bytes& bytes) {
  // BASE64_ENCODE_RAW_LENGTH gives the padded length, so the result is padded base64 with no line
  // breaks.
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  base64_encode_raw(out.data(), bytes.size(), bytes.data());
  return out;
}

// Every scheme of `hash`, against values built from the reference primitives.
TEST_F(Veskhost, HashPrintsEachSchemesValue) {
  const std::string pw = "correct horse";
  // A 5-byte salt for ssha, given on the command line as hex.
  const Bytes salt = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5};
  const Bytes sha = ref::Sha1(ref::Of(pw)), md5 = ref::Md5(ref::Of(pw));
  const Bytes ssha = ref::Sha1(ref::Join({ref::Of(pw), salt}));
  const Bytes crypt = ref::CryptText(pw, "ab");
  const Bytes galtSalt = {1, 2, 3, 4};
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Hex forms put the type byte first, such as "02" with a 20-byte SHA-1 and "00". LDAP forms are
  // {SCHEME} followed by base64. galt prints the hash, a space, and the salt. plain in LDAP form
  // is the bare password.
  const Case cases[] = {
      {{"--scheme", "plain"}, "01" + Hex(ref::Of(pw))},
      {{"--scheme", "sha1"}, "02" + Hex(sha) + "00"},
      {{"--scheme", "md5"}, "03" + Hex(md5) + "00"},
      {{"--scheme", "crypt", "--salt", "ab"}, "04" + Hex(crypt)},
      {{"--scheme", "ssha", "--salt", Hex(salt)}, "08" + Hex(ssha) + Hex(salt) + "00"},
      {{"--scheme", "galt", "--salt", "01020304"}, Hex(ref::Galt(galtSalt, pw)) + " 01020304"},
      {{"--scheme", "plain", "--format", "ldap"}, pw},
      {{"--scheme", "sha1", "--format", "ldap"}, "{SHA}" + Base64(sha)},
      {{"--scheme", "md5", "--format", "ldap"}, "{MD5}" + Base64(md5)},
      {{"--scheme", "crypt", "--salt", "ab", "--format", "ldap"}, "{CRYPT}" + std::string(crypt.begin(), crypt.end())},
      {{"--scheme", "ssha", "--salt", Hex(salt), "--format", "ldap"}, "{SSHA}" + Base64(ref::Join({ssha, salt}))},
  };
  // A traditional crypt text is 13 characters, so the crypt cases are checked against a value of
  // the expected size.
  ASSERT_EQ(crypt.size(), 13u);
  for (const Case& c : cases) {
    std::vector<std::string> args = {"hash", "--password-stdin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The trace names the scheme and, when there are more arguments, the last one.
    SCOPED_TRACE(args[3] + (args.size() > 4 ? " " + args.back() : ""));
    const Outcome r = Feed(pw + "\n", args);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, c.expected + "\n");
  }
  // A salt drawn at random differs from run to run, and each value logs in.
  const Outcome a = Feed(pw + "\n", {"hash", "--password-stdin", "--scheme", "ssha"});
  const Outcome b = Feed(pw + "\n", {"hash", "--password-stdin", "--scheme", "ssha"});
  EXPECT_NE(a.out, b.out);
  for (const Outcome* o : {&a, &b}) {
    // Drops the trailing newline before passing the value on.
    const std::string value = o->out.substr(0, o->out.size() - 1);
    EXPECT_EQ(Exec({"login", "--password-hash", value, "--typed", pw}).exit, 0) << value;
  }
}

// The forms LDAP directories keep in userPassword, stored by `user set` and by
// `user import`, each logging in with its password and not with another.
TEST_F(Veskhost, LdapFormsLogInWithTheirPasswordOnly) {
  const std::string pw = "Tr0ub4dor&3";
  const Bytes salt = {9, 8, 7, 6};
  const Bytes crypt = ref::CryptText(pw, "xy");
  // The {md5} prefix is lowercase here, so the scheme name must be accepted in lower case too.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"ssha", "{SSHA}" + Base64(ref::Join({ref::Sha1(ref::Join({ref::Of(pw), salt})), salt}))},
      {"sha", "{SHA}" + Base64(ref::Sha1(ref::Of(pw)))},
      {"md5", "{md5}" + Base64(ref::Md5(ref::Of(pw)))},
      {"crypt", "{CRYPT}" + std::string(crypt.begin(), crypt.end())},
      {"clear", "{CLEARTEXT}" + pw},
  };
  const std::string db = dir_ + "/users.db";
  std::string ldif = "version: 1\n";
  // Each form is stored both by user set (set-NAME) and by import (ldif-NAME). The LDIF carries
  // the value base64-encoded after "::".
  for (const auto& [name, form] : forms) {
    ASSERT_EQ(Exec({"user", "set", "set-" + name, "--password-hash", form, "--directory", db}).exit, 0) << form;
    // In an LDIF file a cleartext value stands without a scheme.
    const std::string value = name == "clear" ? pw : form;
    ldif += "\ndn: uid=ldif-" + name + ",dc=example\nuid: ldif-" + name + "\nuserPassword:: " +
            Base64(ref::Of(value)) + "\n";
  }
  const Outcome imported = Exec({"user", "import", "--ldif", File("forms.ldif", ldif), "--directory", db});
  ASSERT_EQ(imported.exit, 0) << imported.out << imported.err;
  for (const auto& [name, form] : forms) {
    for (const std::string& user : {"set-" + name, "ldif-" + name}) {
      SCOPED_TRACE(user);
      // Each login is a fresh copy: a right one syncs the plain password.
      // (Traditional crypt reads 8 characters: the wrong one differs early.)
      std::filesystem::copy_file(db, dir_ + "/try.db", std::filesystem::copy_options::overwrite_existing);
      // The wrong password differs in its first character, so even crypt's 8-character check
      // rejects it.
      EXPECT_EQ(Exec({"login", "--directory", dir_ + "/try.db", "--user", user, "--typed", "t" + pw.substr(1)}).exit, 1);
      // A crypt text proves only the first 8 characters: the login succeeds,
      // but the longer password is not synced in its place (exit 4).
      EXPECT_EQ(Exec({"login", "--directory", dir_ + "/try.db", "--user", user, "--typed", pw}).exit,
                name == "crypt" ? 4 : 0);
    }
  }
}

// What the server cannot check is refused with the layout it expects;
// --unchecked stores it anyway, and a login given such a value raw warns.
TEST_F(Veskhost, ValuesTheServerCannotCheckAreRefused) {
  // Every case is refused, so this file is expected to end with no user in it.
  const std::string db = dir_ + "/users.db";
  struct Case {
    std::string value;
    const char* message;
  };
  // Each case pairs a bad value with the expected-layout text in its message. All must exit 2.
  const Case cases[] = {
      {"{SSHA256}" + Base64(Bytes(40, 1)), "{SSHA256} is not a scheme the method can check"},
      {"{CRYPT}$6$saltsalt$abcdefghijklmnop", "$6$ crypt text, which the method cannot check"},
      {"{SHA}" + Base64(Bytes(19, 1)), "SHA-1 digest of 20 bytes"},
      {"02" + Hex(Bytes(19, 1)) + "00", "a 20-byte SHA-1 digest and one trailing byte (22 bytes)"},
      {"01", "holds no password"},
      {"0x12", "'x' at position 2 is not a hex digit"},
      {"abc", "odd length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Outcome r = Exec({"user", "set", "u", "--password-hash", c.value, "--directory", db});
    EXPECT_EQ(r.exit, 2);
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  }
  // An empty list shows that no refused value was stored.
  EXPECT_EQ(Exec({"user", "list", "--directory", db}).out, "") << "nothing stored";

  // With --unchecked, even a bare type byte "02" is stored as given.
  Outcome r = Exec({"user", "set", "u", "--unchecked", "--password-hash", "02", "--directory", db});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(Exec({"user", "show", "u", "--reveal", "--directory", db}))["password_hash"]["value"], "02");
  // A damaged value given straight to login is not refused. It warns on stderr, fails with exit 1,
  // and gives the reason.
  r = Exec({"login", "--password-hash", "02", "--typed", "x"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(Contains(r.err, "warning: --password-hash can never match")) << r.err;
  EXPECT_TRUE(Contains(r.out, "why: the stored \"Password Hash\" is damaged and can never match")) << r.out;
}

// A failed login says why, from what the host knows, in its line and its JSON.
TEST_F(Veskhost, AFailedLoginSaysWhy) {
  const std::string sha = "02" + Sha1Hex("pw") + "00";
  const std::string chap = Hex(wistra::test::ChapAnswerFor("pw", 1, Bytes(16, 2)));
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  // Each case is a failed login with the reason the host gives. They cover a wrong password,
  // nothing typed, nothing stored, a digest that cannot check an answer, a missing broker key, a
  // wrong answer, and digests shorter than their layout.
  const Case cases[] = {
      {{"--password", "pw", "--typed", "pW"}, "no match: the typed password is not the one stored"},
      {{"--password", "pw"}, "no typed password"},
      {{"--typed", "pw"}, "nothing is stored for this user"},
      {{"--password-hash", sha, "--typed-hex", chap, "--typed-type", "5"},
       "the stored kind (sha1) cannot check the chap answer: it needs the plain password stored"},
      {{"--password", "pw", "--typed-hex", "00112233", "--typed-type", "9"}, "the broker key is missing"},
      {{"--password", "pw", "--typed-hex", Hex(wistra::test::ChapAnswerFor("pW", 1, Bytes(16, 2))), "--typed-type", "5"},
       "no match: the chap answer does not prove the stored password"},
      // A digest value shorter than its digest is matched by nothing, not
      // even an answer that repeats it.
      {{"--password-hash", "024100", "--typed-hex", "41", "--typed-type", "2"},
       "the stored \"Password Hash\" is damaged and can never match: a type 2 value is the type byte, a 20-byte"},
      {{"--password-hash", "03" + Hex(Bytes(20, 0x41)) + "00", "--typed-hex", Hex(Bytes(20, 0x41)), "--typed-type", "3"},
       "the stored \"Password Hash\" is damaged and can never match: a type 3 value"},
  };
  // Each reason must appear both on the text output's "why:" line and in the JSON's reason field.
  // The outcome stays "login failed", shown as -1642 in text.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"login"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.reason);
    Outcome r = Exec(args);
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(Contains(r.out, std::string("why: ") + c.reason)) << r.out;
    EXPECT_TRUE(Contains(r.out, "-1642 login failed")) << r.out;
    args.push_back("--json");
    r = Exec(args);
    const auto j = Json(r);
    EXPECT_TRUE(Contains(j.value("reason", ""), c.reason)) << j;
    EXPECT_EQ(j["server"]["outcome_name"], "login failed");
  }
  // A successful login has a null reason.
  EXPECT_TRUE(Json(Exec({"login", "--json", "--password", "pw", "--typed", "pw"}))["reason"].is_null());
}

TEST_F(Veskhost, UsersAreListedClearedAndDeletedWithoutTheirSecrets) {
  const std::string db = dir_ + "/users.db";
  // A salt of 8 bytes, each 5.
  const std::string salted = SaltedSha1Hex("ann's secret", Bytes(8, 5));
  Outcome r = Exec({"user", "set", "ann", "--password-hash", salted, "--directory", db});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The first set creates the user, and the message lists what was set and what the record holds.
  EXPECT_EQ(r.out, "user \"ann\" created: set password-hash (ssha); it holds password-hash ssha\n");
  r = Exec({"user", "set", "bob", "--password", "bob's secret", "--galt-from", "bob's secret", "--galt-salt",
            "01020304", "--directory", db});
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_EQ(Exec({"login", "--directory", db, "--user", "ann", "--typed", "ann's secret"}).exit, 0);

  r = Exec({"user", "list", "--directory", db});
  // ann now also has a password, synced by the login above. Only kinds are listed.
  EXPECT_EQ(r.out, "ann\tpassword, password-hash ssha\nbob\tpassword, galt\n");
  r = Exec({"user", "show", "ann", "--directory", db});
  // Without --reveal neither the secret nor the hash value appears, and the password is shown only
  // by its kind.
  EXPECT_FALSE(Contains(r.out, "secret") || Contains(r.out, salted)) << r.out;
  EXPECT_EQ(Json(r)["password"]["kind"], "plain");
  r = Exec({"user", "show", "ann", "--reveal", "--directory", db});
  EXPECT_EQ(Json(r)["password"]["value"], "ann's secret");
  EXPECT_EQ(Json(r)["password_hash"]["value"], salted);

  // Back to hash-only for a trial of the sync.
  r = Exec({"user", "set", "ann", "--clear", "password", "--directory", db});
  // Clearing the password returns ann to hash-only.
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "user \"ann\" changed: cleared password; it holds password-hash ssha\n");
  r = Exec({"login", "--json", "--directory", db, "--user", "ann", "--typed", "ann's secret"});
  // With the password cleared, the next right login syncs it again.
  EXPECT_EQ(Json(r)["sync"]["result"], "stored");

  // A hash set beside a password value the server reads first is worth a warning.
  r = Exec({"user", "set", "bob", "--password-hash", "02" + Sha1Hex("other") + "00", "--clear", "galt",
            "--directory", db});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "user \"bob\" changed: set password-hash (sha1), cleared galt; it holds password, "
                   "password-hash sha1\n");
  // bob keeps his password value, so setting a hash beside it warns.
  EXPECT_TRUE(Contains(r.err, "still has a framework password value")) << r.err;

  EXPECT_EQ(Exec({"user", "delete", "bob", "--directory", db}).exit, 0);
  EXPECT_EQ(Exec({"user", "list", "--directory", db}).out, "ann\tpassword, password-hash ssha\n");
  // Deleting an absent user exits 1, not 2.
  r = Exec({"user", "delete", "bob", "--directory", db});
  EXPECT_EQ(r.exit, 1) << "a user that is not there: nothing done, nothing asked wrongly";
  EXPECT_TRUE(Contains(r.err, "no user \"bob\"")) << r.err;
  r = Exec({"user", "set", "ann", "--clear", "nothing", "--directory", db});
  EXPECT_EQ(r.exit, 2);
  EXPECT_TRUE(Contains(r.err, "--clear: unknown field \"nothing\"")) << r.err;
}

// An import stores what it can check, says what it skipped and why, reads no
// file but its own, and changes nothing when run again.
TEST_F(Veskhost, LdifImportIsRepeatableAndReadsNothingElse) {
  const std::string db = dir_ + "/users.db";
  // A file the LDIF names by reference. Its contents must not reach the directory.
  const std::string secretFile = File("not-for-import", "contents of another file");
  const Bytes salt = {4, 3, 2, 1};
  // Five entries: amy ({SSHA}), bo (an unusable {SSHA256} then a usable {SHA}), cy (a $1$ crypt,
  // skipped), di (a value by file reference, skipped), and one with no uid (skipped).
  const std::string ldif =
      "version: 1\n"
      "\n"
      "dn: uid=amy,ou=people,dc=example\n"
      "objectClass: inetOrgPerson\n"
      "uid: amy\n"
      "userPassword: {SSHA}" + Base64(ref::Join({ref::Sha1(ref::Join({ref::Of("amy pw"), salt})), salt})) + "\n"
      "\n"
      "dn: uid=bo,ou=people,dc=example\n"
      "uid: bo\n"
      "userPassword: {SSHA256}" + Base64(Bytes(36, 7)) + "\n"
      "userPassword: {SHA}" + Base64(ref::Sha1(ref::Of("bo pw"))) + "\n"
      "\n"
      "dn: uid=cy,ou=people,dc=example\n"
      "uid: cy\n"
      "userPassword: {CRYPT}$1$abcdefgh$0123456789abcdefghijkl\n"
      "\n"
      "dn: uid=di,ou=people,dc=example\n"
      "uid: di\n"
      "userPassword:< file://" + secretFile + "\n"
      "\n"
      "dn: cn=no uid,ou=people,dc=example\n"
      "cn: no uid\n"
      "userPassword: {SHA}" + Base64(ref::Sha1(ref::Of("x"))) + "\n";
  const std::string path = File("users.ldif", ldif);
  const Outcome first = Exec({"user", "import", "--ldif", path, "--directory", db});
  ASSERT_EQ(first.exit, 0) << first.err;
  // Two users stored and three entries skipped, each skip with its line, dn and reason.
  EXPECT_TRUE(Contains(first.out, "imported 2 users from " + path + ": 2 added, 0 changed, 0 unchanged; 3 skipped"))
      << first.out;
  EXPECT_TRUE(Contains(first.out, "line 13 (uid=cy,ou=people,dc=example): no userPassword value the method can "
                                  "check: a {CRYPT} value is a traditional 13-character crypt text"))
      << first.out;
  EXPECT_TRUE(Contains(first.out, "line 17 (uid=di,ou=people,dc=example): a value given by reference")) << first.out;
  EXPECT_TRUE(Contains(first.out, "line 21 (cn=no uid,ou=people,dc=example): no uid")) << first.out;
  const std::string listed = Exec({"user", "list", "--directory", db}).out;
  // bo's usable value was taken even though an unusable one came first.
  EXPECT_EQ(listed, "amy\tpassword-hash ssha\nbo\tpassword-hash sha1\n");

  // A second run finds each value equal to the stored one and counts both as unchanged.
  const Outcome again = Exec({"user", "import", "--ldif", path, "--directory", db});
  EXPECT_TRUE(Contains(again.out, "imported 2 users from " + path + ": 0 added, 0 changed, 2 unchanged; 3 skipped"))
      << again.out;
  EXPECT_EQ(Exec({"user", "list", "--directory", db}).out, listed);
  // Each user logs in with its password on a fresh copy of the file, and fails with that password
  // plus "x".
  for (const auto& [user, pw] : {std::pair{"amy", "amy pw"}, std::pair{"bo", "bo pw"}}) {
    const std::string trial = dir_ + "/try.db";
    std::filesystem::copy_file(db, trial, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(Exec({"login", "--directory", trial, "--user", user, "--typed", std::string(pw) + "x"}).exit, 1);
    EXPECT_EQ(Exec({"login", "--directory", trial, "--user", user, "--typed", pw}).exit, 0) << user;
  }

  // The file behind the reference was never read into the directory.
  std::ifstream file(db, std::ios::binary);
  // Reads the raw database bytes to search them for the referenced file's text.
  const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(Contains(raw, "contents of another file"));
  // An include: line would make the reader open another file: refused whole.
  const Outcome included = Exec({"user", "import", "--ldif",
                                 File("include.ldif", "include: file://" + path + "\n"), "--directory", db});
  // An include line refuses the whole file as a usage error (exit 2).
  EXPECT_EQ(included.exit, 2);
  EXPECT_TRUE(Contains(included.err, "include: lines are refused")) << included.err;
}

// An import is the site's word on a user's password: a password synced from
// an imported value holds until an import brings another value or the value
// is cleared, and no longer.
TEST_F(Veskhost, AnImportOfAnotherValueEndsThePasswordSyncedFromTheLast) {
  const std::string db = dir_ + "/users.db";
  // Writes an LDIF holding amy's {SHA} value for the password given, to the same path each time.
  const auto ldif = [&](const std::string& pw) {
    return File("users.ldif", "dn: uid=amy,ou=people,dc=example\nuid: amy\nuserPassword: {SHA}" +
                                  Base64(ref::Sha1(ref::Of(pw))) + "\n");
  };
  // Returns the exit code and the JSON sync result, or a null JSON when the output does not parse.
  const auto login = [&](const std::string& typed) {
    const Outcome r = Exec({"login", "--json", "--directory", db, "--user", "amy", "--typed", typed});
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    return std::pair{r.exit, j.is_discarded() ? nlohmann::json() : j["sync"]["result"]};
  };
  ASSERT_EQ(Exec({"user", "import", "--ldif", ldif("old pw"), "--directory", db}).exit, 0);
  // The first right login syncs.
  ASSERT_EQ(login("old pw"), std::pair(0, nlohmann::json("stored")));
  // The same value again is no reset: the synced password stands.
  const Outcome same = Exec({"user", "import", "--ldif", ldif("old pw"), "--directory", db});
  EXPECT_TRUE(Contains(same.out, "0 added, 0 changed, 1 unchanged")) << same.out;
  // After the same value is imported again, the earlier sync still stands, so no sync is
  // requested.
  EXPECT_EQ(login("old pw"), std::pair(0, nlohmann::json("not_requested")));

  ASSERT_EQ(Exec({"user", "import", "--ldif", ldif("new pw"), "--directory", db}).exit, 0);
  // A new value ends the old synced password, and the new password syncs once.
  EXPECT_EQ(login("old pw").first, 1) << "the password synced from the replaced value still logs in";
  EXPECT_EQ(login("new pw"), std::pair(0, nlohmann::json("stored")));
  EXPECT_EQ(login("new pw"), std::pair(0, nlohmann::json("not_requested")));

  ASSERT_EQ(Exec({"user", "set", "amy", "--clear", "password-hash", "--directory", db}).exit, 0);
  // Clearing the hash also ends the password synced from it.
  EXPECT_EQ(login("new pw").first, 1) << "the password synced from a cleared value still logs in";
}

TEST_F(Veskhost, ExitCodesSayWhatWentWrong) {
  const std::string db = dir_ + "/users.db";
  ASSERT_EQ(Exec({"user", "set", "u", "--password-hash", SaltedSha1Hex("pw", Bytes(4, 1)), "--directory", db}).exit, 0);
  const std::string locked = dir_ + "/locked.db";
  ASSERT_EQ(Exec({"user", "set", "u", "--password-hash", SaltedSha1Hex("pw", Bytes(4, 1)), "--directory", locked}).exit,
            0);
  // The trigger makes syncs into this file fail, so a right login on it exits 4.
  Sql(locked, "CREATE TRIGGER refuse BEFORE UPDATE ON users BEGIN SELECT RAISE(ABORT, 'no'); END");
  // A 10-byte key file, where 32 bytes are needed.
  const std::string shortKey = File("short.key", "0123456789");
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* message;
  };
  // Each case pairs arguments with an exit code and a stderr fragment. Together they reach codes 0
  // to 4.
  const Case cases[] = {
      {{"login", "--password", "pw", "--typed", "pw"}, 0, ""},
      {{"login", "--password", "pw", "--typed", "px"}, 1, ""},
      {{"login", "--no-such-option"}, 2, "veskhost: "},
      {{"logni"}, 2, "unknown subcommand \"logni\"; did you mean \"login\"?"},
      {{"user", "lisst", "--directory", db}, 2, "unknown subcommand \"lisst\"; did you mean \"list\"?"},
      {{"login", "--typed", "a", "--server-module", dir_ + "/none.so"}, 3, "module file not found"},
      {{"login", "--typed", "a", "--broker-key", dir_ + "/none.key"}, 3, "--broker-key: cannot read"},
      {{"login", "--typed", "a", "--broker-key", shortKey}, 3, "must hold exactly 32 bytes"},
      {{"user", "list", "--directory", dir_ + "/none.db"}, 3, "no directory file"},
      {{"login", "--directory", locked, "--user", "u", "--typed", "pw"}, 4, ""},
      {{"--version"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const Outcome r = Exec(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    // An empty message matches any stderr.
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  }
  // --help must list each exit code with its meaning.
  const std::string help = Exec({"--help"}).out;
  for (const char* code : {"0 success", "1 the login failed", "2 a usage error", "3 the environment failed",
                           "4 the login succeeded but the synced password was not stored"}) {
    EXPECT_TRUE(Contains(help, code)) << code;
  }
  EXPECT_TRUE(Contains(Exec({"--version"}).out, "veskhost "));
}

// Everything a terminal shows until `until` appears or the program closes it;
// bounded by a deadline so that a hung program fails the test.
std::string ReadTerminal(int master, const std::string& until) {
  std::string seen;
  // The deadline is 30 seconds from the start of reading.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // With an empty until, it reads until the program closes the terminal or the deadline passes.
  while (until.empty() || !Contains(seen, until)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{master, POLLIN, 0};
    // poll is given what is left of the deadline. A timeout, an error, or a deadline already
    // passed ends the reading.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return seen;
}

// Runs veskhost on a pseudo-terminal and types `typed` at its prompt: the exit
// code and what the terminal showed.
Outcome OnTerminal(const std::vector<std::string>& args, const std::string& prompt, const std::string& typed,
                   bool* echoRestored) {
  // execv needs writable char pointers, so the arguments and the program path are copied first.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  std::string exe = VESKHOST_PATH;
  argv.push_back(exe.data());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  // forkpty gives the child the pseudo-terminal as its stdin, stdout and stderr, so both streams
  // reach master.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execv(exe.c_str(), argv.data());
    // If execv fails, the child exits 127 without running the test's exit handlers.
    _exit(127);
  }
  Outcome r;
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return r;
  }
  // It waits for the prompt before typing. An empty prompt means nothing is typed.
  if (!prompt.empty()) {
    r.out = ReadTerminal(master, prompt);
    EXPECT_TRUE(Contains(r.out, prompt)) << r.out;
    const std::string line = typed + "\n";
    EXPECT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  r.out += ReadTerminal(master, "");  // to the end
  int st = 0;
  waitpid(pid, &st, 0);
  // After the child exits, the echo flag is read back from master to check that the program turned
  // echo back on.
  termios t{};
  *echoRestored = tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0;
  close(master);
  r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// A password typed at the prompt is read with echo off and shows nowhere.
TEST_F(Veskhost, PromptReadsThePasswordWithoutEcho) {
  const std::string pw = "typed-at-the-prompt-7Q";
  const std::string db = dir_ + "/users.db";
  struct Case {
    std::vector<std::string> args;
    const char* prompt;
    std::string shows;
  };
  // Three commands prompt: a login, a hash, and user set with --hash.
  const Case cases[] = {
      {{"login", "--password", pw}, "Password: ", "login succeeded"},
      {{"hash", "--scheme", "sha1"}, "Password: ", "02" + Sha1Hex(pw) + "00"},
      {{"user", "set", "u", "--hash", "md5", "--directory", db}, "Password to hash: ",
       "user \"u\" created: set password-hash (md5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    bool echoRestored = false;
    const Outcome r = OnTerminal(c.args, c.prompt, pw, &echoRestored);
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, c.shows)) << r.out;
    // The typed password must not appear on the terminal, which shows echo was off while it was
    // typed.
    EXPECT_FALSE(Contains(r.out, pw)) << "echoed: " << r.out;
    EXPECT_TRUE(echoRestored);
  }
  // The hash stored from the prompt then logs in with the same password.
  EXPECT_EQ(Exec({"login", "--directory", db, "--user", "u", "--typed", pw}).exit, 0);
}

// A long import shows how far it got on a terminal, and only there.
TEST_F(Veskhost, LongImportShowsProgressOnATerminal) {
  std::string ldif;
  const std::string value = "{SHA}" + Base64(ref::Sha1(ref::Of("pw")));
  // 1200 entries, all with the same {SHA} value.
  for (int i = 0; i < 1200; ++i) {
    ldif += "dn: uid=u" + std::to_string(i) + ",dc=example\nuid: u" + std::to_string(i) + "\nuserPassword: " + value +
            "\n\n";
  }
  const std::string path = File("many.ldif", ldif);
  bool echo = false;
  // On a pseudo-terminal, stderr is the terminal, so progress appears in what it shows.
  const Outcome shown = OnTerminal({"user", "import", "--ldif", path, "--directory", dir_ + "/a.db"}, "", "", &echo);
  EXPECT_EQ(shown.exit, 0) << shown.out;
  EXPECT_TRUE(Contains(shown.out, "entries")) << shown.out;
  EXPECT_TRUE(Contains(shown.out, "imported 1200 users")) << shown.out;
  // Without a terminal, stderr must hold no progress line.
  const Outcome quiet = Exec({"user", "import", "--ldif", path, "--directory", dir_ + "/b.db"});
  EXPECT_EQ(quiet.exit, 0);
  EXPECT_FALSE(Contains(quiet.err, "entries")) << quiet.err;
}

// A password given on standard input or at the prompt appears in no output
// (but where asked for: `hash --scheme plain`, --reveal).
TEST_F(Veskhost, NoPasswordFromStandardInputShowsInAnyOutput) {
  const std::string pw = "given-on-stdin-X9k";
  const std::string wrong = "wrong-on-stdin-X9k";
  const std::string db = dir_ + "/users.db";
  // Runs that take a password on stdin, and runs that print records, traces or JSON afterwards.
  const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
      {pw, {"user", "set", "u", "--hash", "ssha", "--password-stdin", "--directory", db}},
      {wrong, {"login", "--directory", db, "--user", "u", "--typed-stdin", "--json", "--trace"}},
      {wrong, {"login", "--directory", db, "--user", "u", "--typed-stdin", "--trace"}},
      {pw, {"login", "--directory", db, "--user", "u", "--typed-stdin", "--json", "--trace"}},
      {pw, {"login", "--directory", db, "--user", "u", "--typed-stdin", "--trace"}},
      {"", {"user", "show", "u", "--directory", db}},
      {"", {"user", "list", "--directory", db}},
      {"", {"user", "list", "--json", "--directory", db}},
      {pw, {"login", "--password-stdin", "--typed", "other", "--json", "--trace"}},
      {pw, {"hash", "--scheme", "ssha", "--password-stdin", "--format", "ldap"}},
      {pw, {"user", "set", "v", "--password-stdin", "--directory", db}},
  };
  for (const auto& [input, args] : runs) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const Outcome r = Feed(input.empty() ? "" : input + "\n", args);
    // Each run exits 0, or 1 for the wrong password.
    EXPECT_LE(r.exit, 1) << r.err;
    // Neither password, nor its hex, may appear on stdout or stderr.
    for (const std::string& secret : {pw, wrong, Hex(ref::Of(pw)), Hex(ref::Of(wrong))}) {
      EXPECT_FALSE(Contains(r.out, secret) || Contains(r.err, secret)) << secret << "\n" << r.out << r.err;
    }
  }
  // Where asked for, it shows: so the checks above could have seen it.
  EXPECT_TRUE(Contains(Exec({"user", "show", "u", "--reveal", "--directory", db}).out, pw));
  EXPECT_EQ(Feed(pw + "\n", {"hash", "--scheme", "plain", "--password-stdin", "--format", "ldap"}).out, pw + "\n");
  // Empty stdin with --typed-stdin is a usage error.
  const Outcome r = Feed("", {"login", "--typed-stdin", "--password", "x"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_TRUE(Contains(r.err, "--typed-stdin: standard input ended before a line")) << r.err;
}

// An LDAP directory serves the same commands as a file: the site's
// userPassword logs in, and the sync goes into the user's entry.
TEST_F(Veskhost, LdapDirectoryServesLoginsAndUsers) {
  std::string error;
  // Starts a test slapd. The test fails with its error if it cannot start.
  auto slapd = vesk::directory::testing::Slapd::Start(&error);
  ASSERT_NE(slapd, nullptr) << error;
  const auto options = slapd->ServiceOptions(slapd->Setting("LDAP_URL"));
  // The connection options, appended to every command by with.
  const std::vector<std::string> where = {"--directory",    options.location,   "--ldap-base",
                                          options.ldapBase, "--ldap-bind-dn",   options.ldapBindDn,
                                          "--ldap-password-file", options.ldapPasswordFile, "--ldap-ca",
                                          options.ldapCa};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), where.begin(), where.end());
    return args;
  };
  // amy's entry holds only the site's {SHA} userPassword.
  ASSERT_TRUE(slapd->Apply("dn: uid=amy," + options.ldapBase + "\nobjectClass: inetOrgPerson\ncn: amy\nsn: a\n"
                           "userPassword: {SHA}" + Base64(ref::Sha1(ref::Of("amy pw"))) + "\n",
                           &error))
      << error;

  EXPECT_EQ(Exec(with({"user", "list"})).out, "amy\tpassword-hash sha1 (from userPassword)\n");
  EXPECT_EQ(Exec(with({"login", "--user", "amy", "--typed", "not amy's"})).exit, 1);
  Outcome r = Exec(with({"login", "--json", "--reveal", "--user", "amy", "--typed", "amy pw"}));
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  // The sync goes into amy's entry, and the stored password is the one typed.
  EXPECT_EQ(Json(r)["sync"]["result"], "stored");
  EXPECT_EQ(Json(r)["stored"]["password"]["value"], "amy pw");

  // The method's values go on an entry the site made; none is made for it.
  r = Feed("bo pw\n", with({"user", "set", "bo", "--hash", "ssha", "--password-stdin"}));
  // bo has no entry yet, so set fails and no entry is made.
  EXPECT_NE(r.exit, 0);
  EXPECT_TRUE(Contains(r.err, "no entry matches (uid=bo)")) << r.err;
  // An entry found by uid=bo whose dn is cn=Bo Person.
  ASSERT_TRUE(slapd->Apply("dn: cn=Bo Person," + options.ldapBase + "\nobjectClass: inetOrgPerson\nuid: bo\ncn: Bo Person\n"
                           "sn: b\n",
                           &error))
      << error;
  r = Feed("bo pw\n", with({"user", "set", "bo", "--hash", "ssha", "--password-stdin"}));
  EXPECT_EQ(r.exit, 0) << r.err;
  // The method's own value now stands before the site's userPassword.
  EXPECT_EQ(Exec(with({"user", "list"})).out, "amy\tpassword\nbo\tpassword-hash ssha\n");
  EXPECT_EQ(Exec(with({"login", "--user", "bo", "--typed", "bo pw"})).exit, 0);
  // Delete takes the method's values away and says the entry stays.
  r = Exec(with({"user", "delete", "bo"}));
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "the entry stays")) << r.out;
  EXPECT_EQ(Exec(with({"user", "list"})).out, "amy\tpassword\n");
  std::vector<std::string> dns;
  // Exactly one entry matches uid=bo after the delete: the entry stays.
  ASSERT_EQ(slapd->Search(options.ldapBase, "(uid=bo)", "", "", &dns), 0);
  EXPECT_EQ(dns.size(), 1u);

  // A user whose userPassword the method cannot check is no user to log in,
  // and the tools say why rather than nothing.
  ASSERT_TRUE(slapd->Apply("dn: uid=six," + options.ldapBase + "\nobjectClass: inetOrgPerson\ncn: six\nsn: s\n"
                           "userPassword: {CRYPT}$6$salt$abcdefghijklmnopqrstuvwxyz\n",
                           &error))
      << error;
  // six is listed with the userPassword kind it holds and why it cannot be used.
  EXPECT_EQ(Exec(with({"user", "list"})).out,
            "amy\tpassword\nsix\tuserPassword {CRYPT}$6$ (the method cannot check it)\n");
  r = Exec(with({"user", "show", "six"}));
  EXPECT_NE(r.exit, 0);
  EXPECT_TRUE(Contains(r.err, "holds only a {CRYPT}$6$ value, which the method cannot check")) << r.err;
  EXPECT_NE(Exec(with({"login", "--user", "six", "--typed", "anything"})).exit, 0);

  // The --ldap options with a file path are a usage error (exit 2).
  r = Exec({"user", "list", "--directory", dir_ + "/users.db", "--ldap-base", options.ldapBase});
  EXPECT_EQ(r.exit, 2);
  EXPECT_TRUE(Contains(r.err, "the --ldap options need an LDAP URL")) << r.err;
}

// Each answer a front end makes, built from the typed password: it proves a
// stored plain password, not another one, and a record that holds only a
// digest cannot check it, which the reason says.
TEST_F(Veskhost, AnswersBuiltFromThePasswordLogIn) {
  // A broker key file of 32 bytes, each 0x5a.
  const std::string key = File("broker.key", std::string(32, '\x5a'));
  const std::string pw = "Pass word1";
  const std::string sha = "02" + Sha1Hex(pw) + "00";
  struct Case {
    const char* kind;
    int type;
  };
  // Each answer kind with the type it is sent as. Some kinds share a type.
  const Case cases[] = {{"chap", 5},    {"mschap-nt", 6}, {"mschap-lm", 6}, {"cifs-nt", 7},     {"cifs-lm", 7},
                        {"afp", 10},    {"afp2", 10},     {"vesk-pelu", 11}, {"hedra-pivo", 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The password goes in on stdin, and record decides what is stored.
    auto login = [&](std::vector<std::string> record) {
      std::vector<std::string> args = {"login", "--json", "--trace", "--answer", c.kind, "--typed-stdin",
                                       "--broker-key", key};
      args.insert(args.end(), record.begin(), record.end());
      const Outcome r = Feed(pw + "\n", args);
      return std::pair{r.exit, Json(r)};
    };
    auto [exit, j] = login({"--password", pw});
    EXPECT_EQ(exit, 0) << j;
    EXPECT_EQ(j["answer"]["kind"], c.kind);
    EXPECT_EQ(j["answer"]["type"], c.type);
    EXPECT_TRUE(Contains(j["trace"][0]["text"].get<std::string>(), std::string("sent the ") + c.kind + " answer"))
        << j["trace"][0];

    // The same answer against another stored password fails, and the reason names the kind.
    std::tie(exit, j) = login({"--password", "other word"});
    EXPECT_EQ(exit, 1);
    EXPECT_EQ(j["reason"], std::string("no match: the ") + c.kind + " answer does not prove the stored password");

    // Against a stored SHA-1 digest alone the answer cannot be checked, and the reason says the
    // plain password is needed.
    std::tie(exit, j) = login({"--password-hash", sha});
    EXPECT_EQ(exit, 1);
    EXPECT_EQ(j["reason"], std::string("the stored kind (sha1) cannot check the ") + c.kind +
                               " answer: it needs the plain password stored (a login with the typed password "
                               "against a hash syncs it)");
  }
}

// The challenge given is the one answered; what the answer needs is asked for.
TEST_F(Veskhost, AnswerOptionsAreChecked) {
  // A given challenge is the one reported in the JSON answer.
  Outcome r = Exec({"login", "--json", "--password", "pw", "--typed", "pw", "--answer", "chap", "--challenge",
                    "00112233445566778899"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r)["answer"]["challenge"], "00112233445566778899");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each case pairs answer options that are missing, wrong-sized or conflicting with their usage
  // message. All exit 2.
  const Case cases[] = {
      {{"--answer", "hedra-pivo"}, "--answer hedra-pivo: needs --broker-key"},
      {{"--answer", "cifs-nt", "--challenge", "0011"}, "--challenge: a CIFS challenge is 8 bytes, not 2"},
      {{"--answer", "chap", "--challenge", Hex(Bytes(33, 1))}, "--challenge: a CHAP challenge is 1 to 32 bytes"},
      {{"--answer", "chap", "--typed-type", "5"}, "not with --typed-hex or --typed-type"},
      {{"--answer", "ntlm"}, "--answer: unknown kind \"ntlm\""},
      {{"--challenge", "00112233"}, "--challenge: needs --answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"login", "--password", "pw", "--typed", "pw"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = Exec(args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  }
}

}  // namespace
