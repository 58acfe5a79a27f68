/*
 * Turns veskhost's command-line options into what the subcommands work with, and holds the checks,
 * conversions and output formats several subcommands share. Each option group first registers its
 * options on a CLI11 parser with Add; only after parsing are Read, Record, Set, Keys or Open
 * called to turn the stored strings and flags into a password, a user record, a host call set or
 * an opened directory. A bad option value throws Usage, and anything outside that cannot be had
 * throws EnvironmentFailure, so the caller picks the exit code. DirectoryOptions keeps its keyring
 * in keys_ once loaded, so later calls and Open reuse it.
 */
#include "host/veskhost/cli.h"

#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>

#include "host/secrets/directory_key.h"
#include "host/secrets/secret_file.h"
#include "method/status.h"
#include "platform/tarn/tarn_host.h"
#include "host/veskhost/secret_input.h"
#include "host/veskhost/stored_values.h"
#include "osa/secure.h"

namespace veskhost {

namespace {

// readlink does not end the text with a null byte, so the length it returns bounds the string, and
// one byte of the buffer is kept spare. Everything before the last slash is the folder:
// "/usr/lib/veskhost/veskhost" gives "/usr/lib/veskhost". When the link cannot be read, the
// current folder "." stands in.
std::string ExeDir() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

}  // namespace

// getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop continues
// from where it stopped until all n are filled. EINTR retries; any other error throws.
Bytes RandomBytes(std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r > 0) got += static_cast<std::size_t>(r);
    else if (errno != EINTR) throw EnvironmentFailure{std::string("cannot draw random bytes: ") + strerror(errno)};
  }
  return out;
}

// ParseHex fills `why` when it refuses, and the message puts the option's name before it so the
// user sees which option was wrong.
Bytes HexArg(const std::string& name, const std::string& text) {
  std::string why;
  auto bytes = ParseHex(text, &why);
  if (!bytes) throw Usage{name + ": not an even-length hex string: " + why};
  return *bytes;
}

// The length is checked against tarn::kGaltSaltSize, so "0a0b0c" (3 bytes) is refused with its
// size in the message.
Bytes SaltArg(const std::string& name, const std::string& text) {
  Bytes salt = HexArg(name, text);
  if (salt.size() != tarn::kGaltSaltSize) {
    throw Usage{name + ": the salt must be 4 bytes (8 hex digits), got " + std::to_string(salt.size())};
  }
  return salt;
}

// errno is cleared first so that only an ERANGE from this strtoull is seen. Base 0 takes decimal,
// 0x hex and a leading-0 octal: "0x10" gives 16. strtoull would accept a minus sign and wrap the
// result modulo 2^64, so "-4294967295" would come back as 1; the first-character check refuses it.
std::uint32_t WordArg(const std::string& name, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno != 0 || v > 0xFFFFFFFFull || text[0] == '-') {
    throw Usage{name + ": not a 32-bit number (decimal or 0x hex): \"" + text + "\""};
  }
  return static_cast<std::uint32_t>(v);
}

// The file is read whole only to measure it; the copy is wiped before the size check, so the key
// bytes do not outlive this call even when it throws. Only the path is returned, and the key is
// read again wherever it is used.
std::string BrokerKeyArg(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EnvironmentFailure{"--broker-key: cannot read " + path};
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t size = key.size();
  osa::Wipe(key);
  if (size != tarn::kBrokerKeySize) {
    throw EnvironmentFailure{"--broker-key: " + path + " must hold exactly 32 bytes, it holds " +
                             std::to_string(size)};
  }
  return path;
}

// dump(-1, ...) prints one compact line without escaping non-ASCII text, and the replace handler
// puts U+FFFD in place of invalid UTF-8 in the message instead of throwing, so a failing command
// still prints its JSON.
std::string ErrorJson(const std::string& message, int exitCode) {
  return nlohmann::json{{"login", "error"}, {"reason", message}, {"exit", exitCode}}.dump(-1, ' ', false,
                                                                                         nlohmann::json::error_handler_t::replace);
}

// WISTRA_SERVER_MODULE_FROM_HOST is joined to "/" as adjacent string literals, so it must be a
// literal giving the module's path relative to the program's folder.
std::string BuiltServerModule() { return ExeDir() + "/" WISTRA_SERVER_MODULE_FROM_HOST; }

// The defaults are written into HostOptions before add_option binds the fields, so CLI11 keeps
// them unless the option is given. Both paths are set even for a module whose option is not added,
// so the command still loads the built one.
void AddModuleOptions(CLI::App* cmd, HostOptions* host, bool server, bool client) {
  const std::string exeDir = ExeDir();
  host->serverModule = exeDir + "/" WISTRA_SERVER_MODULE_FROM_HOST;
  host->clientModule = exeDir + "/" WISTRA_CLIENT_MODULE_FROM_HOST;
  if (server) cmd->add_option("--server-module", host->serverModule, "the server module (default: the built pwdlsm.so)");
  if (client) cmd->add_option("--client-module", host->clientModule, "the client module (default: the built pwdlcm.so)");
}

void PasswordOptions::Add(CLI::App* app, const std::string& what) {
  textOption = app->add_option("--password", text, what + " (the process list shows it: prefer --password-stdin)");
  stdinOption = app->add_flag("--password-stdin", fromStdin, "read " + what + " from standard input's first line");
  // excludes makes CLI11 refuse --password together with --password-stdin at parse time.
  textOption->excludes(stdinOption);
}

// Standard input wins, then --password, then the prompt. count() rather than text.empty() is
// checked so that --password "" yields an empty password instead of a prompt.
std::optional<std::string> PasswordOptions::Read(const char* prompt) const {
  if (fromStdin) return ReadStdinLine("--password-stdin");
  if (textOption->count() > 0) return text;
  if (prompt != nullptr) return PromptNoEcho(prompt);
  return std::nullopt;
}

// options_ gathers the options that make up a record so that Given can tell whether any was used.
// Only with `hashing` is --hash added and listed; it excludes --password-hash because both would
// set the same value.
void RecordOptions::Add(CLI::App* app, bool hashing) {
  password.Add(app, hashing ? "the password: the framework's password value, or with --hash what is hashed"
                            : "the framework's password value");
  auto* pf = app->add_flag("--password-flag", passwordFlag, "bit 0 of the password value's flag word");
  auto* ph = app->add_option("--password-hash", passwordHash,
                             "the \"Password Hash\" value: hex, type byte first, or a directory's userPassword "
                             "form ({SSHA}..., {SHA}..., {MD5}..., {CRYPT}..., {CLEARTEXT}password)");
  auto* pfs = app->add_option("--password-flags", passwordFlags, "the \"Password Flags\" word (decimal or 0x hex)");
  auto* gh = app->add_option("--galt-hash", galtHash, "the Galt hash (hex), with --galt-salt");
  auto* gf = app->add_option("--galt-from", galtFrom, "compute the Galt hash from this text, with --galt-salt");
  gh->excludes(gf);
  auto* gs = app->add_option("--galt-salt", galtSalt, "the Galt hash's 4-byte salt (hex)");
  options_ = {password.textOption, password.stdinOption, pf, ph, pfs, gh, gf, gs};
  if (hashing) {
    auto* hs = app->add_option("--hash", hashScheme,
                               std::string("store the password's hash as \"Password Hash\" (or with galt the Galt "
                                           "hash): ") + kSchemeNames);
    hs->excludes(ph);
    app->add_option("--salt", salt, "with --hash: the salt (hex; for crypt two characters); random when omitted");
    options_.push_back(hs);
  }
}

// Returns the first given option in the order Add listed them, starting with --password and
// --password-stdin.
const CLI::Option* RecordOptions::Given() const {
  for (const CLI::Option* o : options_) {
    if (o->count() > 0) return o;
  }
  return nullptr;
}

// Without --hash, --salt would be ignored, so it is refused first. With --hash, the password is
// hashed (under --salt, or with no salt passed when it is omitted) and wiped once hashed, and no
// plain password or flag is stored. Galt scheme fills the Galt hash and salt, others "Password
// Hash". Without --hash, a given password is stored with its flag, and a flag alone is refused.
// The --password-hash, --password-flags and Galt options are then applied on top.
UserRecord RecordOptions::Record() const {
  UserRecord r;
  if (!salt.empty() && hashScheme.empty()) throw Usage{"--salt: needs --hash"};
  if (!hashScheme.empty()) {
    const auto scheme = SchemeNamed(hashScheme);
    if (!scheme) throw Usage{"--hash: unknown scheme \"" + hashScheme + "\"; the schemes are " + kSchemeNames};
    if (passwordFlag) throw Usage{"--password-flag: not with --hash, which stores no password value"};
    if (*scheme == Scheme::kGalt && (!galtHash.empty() || !galtFrom.empty() || !galtSalt.empty())) {
      throw Usage{"--hash galt: not with the --galt options"};
    }
    std::optional<std::string> pw = password.Read("Password to hash: ");
    if (!pw) throw Usage{"--hash: no password: give it on standard input with --password-stdin"};
    HashedValue made = MakeValue(*scheme, *pw, salt.empty() ? std::nullopt : std::optional<std::string>(salt));
    osa::Wipe(*pw);
    if (*scheme == Scheme::kGalt) {
      r.galtHash = made.galtHash;
      r.galtSalt = made.galtSalt;
    } else {
      r.passwordHash = made.value;
    }
  } else if (password.Given()) {
    r.password = password.Read(nullptr);
    r.passwordFlag = passwordFlag;
  } else if (passwordFlag) {
    throw Usage{"--password-flag: needs --password"};
  }
  if (!passwordHash.empty()) r.passwordHash = PasswordHashArg("--password-hash", passwordHash);
  if (!passwordFlags.empty()) r.passwordFlags = WordArg("--password-flags", passwordFlags);
  if (!galtHash.empty() || !galtFrom.empty()) {
    if (galtSalt.empty()) throw Usage{"--galt-hash and --galt-from need --galt-salt"};
    // The salt is parsed before the hash is computed because TarnHost_GaltHash reads it from
    // r.galtSalt.
    r.galtSalt = SaltArg("--galt-salt", galtSalt);
    if (!galtHash.empty()) {
      r.galtHash = HexArg("--galt-hash", galtHash);
    } else {
      Bytes hash(tarn::kGaltHashSize);
      TarnHost_GaltHash(r.galtSalt->data(), reinterpret_cast<const std::uint8_t*>(galtFrom.data()),
                        static_cast<std::uint32_t>(galtFrom.size()), hash.data());
      r.galtHash = hash;
    }
  } else if (!galtSalt.empty() && hashScheme.empty()) {
    throw Usage{"--galt-salt: needs --galt-hash or --galt-from"};
  }
  return r;
}

void HostCallOptions::Add(CLI::App* app) {
  app->add_option("--without", without,
                  "the host lacks this late-bound call (repeatable): MAF_GetPassword, MAF_SetPassword, "
                  "MAF_GetPELUPwdHash, MAF_Trace, MAF_TraceEnabled");
}

// Starts from every call and clears the bit of each name given, so "--without MAF_Trace" removes
// only kTrace. Names must match HostCallName exactly; any other name is a usage error.
vesk::HostCallSet HostCallOptions::Set() const {
  vesk::HostCallSet set = vesk::kAllHostCalls;
  for (const auto& name : without) {
    bool known = false;
    for (vesk::HostCall c :
         {vesk::kGetPassword, vesk::kSetPassword, vesk::kGetPELUPwdHash, vesk::kTrace, vesk::kTraceEnabled}) {
      if (name == vesk::HostCallName(c)) {
        set &= ~static_cast<vesk::HostCallSet>(c);
        known = true;
      }
    }
    if (!known) throw Usage{"--without: unknown call \"" + name + "\""};
  }
  return set;
}

void DirectoryOptions::Add(CLI::App* app, const std::string& what, bool required) {
  auto* d = app->add_option("--directory", location,
                            what + ": a file, or ldap://, ldaps:// or ldapi:// URLs (several, space-separated, are "
                                   "tried in turn) with the --ldap options");
  if (required) d->required();
  app->add_option("--ldap-base", ldapBase, "LDAP: the DN the users' entries are under (anywhere in its subtree)");
  app->add_option("--ldap-filter", ldapFilter,
                  "LDAP: the filter that finds a user's entry, %s standing for the name (default (uid=%s))");
  app->add_option("--ldap-ppolicy-dn", ldapPpolicyDn,
                  "LDAP: the password policy entry for entries that name none (pwdPolicySubentry); the host "
                  "applies its lockout to logins through the method");
  app->add_option("--ldap-bind-dn", ldapBindDn, "LDAP: the service account the host binds as");
  app->add_option("--ldap-password-file", ldapPasswordFile, "LDAP: the file holding the service account's password");
  app->add_option("--ldap-ca", ldapCa, "LDAP: the CA certificate that verifies the server (ldaps, or StartTLS)");
  app->add_option("--directory-key", keyFiles,
                  "a directory key file (veskhost directory-key) the password values are sealed under; repeatable: "
                  "the first seals, every one opens (without one they are written in clear)");
}

// An LDAP URL needs --ldap-base. For a file, any LDAP option is refused; the filter is compared
// with its default because it is never empty. A nonzero sqliteMaxFailures is refused for LDAP,
// whose lockout is the server's.
void DirectoryOptions::Validate() const {
  if (vesk::directory::IsLdapLocation(location)) {
    if (ldapBase.empty()) throw Usage{"an LDAP directory needs --ldap-base, the DN the users' entries are under"};
  } else if (!ldapBase.empty() || !ldapBindDn.empty() || !ldapPasswordFile.empty() || !ldapCa.empty() ||
             ldapFilter != "(uid=%s)" || !ldapPpolicyDn.empty()) {
    throw Usage{"the --ldap options need an LDAP URL in --directory"};
  }
  if (sqliteMaxFailures > 0 && vesk::directory::IsLdapLocation(location)) {
    throw Usage{"SqliteLockout is for a directory file; an LDAP directory's lockout is its own password policy"};
  }
}

// The keyring is loaded once into keys_ and returned from there afterwards, so warnings print on
// the first call only. A load that fails throws and leaves keys_ empty, so a later call tries
// again.
std::shared_ptr<const Keyring> DirectoryOptions::Keys() const {
  if (keys_) return keys_;
  std::vector<std::string> warnings;
  std::string error;
  std::shared_ptr<const Keyring> keys = wistra::secrets::LoadKeyring(keyFiles, &warnings, &error);
  if (!keys) throw EnvironmentFailure{"--directory-key: " + error};
  for (const auto& w : warnings) std::cerr << "veskhost: warning: " << w << "\n";
  keys_ = keys;
  return keys;
}

void CheckSecretFile(const std::string& path, const std::string& what) {
  const wistra::secrets::FileVerdict verdict = wistra::secrets::JudgeSecretPath(path, what);
  // A refusal stops the command; a warning is printed and the command goes on.
  if (!verdict.ok()) throw EnvironmentFailure{verdict.refusal};
  if (!verdict.warning.empty()) std::cerr << "veskhost: warning: " << verdict.warning << "\n";
}

namespace {

// SQLite writes its log and lock files beside the directory file, so the
// folder must be writable by whoever runs the host, not only the file.
void CheckDirectoryFolder(const std::string& file, bool create) {
  // "db.sqlite" gives the folder ".", "/db" gives "/", and "/var/lib/v/db" gives "/var/lib/v".
  const std::string::size_type slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;  // the store says what is missing
  // When the file is not being created and does not exist, opening it reports that, so the folder
  // is not checked.
  if (!create && stat(file.c_str(), &st) != 0) return;
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    throw EnvironmentFailure{"the folder " + folder + " of the directory file must be writable by the user the "
                             "host runs as (uid " + std::to_string(geteuid()) + "): SQLite keeps its log and "
                             "lock files beside " + file};
  }
}

}  // namespace

std::unique_ptr<Directory> DirectoryOptions::Open(bool create, unsigned poolSize,
                                                  std::chrono::milliseconds waitLimit) const {
  // Validate runs first so that option errors appear as usage errors before any file is touched.
  Validate();
  Keys();  // a key that cannot be had stops every use of the directory, not only those that seal
  vesk::directory::OpenOptions options;
  options.location = location;
  options.create = create;
  options.poolSize = poolSize;
  options.waitLimit = waitLimit;
  if (vesk::directory::IsLdapLocation(location)) {
    options.ldapBase = ldapBase;
    options.ldapFilter = ldapFilter;
    options.ldapPpolicyDn = ldapPpolicyDn;
    options.ldapBindDn = ldapBindDn;
    options.ldapPasswordFile = ldapPasswordFile;
    options.ldapCa = ldapCa;
    // The password file is checked only when given; the directory file is always checked, along
    // with the folder SQLite writes beside it.
    if (!ldapPasswordFile.empty()) CheckSecretFile(ldapPasswordFile, "the LDAP password file");
  } else {
    CheckSecretFile(location, "the directory file");
    CheckDirectoryFolder(location, create);
    options.sqliteMaxFailures = sqliteMaxFailures;
    options.sqliteFailureCountInterval = sqliteFailureCountInterval;
    options.sqliteLockoutDuration = sqliteLockoutDuration;
  }
  std::string error;
  // Directory::Open returns null and fills `error` on failure, which becomes an
  // EnvironmentFailure.
  auto directory = Directory::Open(options, &error);
  if (!directory) throw EnvironmentFailure{error};
  return directory;
}

// The keys "password", "password_hash", "password_flags" and "galt" are always present, null when
// the record lacks that value, so a reader can test for them. Actual values appear only with
// `reveal`.
nlohmann::json RecordJson(const UserRecord& r, bool reveal) {
  nlohmann::json j;
  j["password"] = nullptr;
  if (r.password) {
    j["password"] = {{"kind", "plain"}, {"flag", r.passwordFlag}};
    if (reveal) j["password"]["value"] = *r.password;
  }
  j["password_hash"] = nullptr;
  // Sealed is tested before the type byte because a sealed value's first byte is not a hash type.
  // An empty value has no type byte and is shown as "empty".
  if (r.passwordHash && wistra::secrets::IsSealed(*r.passwordHash)) {
    j["password_hash"] = {{"kind", "sealed"}};
  } else if (r.passwordHash && !r.passwordHash->empty()) {
    j["password_hash"] = {{"kind", KindName((*r.passwordHash)[0])}, {"type", (*r.passwordHash)[0]}};
  } else if (r.passwordHash) {
    j["password_hash"] = {{"kind", "empty"}};
  }
  if (r.passwordHash && r.passwordHashFromUserPassword) j["password_hash"]["from_user_password"] = true;
  if (r.passwordHash && reveal) j["password_hash"]["value"] = ToHex(*r.passwordHash);
  j["password_flags"] = r.passwordFlags ? nlohmann::json(*r.passwordFlags) : nlohmann::json(nullptr);
  j["galt"] = nullptr;
  if (r.galtHash) {
    j["galt"] = {{"kind", "galt"}};
    if (reveal) {
      j["galt"]["hash"] = ToHex(*r.galtHash);
      j["galt"]["salt"] = r.galtSalt ? nlohmann::json(ToHex(*r.galtSalt)) : nlohmann::json(nullptr);
    }
  }
  if (!r.uncheckable.empty()) j["uncheckable_user_password"] = r.uncheckable;
  return j;
}

// Parts are joined with ", " in a fixed order; a record holding none of them reads "nothing
// stored".
std::string RecordKinds(const UserRecord& r) {
  std::string out;
  auto add = [&](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
  if (r.password) add(r.passwordFlag ? "password (flag set)" : "password");
  if (r.passwordHash) {
    add("password-hash " +
        (r.passwordHash->empty()                         ? "empty"
         : wistra::secrets::IsSealed(*r.passwordHash) ? "sealed"
                                                         : KindName((*r.passwordHash)[0])) +
        (r.passwordHashFromUserPassword ? " (from userPassword)" : ""));
  }
  if (r.passwordFlags) add("password-flags");
  if (r.galtHash) add("galt");
  if (!r.uncheckable.empty()) add("userPassword " + r.uncheckable + " (the method cannot check it)");
  return out.empty() ? "nothing stored" : out;
}

std::string StatusName(std::int32_t status) {
  return wistra::StatusName(status);
}

std::string StatusText(std::int32_t status) { return std::to_string(status) + " " + StatusName(status); }

// The target is the hard limit, or `wanted` when it is lower; the static_assert guarantees an
// unlimited hard limit compares above any wanted value. With soft 1024, hard 4096 and wanted 2000,
// the soft limit becomes 2000 and {1024, 2000} is returned; wanted 10000 gives 4096. A soft limit
// already at or above the target is left as it is, so it is never lowered.
std::optional<RaisedLimit> RaiseDescriptorLimit(std::optional<std::uint64_t> wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  static_assert(RLIM_INFINITY == std::numeric_limits<rlim_t>::max(),
                "an unlimited hard limit is above every wanted one");
  rlim_t target = limit.rlim_max;
  if (wanted && *wanted < limit.rlim_max) target = static_cast<rlim_t>(*wanted);
  if (limit.rlim_cur >= target) return std::nullopt;
  const rlim_t was = limit.rlim_cur;
  limit.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return RaisedLimit{was, target};
}

}  // namespace veskhost
