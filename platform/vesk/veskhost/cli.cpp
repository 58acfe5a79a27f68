/*
 * Turns veskhost's option text into checked bytes, words, record fields and a host-call set, and
 * reports each bad value by throwing Usage with the option's name. RecordOptions::Add registers
 * the record options in a fixed order and keeps them, so that after parsing Given and Record can
 * ask CLI11 which ones were passed. Record then checks how the options combine. HostCallOptions
 * starts from every late-bound call and clears the bit for each --without name. OpenDirectory and
 * StoredJson link the parsed values to the directory file and to the JSON output.
 */
#include "platform/vesk/veskhost/cli.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "platform/tarn/tarn_host.h"

namespace veskhost {

namespace {

std::string ExeDir() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so the string is built from exactly n bytes; a failed call
  // falls back to ".".
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  // Keeps everything before the last slash, e.g. "/opt/v/bin/veskhost" gives "/opt/v/bin".
  return path.substr(0, path.rfind('/'));
}

}  // namespace

Bytes HexArg(const std::string& name, const std::string& text) {
  auto bytes = ParseHex(text);
  if (!bytes) throw Usage{name + ": not an even-length hex string: \"" + text + "\""};
  return *bytes;
}

Bytes SaltArg(const std::string& name, const std::string& text) {
  Bytes salt = HexArg(name, text);
  // The salt must have exactly kGaltSaltSize bytes, e.g. "0a0b0c" decodes to 3 bytes and is
  // refused.
  if (salt.size() != tarn::kGaltSaltSize) {
    throw Usage{name + ": the salt must be 4 bytes (8 hex digits), got " + std::to_string(salt.size())};
  }
  return salt;
}

std::uint32_t WordArg(const std::string& name, const std::string& text) {
  // errno is cleared so that an ERANGE seen below comes from this strtoull call alone.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets strtoull accept a "0x" prefix.
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // strtoull would wrap "-1" to a huge value, hence the '-' test; an empty string leaves end on
  // its terminator, hence the empty test.
  if (text.empty() || *end != '\0' || errno != 0 || v > 0xFFFFFFFFull || text[0] == '-') {
    throw Usage{name + ": not a 32-bit number (decimal or 0x hex): \"" + text + "\""};
  }
  return static_cast<std::uint32_t>(v);
}

std::string BrokerKeyArg(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Usage{"--broker-key: cannot read " + path};
  // Reads the whole file in binary only to count its bytes; the path is returned, not the key,
  // because the broker is given a file name.
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (key.size() != tarn::kBrokerKeySize) {
    throw Usage{"--broker-key: " + path + " must hold exactly 32 bytes, it holds " + std::to_string(key.size())};
  }
  return path;
}

void AddModuleOptions(CLI::App* cmd, HostOptions* host) {
  const std::string exeDir = ExeDir();
  // Defaults are set before add_option so they stay when an option is absent; the macro is a
  // string literal joined to "/" when compiled.
  host->serverModule = exeDir + "/" WISTRA_SERVER_MODULE_FROM_HOST;
  host->clientModule = exeDir + "/" WISTRA_CLIENT_MODULE_FROM_HOST;
  cmd->add_option("--server-module", host->serverModule, "the server module (default: the built pwdlsm.so)");
  cmd->add_option("--client-module", host->clientModule, "the client module (default: the built pwdlcm.so)");
}

void RecordOptions::Add(CLI::App* app) {
  auto* pw = app->add_option("--password", password, "the framework's password value");
  auto* pf = app->add_flag("--password-flag", passwordFlag, "bit 0 of the password value's flag word");
  auto* ph = app->add_option("--password-hash", passwordHash, "the raw \"Password Hash\" value, type byte first (hex)");
  auto* pfs = app->add_option("--password-flags", passwordFlags, "the \"Password Flags\" word (decimal or 0x hex)");
  auto* gh = app->add_option("--galt-hash", galtHash, "the Galt hash (hex), with --galt-salt");
  auto* gf = app->add_option("--galt-from", galtFrom, "compute the Galt hash from this text, with --galt-salt");
  gh->excludes(gf);
  auto* gs = app->add_option("--galt-salt", galtSalt, "the Galt hash's 4-byte salt (hex)");
  // Order matters: Record treats front() as --password, and Given reports the first option passed
  // in this order.
  options_ = {pw, pf, ph, pfs, gh, gf, gs};
}

const CLI::Option* RecordOptions::Given() const {
  for (const CLI::Option* o : options_) {
    if (o->count() > 0) return o;
  }
  return nullptr;
}

UserRecord RecordOptions::Record() const {
  UserRecord r;
  // Uses the count, not emptiness, so `--password ""` still sets an empty password value.
  if (options_.front()->count() > 0) {
    r.password = password;
    r.passwordFlag = passwordFlag;
  } else if (passwordFlag) {
    throw Usage{"--password-flag: needs --password"};
  }
  if (!passwordHash.empty()) r.passwordHash = HexArg("--password-hash", passwordHash);
  if (!passwordFlags.empty()) r.passwordFlags = WordArg("--password-flags", passwordFlags);
  if (!galtHash.empty() || !galtFrom.empty()) {
    if (galtSalt.empty()) throw Usage{"--galt-hash and --galt-from need --galt-salt"};
    r.galtSalt = SaltArg("--galt-salt", galtSalt);
    if (!galtHash.empty()) {
      r.galtHash = HexArg("--galt-hash", galtHash);
    } else {
      Bytes hash(tarn::kGaltHashSize);
      // With --galt-from, the hash is computed from the salt and the text's raw bytes into a
      // kGaltHashSize buffer.
      TarnHost_GaltHash(r.galtSalt->data(), reinterpret_cast<const std::uint8_t*>(galtFrom.data()),
                        static_cast<std::uint32_t>(galtFrom.size()), hash.data());
      r.galtHash = hash;
    }
  } else if (!galtSalt.empty()) {
    throw Usage{"--galt-salt: needs --galt-hash or --galt-from"};
  }
  return r;
}

void HostCallOptions::Add(CLI::App* app) {
  app->add_option("--without", without,
                  "the host lacks this late-bound call (repeatable): MAF_GetPassword, MAF_SetPassword, "
                  "MAF_GetPELUPwdHash, MAF_Trace, MAF_TraceEnabled");
}

vesk::HostCallSet HostCallOptions::Set() const {
  vesk::HostCallSet set = vesk::kAllHostCalls;
  // Each name is compared with HostCallName; a repeated name just clears the same bit again, and
  // any name that matches no call throws.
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

std::unique_ptr<Directory> OpenDirectory(const std::string& path, bool create) {
  vesk::directory::OpenOptions options;
  options.location = path;
  options.create = create;
  // The directory is opened with a pool size of 1.
  options.poolSize = 1;  // one process, one thread
  std::string error;
  auto directory = Directory::Open(options, &error);
  // An open failure becomes a Usage error, which gives exit code 2.
  if (!directory) throw Usage{error};
  return directory;
}

nlohmann::json StoredJson(const UserRecord& r) {
  nlohmann::json j;
  // An absent field is written as JSON null, not left out, so both keys are always present.
  j["password"] = r.password ? nlohmann::json(*r.password) : nlohmann::json(nullptr);
  j["password_hash"] = r.passwordHash ? nlohmann::json(ToHex(*r.passwordHash)) : nlohmann::json(nullptr);
  return j;
}

}  // namespace veskhost
