// veskhost demo: what the README's first command ends with.
#include <nettle/sha1.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>

#include "method/wire.h"
#include "host/veskhost/answers.h"
#include "host/veskhost/commands.h"

namespace veskhost {

namespace {

constexpr char kDemoUser[] = "alice";
constexpr char kDemoPassword[] = "open sesame";

// "Password Hash" of type 8: SHA-1(password ‖ salt), the salt, one trailing byte.
Bytes SaltedSha1Value(const std::string& password, const Bytes& salt) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, password.size(), reinterpret_cast<const std::uint8_t*>(password.data()));
  sha1_update(&ctx, salt.size(), salt.data());
  Bytes value(1 + SHA1_DIGEST_SIZE);
  value[0] = static_cast<std::uint8_t>(wistra::HASH_SALTED_SHA1);
  sha1_digest(&ctx, SHA1_DIGEST_SIZE, value.data() + 1);
  value.insert(value.end(), salt.begin(), salt.end());
  value.push_back(0);
  return value;
}

void Show(const char* title, const LoginResult& r) {
  std::cout << title << ": login " << (r.success ? "succeeded" : "failed") << " (server status " << r.server.status
            << ", client status " << r.client.status << ")\n";
  if (r.stored.password) std::cout << "  the server stored the plain password it was sent\n";
  if (r.sync.result == SyncResult::kFailed) std::cout << "  the password it was sent was not stored: " << r.sync.reason << "\n";
}


// A temporary folder under $TMPDIR (or /tmp), removed with all it holds when
// the guard goes, whichever way the demo ends.
class TemporaryFolder {
 public:
  bool Make() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/veskhost-demo-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return false;
    path_ = tmpl;
    return true;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A fresh directory file in a temporary folder with one user whose record is a
// salted SHA-1 hash; a login with the typed password that syncs the plain
// password, then a CHAP login that succeeds against it. Prints both.
bool RunDemo(const HostOptions& options) {
  TemporaryFolder folder;
  if (!folder.Make()) {
    std::cerr << "veskhost: cannot make a temporary folder\n";
    return false;
  }
  const std::string file = folder.path() + "/directory.db";
  std::string error;
  vesk::directory::OpenOptions where;
  where.location = file;
  where.create = true;
  auto dir = Directory::Open(where, &error);
  if (!dir) {
    std::cerr << "veskhost: " << error << "\n";
    return false;
  }
  const Bytes salt = {0x5a, 0x17, 0x90, 0x3c, 0xe1, 0x08, 0x6b, 0xd2, 0x44, 0x9f, 0x21, 0xc7, 0x0e, 0xb3, 0x78, 0x65};
  UserRecord user;
  user.passwordHash = SaltedSha1Value(kDemoPassword, salt);
  if (const auto status = dir->Put(kDemoUser, user); !status.ok()) {
    std::cerr << "veskhost: " << status.message << "\n";
    return false;
  }
  std::cout << "directory " << file << ": user \"" << kDemoUser << "\" holds only a salted SHA-1 hash\n";

  auto host = Host::Start(options, &error);
  if (!host) {
    std::cerr << "veskhost: " << error << "\n";
    return false;
  }
  const std::string password = kDemoPassword;
  ClientInput typed{Bytes(password.begin(), password.end()), std::nullopt};
  UserRecord record;
  dir->Get(kDemoUser, &record);
  const LoginResult first = host->Login(record, typed, false, DirectoryStore(*dir, kDemoUser, false));
  Show("1. typed password against the salted SHA-1 hash", first);

  const Bytes challenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  const BuiltAnswer answer = BuildAnswer(AnswerKind::kChap, password, challenge, std::nullopt);
  ClientInput chap{answer.record, answer.type};
  dir->Get(kDemoUser, &record);
  const LoginResult second = host->Login(record, chap, false);
  Show("2. a CHAP answer against the synced plain password", second);
  return first.success && first.storedSomething && second.success;
}

}  // namespace

Command AddDemo(CLI::App& app) {
  auto host = std::make_shared<HostOptions>();
  auto* cmd = app.add_subcommand("demo", "a fresh directory with one user; a login that syncs, then a CHAP login");
  AddModuleOptions(cmd, host.get());
  return {cmd, [host] { return RunDemo(*host) ? kExitSuccess : kExitFailure; }};
}

}  // namespace veskhost
