/*
 * Checks Pattern parsing and formatting, user generation from patterns, and name:password parsing
 * against tables of inputs and expected results. An accepted pattern case formats 7 or "alice"; a
 * refused one expects the phrase every refusal shares. File cases expect either a user list or a
 * fragment of the error, and a refusal must not echo the refused line's text.
 */
#include "host/load/users.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::load {
namespace {

using Takes = Pattern::Takes;

struct PatternCase {
  std::string pattern;
  Takes takes;
  const char* formatted;  // of 7 or "alice"; null: refused
};

TEST(Pattern, AcceptsOneConversionAndRefusesWhatPrintfCouldMisuse) {
  // Among the refusals, %ld stops at l, %1$d takes 1 as a width and then meets $, %.*d meets *
  // after the point, and u%04 ends with no conversion letter; %%u%d%% keeps the prefix %u and the
  // suffix %.
  const PatternCase cases[] = {
      {"u%04d", Takes::kNumber, "u0007"},
      {"u%d", Takes::kNumber, "u7"},
      {"%i@x", Takes::kNumber, "7@x"},
      {"u%-4u|", Takes::kNumber, "u7   |"},
      {"u%.3d", Takes::kNumber, "u007"},
      {"%%u%d%%", Takes::kNumber, "%u7%"},
      {"pw-%s", Takes::kText, "pw-alice"},
      {"%s", Takes::kText, "alice"},
      {"100%%-%s-%%s", Takes::kText, "100%-alice-%s"},
      // Refused: none, two, or one printf would read more from.
      {"user", Takes::kNumber, nullptr},
      {"u%04d%d", Takes::kNumber, nullptr},
      {"u%d-%s", Takes::kNumber, nullptr},
      {"u%n", Takes::kNumber, nullptr},
      {"u%d%n", Takes::kNumber, nullptr},
      {"u%*d", Takes::kNumber, nullptr},
      {"u%.*d", Takes::kNumber, nullptr},
      {"u%1$d", Takes::kNumber, nullptr},
      {"u%ld", Takes::kNumber, nullptr},
      {"u%lld", Takes::kNumber, nullptr},
      {"u%x", Takes::kNumber, nullptr},
      {"u%s", Takes::kNumber, nullptr},
      {"u%", Takes::kNumber, nullptr},
      {"u%04", Takes::kNumber, nullptr},
      {"u%123d", Takes::kNumber, nullptr},
      {"u%.100d", Takes::kNumber, nullptr},
      {"u%00000d", Takes::kNumber, nullptr},
      {std::string("u\0%d", 4), Takes::kNumber, nullptr},
      {"pw-%d", Takes::kText, nullptr},
      {"pw-%5s", Takes::kText, nullptr},
      {"pw-%s%s", Takes::kText, nullptr},
      {"pw-%s%n", Takes::kText, nullptr},
      {"pw-", Takes::kText, nullptr},
      {"pw-%", Takes::kText, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::string error;
    const auto p = Pattern::Parse(c.pattern, c.takes, &error);
    if (!c.formatted) {
      EXPECT_FALSE(p.has_value());
      // Every refusal message says what the pattern must hold, so this phrase appears whatever the
      // reason.
      EXPECT_NE(error.find("exactly one"), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << error;
    // The explicit uint64_t selects the number overload; the string literal goes to the
    // string_view one.
    EXPECT_EQ(c.takes == Takes::kNumber ? p->Format(std::uint64_t{7}) : p->Format("alice"), c.formatted);
  }
}

// 12345678901234567890 needs 64 bits; the 0 flag and width 99 pad it to 99 characters after the u,
// 100 in all.
TEST(Pattern, NumbersBeyondThirtyTwoBitsAndWidePaddingFormatWhole) {
  std::string error;
  const auto p = Pattern::Parse("u%099d", Takes::kNumber, &error);
  ASSERT_TRUE(p.has_value()) << error;
  const std::string name = p->Format(std::uint64_t{12345678901234567890u});
  EXPECT_EQ(name.size(), 100u);
  EXPECT_EQ(name.substr(name.size() - 20), "12345678901234567890");
}

// Numbering starts at 1, and each password is built from the formatted name rather than the
// number.
TEST(UsersFromPatterns, NumbersUsersFromOneAndMakesEachPasswordFromItsName) {
  std::string error;
  const auto user = Pattern::Parse("u%04d", Takes::kNumber, &error);
  const auto password = Pattern::Parse("pw-%s", Takes::kText, &error);
  ASSERT_TRUE(user && password);
  std::vector<Credential> users;
  ASSERT_TRUE(UsersFromPatterns(*user, 3, *password, &users, &error)) << error;
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].name, "u0001");
  EXPECT_EQ(users[0].password, "pw-u0001");
  EXPECT_EQ(users[2].name, "u0003");
  EXPECT_EQ(users[2].password, "pw-u0003");
}

TEST(UsersFromPatterns, RefusesCountsAndLengthsBeyondTheLimits) {
  std::string error;
  const auto user = Pattern::Parse("u%d", Takes::kNumber, &error);
  const auto long_user = Pattern::Parse(std::string(255, 'u') + "%d", Takes::kNumber, &error);
  const auto password = Pattern::Parse("%s", Takes::kText, &error);
  const auto long_password = Pattern::Parse(std::string(509, 'p') + "%s", Takes::kText, &error);
  ASSERT_TRUE(user && long_user && password && long_password);
  std::vector<Credential> users;
  // Counts 0 and kMaxUsers + 1 sit just outside the accepted range.
  EXPECT_FALSE(UsersFromPatterns(*user, 0, *password, &users, &error));
  EXPECT_FALSE(UsersFromPatterns(*user, kMaxUsers + 1, *password, &users, &error));
  // u1..u9 fit 256 bytes with a 255-byte prefix; u10 does not.
  EXPECT_TRUE(UsersFromPatterns(*long_user, 9, *password, &users, &error)) << error;
  EXPECT_FALSE(UsersFromPatterns(*long_user, 10, *password, &users, &error));
  // The refusal message states the 256-byte name limit.
  EXPECT_NE(error.find("256"), std::string::npos) << error;
  // "p"*509 + "u1" is 511 bytes, "p"*509 + "u10" one too many.
  EXPECT_TRUE(UsersFromPatterns(*user, 9, *long_password, &users, &error)) << error;
  EXPECT_FALSE(UsersFromPatterns(*user, 10, *long_password, &users, &error));
}

// One parse input with its expected users, or with an error fragment when users is empty.
struct FileCase {
  std::string text;
  std::vector<std::pair<std::string, std::string>> users;  // empty: refused
  const char* error = "";
};

TEST(ParseUsers, ReadsNamePasswordLines) {
  // The first row covers a CRLF ending, an empty line, colons inside a password and an empty
  // password; the third puts the word secret in the refused line.
  const FileCase cases[] = {
      {"alice:one\nbob:two:with:colons\r\n\ncarol:\n", {{"alice", "one"}, {"bob", "two:with:colons"}, {"carol", ""}}},
      {"dave:last line without newline", {{"dave", "last line without newline"}}},
      {"a:1\nnocolon-secret\n", {}, "line 2: no colon"},
      {":pw\n", {}, "line 1: an empty user name"},
      {"\n\r\n", {}, "no users"},
      {"", {}, "no users"},
      {std::string(257, 'n') + ":pw\n", {}, "line 1: a user name longer than 256"},
      {"n:" + std::string(512, 'p') + "\n", {}, "line 1: a password longer than 511"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    std::vector<Credential> users;
    std::string error;
    const bool ok = ParseUsers(c.text, &users, &error);
    if (c.users.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // The line without a colon holds the word secret; the error may point to that line only by
      // its number.
      EXPECT_EQ(error.find("secret"), std::string::npos) << "a line's text was echoed: " << error;
      continue;
    }
    ASSERT_TRUE(ok) << error;
    ASSERT_EQ(users.size(), c.users.size());
    for (std::size_t i = 0; i < users.size(); ++i) {
      EXPECT_EQ(users[i].name, c.users[i].first);
      EXPECT_EQ(users[i].password, c.users[i].second);
    }
  }
  std::vector<Credential> users;
  std::string error;
  // A path that cannot be opened fails, with the path in the message.
  EXPECT_FALSE(ReadUsersFile("/nonexistent/users.txt", &users, &error));
  EXPECT_NE(error.find("/nonexistent/users.txt"), std::string::npos) << error;
}

}  // namespace
}  // namespace vesk::load
