// What veskhost's subcommands share: exit codes, the usage error, readers of
// option values, and the option groups that several subcommands take.
#pragma once
#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/vesk/veskhost/hex.h"
#include "platform/vesk/veskhost/host.h"

namespace veskhost {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitSyncNotStored = 4;

// A usage error: the message goes to standard error and the exit code is 2.
struct Usage {
  std::string message;
};

// A subcommand as main sees it: its parser, and what runs it once parsed.
struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

// Option values read into what the commands need; each throws Usage.
Bytes HexArg(const std::string& name, const std::string& text);
Bytes SaltArg(const std::string& name, const std::string& text);  // the Galt hash's 4-byte salt
std::uint32_t WordArg(const std::string& name, const std::string& text);
// The path of a key file that holds exactly the broker's 32 bytes.
std::string BrokerKeyArg(const std::string& path);

// --server-module and --client-module; the defaults are the modules built
// beside this program.
void AddModuleOptions(CLI::App* cmd, HostOptions* host);

// The record options: a user's record given on the command line.
struct RecordOptions {
  std::string password;
  bool passwordFlag = false;
  std::string passwordHash, passwordFlags, galtHash, galtSalt, galtFrom;

  void Add(CLI::App* app);
  // The first record option given, or null.
  const CLI::Option* Given() const;
  UserRecord Record() const;

 private:
  std::vector<CLI::Option*> options_;  // --password first
};

// --without: the late-bound calls the host lacks.
struct HostCallOptions {
  std::vector<std::string> without;
  void Add(CLI::App* app);
  vesk::HostCallSet Set() const;
};

// The directory file a command works on; a missing file is made only with
// `create`.
std::unique_ptr<Directory> OpenDirectory(const std::string& path, bool create);

// A record's password value and "Password Hash", as `login --json` shows them.
nlohmann::json StoredJson(const UserRecord& r);

}  // namespace veskhost
