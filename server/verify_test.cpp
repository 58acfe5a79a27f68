// Every row of the verification table, matching and not, through the real
// pwdlsm.so: the answer goes in by its own type (direct form) or as asked for
// (current form), and the verdict comes back. Expected answers are built here
// with Nettle, libxcrypt and the broker, never with the module's routines.
#include <algorithm>
#include <functional>

#include "ccs/ccsx.h"
#include "method/status.h"
#include "platform/tarn/tarn_control.h"
#include "server/lsm_test_env.h"
#include "tests/support/answers.h"

namespace lsm_test {
namespace {

using namespace wistra;

constexpr std::string_view kPassword = "MiXed Case";
constexpr std::string_view kOther = "MiXad Case";  // differs within the first 8 bytes, all crypt and AFP read
const Bytes kSalt16 = Of("sixteen salt byt");
const Bytes kChallenge8 = Of("8 bytes!");

using Store = std::function<void(vesk::Attempt&)>;
using wistra::test::ChapAnswer;

Store Plain(std::string_view password = kPassword) {
  return [p = std::string(password)](vesk::Attempt& a) { a.SetPasswordValue(p); };
}
Store Stored(Bytes value) {
  return [value](vesk::Attempt& a) {
    a.SetPasswordValueAbsent(kStatusNoSuchValue);
    a.SetPasswordHash(value);
  };
}
Store GaltStored(std::span<const std::uint8_t, 4> salt) {
  Bytes hash = Galt(salt, kPassword);
  std::array<std::uint8_t, 4> s;
  std::copy(salt.begin(), salt.end(), s.begin());
  return [hash, s](vesk::Attempt& a) {
    a.SetPasswordValueAbsent(kStatusNoSuchValue);
    a.SetPasswordHashAbsent(kStatusNoHash);
    a.SetGaltHash(hash, s);
  };
}

Bytes MsChapAnswer(std::string_view password) { return wistra::test::MsChapAnswerFor(password, kChallenge8); }
Bytes CifsAnswer(std::string_view password) { return wistra::test::CifsAnswerFor(password, kChallenge8); }
Bytes AfpAnswer(std::string_view password) { return wistra::test::AfpAnswerFor(password, 2, kChallenge8); }
Bytes VeskPeluAnswer(std::string_view password) {
  return wistra::test::VeskPeluAnswerFor(Sha1(Of(password)), Of("salt"), Of("data A"), Of("the B data"));
}

// The broker's encryption of the Galt hash, made by another front end that
// shares the broker's key.
Bytes HedraPivoAnswer(std::string_view password) {
  const CCS_Word ownHandle = 0x5157;
  if (ATBX_OpenATB(ownHandle) == 0) return {};
  const Bytes answer = wistra::test::HedraPivoAnswerFor(ownHandle, password, Le32(0x1234), Bytes{9, 8, 7, 6});
  ATBX_CloseATB(ownHandle);
  return answer;
}

Bytes Flipped(Bytes b, std::size_t at) {
  b.at(at) ^= 0x01;
  return b;
}

struct Row {
  const char* name;
  Store store;
  std::int32_t answerType;
  std::optional<Bytes> matching;  // none: nothing matches this pairing
  std::vector<Bytes> mismatching;
};

class VerifyTest : public LsmTest {};

TEST_F(VerifyTest, EveryRowMatchesItsAnswerAndNothingElse) {
  const Bytes sha1 = Sha1(Of(kPassword)), md5 = Md5(Of(kPassword));
  const Bytes crypt = CryptWithZero(kPassword, "ab"), cryptOther = CryptWithZero(kOther, "ab");
  const std::string cryptText(crypt.begin(), crypt.end() - 1);
  const Bytes salted = Join({Sha1(Join({Of(kPassword), kSalt16})), kSalt16});
  const Bytes chapResponse = Md5(Join({Bytes{7}, Of(kPassword), kChallenge8}));
  const Bytes chap = ChapAnswer(7, kChallenge8, 8, chapResponse, 16);
  const Bytes kChallenge32 = Of("thirty-two bytes of a challenge!");
  const Bytes hedra = HedraPivoAnswer(kPassword);
  ASSERT_FALSE(hedra.empty());
  const std::array<std::uint8_t, 4> galtSalt = {1, 2, 3, 4};

  const std::vector<Row> rows = {
      // Equal types.
      {"1 against 1", Plain(), HASH_PLAIN, Of(kPassword),
       {Of(kOther), Join({Of(kPassword), Bytes{0}}), Of(kPassword.substr(1))}},
      {"2 against 2", Stored(StoredValue(2, sha1)), HASH_SHA1, sha1,
       {Flipped(sha1, 19), Bytes(sha1.begin(), sha1.end() - 1)}},
      {"3 against 3", Stored(StoredValue(3, md5)), HASH_MD5, md5, {Flipped(md5, 0), Join({md5, Bytes{0}})}},
      {"4 against 4 (with its zero)", Stored(StoredText(4, cryptText)), HASH_CRYPT, crypt,
       {cryptOther, Bytes(crypt.begin(), crypt.end() - 2)}},
      {"4 against 4 (without its zero)", Stored(StoredText(4, cryptText)), HASH_CRYPT,
       Bytes(crypt.begin(), crypt.end() - 1), {}},
      {"8 against 8", Stored(StoredValue(8, salted)), HASH_SALTED_SHA1, Join({Bytes(salted.begin(), salted.begin() + 20), Of("any tail")}),
       {Bytes(salted.begin(), salted.begin() + 19), Flipped(Bytes(salted.begin(), salted.begin() + 20), 5)}},
      {"9 against 9, byte for byte", Stored(StoredValue(9, Of("opaque"))), HASH_HEDRA_PIVO, Of("opaque"),
       {Of("opaquf")}},
      // Against a stored plain password.
      {"8 against 1 (no extra data in the direct form)", Plain(), HASH_SALTED_SHA1, sha1,
       {Sha1(Join({Of(kPassword), Of("x")})), Bytes(sha1.begin(), sha1.end() - 1)}},
      {"2 against 1", Plain(), HASH_SHA1, sha1, {Flipped(sha1, 3), Join({sha1, Bytes{0}})}},
      {"3 against 1", Plain(), HASH_MD5, md5, {Md5(Of(kOther))}},
      {"4 against 1", Plain(), HASH_CRYPT, CryptWithZero(kPassword, "xy"),
       {CryptWithZero(kOther, "xy"), Join({CryptWithZero(kPassword, "xy"), Bytes{0}}), Of("x")}},
      {"5 against 1", Plain(), HASH_CHAP, chap,
       {Bytes(chap.begin(), chap.end() - 1), Join({chap, Bytes{0}}), ChapAnswer(7, kChallenge8, 8, Flipped(chapResponse, 2), 16),
        // Lengths past the 32-byte fields (a check that read on would leave
        // the record: the sanitizer build sees that).
        ChapAnswer(7, kChallenge32, 33, Md5(Join({Bytes{7}, Of(kPassword), kChallenge32, Bytes{0}})), 16),
        ChapAnswer(7, kChallenge32, 200, chapResponse, 16),
        ChapAnswer(7, kChallenge8, 8, chapResponse, 33)}},
      {"6 against 1", Plain(), HASH_MSCHAP, MsChapAnswer(kPassword), {MsChapAnswer(kOther)}},
      {"7 against 1", Plain(), HASH_CIFS, CifsAnswer(kPassword), {CifsAnswer(kOther)}},
      {"9 against 1", Plain(), HASH_HEDRA_PIVO, hedra, {Flipped(hedra, hedra.size() - 1)}},
      {"10 against 1", Plain(), HASH_AFP, AfpAnswer(kPassword), {AfpAnswer(kOther)}},
      {"11 against 1", Plain(), HASH_VESK_PELU, VeskPeluAnswer(kPassword), {VeskPeluAnswer(kOther)}},
      // A plain-password answer against a stored digest.
      {"1 against 8", Stored(StoredValue(8, salted)), HASH_PLAIN, Of(kPassword), {Of(kOther), Of("MIXED CASE")}},
      {"1 against 8 without salt", Stored(StoredValue(8, sha1)), HASH_PLAIN, std::nullopt, {Of(kPassword)}},
      {"1 against 2", Stored(StoredValue(2, sha1)), HASH_PLAIN, Of(kPassword), {Of(kOther)}},
      {"1 against 3", Stored(StoredValue(3, md5)), HASH_PLAIN, Of(kPassword), {Of(kOther)}},
      {"1 against 4", Stored(StoredText(4, cryptText)), HASH_PLAIN, Of(kPassword), {Of(kOther)}},
      {"1 against 4 too short for a salt", Stored(StoredText(4, "a")), HASH_PLAIN, std::nullopt, {Of(kPassword)}},
      // Pairings no row covers.
      {"1 against 12", GaltStored(galtSalt), HASH_PLAIN, std::nullopt, {Of(kPassword)}},
      {"7 against 2", Stored(StoredValue(2, sha1)), HASH_CIFS, std::nullopt, {CifsAnswer(kPassword)}},
      {"2 against 3", Stored(StoredValue(3, md5)), HASH_SHA1, std::nullopt, {sha1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.matching) {
      vesk::Attempt attempt;
      row.store(attempt);
      EXPECT_EQ(DirectVerdict(attempt, row.answerType, *row.matching), 1u) << "the right answer";
    }
    for (std::size_t i = 0; i < row.mismatching.size(); ++i) {
      SCOPED_TRACE("wrong answer " + std::to_string(i));
      vesk::Attempt attempt;
      row.store(attempt);
      EXPECT_EQ(DirectVerdict(attempt, row.answerType, row.mismatching[i]), 0u);
      EXPECT_EQ(attempt.Allocs().outstanding, 0u);
    }
  }
}

// A stored crypt text proves something only when crypt could have made it: 13
// characters of crypt's alphabet. Anything else would be matched by a client
// that echoes the salt it was offered, which then stores a password of its own.
TEST_F(VerifyTest, OnlyAWellFormedStoredCryptTextCanBeMatched) {
  const Bytes crypt = CryptWithZero(kPassword, "ab");
  const std::string real(crypt.begin(), crypt.end() - 1);
  ASSERT_EQ(real.size(), 13u);
  struct Case {
    const char* name;
    Bytes value;  // the "Password Hash" value
    std::uint32_t verdict;  // for the answer that repeats the stored text and its zero
  };
  const std::vector<Case> cases = {
      {"type byte alone", Bytes{HASH_CRYPT}, 0},
      {"empty text", Bytes{HASH_CRYPT, 0}, 0},
      {"a text equal to its salt", Bytes{HASH_CRYPT, 'a', 'b'}, 0},
      {"12 characters", StoredText(HASH_CRYPT, real.substr(0, 12)), 0},
      {"14 characters", StoredText(HASH_CRYPT, real + "x"), 0},
      {"a character outside crypt's alphabet", StoredText(HASH_CRYPT, real.substr(0, 12) + "!"), 0},
      {"a salt outside crypt's alphabet", StoredText(HASH_CRYPT, "a$" + real.substr(2)), 0},
      {"a real crypt text", StoredText(HASH_CRYPT, real), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes text(c.value.begin() + 1, std::find(c.value.begin() + 1, c.value.end(), 0));
    {
      // The stored text itself, and the plain password, in the direct form.
      vesk::Attempt attempt;
      Stored(c.value)(attempt);
      EXPECT_EQ(DirectVerdict(attempt, HASH_CRYPT, Join({text, Bytes{0}})), c.verdict);
    }
    {
      vesk::Attempt attempt;
      Stored(c.value)(attempt);
      EXPECT_EQ(DirectVerdict(attempt, HASH_PLAIN, Of(kPassword)), c.verdict);
    }
    // The current form: the offered extra data echoed with a zero, asking to
    // sync a password of the client's choosing.
    vesk::Attempt attempt;
    Stored(c.value)(attempt);
    {
      Session run(*this, attempt);
      Offer offer;
      ASSERT_TRUE(Open(run.client, &offer));
      ASSERT_EQ(offer.record.hashId, HASH_CRYPT);
      Answer(run.client, HASH_CRYPT, ANSWER_PASSWORD_CHANGE, Join({offer.extra, Bytes{0}}));
      const std::optional<std::uint32_t> verdict = Verdict(run.client);
      EXPECT_EQ(verdict, 0u);
      if (verdict == 1u) run.client.SendX(Join({Of("chosen by the client"), Bytes{0}}));
      EXPECT_EQ(run.server.Join(), 0);
    }
    EXPECT_TRUE(attempt.SetPasswordCalls().empty());
    EXPECT_TRUE(attempt.PutAttributeCalls().empty());
  }
}

// A stored SHA-1 or MD5 value proves something only when it holds its whole
// digest and trailing byte: any other length is a damaged record, matched by
// nothing, neither an answer that repeats it nor the password itself, so that
// no client can sync a password of its choosing after echoing a stub.
TEST_F(VerifyTest, OnlyAWholeStoredDigestCanBeMatched) {
  const Bytes sha1 = Sha1(Of(kPassword)), md5 = Md5(Of(kPassword));
  struct Case {
    const char* name;
    std::int8_t type;
    Bytes data;  // between the type byte and the trailing byte
    std::uint32_t verdict;
  };
  const std::vector<Case> cases = {
      {"SHA-1 of one byte", HASH_SHA1, Bytes{0x41}, 0},
      {"SHA-1 of no byte", HASH_SHA1, Bytes{}, 0},
      {"SHA-1 one byte short", HASH_SHA1, Bytes(sha1.begin(), sha1.end() - 1), 0},
      {"SHA-1 one byte long", HASH_SHA1, Join({sha1, Bytes{0x41}}), 0},
      {"whole SHA-1", HASH_SHA1, sha1, 1},
      {"MD5 of one byte", HASH_MD5, Bytes{0x41}, 0},
      {"MD5 one byte short", HASH_MD5, Bytes(md5.begin(), md5.end() - 1), 0},
      {"MD5 the length of a SHA-1", HASH_MD5, Join({md5, Bytes{1, 2, 3, 4}}), 0},
      {"whole MD5", HASH_MD5, md5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      vesk::Attempt attempt;
      Stored(StoredValue(c.type, c.data))(attempt);
      EXPECT_EQ(DirectVerdict(attempt, HASH_PLAIN, Of(kPassword)), c.verdict);
    }
    // The stored data itself as a same-type answer, asking to sync a password
    // of the client's choosing.
    vesk::Attempt attempt;
    Stored(StoredValue(c.type, c.data))(attempt);
    {
      Session run(*this, attempt);
      run.client.Send(vesk::Le32s({static_cast<std::uint32_t>(c.type), ANSWER_PASSWORD_CHANGE}));
      run.client.Send(c.data.empty() ? Bytes{0} : c.data);
      const std::optional<std::uint32_t> verdict = Verdict(run.client);
      EXPECT_EQ(verdict, c.verdict);
      if (verdict == 1u) {
        run.client.SendX(Join({Of("chosen by the client"), Bytes{0}}));
        EXPECT_TRUE(vesk::ExpectMessage(run.client, vesk::Le32(1)));
      }
      EXPECT_EQ(run.server.Join(), 0);
    }
    if (c.verdict == 0) {
      EXPECT_TRUE(attempt.SetPasswordCalls().empty());
      EXPECT_TRUE(attempt.PutAttributeCalls().empty());
    }
    // Nothing new in the trace: a damaged record fails as a mismatch does.
    EXPECT_EQ(LinesWith(attempt, "PWD LSM: login").back(),
              c.verdict == 1 ? "PWD LSM: login successful" : "PWD LSM: login failed");
  }
}

// Only a concatenation needs a buffer of the framework's: a single input is
// hashed where it lies, so that a right answer does not depend on an
// allocation that could fail.
TEST_F(VerifyTest, OnlyConcatenationsTakeABuffer) {
  struct Case {
    const char* name;
    Store store;
    bool currentForm;  // answered to the offered challenge
    std::int32_t type;
    std::function<Bytes(const Offer&)> answer;
    bool concatenation;
  };
  const auto fixed = [](Bytes b) { return [b](const Offer&) { return b; }; };
  const Bytes sha1 = Sha1(Of(kPassword)), md5 = Md5(Of(kPassword));
  const Bytes crypt = CryptWithZero(kPassword, "ab");
  const Bytes salted = Join({Sha1(Join({Of(kPassword), kSalt16})), kSalt16});
  const Bytes chap = ChapAnswer(7, kChallenge8, 8, Md5(Join({Bytes{7}, Of(kPassword), kChallenge8})), 16);
  const std::vector<Case> cases = {
      {"2 against 1", Plain(), false, HASH_SHA1, fixed(sha1), false},
      {"3 against 1", Plain(), false, HASH_MD5, fixed(md5), false},
      {"1 against 2", Stored(StoredValue(2, sha1)), false, HASH_PLAIN, fixed(Of(kPassword)), false},
      {"1 against 3", Stored(StoredValue(3, md5)), false, HASH_PLAIN, fixed(Of(kPassword)), false},
      {"4 against 1", Plain(), false, HASH_CRYPT, fixed(CryptWithZero(kPassword, "xy")), false},
      {"1 against 4", Stored(StoredText(4, std::string(crypt.begin(), crypt.end() - 1))), false, HASH_PLAIN,
       fixed(Of(kPassword)), false},
      {"8 against 1 without extra data", Plain(), false, HASH_SALTED_SHA1, fixed(sha1), false},
      {"8 against 1 with the challenge", Plain(), true, HASH_SALTED_SHA1,
       [](const Offer& o) { return Sha1(Join({Of(kPassword), o.extra})); }, true},
      {"1 against 8", Stored(StoredValue(8, salted)), false, HASH_PLAIN, fixed(Of(kPassword)), true},
      {"5 against 1", Plain(), false, HASH_CHAP, fixed(chap), true},
  };
  // One attempt; without an answer the client sends an empty one, so that the
  // server ends just before verifying.
  const auto play = [this](vesk::Attempt& attempt, const Case& c, bool answer) -> std::optional<std::uint32_t> {
    Session run(*this, attempt);
    Offer offer;
    if (c.currentForm && !Open(run.client, &offer)) return std::nullopt;
    if (!answer) {
      Answer(run.client, c.type, 0, {});
      EXPECT_EQ(run.server.Join(), kStatusLoginFailed);
      return std::nullopt;
    }
    Answer(run.client, c.type, 0, c.answer(offer));
    const std::optional<std::uint32_t> verdict = Verdict(run.client);
    EXPECT_EQ(run.server.Join(), 0);
    return verdict;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t beforeVerifying = 0;
    {
      vesk::Attempt attempt;
      c.store(attempt);
      play(attempt, c, false);
      beforeVerifying = attempt.Allocs().calls;
    }
    {
      vesk::Attempt attempt;
      c.store(attempt);
      EXPECT_EQ(play(attempt, c, true), 1u);
      EXPECT_EQ(attempt.Allocs().calls - beforeVerifying, c.concatenation ? 1u : 0u) << "buffers taken to verify";
    }
    // Every allocation made while verifying fails.
    vesk::Attempt attempt;
    c.store(attempt);
    attempt.FailMalloc(static_cast<std::uint32_t>(beforeVerifying + 1));
    EXPECT_EQ(play(attempt, c, true), c.concatenation ? 0u : 1u);
    EXPECT_LE(attempt.Allocs().calls, beforeVerifying + 1);
    EXPECT_EQ(attempt.Allocs().outstanding, 0u);
  }
}

// A Galt answer is always handed to the Galt compare, which refuses one
// without a salt and challenge of its own and says so in the trace.
TEST_F(VerifyTest, GaltAnswerWithoutTheExtraDataIsRefusedByTheGaltCompare) {
  const std::array<std::uint8_t, 4> salt = {5, 6, 7, 8};
  const Bytes galtHash = Galt(salt, kPassword);
  struct Case {
    const char* name;
    Store store;
  };
  const std::vector<Case> cases = {
      {"a \"Password Hash\" value of type 12 brings no extra data", Stored(StoredValue(HASH_GALT, galtHash))},
      {"the Galt challenge was not drawn",
       [&](vesk::Attempt& a) {
         GaltStored(salt)(a);
         ASSERT_EQ(TarnControl_FailNext("ATX_GetRandom", -7020, 1), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::Attempt attempt;
    c.store(attempt);
    EXPECT_EQ(DirectVerdict(attempt, HASH_GALT, Sha1(galtHash)), 0u);
    EXPECT_EQ(LinesWith(attempt, "PWD LSM: doRimoGALTCompare"),
              (std::vector<std::string>{"PWD LSM: doRimoGALTCompare",
                                        "PWD LSM: doRimoGALTCompare returning " + std::to_string(kStatusBadArgument)}));
  }
}

// The rows that need this attempt's extra data: the answer must be made from
// what the server offered, not from other bytes.
TEST_F(VerifyTest, AnswersToTheOfferedChallenge) {
  struct Case {
    const char* name;
    Store store;
    std::function<Bytes(const Offer&)> answer;
    std::uint32_t verdict;
  };
  const std::array<std::uint8_t, 4> salt = {5, 6, 7, 8};
  const Bytes galtHash = Galt(salt, kPassword);
  const auto tail = [](const Offer& o) { return Bytes(o.extra.begin() + 4, o.extra.end()); };
  const std::vector<Case> cases = {
      {"8 against 1, this challenge", Plain(),
       [](const Offer& o) { return Sha1(Join({Of(kPassword), o.extra})); }, 1},
      {"8 against 1, other bytes", Plain(), [](const Offer&) { return Sha1(Join({Of(kPassword), kSalt16})); }, 0},
      {"12 against 12", GaltStored(salt), [&](const Offer& o) { return Sha1(Join({galtHash, tail(o)})); }, 1},
      {"12 against 12, 19 bytes", GaltStored(salt),
       [&](const Offer& o) { Bytes a = Sha1(Join({galtHash, tail(o)})); a.pop_back(); return a; }, 0},
      {"12 against 12, 21 bytes", GaltStored(salt),
       [&](const Offer& o) { return Join({Sha1(Join({galtHash, tail(o)})), Bytes{0}}); }, 0},
      {"12 against 12, other challenge", GaltStored(salt),
       [&](const Offer&) { return Sha1(Join({galtHash, kSalt16})); }, 0},
      // The record falls to the Galt hash, but the stored secret is looked up
      // afresh and that lookup ends at the password value's status.
      {"12 offered after the value said no hash", [&](vesk::Attempt& a) {
         GaltStored(salt)(a);
         a.SetPasswordValueAbsent(kStatusNoHash);
       }, [&](const Offer& o) { return Sha1(Join({galtHash, tail(o)})); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::Attempt attempt;
    c.store(attempt);
    Session run(*this, attempt);
    Offer offer;
    ASSERT_TRUE(Open(run.client, &offer));
    Answer(run.client, offer.record.hashId, 0, c.answer(offer));
    EXPECT_EQ(Verdict(run.client), c.verdict);
    EXPECT_EQ(run.server.Join(), 0);
  }
}

// Upper-cased entries of a multi-hash answer match a stored plain password
// that upper-cases to the same text; only upcase 1 upper-cases.
TEST_F(VerifyTest, MultiHashEntriesCompareUpperCasedWhenAsked) {
  struct Case {
    const char* name;
    std::function<Bytes(std::span<const std::uint8_t> right, std::span<const std::uint8_t> upper)> message;
    std::uint32_t verdict;
  };
  const auto entries = [](std::initializer_list<std::pair<std::uint32_t, Bytes>> list, std::uint32_t count) {
    Bytes out = Le32(count);
    for (const auto& [upcase, bytes] : list) out = Join({out, Le32(upcase), Le32(static_cast<std::uint32_t>(bytes.size())), bytes});
    return out;
  };
  const std::vector<Case> cases = {
      {"upper-cased hash in the second entry",
       [&](auto, auto upper) { return entries({{0, Bytes(upper.begin(), upper.end())}, {1, Bytes(upper.begin(), upper.end())}}, 2); }, 1},
      {"hash as typed in the first entry",
       [&](auto right, auto) { return entries({{0, Bytes(right.begin(), right.end())}, {1, Bytes(20)}}, 2); }, 1},
      {"upcase 2 does not upper-case",
       [&](auto, auto upper) { return entries({{0, Bytes(upper.begin(), upper.end())}, {2, Bytes(upper.begin(), upper.end())}}, 2); }, 0},
      {"count 1 ends the walk before the match",
       [&](auto, auto upper) { return entries({{0, Bytes(20)}, {1, Bytes(upper.begin(), upper.end())}}, 1); }, 0},
      {"count 0", [&](auto right, auto) { return entries({{0, Bytes(right.begin(), right.end())}}, 0); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::Attempt attempt;
    attempt.SetPasswordValue(std::string(kPassword));
    attempt.SetPasswordFlags(22, PWDINFO_UPPERCASE_HASH);
    Session run(*this, attempt);
    Offer offer;
    ASSERT_TRUE(Open(run.client, &offer));
    ASSERT_NE(offer.record.flags & PWDINFO_UPPERCASE_HASH, 0u);
    const Bytes right = Sha1(Join({Of(kPassword), offer.extra}));
    const Bytes upper = Sha1(Join({Of("MIXED CASE"), offer.extra}));
    Answer(run.client, HASH_SALTED_SHA1, ANSWER_MULTI_HASHES, c.message(right, upper));
    EXPECT_EQ(Verdict(run.client), c.verdict);
    EXPECT_EQ(run.server.Join(), 0);
    EXPECT_EQ(LinesWith(attempt, "PWD LSM: Calling"), std::vector<std::string>{"PWD LSM: Calling multiHashVerify"});
  }
}

}  // namespace
}  // namespace lsm_test
