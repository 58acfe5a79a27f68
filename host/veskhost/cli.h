// What veskhost's subcommands share: exit codes, the usage error, readers of
// option values, and the option groups that several subcommands take.
#pragma once
#include <chrono>
#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/veskhost/hex.h"
#include "host/veskhost/host.h"

namespace veskhost {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitEnvironment = 3;
inline constexpr int kExitSyncNotStored = 4;

// The table --help and the README show.
inline constexpr const char* kExitCodeHelp =
    "Exit codes: 0 success; 1 the login failed (or a directory refused a change); 2 a usage error;\n"
    "3 the environment failed (a module that will not load, a directory that cannot be opened,\n"
    "a key file that cannot be read); 4 the login succeeded but the synced password was not stored.";

// A usage error: the message goes to standard error and the exit code is 2.
struct Usage {
  std::string message;
};

// What the command needs from outside could not be had: exit code 3.
struct EnvironmentFailure {
  std::string message;
};

// A subcommand as main sees it: its parser, and what runs it once parsed.
struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
  // Whether the command was asked for JSON: then its errors are a JSON object
  // on standard output too, so a script reading it always gets one.
  std::function<bool()> json = [] { return false; };
};

// The JSON object a command asked for JSON prints when it fails before its result.
std::string ErrorJson(const std::string& message, int exitCode);

// n bytes from the kernel's generator, for challenges and salts; throws
// EnvironmentFailure when it cannot give them.
Bytes RandomBytes(std::size_t n);
// A text's bytes as the hashing calls take them.
inline const std::uint8_t* BytesOf(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Option values read into what the commands need; each throws Usage.
Bytes HexArg(const std::string& name, const std::string& text);
Bytes SaltArg(const std::string& name, const std::string& text);  // the Galt hash's 4-byte salt
std::uint32_t WordArg(const std::string& name, const std::string& text);
// The path of a key file that holds exactly the broker's 32 bytes.
std::string BrokerKeyArg(const std::string& path);

// The server module built beside this program.
std::string BuiltServerModule();

// --server-module and --client-module (or only those a command loads); the
// defaults are the modules built beside this program.
void AddModuleOptions(CLI::App* cmd, HostOptions* host, bool server = true, bool client = true);

// A password given as --password TEXT (which the process list shows),
// --password-stdin, or typed at a prompt on a terminal.
struct PasswordOptions {
  std::string text;
  bool fromStdin = false;
  CLI::Option* textOption = nullptr;
  CLI::Option* stdinOption = nullptr;

  void Add(CLI::App* app, const std::string& what);
  bool Given() const { return textOption->count() > 0 || fromStdin; }
  // The password: standard input's first line, the text, else (with `prompt`)
  // what the terminal gives; nullopt when none of these.
  std::optional<std::string> Read(const char* prompt) const;
};

// The record options: a user's record given on the command line. With
// `hashing` (user set) also --hash SCHEME with --salt, which stores the
// password's hash as "Password Hash" instead of the password itself.
struct RecordOptions {
  PasswordOptions password;
  bool passwordFlag = false;
  std::string passwordHash, passwordFlags, galtHash, galtSalt, galtFrom;
  std::string hashScheme, salt;

  void Add(CLI::App* app, bool hashing);
  // The first record option given, or null.
  const CLI::Option* Given() const;
  // The record; --password-stdin reads standard input, --hash may prompt.
  UserRecord Record() const;

 private:
  std::vector<CLI::Option*> options_;
};

// --without: the late-bound calls the host lacks.
struct HostCallOptions {
  std::vector<std::string> without;
  void Add(CLI::App* app);
  vesk::HostCallSet Set() const;
};

// The directory a command works on: a file, or an LDAP directory with its
// settings.
struct DirectoryOptions {
  std::string location, ldapBase, ldapBindDn, ldapPasswordFile, ldapCa;
  std::string ldapFilter = "(uid=%s)";
  std::string ldapPpolicyDn;
  // A directory file's own lockout policy; off while sqliteMaxFailures is 0.
  unsigned sqliteMaxFailures = 0;
  std::chrono::seconds sqliteFailureCountInterval{0}, sqliteLockoutDuration{0};
  // --directory-key, in order: the first seals, every one opens.
  std::vector<std::string> keyFiles;

  void Add(CLI::App* app, const std::string& what, bool required);
  bool Given() const { return !location.empty(); }
  // Throws Usage for LDAP settings without an LDAP URL, or an LDAP URL
  // without its base.
  void Validate() const;
  // The store; a missing file is made only with `create`. poolSize:
  // connections kept for threads that use it at once. Throws Usage for LDAP
  // settings without an LDAP URL, EnvironmentFailure when it cannot be opened
  // or when a file holding its secrets (the directory file, the LDAP
  // password file) may be read by other users. waitLimit: the longest any
  // one call waits (for a connection, a file another writer holds, a
  // server's answer).
  std::unique_ptr<Directory> Open(bool create, unsigned poolSize = 1,
                                  std::chrono::milliseconds waitLimit = std::chrono::seconds(10)) const;
  // The keyring of --directory-key (empty without one), read once, by Open
  // at the latest; its warnings go to standard error. Throws
  // EnvironmentFailure when a key cannot be had.
  std::shared_ptr<const Keyring> Keys() const;

 private:
  mutable std::shared_ptr<const Keyring> keys_;
};

// A file that holds secrets (a key, a password file): throws
// EnvironmentFailure naming it and its mode when other users may read it,
// warns on standard error when its group may.
void CheckSecretFile(const std::string& path, const std::string& what);

// A record as `user show` and `login --json` show it: the kind of each value
// it holds, and with `reveal` the values themselves.
nlohmann::json RecordJson(const UserRecord& r, bool reveal);
// The kinds a record holds, for people: "password, password-hash ssha".
std::string RecordKinds(const UserRecord& r);

// Raises the soft limit of open files (each connection holds one): to
// `wanted` when given, never past the hard limit, else to the hard limit
// itself. What it was and what it became; nullopt when it was high enough
// already or the system refused.
struct RaisedLimit {
  std::uint64_t from, to;
};
std::optional<RaisedLimit> RaiseDescriptorLimit(std::optional<std::uint64_t> wanted = std::nullopt);

// A status's name ("login failed"), and the status with it: "-1642 login failed".
std::string StatusName(std::int32_t status);
std::string StatusText(std::int32_t status);

}  // namespace veskhost
