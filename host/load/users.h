// The users a load run logs in as: read from a `name:password` file, or made
// from two patterns (`u%04d` numbered 1 to N, the password made from each name
// by a pattern such as `pw-%s`), as a directory's setup made them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::load {

struct Credential {
  std::string name;
  std::string password;
};

// Enough for any directory a loopback run can set up, small enough that the
// whole list fits in memory without a second thought.
inline constexpr std::size_t kMaxUsers = 1'000'000;
// The longest user name the channel between hosts carries.
inline constexpr std::size_t kMaxUserName = 256;
inline constexpr std::size_t kMaxPassword = 511;

// A name pattern with one integer conversion, or a text pattern with one string
// conversion. The conversion is checked here and rebuilt from the checked parts
// before printf sees it: flags, a width and a precision are taken (`%04d`,
// `%-6u`, `%.3i`), a `%%` is a literal percent, and anything else printf would
// read (a second conversion, `%n`, `*`, a length modifier, a positional `$`)
// is refused.
class Pattern {
 public:
  enum class Takes { kNumber, kText };

  // The pattern, or nullopt with *error saying what is wrong with it.
  static std::optional<Pattern> Parse(std::string_view text, Takes takes, std::string* error);

  std::string Format(std::uint64_t number) const;  // kNumber
  std::string Format(std::string_view text) const;  // kText

 private:
  Pattern() = default;
  std::string prefix_;
  std::string conversion_;  // "%04d", "%s", ...: only characters Parse accepted
  std::string suffix_;
  Takes takes_ = Takes::kNumber;
};

// Users 1 to `count`: the name from `user`, the password from `password`
// applied to the name. False with *error for a count outside 1..kMaxUsers or a
// name or password beyond its limit.
bool UsersFromPatterns(const Pattern& user, std::uint64_t count, const Pattern& password,
                       std::vector<Credential>* out, std::string* error);

// The `name:password` lines of `text` (the password is everything after the
// first colon, so it may hold colons; a trailing CR is dropped; empty lines are
// skipped). False with *error naming the line for a line without a colon, an
// empty name, a name or password beyond its limit, or no users at all.
bool ParseUsers(std::string_view text, std::vector<Credential>* out, std::string* error);
// ParseUsers over a file's contents; a file that cannot be read is an error too.
bool ReadUsersFile(const std::string& path, std::vector<Credential>* out, std::string* error);

}  // namespace vesk::load
