/*
 * Builds credential lists, either from two checked printf-style patterns or from name:password
 * text. Pattern::Parse splits a pattern into a literal prefix, one conversion rebuilt from
 * accepted characters, and a literal suffix. Format then passes only that conversion to snprintf
 * and joins the literals around it, so a %% in them is already a single percent. UsersFromPatterns
 * numbers users from 1 and derives each password from the formatted name, while ReadUsersFile
 * hands a whole file to ParseUsers; each fills *out only on success.
 */
#include "host/load/users.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vesk::load {

namespace {

// Lets callers pass a null error pointer and still return false in one statement.
bool Fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// At most two digits: a width or precision beyond 99 makes no name anyone set up.
bool TakeDigits(std::string_view text, std::size_t* i, std::string* spec) {
  // n counts the digits taken; a third digit is refused, as with the 123 in %123d.
  std::size_t n = 0;
  while (*i < text.size() && IsDigit(text[*i])) {
    if (++n > 2) return false;
    *spec += text[(*i)++];
  }
  return true;
}

}  // namespace

std::optional<Pattern> Pattern::Parse(std::string_view text, Takes takes, std::string* error) {
  // Named in every refusal, so each message ends by saying what the pattern must hold.
  const char* want = takes == Takes::kNumber ? "one %d, %i or %u conversion" : "one %s conversion";
  auto refuse = [&](const std::string& why) -> std::optional<Pattern> {
    Fail(error, "pattern \"" + std::string(text) + "\": " + why + " (it must hold exactly " + want + ")");
    return std::nullopt;
  };
  Pattern p;
  p.takes_ = takes;
  bool found = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\0') return refuse("a zero byte");
    if (c != '%') {
      (found ? p.suffix_ : p.prefix_) += c;
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      (found ? p.suffix_ : p.prefix_) += '%';
      i += 2;
      continue;
    }
    if (found) return refuse("a second conversion");
    std::string spec = "%";
    ++i;
    if (takes == Takes::kNumber) {
      // Flag characters in any mix, up to four: %00000d has five and is refused, while %099d takes
      // one 0 flag and then width 99.
      for (int flags = 0; i < text.size() && std::string_view("0-+ ").find(text[i]) != std::string_view::npos;) {
        if (++flags > 4) return refuse("more than four flags");
        spec += text[i++];
      }
      if (!TakeDigits(text, &i, &spec)) return refuse("a width beyond two digits");
      if (i < text.size() && text[i] == '.') {
        spec += text[i++];
        if (!TakeDigits(text, &i, &spec)) return refuse("a precision beyond two digits");
      }
      if (i >= text.size()) return refuse("a conversion cut short");
      const char conv = text[i++];
      // Length modifiers, *, $ and n all land here and are refused, since none of them is a flag,
      // a digit, a point or d, i, u.
      if (conv != 'd' && conv != 'i' && conv != 'u') {
        return refuse(std::string("the conversion '%") + conv + "'");
      }
      // The number is formatted as a 64-bit unsigned value whatever the letter said.
      spec += PRIu64;
    } else {
      // A text conversion must be exactly %s, with no flags, width or precision.
      if (i >= text.size() || text[i] != 's') {
        return refuse(i >= text.size() ? "a conversion cut short" : std::string("the conversion '%") + text[i] + "'");
      }
      spec += 's';
      ++i;
    }
    p.conversion_ = std::move(spec);
    found = true;
  }
  if (!found) return refuse("no conversion");
  return p;
}

// conversion_ always ends in PRIu64, which matches the uint64_t argument; width and precision are
// at most 99 each, so the output fits the buffer, and a negative snprintf result adds nothing.
std::string Pattern::Format(std::uint64_t number) const {
  char buffer[128];
  const int n = std::snprintf(buffer, sizeof buffer, conversion_.c_str(), number);
  return prefix_ + std::string(buffer, n < 0 ? 0 : static_cast<std::size_t>(n)) + suffix_;
}

// The text conversion can only be %s, so the text goes between the literals without snprintf.
std::string Pattern::Format(std::string_view text) const {
  return prefix_ + std::string(text) + suffix_;
}

bool UsersFromPatterns(const Pattern& user, std::uint64_t count, const Pattern& password,
                       std::vector<Credential>* out, std::string* error) {
  // Checked before reserving, so an out-of-range count allocates nothing.
  if (count < 1 || count > kMaxUsers) {
    return Fail(error, "the user count must be 1 to " + std::to_string(kMaxUsers));
  }
  std::vector<Credential> users;
  users.reserve(count);
  for (std::uint64_t i = 1; i <= count; ++i) {
    Credential c{user.Format(i), ""};
    // The password pattern gets the formatted name, not the number.
    c.password = password.Format(c.name);
    // Checked for each user because a name grows with its number's digits; a failure leaves *out
    // unchanged.
    if (c.name.size() > kMaxUserName) return Fail(error, "user name \"" + c.name + "\" is longer than 256 bytes");
    if (c.password.size() > kMaxPassword) {
      return Fail(error, "the password of \"" + c.name + "\" is longer than " + std::to_string(kMaxPassword) + " bytes");
    }
    users.push_back(std::move(c));
  }
  *out = std::move(users);
  return true;
}

bool ParseUsers(std::string_view text, std::vector<Credential>* out, std::string* error) {
  std::vector<Credential> users;
  std::size_t line_no = 0;
  while (!text.empty()) {
    // npos for a last line with no newline: substr then takes the rest, and text becomes empty.
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // Counted before empty lines are skipped, so the reported numbers match the file's lines.
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::string where = "line " + std::to_string(line_no) + ": ";
    const std::size_t colon = line.find(':');
    // The line may hold a password: never echo it.
    if (colon == std::string_view::npos) return Fail(error, where + "no colon between the name and the password");
    if (colon == 0) return Fail(error, where + "an empty user name");
    // The colon's index is the name's length.
    if (colon > kMaxUserName) return Fail(error, where + "a user name longer than 256 bytes");
    // Everything after the first colon is the password, colons included.
    if (line.size() - colon - 1 > kMaxPassword) {
      return Fail(error, where + "a password longer than " + std::to_string(kMaxPassword) + " bytes");
    }
    // Checked before appending, so the list never grows past kMaxUsers.
    if (users.size() == kMaxUsers) return Fail(error, "more than " + std::to_string(kMaxUsers) + " users");
    users.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
  }
  if (users.empty()) return Fail(error, "no users");
  *out = std::move(users);
  return true;
}

bool ReadUsersFile(const std::string& path, std::vector<Credential>* out, std::string* error) {
  // Binary mode keeps CR bytes, which ParseUsers strips itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(error, "cannot read the users file " + path);
  std::ostringstream all;
  all << in.rdbuf();
  // bad() catches a read error partway through; an empty file instead reaches ParseUsers and fails
  // as having no users.
  if (in.bad()) return Fail(error, "cannot read the users file " + path);
  if (!ParseUsers(all.str(), out, error)) {
    // The file's path goes in front of ParseUsers' line message.
    if (error) *error = path + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace vesk::load
