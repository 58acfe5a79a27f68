/*
 * Reads and checks a workstation's client configuration. ReadClientConfig reads a regular file of
 * at most 64 KiB and passes the text to ParseClientConfig. The parser walks the text line by line,
 * cuts `#` comments and surrounding spaces, splits keyword from value, and dispatches through the
 * kKeywords table to a setter. The table says which keywords may repeat, and a per-keyword
 * first-line record catches repeats. Checks that span lines (a server, a ca, cert with key) run
 * after the last line, and *out is assigned only when every check passed.
 */
#include "host/net/client_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host/net/stream.h"

namespace vesk::net {

namespace {

// A configuration is a few lines; anything much larger is not one.
constexpr std::size_t kMaxConfigBytes = 64 * 1024;

// Newline is absent because lines are split on it first; '\r' is here so that CRLF files parse.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool OneWord(std::string_view value, std::string* why) {
  for (char c : value) {
    if (IsSpace(c)) {
      *why = "one value only, without spaces";
      return false;
    }
  }
  return true;
}

using Setter = bool (*)(ClientConfig&, std::string_view value, std::string* why);

// One row of kKeywords: the name, matched exactly and case-sensitively, whether later lines may
// give it again, and the setter that checks and stores the value.
struct Keyword {
  const char* name;
  bool repeatable;
  Setter set;
};

// ParseHostPort only checks the form; the value is stored as written, so "[::1]:7466" keeps its
// brackets. Port 0 passes that parse, hence the extra check.
bool SetServer(ClientConfig& c, std::string_view value, std::string* why) {
  if (!OneWord(value, why)) return false;
  HostPort where;
  if (!ParseHostPort(value, &where, why)) return false;
  if (where.port == 0) {
    *why = "port 0 names no server host";
    return false;
  }
  c.servers.emplace_back(value);
  return true;
}

bool SetSeconds(std::chrono::milliseconds* out, std::string_view value, std::string* why) {
  if (!ParseSeconds(value, out)) {
    *why = "not a number of seconds above 0 and at most 3600: \"" + std::string(value) + "\"";
    return false;
  }
  return true;
}

// Every keyword, once: what the file may say and where each value goes.
constexpr Keyword kKeywords[] = {
    {"server", true, SetServer},
    {"ca", false, [](ClientConfig& c, std::string_view v, std::string*) { return c.ca = v, true; }},
    {"server-name", false,
     [](ClientConfig& c, std::string_view v, std::string* why) { return OneWord(v, why) && (c.serverName = v, true); }},
    {"cert", false, [](ClientConfig& c, std::string_view v, std::string*) { return c.cert = v, true; }},
    {"key", false, [](ClientConfig& c, std::string_view v, std::string*) { return c.key = v, true; }},
    {"connect-timeout", false,
     [](ClientConfig& c, std::string_view v, std::string* why) { return SetSeconds(&c.connectTimeout, v, why); }},
    {"timeout", false,
     [](ClientConfig& c, std::string_view v, std::string* why) { return SetSeconds(&c.timeout, v, why); }},
    {"state-file", false, [](ClientConfig& c, std::string_view v, std::string*) { return c.stateFile = v, true; }},
};

}  // namespace

// The first character must be a digit, so strtod never sees a sign, a leading space, "inf" or
// "nan"; the rest must then be consumed whole, which refuses "5s".
bool ParseSeconds(std::string_view text, std::chrono::milliseconds* out) {
  const std::string s(text);
  if (s.empty() || !(s[0] >= '0' && s[0] <= '9')) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v) || v <= 0 || v > 3600) return false;
  *out = std::chrono::milliseconds(static_cast<long long>(std::ceil(v * 1000)));
  return true;
}

bool ParseClientConfig(std::string_view text, const std::string& name, ClientConfig* out, std::string* error) {
  ClientConfig c;
  c.servers.clear();
  // Line of each keyword's first use, 0 for none yet; line numbers start at 1, so 0 is never a
  // real line.
  int firstLine[std::size(kKeywords)] = {};
  int lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line needs no newline, and a trailing newline ends the loop without counting an
    // extra empty line.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const std::string at = name + ":" + std::to_string(lineNo) + ": ";
    // Checked before the comment is cut, so a zero byte after `#` still fails.
    if (line.find('\0') != std::string_view::npos) {
      *error = at + "a zero byte";
      return false;
    }
    // A `#` anywhere starts a comment, so no value can contain one.
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = Trim(line);
    if (line.empty()) continue;
    std::size_t split = 0;
    while (split < line.size() && !IsSpace(line[split])) ++split;
    const std::string_view word = line.substr(0, split);
    const std::string_view value = Trim(line.substr(split));
    std::size_t k = 0;
    while (k < std::size(kKeywords) && word != kKeywords[k].name) ++k;
    if (k == std::size(kKeywords)) {
      *error = at + "unknown keyword \"" + std::string(word) + "\"";
      return false;
    }
    if (value.empty()) {
      *error = at + std::string(word) + " needs a value";
      return false;
    }
    if (!kKeywords[k].repeatable && firstLine[k] != 0) {
      *error = at + std::string(word) + " given again (first on line " + std::to_string(firstLine[k]) + ")";
      return false;
    }
    // Recorded for repeatable keywords too; only non-repeatable ones consult it.
    firstLine[k] = lineNo;
    std::string why;
    if (!kKeywords[k].set(c, value, &why)) {
      *error = at + std::string(word) + ": " + why;
      return false;
    }
  }
  if (c.servers.empty()) {
    *error = name + ": no server line: a workstation needs at least one server host";
    return false;
  }
  if (c.ca.empty()) {
    *error = name + ": no ca line: the server hosts are always verified";
    return false;
  }
  // Both set or both empty; like ca, these are paths and nothing here opens them.
  if (c.cert.empty() != c.key.empty()) {
    *error = name + ": cert and key go together: give both or neither";
    return false;
  }
  *out = std::move(c);
  return true;
}

bool ReadClientConfig(const std::string& path, ClientConfig* out, std::string* error) {
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal; anything that is not
  // a regular file is refused below anyway.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  // Directories and device files are refused with their own message.
  if (!S_ISREG(st.st_mode)) {
    *error = "cannot read " + path + ": not a regular file";
    return false;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so at most one 4096-byte buffer beyond the limit is read before
    // giving up.
    if (text.size() > kMaxConfigBytes) {
      *error = path + ": larger than " + std::to_string(kMaxConfigBytes) + " bytes: not a client configuration";
      return false;
    }
  }
  return ParseClientConfig(text, path, out, error);
}

}  // namespace vesk::net
