// veskhost serve's settings: one table of keywords that the configuration
// file, the command line and --help all read, so a setting exists in all
// three or in none.
//
// The file holds one `Keyword value` a line; `#` starts a comment; keywords
// are matched without regard to case; a value may be put in double quotes. A
// setting on the command line wins over the file's (for a repeatable one,
// the command line's values replace the file's). Every problem is reported,
// each with the file and line, or the option, it came from.
#pragma once
#include <CLI/CLI.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace veskhost {

// Everything `serve` can be told. Defaults here are the defaults everywhere.
struct ServeConfig {
  std::vector<std::string> listen;
  std::string directory, ldapBase, ldapBindDn, ldapPasswordFile, ldapCa;
  std::string ldapFilter = "(uid=%s)";
  std::string ldapPpolicyDn;
  // Directory key files: the first seals, every one opens.
  std::vector<std::string> directoryKeys;
  // A directory file's own lockout policy, MAX:INTERVAL:DURATION; empty: none.
  std::string sqliteLockout;
  std::string tlsCert, tlsKey, tlsClientCa;
  bool tlsResumption = true;
  unsigned maxAttempts = 64;
  unsigned maxConnections = 1024;
  double messageTimeout = 10;
  double idleTimeout = 60;
  std::string log;
  bool trace = false;
  std::string brokerKey;
  std::vector<std::string> without;
  std::string serverModule;  // set to the built module beside the program
  std::string user;
  std::string metrics;
  // Against strangers: per connection, per source, before the first hello.
  unsigned maxAuthTries = 6;
  double loginGraceTime = 30;
  std::string maxStartups = "1000:30:2000";
  unsigned maxSourceStartups = 8;
  unsigned maxSourceAttempts = 8;
  std::string sourceNetblock = "32:64";
  unsigned penaltyOffences = 5;
  double penaltyFirst = 5, penaltyMax = 600;
  unsigned penaltySources = 65536;
  std::string penaltyExempt;
  std::string decoyKind;
  bool allowCoreDumps = false;
};

// One setting: how the file and the command line name it, and how its text
// becomes a value. `set` returns why the text is refused, or "".
struct Keyword {
  enum class Kind { kValue, kList, kFlag };
  std::string name;    // the file's keyword, as shown: MaxAttempts
  std::string option;  // the command line's: --max-attempts
  std::string help;
  Kind kind = Kind::kValue;
  bool required = false;
  // Read again on SIGHUP; the others need a restart.
  bool reloadable = false;
  // For a flag: the value the bare command-line option sets.
  bool flagSets = true;
  std::function<std::string(ServeConfig&, const std::string&)> set;
  // A list: empties it, before the values of the file or the command line.
  std::function<void(ServeConfig&)> clear;
  // Whether a value was given (for a required keyword).
  std::function<bool(const ServeConfig&)> given;
  // The value as text (a list's values joined by spaces).
  std::function<std::string(const ServeConfig&)> value;
  // --help shows value() of the defaults.
  bool showDefault = true;
};

// The table, in the order --help and the example file show it.
const std::vector<Keyword>& ServeKeywords();

// The command line's side of the table: each keyword's option on `cmd`,
// collected as text until Resolve gives it meaning.
class ServeCommandLine {
 public:
  void Add(CLI::App* cmd);
  const std::string& configFile() const { return config_; }
  bool check() const { return check_; }

  // The settings: defaults, then the file (when --config names one, read
  // afresh at each call, as a reload does), then the command line. Each
  // problem goes to *problems; the result is meaningful only when there were
  // none.
  ServeConfig Resolve(std::vector<std::string>* problems) const;

 private:
  std::string config_;
  bool check_ = false;
  std::vector<std::vector<std::string>> values_;  // by keyword: the command line's texts
  std::vector<CLI::Option*> options_;
};

// "V4:V6" prefix lengths that make one source (such as 32:64); false when
// the text is not that.
bool ParseNetblock(const std::string& text, unsigned* v4, unsigned* v6);

// "MAX:INTERVAL:DURATION", a directory file's lockout policy: MAX failed
// logins (1 to 1000) within INTERVAL seconds (0: any since the last success)
// lock an account for DURATION seconds (1 to 2592000). Empty with the
// reason when the text is not that.
std::string ParseSqliteLockout(const std::string& text, unsigned* maxFailures, std::chrono::seconds* interval,
                               std::chrono::seconds* duration);

// Reads a configuration file's lines over `config`; each problem names the
// file and line. False when the file could not be read at all.
bool ReadServeConfigFile(const std::string& path, ServeConfig* config, std::vector<std::string>* problems);

}  // namespace veskhost
