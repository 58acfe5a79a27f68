/*
 * Turns the text of the configuration file and the command line into one ServeConfig, using a
 * single table of Keyword rows. Each row is built by a factory (Text, List, Flag, Count, Seconds,
 * Checked) that binds a ServeConfig member pointer into closures: `set` checks and stores a text,
 * `clear` empties a list, `given` tells whether a value is present, and `value` renders it back.
 * ReadServeConfigFile and ServeCommandLine both go only through those closures, so parsing rules
 * live in one place. Add must run before Resolve, because Resolve reads options_ and values_ by
 * the table's index, which Add fills in table order. Resolve layers defaults, then the file, then
 * the command line, and last checks the required keywords.
 */
#include "host/veskhost/serve_config.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "host/net/source_limits.h"
#include "host/net/stream.h"
#include "host/veskhost/cli.h"
#include "host/veskhost/stored_values.h"

namespace veskhost {

namespace {

using Kind = Keyword::Kind;

// Fills the fields every kind shares; each factory then attaches the closures for its kind.
Keyword Row(std::string name, std::string option, std::string help, Kind kind, bool required, bool reloadable) {
  Keyword k;
  k.name = std::move(name);
  k.option = std::move(option);
  k.help = std::move(help);
  k.kind = kind;
  k.required = required;
  k.reloadable = reloadable;
  return k;
}

// Strips spaces, tabs and carriage returns at both ends, so a CRLF file reads like an LF one; for
// example "  a b\r" becomes "a b", and an all-blank text becomes "".
std::string Trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(" \t\r") - begin + 1);
}

// Renders a double without trailing zeros: std::to_string(10) is "10.000000", which becomes "10."
// and then "10"; 0.5 becomes "0.5"; 0 becomes "0.", then "0".
std::string Number(double v) {
  std::string s = std::to_string(v);
  s.erase(s.find_last_not_of('0') + 1);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// A plain string setting: an empty text is refused, and given() means non-empty. showDefault is
// off because most of these default to empty; LdapFilter and ServerModule turn it back on after
// the call. No clear closure is set, since only lists are cleared.
Keyword Text(std::string name, std::string option, std::string ServeConfig::*field, std::string help,
             bool required = false, bool reloadable = false) {
  Keyword k = Row(std::move(name), std::move(option), std::move(help), Kind::kValue, required, reloadable);
  k.set = [field](ServeConfig& c, const std::string& v) {
    if (v.empty()) return std::string("needs a value");
    c.*field = v;
    return std::string();
  };
  k.given = [field](const ServeConfig& c) { return !(c.*field).empty(); };
  k.value = [field](const ServeConfig& c) { return c.*field; };
  k.showDefault = false;
  return k;
}

// A repeatable setting: each set() call appends one value, after the optional check refuses it.
// clear() lets a layer's first value replace the defaults or the file's values instead of adding
// to them. value() joins with single spaces, so ["a", "b"] shows as "a b". Lists are never
// reloadable here.
Keyword List(std::string name, std::string option, std::vector<std::string> ServeConfig::*field, std::string help,
             bool required = false, std::function<std::string(const std::string&)> check = nullptr) {
  Keyword k = Row(std::move(name), std::move(option), std::move(help), Kind::kList, required, false);
  k.set = [field, check](ServeConfig& c, const std::string& v) {
    if (v.empty()) return std::string("needs a value");
    if (check) {
      if (std::string why = check(v); !why.empty()) return why;
    }
    (c.*field).push_back(v);
    return std::string();
  };
  k.clear = [field](ServeConfig& c) { (c.*field).clear(); };
  k.given = [field](const ServeConfig& c) { return !(c.*field).empty(); };
  k.value = [field](const ServeConfig& c) {
    std::string out;
    for (const auto& v : c.*field) out += (out.empty() ? "" : " ") + v;
    return out;
  };
  k.showDefault = false;
  return k;
}

// A yes/no setting; on the command line a bare flag that sets `flagSets`.
Keyword Flag(std::string name, std::string option, bool ServeConfig::*field, bool flagSets, std::string help,
             bool reloadable = false) {
  // Accepts only yes or no, in any case. There is no given closure; flags are never required, so
  // Resolve never calls it. showDefault keeps its true default, so --help shows yes or no.
  Keyword k = Row(std::move(name), std::move(option), std::move(help), Kind::kFlag, false, reloadable);
  k.flagSets = flagSets;
  k.set = [field](ServeConfig& c, const std::string& v) {
    if (strcasecmp(v.c_str(), "yes") == 0) {
      c.*field = true;
    } else if (strcasecmp(v.c_str(), "no") == 0) {
      c.*field = false;
    } else {
      return "yes or no, not \"" + v + "\"";
    }
    return std::string();
  };
  k.value = [field](const ServeConfig& c) { return std::string(c.*field ? "yes" : "no"); };
  return k;
}

// Parses base 10 with strtoull and refuses an empty text, trailing characters, overflow (errno
// set) and a leading '-', which strtoull would otherwise wrap to a huge number. The range is
// checked on the 64-bit value before the cast, so with max 100000 "100001" is refused and never
// truncated. min defaults to 1; PenaltyOffences passes 0.
Keyword Count(std::string name, std::string option, unsigned ServeConfig::*field, unsigned max, std::string help,
              bool reloadable = false, unsigned min = 1) {
  Keyword k = Row(std::move(name), std::move(option), std::move(help), Kind::kValue, false, reloadable);
  k.set = [field, min, max](ServeConfig& c, const std::string& v) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || errno != 0 || v[0] == '-' || n < min || n > max) {
      return "a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ", not \"" + v + "\"";
    }
    c.*field = static_cast<unsigned>(n);
    return std::string();
  };
  k.value = [field](const ServeConfig& c) { return std::to_string(c.*field); };
  return k;
}

// strtod takes fractions and exponents, so "0.5" is kept and "1e5" (100000) is refused as above
// 86400; NaN, infinity, zero and negatives are refused too.
Keyword Seconds(std::string name, std::string option, double ServeConfig::*field, std::string help,
                bool reloadable = false) {
  Keyword k = Row(std::move(name), std::move(option), std::move(help), Kind::kValue, false, reloadable);
  k.set = [field](ServeConfig& c, const std::string& v) {
    char* end = nullptr;
    const double s = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0' || !std::isfinite(s) || s <= 0 || s > 86400) {
      return "seconds above 0, at most 86400, not \"" + v + "\"";
    }
    c.*field = s;
    return std::string();
  };
  k.value = [field](const ServeConfig& c) { return Number(c.*field); };
  return k;
}

// Returns "" when ParseHostPort accepts the text; otherwise its reason, wrapped with the text.
std::string AddressCheck(const std::string& v) {
  vesk::net::HostPort where;
  std::string why;
  if (!vesk::net::ParseHostPort(v, &where, &why)) return "not ADDR:PORT (" + why + "): \"" + v + "\"";
  return "";
}

// A text keyword whose value `check` refuses with its reason.
Keyword Checked(Keyword k, std::string ServeConfig::*field, std::function<std::string(const std::string&)> check) {
  k.set = [field, check](ServeConfig& c, const std::string& v) {
    if (v.empty()) return std::string("needs a value");
    if (std::string why = check(v); !why.empty()) return why;
    c.*field = v;
    return std::string();
  };
  return k;
}

// The order here is the --help order, and each row's index is also its slot in ServeCommandLine's
// values_ and options_.
std::vector<Keyword> MakeTable() {
  std::vector<Keyword> t;
  // Listen is the only required list, and AddressCheck runs on each of its values separately.
  t.push_back(List("Listen", "--listen", &ServeConfig::listen,
                   "ADDR:PORT to listen on: an IPv4 address, or an IPv6 one in brackets (port 0: a free one, printed); "
                   "repeatable, each address a listening socket of its own", true,
                   AddressCheck));
  t.push_back(Text("Directory", "--directory", &ServeConfig::directory,
                   "where users' records come from and synced passwords go: a file, or ldap://, ldaps:// or "
                   "ldapi:// URLs (several, space-separated, are tried in turn)",
                   true));
  t.push_back(Text("LdapBase", "--ldap-base", &ServeConfig::ldapBase, "LDAP: the DN the users' entries uid=NAME are under"));
  t.push_back(Text("LdapBindDn", "--ldap-bind-dn", &ServeConfig::ldapBindDn, "LDAP: the service account the host binds as"));
  t.push_back(Text("LdapPasswordFile", "--ldap-password-file", &ServeConfig::ldapPasswordFile,
                   "LDAP: the file holding the service account's password"));
  t.push_back(Text("LdapCa", "--ldap-ca", &ServeConfig::ldapCa,
                   "LDAP: the CA certificate that verifies the server (ldaps, or StartTLS)"));
  t.push_back(Text("LdapFilter", "--ldap-filter", &ServeConfig::ldapFilter,
                   "LDAP: the filter that finds a user's one entry in the base's subtree, %s the escaped name"));
  // Shown so --help prints the non-empty default filter.
  t.back().showDefault = true;
  t.push_back(Text("LdapPpolicyDn", "--ldap-ppolicy-dn", &ServeConfig::ldapPpolicyDn,
                   "LDAP: the password policy entry for entries that name none; its lockout holds for logins"));
  t.push_back(List("DirectoryKey", "--directory-key", &ServeConfig::directoryKeys,
                   "a directory key file (veskhost directory-key) the password values are sealed under; repeatable: "
                   "the first seals, every one opens (without one they are written in clear)"));
  // The parsed numbers are thrown away; this only refuses bad text, and the setting stays stored
  // as text.
  t.push_back(Checked(Text("SqliteLockout", "--sqlite-lockout", &ServeConfig::sqliteLockout,
                           "MAX:INTERVAL:DURATION for a directory file: MAX failed logins within INTERVAL seconds "
                           "(0: since the last success) lock the account for DURATION seconds (default: no lockout)"),
                      &ServeConfig::sqliteLockout, [](const std::string& v) {
                        unsigned max = 0;
                        std::chrono::seconds interval{0}, duration{0};
                        return ParseSqliteLockout(v, &max, &interval, &duration);
                      }));
  // Set after the fact because Checked takes an already built Text row, whose reloadable defaulted
  // to false.
  t.back().reloadable = true;
  t.push_back(Text("TlsCert", "--tls-cert", &ServeConfig::tlsCert, "the server's certificate and chain (PEM)", true, true));
  t.push_back(Text("TlsKey", "--tls-key", &ServeConfig::tlsKey,
                   "its private key (PEM; readable by the server's user only)", true, true));
  t.push_back(Text("TlsClientCa", "--tls-client-ca", &ServeConfig::tlsClientCa,
                   "require client certificates signed by this CA (PEM)", false, true));
  // The option's name negates the keyword: with flagSets false, the bare --tls-no-resumption
  // stores "no", while the file writes "TlsResumption no".
  t.push_back(Flag("TlsResumption", "--tls-no-resumption", &ServeConfig::tlsResumption, false,
                   "session tickets for clients that come back (the option turns them off)", true));
  t.push_back(Count("MaxAttempts", "--max-attempts", &ServeConfig::maxAttempts, 100000, "attempts running at once"));
  t.push_back(Count("MaxConnections", "--max-connections", &ServeConfig::maxConnections, 1000000,
                    "connections open at once; beyond, closed at once"));
  t.push_back(Seconds("MessageTimeout", "--message-timeout", &ServeConfig::messageTimeout,
                      "seconds a client has for each frame, and for its handshake and first hello"));
  t.push_back(Seconds("IdleTimeout", "--idle-timeout", &ServeConfig::idleTimeout,
                      "seconds a connection may wait between attempts"));
  t.push_back(Text("Log", "--log", &ServeConfig::log,
                   "append the log's JSON lines to this file, reopened on SIGHUP (default: standard error)"));
  t.push_back(Flag("Trace", "--trace", &ServeConfig::trace, true,
                   "each attempt's log line also holds its trace lines and frames"));
  t.push_back(Text("BrokerKey", "--broker-key", &ServeConfig::brokerKey, "the token broker's 32-byte secret key file"));
  t.push_back(List("Without", "--without", &ServeConfig::without,
                   "the host lacks this late-bound call (repeatable): MAF_GetPassword, MAF_SetPassword, "
                   "MAF_GetPELUPwdHash, MAF_Trace, MAF_TraceEnabled"));
  t.push_back(Text("ServerModule", "--server-module", &ServeConfig::serverModule, "the server module"));
  // Its default comes from BuiltServerModule, which Add and Resolve put into the config, so --help
  // shows that path.
  t.back().showDefault = true;
  t.push_back(Text("User", "--user", &ServeConfig::user,
                   "started as root: serve as this user (and its groups) once the ports are bound"));
  t.push_back(Text("Metrics", "--metrics", &ServeConfig::metrics,
                   "ADDR:PORT serving /metrics (Prometheus text format) and /healthz over plain HTTP"));
  // Replaces Text's set so the address must pass AddressCheck; the file reader refuses an empty
  // value before set is ever called.
  t.back().set = [](ServeConfig& c, const std::string& v) {
    if (std::string why = AddressCheck(v); !why.empty()) return why;
    c.metrics = v;
    return std::string();
  };
  t.push_back(Count("MaxAuthTries", "--max-auth-tries", &ServeConfig::maxAuthTries, 1000,
                    "failed logins one connection may carry; after the last, an error frame and the close"));
  t.push_back(Seconds("LoginGraceTime", "--login-grace-time", &ServeConfig::loginGraceTime,
                      "seconds from a hello to the attempt's end, slot and directory included"));
  t.push_back(Checked(Text("MaxStartups", "--max-startups", &ServeConfig::maxStartups,
                           "START:RATE:FULL connections before their first hello: from START each new one is "
                           "dropped with a chance rising from RATE% to 100% at FULL"),
                      &ServeConfig::maxStartups, [](const std::string& v) {
                        vesk::net::Startups startups;
                        std::string why;
                        return vesk::net::ParseStartups(v, &startups, &why) ? std::string() : why;
                      }));
  // Shows the START:RATE:FULL default text in --help.
  t.back().showDefault = true;
  t.push_back(Count("MaxSourceStartups", "--max-source-startups", &ServeConfig::maxSourceStartups, 1000000,
                    "connections before their first hello one source may hold"));
  t.push_back(Count("MaxSourceAttempts", "--max-source-attempts", &ServeConfig::maxSourceAttempts, 100000,
                    "attempts one source may run at once"));
  t.push_back(Checked(Text("SourceNetblock", "--source-netblock", &ServeConfig::sourceNetblock,
                           "V4:V6 prefix lengths that make one source"),
                      &ServeConfig::sourceNetblock, [](const std::string& v) {
                        unsigned v4 = 0, v6 = 0;
                        return ParseNetblock(v, &v4, &v6)
                                   ? std::string()
                                   : "V4:V6 prefix lengths, at most 32 and 128, such as 32:64, not \"" + v + "\"";
                      }));
  // Shows the V4:V6 default text in --help.
  t.back().showDefault = true;
  // The trailing 0 lowers Count's minimum, so "0" is accepted here, unlike the other counts.
  t.push_back(Count("PenaltyOffences", "--penalty-offences", &ServeConfig::penaltyOffences, 1000000,
                    "failed logins, bad hellos, time-outs and protocol errors that earn a source a penalty (0: none)",
                    false, 0));
  t.push_back(Seconds("PenaltyFirst", "--penalty-first", &ServeConfig::penaltyFirst,
                      "seconds of a source's first penalty; each next one twice the last"));
  t.push_back(Seconds("PenaltyMax", "--penalty-max", &ServeConfig::penaltyMax, "seconds a penalty lasts at most"));
  t.push_back(Count("PenaltySources", "--penalty-sources", &ServeConfig::penaltySources, 10000000,
                    "sources the penalty table holds; when full, the one forgotten first gives way"));
  t.push_back(Checked(Text("PenaltyExempt", "--penalty-exempt", &ServeConfig::penaltyExempt,
                           "ADDR[/PREFIX],... never penalised nor capped per source (gateways)"),
                      &ServeConfig::penaltyExempt, [](const std::string& v) {
                        std::vector<vesk::net::Source> exempt;
                        std::string why;
                        return vesk::net::ParseBlockList(v, &exempt, &why) ? std::string() : why;
                      }));
  t.push_back(Checked(Text("DecoyKind", "--decoy-kind", &ServeConfig::decoyKind,
                           std::string("the kind of record every unknown user runs against: value, ") + kSchemeNames +
                               " (default: the directory's kinds in their proportions)"),
                      &ServeConfig::decoyKind, [](const std::string& v) {
                        // Accepts the literal "value" or any name SchemeNamed recognises.
                        return v == "value" || SchemeNamed(v) ? std::string()
                                                              : "one of value, " + std::string(kSchemeNames);
                      }));
  t.push_back(Flag("AllowCoreDumps", "--allow-core-dumps", &ServeConfig::allowCoreDumps, true,
                   "leave core dumps on (they would hold users' passwords and the hosts' secret)"));
  return t;
}

// A linear, case-insensitive scan, so "maxattempts" finds MaxAttempts; the returned pointer is
// into the static table and stays valid, which lets the reader use it as a map key.
const Keyword* Find(const std::string& name) {
  for (const Keyword& k : ServeKeywords()) {
    if (strcasecmp(k.name.c_str(), name.c_str()) == 0) return &k;
  }
  return nullptr;
}

}  // namespace

// The character filter runs first so sscanf's %lu never meets signs or spaces. sscanf must return
// exactly 5: "5:300:900" gives 5, 300 and 900, while "5:300:900:" fills `extra` and returns 6, so
// it is refused. Outputs are written only on success.
std::string ParseSqliteLockout(const std::string& text, unsigned* maxFailures, std::chrono::seconds* interval,
                               std::chrono::seconds* duration) {
  unsigned long max = 0, within = 0, lasts = 0;
  char colon1 = 0, colon2 = 0, extra = 0;
  const bool shaped = text.find_first_not_of("0123456789:") == std::string::npos &&
                      std::sscanf(text.c_str(), "%lu%c%lu%c%lu%c", &max, &colon1, &within, &colon2, &lasts, &extra) ==
                          5 &&
                      colon1 == ':' && colon2 == ':';
  if (!shaped || max < 1 || max > 1000 || within > 2592000 || lasts < 1 || lasts > 2592000) {
    return "MAX:INTERVAL:DURATION: MAX failed logins from 1 to 1000 within INTERVAL seconds (0: since the last "
           "success) lock an account for DURATION seconds, from 1 to 2592000, such as 5:300:900; not \"" + text + "\"";
  }
  *maxFailures = static_cast<unsigned>(max);
  *interval = std::chrono::seconds(within);
  *duration = std::chrono::seconds(lasts);
  return {};
}

// Exactly 3 conversions means nothing follows V6: "32:64" passes, "32:64x" returns 4 and fails,
// and "33:64" fails the bound. On failure *v4 and *v6 may already hold parsed numbers.
bool ParseNetblock(const std::string& text, unsigned* v4, unsigned* v6) {
  char colon = 0, extra = 0;
  return std::sscanf(text.c_str(), "%u%c%u%c", v4, &colon, v6, &extra) == 3 && colon == ':' && *v4 <= 32 &&
         *v6 <= 128;
}

// Built once on first use; the static local's initialisation is thread-safe, and the vector is
// never changed, so references and Keyword pointers into it last for the program's life.
const std::vector<Keyword>& ServeKeywords() {
  static const std::vector<Keyword> table = MakeTable();
  return table;
}

// Returns false only when the file cannot be opened. A read error part way through is added to
// problems, yet true is still returned, so callers must judge by problems and not by the return
// value.
bool ReadServeConfigFile(const std::string& path, ServeConfig* config, std::vector<std::string>* problems) {
  std::ifstream in(path);
  if (!in) {
    problems->push_back("cannot read the configuration file " + path + ": " + std::strerror(errno));
    return false;
  }
  // `seen` records single-value keywords with their first line, for the duplicate report.
  // `listCleared` makes only a list's first line in this file clear it, so later lines append.
  std::map<const Keyword*, int> seen;  // a single value's first line
  std::map<const Keyword*, bool> listCleared;
  int number = 0;
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    const std::string at = path + ":" + std::to_string(number) + ": ";
    const std::string line = Trim(raw);
    // Only whole-line comments exist: a '#' after a keyword is part of the value, so "Log a # b"
    // stores "a # b".
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first space or tab; a keyword alone on its line gets an empty value, which is
    // reported below.
    const auto space = line.find_first_of(" \t");
    const std::string word = line.substr(0, space);
    std::string value = space == std::string::npos ? "" : Trim(line.substr(space));
    const Keyword* k = Find(word);
    if (k == nullptr) {
      problems->push_back(at + "unknown keyword \"" + word + "\"");
      continue;
    }
    // "\"a b\"" becomes a b; a quote anywhere else, or a lone '"', is refused. A quoted "" becomes
    // empty and is refused as needing a value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    } else if (value.find('"') != std::string::npos) {
      problems->push_back(at + k->name + ": a value in quotes must be quoted whole");
      continue;
    }
    if (value.empty()) {
      problems->push_back(at + k->name + ": needs a value");
      continue;
    }
    if (k->kind == Kind::kList) {
      // The file's values replace the defaults, not add to them.
      if (!listCleared[k]) k->clear(*config);
      listCleared[k] = true;
    } else if (auto it = seen.find(k); it != seen.end()) {
      problems->push_back(at + k->name + ": given again (first on line " + std::to_string(it->second) + ")");
      continue;
    } else {
      seen[k] = number;
    }
    // A refused value still counts as seen, so a later repeat is reported as given again and not
    // tried.
    if (std::string why = k->set(*config, value); !why.empty()) problems->push_back(at + k->name + ": " + why);
  }
  // bad() flags a real read error; reaching end of file sets only eof and fail, which is normal.
  if (in.bad()) problems->push_back("cannot read the configuration file " + path + ": " + std::strerror(errno));
  return true;
}

void ServeCommandLine::Add(CLI::App* cmd) {
  // These defaults exist only to render each keyword's default in --help.
  const ServeConfig defaults = [] {
    ServeConfig c;
    c.serverModule = BuiltServerModule();
    return c;
  }();
  cmd->add_option("--config", config_,
                  "read settings from this file, one `Keyword value` a line (the command line wins)");
  cmd->add_flag("--check", check_,
                "check the settings, the directory, the certificate and key, report every problem, and exit "
                "(0: fine, 3: problems found)");
  const auto& table = ServeKeywords();
  // One text slot per keyword, parallel to options_, which is rebuilt here from the table.
  values_.assign(table.size(), {});
  options_.clear();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Keyword& k = table[i];
    std::string help = k.help + " [" + k.name;
    if (k.showDefault) help += "; default " + k.value(defaults);
    if (k.required) help += "; required";
    if (k.reloadable) help += "; reloaded on SIGHUP";
    help += "]";
    CLI::Option* o = nullptr;
    if (k.kind == Kind::kFlag) {
      // Flags get no storage; Resolve learns they were given from count().
      o = cmd->add_flag(k.option)->description(help);
    } else {
      o = cmd->add_option(k.option, values_[i], help);
      // Each use takes exactly one argument, and CLI11 collects repeats into the vector, so
      // Resolve can report "given more than once".
      if (k.kind == Kind::kValue) o->expected(1);
    }
    options_.push_back(o);
  }
}

// Starts from a fresh ServeConfig each call, so a reload after a line is removed falls back to the
// default. ReadServeConfigFile's result is ignored because its failure is already in problems.
ServeConfig ServeCommandLine::Resolve(std::vector<std::string>* problems) const {
  ServeConfig c;
  c.serverModule = BuiltServerModule();
  if (!config_.empty()) ReadServeConfigFile(config_, &c, problems);
  const auto& table = ServeKeywords();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Keyword& k = table[i];
    const CLI::Option* o = options_[i];
    // Not given on the command line: the file's value, or else the default, stays.
    if (o->count() == 0) continue;
    if (k.kind == Kind::kFlag) {
      // A bare flag stores its flagSets value over the file's; --tls-no-resumption stores "no", so
      // tlsResumption becomes false.
      if (std::string why = k.set(c, k.flagSets ? "yes" : "no"); !why.empty()) problems->push_back(k.option + ": " + why);
      continue;
    }
    // A single value given twice is refused, not won by the last, matching the file's rule.
    if (k.kind == Kind::kValue && values_[i].size() > 1) {
      problems->push_back(k.option + ": given more than once");
      continue;
    }
    if (k.kind == Kind::kList) {
      // The command line's values replace the file's.
      k.clear(c);
      for (const std::string& v : values_[i]) {
        if (std::string why = k.set(c, v); !why.empty()) problems->push_back(k.option + ": " + why);
      }
      continue;
    }
    // Safe to take front(): count() is non-zero and a kValue option takes one argument per use.
    if (std::string why = k.set(c, values_[i].front()); !why.empty()) problems->push_back(k.option + ": " + why);
  }
  // Runs after both layers, so a required keyword may come from either; given() means non-empty.
  for (const Keyword& k : table) {
    if (k.required && !k.given(c)) {
      problems->push_back(k.name + " (" + k.option + ") is required" +
                          (config_.empty() ? std::string() : ", in " + config_ + " or on the command line"));
    }
  }
  return c;
}

}  // namespace veskhost
