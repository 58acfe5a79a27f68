/*
 * Reads an LDIF export into accepted users and skipped entries. ReadLdif loads the whole file
 * under a size cap and refuses it if it has include: lines. libldap then splits records from
 * memory. Each record is screened for by-reference values, parsed, and handed to TakeEntry for its
 * uid and the first acceptable userPassword. When a uid repeats, only its first entry is kept.
 * Each record's copy is wiped however it ends, and the file text and libldap's buffer are wiped
 * after the loop.
 */
#include "host/veskhost/ldif_import.h"

#include <ldap.h>
#include <ldif.h>
#include <string.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>

#include "host/directory/ldap/password_forms.h"
#include "host/veskhost/cli.h"
#include "host/veskhost/secret_input.h"

namespace veskhost {

namespace {

// A directory export of a few million users fits; a file beyond is refused
// rather than read into memory.
constexpr std::size_t kMaxFileSize = 256u << 20;
// Progress is reported each time the entry count reaches a multiple of this, and once more at the
// end.
constexpr std::size_t kProgressEvery = 500;

// Only text is lowered, so prefix must be written in lower case; "DN:" then matches "dn:".
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The logical lines of LDIF text: a line that starts with one space continues
// the one before it.
std::vector<std::string> LogicalLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  // Looping while at <= size still emits a final line that has no newline, and an empty line after
  // a trailing newline.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] == ' ' && !lines.empty()) {
      lines.back().append(line.substr(1));
    } else {
      lines.emplace_back(line);
    }
    at = end + 1;
  }
  return lines;
}

// "attr:< URL": a value the reader would fetch from a file or a URL.
bool HasValueByReference(std::string_view record) {
  for (const std::string& line : LogicalLines(record)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t colon = line.find(':');
    // Only a colon directly followed by '<' counts, and only the first colon on the line, so
    // "attr::" base64 values and a '<' later in a value are not taken as references.
    if (colon != std::string::npos && colon + 1 < line.size() && line[colon + 1] == '<') return true;
  }
  return false;
}

// The record's DN when it is given as plain text, for messages about a record
// that is not parsed.
std::string PlainDn(std::string_view record) {
  for (const std::string& line : LogicalLines(record)) {
    // The check line[3] != ':' skips "dn::", whose base64 value is not plain text; leading spaces
    // after the colon are dropped.
    if (StartsWithNoCase(line, "dn:") && line.size() > 3 && line[3] != ':') {
      const std::size_t start = line.find_first_not_of(' ', 3);
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  }
  return {};
}

// The first line number of an include: line, or 0.
unsigned long IncludeLine(std::string_view text) {
  unsigned long number = 0, found = 0;
  std::size_t at = 0;
  // Physical lines are counted from 1, without joining continuations, so the number matches what
  // an editor shows; the scan stops at the first include: at the start of a line.
  while (at < text.size() && found == 0) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    if (StartsWithNoCase(text.substr(at, end - at), "include:")) found = number;
    at = end + 1;
  }
  return found;
}

struct RecordDone {
  void operator()(LDIFRecord* r) const { ldap_ldif_record_done(r); }
};

std::string_view View(const berval& v) { return {v.bv_val, v.bv_len}; }

// The entry's uid and stored value, or the reason it is skipped.
std::string TakeEntry(const LDIFRecord& record, LdifUser* user) {
  // With LDIF_DEFAULT_ADD, a record without a changetype parses as an add, so plain entries pass
  // and any other change record is skipped.
  if (record.lr_op != LDAP_REQ_ADD || record.lrop_mods == nullptr) return "a change record, not an entry";
  std::vector<std::string_view> passwords;
  bool hasUid = false;
  for (LDAPMod** m = record.lrop_mods; *m != nullptr; ++m) {
    const std::string_view type = (*m)->mod_type;
    berval** values = (*m)->mod_bvalues;
    if (values == nullptr) continue;
    // Only the first value of the first uid attribute is taken. The size checks make the names
    // match exactly, so for example uidNumber is not a uid.
    if (StartsWithNoCase(type, "uid") && type.size() == 3 && !hasUid && values[0] != nullptr) {
      user->name = std::string(View(*values[0]));
      hasUid = true;
    } else if (StartsWithNoCase(type, "userpassword") && type.size() == 12) {
      for (berval** v = values; *v != nullptr; ++v) passwords.push_back(View(**v));
    }
  }
  if (!hasUid || user->name.empty()) return "no uid";
  for (char c : user->name) {
    if (std::iscntrl(static_cast<unsigned char>(c))) return "the uid holds a control character";
  }
  if (passwords.empty()) return "no userPassword";
  std::string reasons;
  // Values are tried in order, and the first that converts and passes CheckPasswordHash wins; the
  // reasons for each failure are joined with "; " for the skip message.
  for (std::string_view p : passwords) {
    std::string why;
    auto value = vesk::directory::FromUserPassword(p, &why);
    if (value && (why = vesk::directory::CheckPasswordHash(*value)).empty()) {
      user->value = std::move(*value);
      return {};
    }
    reasons += (reasons.empty() ? "" : "; ") + why;
  }
  return "no userPassword value the method can check: " + reasons;
}

}  // namespace

LdifContents ReadLdif(const std::string& path, const std::function<void(std::size_t)>& progress) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EnvironmentFailure{"--ldif: cannot read " + path + ": " + strerror(errno)};
  std::string text;
  char chunk[65536];
  // The last short read sets failbit but leaves gcount positive, so its bytes are still appended.
  // The cap is checked after each 64 KiB chunk, so at most one chunk past it is read.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxFileSize) {
      throw Usage{"--ldif: " + path + " is larger than " + std::to_string(kMaxFileSize >> 20) + " MiB"};
    }
  }
  // bad() separates a read error from end of file, since end of file also leaves failbit set.
  if (in.bad()) throw EnvironmentFailure{"--ldif: cannot read " + path};
  // The include: check runs on the raw text before any parsing, so a refused file yields no
  // partial result.
  if (const unsigned long line = IncludeLine(text); line != 0) {
    throw Usage{"--ldif: " + path + " line " + std::to_string(line) +
                ": include: lines are refused; the import reads nothing but the file it is given"};
  }

  LdifContents out;
  std::unique_ptr<LDIFFP, void (*)(LDIFFP*)> fp(ldif_open_mem(text.data(), text.size(), "r"), ldif_close);
  if (!fp) throw EnvironmentFailure{"--ldif: cannot read " + path};
  unsigned long lineno = 0;
  char* buf = nullptr;
  int buflen = 0;
  std::map<std::string, unsigned long> seen;
  std::size_t entries = 0;
  for (;;) {
    const unsigned long before = lineno;
    const int rc = ldif_read_record(fp.get(), &lineno, &buf, &buflen);
    // A return of 0 is end of input and a negative one is an error; both end the loop, so the
    // entries read so far are still returned.
    if (rc <= 0) break;
    const unsigned long first = before + 1;
    std::string_view record(buf);
    // "version: 1" opens a file, in a record of its own or before the first entry.
    if (StartsWithNoCase(record, "version:")) {
      const std::size_t end = record.find('\n');
      if (end == std::string_view::npos) continue;
      record.remove_prefix(end + 1);
      if (record.find_first_not_of("\r\n") == std::string_view::npos) continue;
    }
    // Entries are counted before screening, so skipped records also count toward progress.
    if (++entries % kProgressEvery == 0) progress(entries);
    if (HasValueByReference(record)) {
      out.skipped.push_back({first, PlainDn(record),
                             "a value given by reference to a file or URL (attr:< ...) is refused, never read"});
      continue;
    }
    std::string copy(record);
    // The record may hold cleartext passwords: wiped whichever way it goes.
    std::unique_ptr<std::string, void (*)(std::string*)> wipeCopy(&copy, [](std::string* s) { Wipe(*s); });
    berval rbuf{static_cast<ber_len_t>(copy.size()), copy.data()};
    LDIFRecord parsed{};
    if (ldap_parse_ldif_record(&rbuf, first, &parsed, "veskhost", LDIF_DEFAULT_ADD | LDIF_NO_CONTROLS) != 0) {
      out.skipped.push_back({first, "", "not a valid LDIF record"});
      continue;
    }
    // Frees libldap's storage for the record on every exit from this iteration. dn is copied out
    // into a string so the skip messages outlive parsed.
    std::unique_ptr<LDIFRecord, RecordDone> done(&parsed);
    LdifUser user;
    user.line = first;
    const std::string dn(View(parsed.lr_dn));
    if (std::string reason = TakeEntry(parsed, &user); !reason.empty()) {
      out.skipped.push_back({first, dn, std::move(reason)});
      continue;
    }
    if (auto [it, added] = seen.emplace(user.name, first); !added) {
      out.skipped.push_back({first, dn, "uid \"" + user.name + "\" was already taken from line " +
                                            std::to_string(it->second)});
      continue;
    }
    out.users.push_back(std::move(user));
  }
  // ldif_read_record reuses buf across records and it is freed only here, after being zeroed
  // because it held record text.
  if (buf != nullptr) explicit_bzero(buf, static_cast<std::size_t>(buflen));
  ber_memfree(buf);
  Wipe(text);
  // This final call reports the total even when it is not a multiple of kProgressEvery.
  progress(entries);
  return out;
}

}  // namespace veskhost
