// Whole logins: the real pwdlsm.so and pwdlcm.so loaded into one host, each with
// its own facade and portability state, talking over the framework's channel.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ccs/ccsx.h"
#include "method/status.h"
#include "method/wire.h"
#include "platform/tarn/tarn_control.h"
#include "platform/tarn/tarn_host.h"
#include "platform/vesk/vesk.h"
#include "tests/support/answers.h"
#include "tests/support/module_fixture.h"
#include "tests/support/reference.h"

namespace wistra {
namespace {

using reference::CryptText;
using reference::Galt;
using reference::Join;
using reference::Md5;
using reference::Pattern;
using reference::Sha1;
using vesk::Bytes;
using vesk::ToBytes;

// --- Answers a front end hands the client, and their encoded forms ----------------

Bytes Upper(const std::string& s) {
  Bytes b = ToBytes(s);
  for (auto& c : b) c = static_cast<std::uint8_t>(std::toupper(c));
  return b;
}

Bytes ChapAnswer(const std::string& pw) { return test::ChapAnswerFor(pw, 0x42, Pattern(16, 5, 11)); }
Bytes MsChapAnswer(const std::string& pw) { return test::MsChapAnswerFor(pw, Pattern(8, 0x21, 11)); }
Bytes CifsAnswer(const std::string& pw) { return test::CifsAnswerFor(pw, Pattern(8, 0x33, 11)); }
Bytes AfpAnswer(const std::string& pw, std::uint16_t uam) {
  return test::AfpAnswerFor(pw, uam, Pattern(8, 0x44, 11), uam == 3 ? Pattern(8, 0x55, 11) : Bytes(8, 0));
}
Bytes VeskPeluAnswer(const std::string& pw) {
  return test::VeskPeluAnswerFor(Sha1(ToBytes(pw)), Bytes{1, 2, 3, 4}, Pattern(5, 0x60, 11), Pattern(7, 0x70, 11));
}

// --- The host ------------------------------------------------------------------------

struct Outcome {
  std::int32_t client = 1, server = 1;
  std::vector<std::int32_t> clientEnd, serverEnd;
};

class Logins : public test::BothModulesTest {
 protected:
  static constexpr CCS_Word kFrontEndBroker = 0x5EED;

  static void SetUpTestSuite() {
    BothModulesTest::SetUpTestSuite();
    // A front end of the client's host shares the broker's key.
    ASSERT_NE(ATBX_OpenATB(kFrontEndBroker), 0);
  }
  static void TearDownTestSuite() {
    ATBX_CloseATB(kFrontEndBroker);
    BothModulesTest::TearDownTestSuite();
  }

  static Outcome Login(vesk::Attempt& attempt) {
    const vesk::PairResult r = vesk::RunPair(attempt, client(), server());
    EXPECT_TRUE(r.client.has_value() && r.server.has_value());
    EXPECT_EQ(attempt.Allocs().outstanding, 0u);
    return {r.client.value_or(1), r.server.value_or(1), attempt.EndOutcomes(vesk::Side::kClient),
            attempt.EndOutcomes(vesk::Side::kServer)};
  }
  static void ExpectSuccess(const Outcome& o) {
    EXPECT_EQ(o.client, 0);
    EXPECT_EQ(o.server, 0);
    EXPECT_EQ(o.clientEnd, std::vector<std::int32_t>{0});
    EXPECT_EQ(o.serverEnd, std::vector<std::int32_t>{0});
  }
  static void ExpectNoMatch(const Outcome& o) {
    EXPECT_EQ(o.client, kStatusLoginFailed);
    EXPECT_EQ(o.clientEnd, std::vector<std::int32_t>{kStatusLoginFailed});
    EXPECT_EQ(o.serverEnd, std::vector<std::int32_t>{kStatusLoginFailed});
  }
  static void ExpectOutcome(const Outcome& o, bool success) {
    if (success) {
      ExpectSuccess(o);
    } else {
      ExpectNoMatch(o);
    }
  }

  // The Hedra Pivo answer: the password's Galt hash encrypted by the broker.
  static Bytes HedraPivoAnswer(const std::string& pw) {
    const Bytes answer = test::HedraPivoAnswerFor(kFrontEndBroker, pw, Bytes{1, 2, 3, 4}, Bytes{9, 8, 7, 6});
    EXPECT_FALSE(answer.empty());
    return answer;
  }
};

const std::string kPassword = "Right Pass 7";
const std::string kWrong = "wrong pass 7";
const Bytes kSalt8 = Pattern(16, 0x80, 11);
const Bytes kGaltSalt = {0xA1, 0xB2, 0xC3, 0xD4};

// A "Password Hash" value of the given type with its trailing byte, the
// framework's password value absent.
std::function<void(vesk::Attempt&)> StoredHash(Bytes value) {
  return [value](vesk::Attempt& a) {
    a.SetPasswordValueAbsent(kStatusNoSuchValue);
    a.SetPasswordHash(value);
  };
}

TEST_F(Logins, EveryStoredTypeWithTheRightAndAWrongPassword) {
  const Bytes pw = ToBytes(kPassword);
  struct Case {
    const char* name;
    std::function<void(vesk::Attempt&)> store;
    bool syncs;  // the server holds a hash and asks for the password
  } const cases[] = {
      {"password value", [](vesk::Attempt& a) { a.SetPasswordValue(kPassword); }, false},
      {"Password Hash type 1", StoredHash(Join({Bytes{1}, pw})), false},
      {"Password Hash type 2", StoredHash(Join({Bytes{2}, Sha1(pw), Bytes{0}})), true},
      {"Password Hash type 3", StoredHash(Join({Bytes{3}, Md5(pw), Bytes{0}})), true},
      {"Password Hash type 4", StoredHash(Join({Bytes{4}, CryptText(kPassword, "q7")})), true},
      {"Password Hash type 8", StoredHash(Join({Bytes{8}, Sha1(Join({pw, kSalt8})), kSalt8, Bytes{0}})), true},
      {"Galt hash",
       [pw](vesk::Attempt& a) {
         a.SetPasswordValueAbsent(kStatusNotSupported);
         a.SetPasswordHashAbsent(kStatusNoHash);
         const Bytes g = Galt(kGaltSalt, pw);
         a.SetGaltHash(g, std::span<const std::uint8_t, 4>(kGaltSalt.data(), 4));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      vesk::Attempt attempt;
      c.store(attempt);
      attempt.SetTypedPassword(kPassword);
      ExpectSuccess(Login(attempt));
      // After a login against a hash the server holds the password itself.
      if (c.syncs) {
        EXPECT_EQ(attempt.PasswordValue(), std::u16string(kPassword.begin(), kPassword.end()));
      }
    }
    {
      vesk::Attempt attempt;
      c.store(attempt);
      attempt.SetTypedPassword(kWrong);
      ExpectNoMatch(Login(attempt));
      EXPECT_TRUE(attempt.SetPasswordCalls().empty());
    }
  }
}

TEST_F(Logins, EveryDirectFormAnswerAgainstAPlainPassword) {
  struct Case {
    const char* name;
    std::uint32_t type;  // attribute 7; 0: none, the text is an encoded digest
    std::function<Bytes(const std::string&)> answer;
  } const cases[] = {
      {"plain password (type 1 opens the current form)", HASH_PLAIN, [](const std::string& pw) { return ToBytes(pw); }},
      {"CHAP", HASH_CHAP, ChapAnswer},
      {"MS-CHAP", HASH_MSCHAP, MsChapAnswer},
      {"CIFS", HASH_CIFS, CifsAnswer},
      {"CIFS encoded", 0, [](const std::string& pw) { return test::HexEncodedDigest(7, CifsAnswer(pw)); }},
      {"Hedra Pivo", HASH_HEDRA_PIVO, HedraPivoAnswer},
      {"Hedra Pivo encoded", 0, [](const std::string& pw) { return test::HexEncodedDigest(9, HedraPivoAnswer(pw)); }},
      {"AFP random-number exchange", HASH_AFP, [](const std::string& pw) { return AfpAnswer(pw, 2); }},
      {"AFP two-way exchange encoded", 0,
       [](const std::string& pw) { return test::HexEncodedDigest(10, AfpAnswer(pw, 3)); }},
      {"Vesk Pelu", HASH_VESK_PELU, VeskPeluAnswer},
      {"Vesk Pelu encoded", 0, [](const std::string& pw) { return test::VeskPeluEncodedDigest(VeskPeluAnswer(pw)); }},
  };
  for (const Case& c : cases) {
    for (const std::string& typed : {kPassword, kWrong}) {
      SCOPED_TRACE(std::string(c.name) + (typed == kPassword ? ", right password" : ", wrong password"));
      vesk::Attempt attempt;
      attempt.SetPasswordValue(kPassword);
      attempt.SetTypedPassword(c.answer(typed));
      if (c.type != 0) {
        attempt.SetTypedType(c.type);
      } else {
        attempt.SetTypedTypeAbsent(kStatusNoSuchAttribute);
      }
      ExpectOutcome(Login(attempt), typed == kPassword);
    }
  }
}

TEST_F(Logins, UppercaseFlagMatchesAMixedCaseStoredPassword) {
  struct Case {
    const char* name;
    bool flag;
    std::string typed;
    bool matches;
  } const cases[] = {
      {"case differs, flag set", true, "mIxEd CaSe pw", true},
      {"upper-cased, flag set", true, "MIXED CASE PW", true},
      {"case differs, no flag", false, "mIxEd CaSe pw", false},
      {"another password, flag set", true, "other pw", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::Attempt attempt;
    attempt.SetPasswordValue("MiXeD cAsE Pw");
    if (c.flag) attempt.SetPasswordFlags(vesk::kKindPasswordFlags22, PWDINFO_UPPERCASE_HASH);
    attempt.SetTypedPassword(c.typed);
    ExpectOutcome(Login(attempt), c.matches);
  }
}

TEST_F(Logins, UppercaseFlagWithAGaltHash) {
  // The directory's Galt hash was made from the upper-cased password; the
  // client's second entry is the Galt answer over its upper-cased copy.
  vesk::Attempt attempt;
  attempt.SetPasswordValueAbsent(kStatusNotSupported);
  attempt.SetPasswordHashAbsent(kStatusNoHash);
  const Bytes g = Galt(kGaltSalt, Upper("galt MiXed"));
  attempt.SetGaltHash(g, std::span<const std::uint8_t, 4>(kGaltSalt.data(), 4));
  attempt.SetPasswordFlags(vesk::kKindPasswordFlags22, PWDINFO_UPPERCASE_HASH);
  attempt.SetTypedPassword("galt mixed");
  ExpectSuccess(Login(attempt));
}

TEST_F(Logins, SyncAfterAHashLoginLetsAChapLoginSucceed) {
  const Bytes stored = Join({Bytes{2}, Sha1(ToBytes(kPassword)), Bytes{0}});
  // Against the hash alone a CHAP answer cannot be checked.
  {
    vesk::Attempt attempt;
    StoredHash(stored)(attempt);
    attempt.SetTypedPassword(ChapAnswer(kPassword));
    attempt.SetTypedType(HASH_CHAP);
    ExpectNoMatch(Login(attempt));
  }
  vesk::Attempt first;
  StoredHash(stored)(first);
  first.SetTypedPassword(kPassword);
  ExpectSuccess(Login(first));
  const auto synced = first.PasswordValue();
  ASSERT_TRUE(synced.has_value());

  // The next attempt reads the same directory, now with the password stored.
  vesk::Attempt second;
  second.SetPasswordValueUnits(*synced, first.PasswordValueFlags());
  second.SetPasswordHash(stored);
  second.SetTypedPassword(ChapAnswer(kPassword));
  second.SetTypedType(HASH_CHAP);
  ExpectSuccess(Login(second));
}

// Every password the method stores must stay usable. A password synced after
// a login against a hash is asked for next time as a salted SHA-1 over it and
// 16 challenge bytes, which the client answers for every password it accepts
// (up to 511 bytes), the whole password hashed. The lengths are those around
// the edges of the server's buffers.
constexpr std::size_t kLongPasswordLengths[] = {240, 241, 510, 511};

std::string LongPassword(std::size_t length) {
  std::string pw;
  for (std::size_t i = 0; i < length; ++i) pw += "Long pass phrase 0123456789 "[i % 28];
  return pw;
}

std::string WrongAtTheEnd(std::string pw) {
  pw.back() = '!';
  return pw;
}

// Logs in with pw against a stored SHA-1 digest of it, which syncs pw: into
// the password value when viaValue, else, the framework refusing it with
// `refusal` (0: the host has no MAF_SetPassword), into "Password Hash" as a
// plain text. Then pw logs in against what was stored, and a wrong one not.
void ExpectSyncedPasswordLogsInAgain(const std::string& pw, bool viaValue, std::int32_t refusal,
                                     const std::function<Outcome(vesk::Attempt&)>& login) {
  const Bytes stored = Join({Bytes{2}, Sha1(ToBytes(pw)), Bytes{0}});
  vesk::Attempt first;
  StoredHash(stored)(first);
  if (refusal != 0) first.FailCall(vesk::Call::kSetPassword, 1, refusal);
  first.SetTypedPassword(pw);
  const Outcome synced = login(first);
  EXPECT_EQ(synced.server, 0);
  EXPECT_EQ(synced.serverEnd, std::vector<std::int32_t>{0});
  const std::optional<std::u16string> value = first.PasswordValue();
  const std::optional<Bytes> attribute = first.Attribute(vesk::kKindPasswordHash, vesk::kNamePasswordHash);
  if (viaValue) {
    ASSERT_EQ(value, std::u16string(pw.begin(), pw.end()));
    ASSERT_EQ(attribute, stored);
  } else {
    ASSERT_FALSE(value.has_value());
    ASSERT_EQ(attribute, Join({Bytes{HASH_PLAIN}, ToBytes(pw)}));
  }
  for (const std::string& typed : {pw, WrongAtTheEnd(pw)}) {
    SCOPED_TRACE(typed == pw ? "the synced password" : "a wrong one");
    vesk::Attempt next;
    if (value) {
      next.SetPasswordValueUnits(*value, first.PasswordValueFlags());
    } else {
      next.SetPasswordValueAbsent(kStatusNoSuchValue);
    }
    next.SetPasswordHash(*attribute);
    next.SetTypedPassword(typed);
    const Outcome o = login(next);
    if (typed == pw) {
      EXPECT_EQ(o.client, 0);
      EXPECT_EQ(o.serverEnd, std::vector<std::int32_t>{0});
    } else {
      EXPECT_EQ(o.serverEnd, std::vector<std::int32_t>{kStatusLoginFailed});
    }
  }
}

TEST_F(Logins, LongPasswordsLogInAgainstThePasswordValueAndAfterTheirSync) {
  for (const std::size_t length : kLongPasswordLengths) {
    SCOPED_TRACE(std::to_string(length) + "-byte password");
    const std::string pw = LongPassword(length);
    for (const std::string& typed : {pw, WrongAtTheEnd(pw)}) {
      vesk::Attempt attempt;
      attempt.SetPasswordValue(pw);
      attempt.SetTypedPassword(typed);
      ExpectOutcome(Login(attempt), typed == pw);
    }
    {
      SCOPED_TRACE("stored by MAF_SetPassword");
      ExpectSyncedPasswordLogsInAgain(pw, true, 0, Login);
    }
    // The framework has no password value to store it in: the server writes
    // it as a stored plain text, one byte longer than the password.
    for (const std::int32_t refusal : {kStatusNoSuchValue, kStatusNotSupported}) {
      SCOPED_TRACE("MAF_SetPassword refused it with " + std::to_string(refusal));
      ExpectSyncedPasswordLogsInAgain(pw, false, refusal, Login);
    }
  }
}

// A host without MAF_SetPassword: every sync is written as a stored plain text.
class LoginsWithoutSetPassword : public Logins {
 protected:
  static void SetUpTestSuite() { LoadModules(vesk::kAllHostCalls & ~vesk::kSetPassword); }
  static void TearDownTestSuite() { BothModulesTest::TearDownTestSuite(); }
};

TEST_F(LoginsWithoutSetPassword, LongPasswordsLogInAgainAfterTheirSync) {
  for (const std::size_t length : kLongPasswordLengths) {
    SCOPED_TRACE(std::to_string(length) + "-byte password");
    ExpectSyncedPasswordLogsInAgain(LongPassword(length), false, 0, Login);
  }
}

TEST_F(Logins, EachModuleCallsTheCryptoServiceUnderItsOwnIdentifier) {
  std::uint32_t clientId = 0, serverId = 0;
  // Against a stored SHA-1 digest only the client digests; a CHAP answer only the server.
  {
    vesk::Attempt attempt;
    StoredHash(Join({Bytes{2}, Sha1(ToBytes(kPassword)), Bytes{0}}))(attempt);
    attempt.SetTypedPassword(kPassword);
    TarnControl_Reset();
    ExpectSuccess(Login(attempt));
    ASSERT_EQ(TarnControl_LastModule("CCSX_Digest", &clientId), 0);
    EXPECT_EQ(TarnControl_CallCountFor("CCSX_Digest", clientId), TarnControl_CallCount("CCSX_Digest"));
  }
  {
    vesk::Attempt attempt;
    attempt.SetPasswordValue(kPassword);
    attempt.SetTypedPassword(ChapAnswer(kPassword));
    attempt.SetTypedType(HASH_CHAP);
    TarnControl_Reset();
    ExpectSuccess(Login(attempt));
    ASSERT_EQ(TarnControl_LastModule("CCSX_Digest", &serverId), 0);
    EXPECT_EQ(TarnControl_CallCountFor("CCSX_Digest", serverId), TarnControl_CallCount("CCSX_Digest"));
  }
  EXPECT_NE(clientId, serverId);
  EXPECT_NE(TarnControl_IsRegistered(clientId), 0);
  EXPECT_NE(TarnControl_IsRegistered(serverId), 0);
}

TEST_F(Logins, ConcurrentLoginsEachSeeOnlyTheirOwnPassword) {
  // Each attempt's state belongs to its own call: logins on many threads at
  // once in both modules succeed with their own password and fail with a
  // neighbour's.
  constexpr int kAttempts = 8;
  std::vector<std::unique_ptr<vesk::Attempt>> attempts;
  for (int i = 0; i < kAttempts; ++i) {
    attempts.push_back(std::make_unique<vesk::Attempt>());
    attempts.back()->SetPasswordValue("user pw " + std::to_string(i));
    attempts.back()->SetTypedPassword("user pw " + std::to_string(i % 2 == 0 ? i : i - 1));
  }
  std::vector<vesk::PairResult> results(kAttempts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i) {
    threads.emplace_back([&, i] { results[i] = vesk::RunPair(*attempts[i], client(), server()); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kAttempts; ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i));
    EXPECT_EQ(results[i].client, std::optional<std::int32_t>(i % 2 == 0 ? 0 : kStatusLoginFailed));
    EXPECT_EQ(attempts[i]->Allocs().outstanding, 0u);
  }
}

}  // namespace
}  // namespace wistra
