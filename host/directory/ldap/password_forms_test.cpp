/*
 * Checks the three userPassword conversions against expected values the tests build on their own:
 * digests, crypt texts and salt patterns from the reference helpers, base-64 from Nettle, and
 * typed values put together byte by byte. AcceptedForms supplies one list that both the conversion
 * test and the round-trip test walk. A form added there is therefore checked in both directions
 * and must also pass CheckPasswordHash. The refusal and layout tests look for a fragment of each
 * message rather than the whole text, so wording around the quoted numbers can change without
 * breaking them.
 */
#include "host/directory/ldap/password_forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/directory/ldap/test_values.h"
#include "tests/support/reference.h"

namespace vesk::directory {
namespace {

namespace ref = wistra::reference;

using testing::Base64;
using testing::Typed;

// The single trailing byte that digest types carry. Expected values of types 2, 3 and 8 end with
// it; plain (1) and crypt (4) values from FromUserPassword do not.
const Bytes kTrailing = {0};
const Bytes kSalt4 = {0xde, 0xad, 0xbe, 0xef};
// 128 bytes is the longest salt {SSHA} accepts; the refusal cases use 129 to test the bound from
// the other side.
const Bytes kSalt128 = ref::Pattern(128, 7, 3);

struct Accepted {
  const char* name;
  std::string userPassword;
  Bytes expected;
};

// Built anew on each call, so every test gets its own copy of the cases and expected bytes.
std::vector<Accepted> AcceptedForms() {
  const Bytes pw = ref::Of("open sesame");
  const Bytes sha = ref::Sha1(pw);
  // A salted digest hashes the password followed by the salt. The {SSHA} text then base-64s digest
  // then salt, and the typed value keeps that order before its trailing byte.
  const Bytes saltedWith4 = ref::Sha1(ref::Join({pw, kSalt4}));
  const Bytes saltedWith128 = ref::Sha1(ref::Join({pw, kSalt128}));
  // A traditional crypt text with salt "ab". It maps to type 4 with no byte appended, because the
  // server reads a crypt text only up to its first zero.
  const Bytes crypt = ref::CryptText("open sesame", "ab");
  const std::string cryptText(crypt.begin(), crypt.end());
  // The 510/511 pair brackets the cleartext limit: 511 bytes is accepted, and 512 is refused in
  // the next test; with the type byte, 511 bytes make the 512-byte value CheckPasswordHash allows.
  return {
      // Values any directory administrator would recognise for "password".
      {"{SHA} known answer", "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=",
       Typed(2, {ref::Sha1(ref::Of("password")), kTrailing})},
      {"{MD5} known answer", "{MD5}X03MO1qnZdYdgyfeuILPmQ==", Typed(3, {ref::Md5(ref::Of("password")), kTrailing})},
      {"{SHA}", "{SHA}" + Base64(sha), Typed(2, {sha, kTrailing})},
      {"{sha} in lower case", "{sha}" + Base64(sha), Typed(2, {sha, kTrailing})},
      {"{MD5}", "{MD5}" + Base64(ref::Md5(pw)), Typed(3, {ref::Md5(pw), kTrailing})},
      {"{SSHA} with a 4-byte salt", "{SSHA}" + Base64(ref::Join({saltedWith4, kSalt4})),
       Typed(8, {saltedWith4, kSalt4, kTrailing})},
      {"{SsHa} with a 128-byte salt", "{SsHa}" + Base64(ref::Join({saltedWith128, kSalt128})),
       Typed(8, {saltedWith128, kSalt128, kTrailing})},
      {"{SSHA} without a salt", "{SSHA}" + Base64(sha), Typed(8, {sha, kTrailing})},
      {"{CRYPT}", "{CRYPT}" + cryptText, Typed(4, {crypt})},
      {"{crypt} in lower case", "{crypt}" + cryptText, Typed(4, {crypt})},
      {"cleartext", "open sesame", Typed(1, {pw})},
      {"{CLEARTEXT}", "{CLEARTEXT}open sesame", Typed(1, {pw})},
      {"{cleartext} keeping a braced word", "{cleartext}{x}y", Typed(1, {ref::Of("{x}y")})},
      {"cleartext opening with an unclosed brace", "{open", Typed(1, {ref::Of("{open")})},
      {"cleartext of 510 bytes", std::string(510, 'p'), Typed(1, {Bytes(510, 'p')})},
      // The longest password the client syncs, as the server stores it.
      {"cleartext of 511 bytes", std::string(511, 'p'), Typed(1, {Bytes(511, 'p')})},
  };
}

TEST(FromUserPassword, MapsEachCheckableFormToItsType) {
  for (const Accepted& c : AcceptedForms()) {
    SCOPED_TRACE(c.name);
    std::string why;
    const std::optional<Bytes> value = FromUserPassword(c.userPassword, &why);
    // ASSERT returns from the whole test body, so the first form that fails to convert ends the
    // loop and hides any later failures.
    ASSERT_TRUE(value.has_value()) << why;
    EXPECT_EQ(*value, c.expected);
    EXPECT_EQ(CheckPasswordHash(*value), "");
  }
}

// Each case names the fragment of *why that must appear, which ties the message to the numbers
// that explain the refusal.
TEST(FromUserPassword, RefusesWhatTheMethodCannotCheckAndSaysWhy) {
  const Bytes sha = ref::Sha1(ref::Of("pw"));
  struct Case {
    const char* name;
    std::string userPassword;
    std::string why;  // a part of the message
  };
  // The sizes quoted in messages are decoded byte counts. A 20-byte SHA-1 digest plus a 129-byte
  // salt gives 149. A SHA-1 digest under {MD5} holds 20 where 16 are expected. Malformed padding,
  // stray characters and line breaks all count as invalid base-64.
  const std::vector<Case> cases = {
      {"empty", "", "empty"},
      {"{CLEARTEXT} with nothing after it", "{CLEARTEXT}", "empty"},
      {"{SSHA256}", "{SSHA256}" + Base64(ref::Join({sha, sha})), "{SSHA256} is not a scheme the method can check"},
      {"unknown scheme lists what is checked", "{PBKDF2}x", "the method checks {SSHA}, {SHA}, {MD5}, {CRYPT}"},
      {"{} is no scheme", "{}x", "{} is not a scheme"},
      {"{SHA} one byte short", "{SHA}" + Base64(std::span(sha).first(19)), "20 bytes; this one holds 19 bytes"},
      {"{SHA} one byte long", "{SHA}" + Base64(ref::Join({sha, kTrailing})), "this one holds 21 bytes"},
      {"{MD5} holding a SHA-1 digest", "{MD5}" + Base64(sha), "MD5 digest of 16 bytes; this one holds 20"},
      {"{SSHA} shorter than its digest", "{SSHA}" + Base64(std::span(sha).first(19)), "this one holds 19 bytes"},
      {"{SSHA} with a 129-byte salt", "{SSHA}" + Base64(ref::Join({sha, ref::Pattern(129, 1, 1)})),
       "salt of at most 128 bytes; this one holds 149 bytes"},
      {"{SHA} not base-64", "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g!", "not valid base-64"},
      {"{SHA} without its padding", "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g", "not valid base-64"},
      {"{SSHA} with three padding characters", "{SSHA}" + Base64(ref::Join({sha, Bytes{1}})) + "A===", "not valid base-64"},
      {"{MD5} with padding inside", "{MD5}X03M=1qnZdYdgyfeuILPmQ==", "not valid base-64"},
      {"{SSHA} with a line break", "{SSHA}" + Base64(sha).insert(8, "\n"), "not valid base-64"},
      {"{CRYPT} $1$", "{CRYPT}$1$abcdefgh$0123456789abcdefghijkl", "$1$ crypt text, which the method cannot check"},
      {"{CRYPT} $6$", "{CRYPT}$6$salt$hash", "$6$ crypt text"},
      {"{CRYPT} 12 characters", "{CRYPT}abcdefghijkl", "a text of 12 characters"},
      {"{CRYPT} 14 characters", "{CRYPT}abcdefghijklm.", "a text of 14 characters"},
      {"{CRYPT} bad salt character", "{CRYPT}a!cdefghijklm", "outside [./0-9A-Za-z]"},
      {"{CRYPT} empty", "{CRYPT}", "a text of 0 characters"},
      {"cleartext with a zero byte", std::string("pass\0word", 9), "zero byte"},
      {"cleartext of 512 bytes", std::string(512, 'p'), "at most 511 bytes; this one has 512"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_FALSE(FromUserPassword(c.userPassword, &why).has_value());
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

// Whatever ToUserPassword writes must parse back to the same typed value. This forces, for
// example, a {CLEARTEXT} prefix on plain text that would otherwise read as a scheme.
TEST(ToUserPassword, EveryCheckableValueRoundTrips) {
  for (const Accepted& c : AcceptedForms()) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> form = ToUserPassword(c.expected);
    ASSERT_TRUE(form.has_value());
    std::string why;
    EXPECT_EQ(FromUserPassword(*form, &why), c.expected) << *form << ": " << why;
  }
}

TEST(ToUserPassword, WritesTheDirectoryForms) {
  // This crypt text ends with a zero, so the expected form is every byte but the last.
  const Bytes crypt = ref::CryptWithZero("pw", "zz");
  struct Case {
    const char* name;
    Bytes value;
    std::optional<std::string> form;
  };
  // The trailing byte is dropped whatever it holds (0x55 here). A plain text's trailing zero is
  // dropped too. An uncheckable type (12) or a type 2 value without its trailing byte gives
  // nullopt rather than a form.
  const std::vector<Case> cases = {
      {"SHA-1", Typed(2, {ref::Sha1(ref::Of("password")), kTrailing}), "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g="},
      {"MD5", Typed(3, {ref::Md5(ref::Of("password")), kTrailing}), "{MD5}X03MO1qnZdYdgyfeuILPmQ=="},
      {"salted SHA-1 drops the trailing byte", Typed(8, {ref::Sha1(ref::Of("password")), kSalt4, Bytes{0x55}}),
       "{SSHA}" + Base64(ref::Join({ref::Sha1(ref::Of("password")), kSalt4}))},
      {"crypt text with its zero", Typed(4, {crypt}), "{CRYPT}" + std::string(crypt.begin(), crypt.end() - 1)},
      {"plain text with a zero behind it", Typed(1, {ref::Of("pw"), kTrailing}), "pw"},
      {"plain text that looks like a scheme", Typed(1, {ref::Of("{SHA}abc")}), "{CLEARTEXT}{SHA}abc"},
      {"a type the server cannot check", Typed(12, {ref::Pattern(16, 0, 1), kTrailing}), std::nullopt},
      {"a value the server cannot check", Typed(2, {ref::Pattern(20, 0, 1)}), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToUserPassword(c.value), c.form);
  }
}

TEST(CheckPasswordHash, AcceptsWhatTheServerCanCheckAndNamesTheLayoutOtherwise) {
  const Bytes sha = ref::Sha1(ref::Of("pw"));
  const Bytes crypt = ref::CryptText("pw", "./");
  struct Case {
    const char* name;
    Bytes value;
    std::string message;  // empty, or a part of the message
  };
  // Expected sizes follow the layouts: type 2 is 1+20+1 = 22, type 3 is 1+16+1 = 18, and type 8 is
  // 1+20+salt+1, so 22 to 150. A 129-byte salt therefore gives 151, and a plain value of 1+512
  // gives 513 against a limit of 512.
  const std::vector<Case> cases = {
      {"plain", Typed(1, {ref::Of("pw")}), ""},
      {"plain with a zero behind it", Typed(1, {ref::Of("pw"), kTrailing}), ""},
      {"plain filling 511 bytes", Typed(1, {Bytes(510, 'p')}), ""},
      {"plain filling 512 bytes", Typed(1, {Bytes(511, 'p')}), ""},
      {"SHA-1", Typed(2, {sha, kTrailing}), ""},
      {"MD5", Typed(3, {ref::Md5(ref::Of("pw")), kTrailing}), ""},
      {"crypt", Typed(4, {crypt}), ""},
      {"crypt with its zero", Typed(4, {crypt, kTrailing}), ""},
      {"salted SHA-1 without salt", Typed(8, {sha, kTrailing}), ""},
      {"salted SHA-1 with a 1-byte salt", Typed(8, {sha, Bytes{9}, kTrailing}), ""},
      {"salted SHA-1 with a 128-byte salt", Typed(8, {sha, kSalt128, kTrailing}), ""},
      {"empty", {}, "the value is empty"},
      {"plain type byte alone", Bytes{1}, "this one holds no password"},
      {"plain with bytes past its zero", Typed(1, {ref::Of("pw"), kTrailing, ref::Of("x")}),
       "this one has 1 byte after the zero"},
      {"longer than the server reads", Typed(1, {Bytes(512, 'p')}), "at most 512 bytes; this one has 513"},
      {"SHA-1 without its trailing byte",
       Typed(2, {sha}),
       "a type 2 value is the type byte, a 20-byte SHA-1 digest and one trailing byte (22 bytes); this one has 21"},
      {"SHA-1 type byte alone", Bytes{2}, "(22 bytes); this one has 1"},
      {"SHA-1 one byte long", Typed(2, {sha, kTrailing, kTrailing}), "this one has 23"},
      {"MD5 with a SHA-1 digest", Typed(3, {sha, kTrailing}), "16-byte MD5 digest and one trailing byte (18 bytes); this one has 22"},
      {"crypt type byte alone", Bytes{4}, "this one holds a text of 0 characters"},
      {"crypt salt only", Typed(4, {ref::Of("ab")}), "this one holds a text of 2 characters"},
      {"crypt with a bad character", Typed(4, {ref::Of("ab:defghijklm")}), "outside [./0-9A-Za-z]"},
      {"crypt $5$", Typed(4, {ref::Of("$5$salt$abcdefghijklmnop")}), "a $5$ crypt text"},
      {"crypt with bytes past its zero", Typed(4, {crypt, kTrailing, kTrailing}), "1 byte after the zero"},
      {"salted SHA-1 without its trailing byte", Typed(8, {sha}),
       "a type 8 value is the type byte, a 20-byte SHA-1 digest of the password and salt, the salt (0 to 128 bytes) "
       "and one trailing byte (22 to 150 bytes); this one has 21"},
      {"salted SHA-1 with a 129-byte salt", Typed(8, {sha, kSalt128, Bytes{1}, kTrailing}), "this one has 151"},
      {"a challenge-response type", Typed(5, {ref::Pattern(16, 0, 1), kTrailing}),
       "type 5 is not one the server can check a password against"},
      {"the Galt type", Typed(12, {ref::Pattern(16, 0, 1), kTrailing}), "type 12 is not one"},
      {"type 0", Bytes{0, 1, 2}, "type 0 is not one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = CheckPasswordHash(c.value);
    // An empty expected message demands exact acceptance; otherwise only the fragment has to
    // appear.
    if (c.message.empty()) {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace vesk::directory
