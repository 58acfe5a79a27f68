// Whole attempts of the real pwdlsm.so, the client scripted byte by byte: the
// failure table, the edge cases of the exchange and the sync step.
#include <functional>

#include "method/status.h"
#include "platform/tarn/tarn_control.h"
#include "server/lsm_test_env.h"

namespace lsm_test {
namespace {

using namespace wistra;

// Every test logs in with this value, either stored as the plain password or as its SHA-1.
constexpr std::string_view kPassword = "Correct Horse";

class LsmFlowTest : public LsmTest {};

// How a scripted attempt goes, and what the server must have done by the end.
struct FailureCase {
  // name labels the case in the failure output through SCOPED_TRACE.
  const char* name;
  // prepare sets up the framework's state and its injected failures before the server runs.
  std::function<void(vesk::Attempt&)> prepare;
  // play scripts the client's messages.
  std::function<void(vesk::Peer&)> play;
  // result is the value the server entry must return, which is not always the MAF_End outcome.
  std::int32_t result;
  // Message sizes the server sends, in order.
  std::vector<std::size_t> sent;
};

// Every case must begin once, end once with kStatusLoginFailed, trace from "started" to "login
// failed" and release every allocation, whatever result the entry returns.
TEST_F(LsmFlowTest, EveryFailureEndsOnceWithItsStatus) {
  const auto plain = [](vesk::Attempt& a) { a.SetPasswordValue(std::string(kPassword)); };
  // A marker as the first message selects the current form; any other first message is taken as
  // the direct form's answer header.
  const auto marker = [](vesk::Peer& c) { c.Send(vesk::Le32s({PROTOCOL_MARKER, 0})); };
  // The marker followed by version 1 is a complete opening, to which the server answers with the
  // 16-byte record.
  const auto opening = [&](vesk::Peer& c) {
    marker(c);
    c.Send(vesk::Le32(1));
  };
  // The sent column traces the server's side: {16} is the record alone, {16, 16} is the record and
  // then the 16-byte challenge, and {4} is a verdict word.
  const std::vector<FailureCase> cases = {
      {"first message empty", plain, [](vesk::Peer& c) { c.SendEmpty(); }, kStatusLoginFailed, {}},
      {"version message empty", plain, [&](vesk::Peer& c) { marker(c); c.SendEmpty(); }, kStatusLoginFailed, {}},
      {"version 2", plain, [&](vesk::Peer& c) { marker(c); c.Send(vesk::Le32(2)); }, kStatusNotSupported, {16}},
      {"marker in a longer first message, version 0", plain,
       [](vesk::Peer& c) { c.Send(vesk::Le32s({PROTOCOL_MARKER, 7, 9})); c.Send(vesk::Le32(0)); },
       kStatusNotSupported, {16}},
      {"no password information", [](vesk::Attempt&) {}, opening, kStatusNoHash, {16}},
      {"answer header empty", plain, [&](vesk::Peer& c) { opening(c); c.SendEmpty(); },
       kStatusEmptyAnswerHeader, {16, 16}},
      {"answer empty", plain,
       [&](vesk::Peer& c) { opening(c); c.Send(vesk::Le32s({HASH_SALTED_SHA1, 0})); c.SendEmpty(); },
       kStatusLoginFailed, {16, 16}},
      {"direct answer empty", plain,
       [](vesk::Peer& c) { c.Send(vesk::Le32s({HASH_PLAIN, 0})); c.SendEmpty(); }, kStatusLoginFailed, {}},
      {"first read fails", [&](vesk::Attempt& a) { plain(a); a.FailCall(vesk::Call::kRead, 1, -7001); },
       [](vesk::Peer&) {}, -7001, {}},
      {"answer read fails", [&](vesk::Attempt& a) { plain(a); a.FailCall(vesk::Call::kRead, 2, -7002); },
       [](vesk::Peer& c) { c.Send(vesk::Le32s({HASH_PLAIN, 0})); }, -7002, {}},
      // A framework that reports more than the message buffer holds is not
      // believed, whatever it wrote.
      {"first read reports more than the buffer",
       [&](vesk::Attempt& a) { plain(a); a.MisreportReadLength(vesk::Call::kRead, Side::kServer, 1, 16385); },
       [](vesk::Peer& c) { c.Send(vesk::Le32s({HASH_PLAIN, 0})); }, kStatusMafMessageTooLong, {}},
      {"answer read reports more than the buffer",
       [&](vesk::Attempt& a) { plain(a); a.MisreportReadLength(vesk::Call::kRead, Side::kServer, 2, 0xFFFFFFFF); },
       [](vesk::Peer& c) { c.Send(vesk::Le32s({HASH_PLAIN, 0})); c.Send(Of(kPassword)); }, kStatusMafMessageTooLong,
       {}},
      {"record send fails", [&](vesk::Attempt& a) { plain(a); a.FailCall(vesk::Call::kWrite, 1, -7003); },
       opening, -7003, {}},
      {"extra data send fails", [&](vesk::Attempt& a) { plain(a); a.FailCall(vesk::Call::kWrite, 2, -7004); },
       opening, -7004, {16}},
      {"verdict send fails", [&](vesk::Attempt& a) { plain(a); a.FailCall(vesk::Call::kWrite, 1, -7005); },
       [](vesk::Peer& c) { c.Send(vesk::Le32s({HASH_PLAIN, 0})); c.Send(Of(kPassword)); }, -7005, {}},
      {"answer does not match", plain,
       [](vesk::Peer& c) { c.Send(vesk::Le32s({HASH_PLAIN, 0})); c.Send(Of("Correct Horsf")); }, kStatusOk, {4}},
  };
  // Each case gets a fresh attempt, so counts, traces and allocations never carry over from the
  // case before.
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::Attempt attempt;
    c.prepare(attempt);
    {
      Session run(*this, attempt);
      c.play(run.client);
      std::vector<std::size_t> sent;
      while (auto m = run.client.Receive(std::chrono::milliseconds(5000))) sent.push_back(m->bytes.size());
      EXPECT_EQ(run.server.Join(), c.result);
      EXPECT_EQ(sent, c.sent);
    }
    // BeginCount checks that MAF_Begin ran once in each case, the failing ones included.
    EXPECT_EQ(attempt.BeginCount(Side::kServer), 1u);
    // Even "answer does not match", whose result is 0 because its verdict was sent, must end as a
    // failed login.
    EXPECT_EQ(attempt.EndOutcomes(Side::kServer), std::vector<std::int32_t>{kStatusLoginFailed});
    const std::vector<std::string> lines = attempt.TraceLines(Side::kServer);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "PWD LSM: started");
    EXPECT_EQ(lines.back(), "PWD LSM: login failed");
    EXPECT_EQ(attempt.Allocs().outstanding, 0u);
  }
}

// Version 2 is refused inside the record: the record still goes out with kStatusNotSupported, no
// challenge follows, and that status becomes the result.
TEST_F(LsmFlowTest, VersionRefusalIsSentInTheRecord) {
  vesk::Attempt attempt;
  attempt.SetPasswordValue(std::string(kPassword));
  Session run(*this, attempt);
  Offer offer;
  ASSERT_TRUE(Open(run.client, &offer, 2));
  EXPECT_EQ(offer.record.status, kStatusNotSupported);
  EXPECT_TRUE(vesk::ExpectNoMore(run.client));
  EXPECT_EQ(run.server.Join(), kStatusNotSupported);
}

// Both failures return before MAF_Begin succeeds, so MAF_End must never be called; the trace holds
// only "started", which is written before the buffer is allocated.
TEST_F(LsmFlowTest, NoBufferOrNoBeginMeansNoEnd) {
  {
    SCOPED_TRACE("message buffer not allocated");
    vesk::Attempt attempt;
    attempt.FailMalloc(1);
    Session run(*this, attempt);
    EXPECT_EQ(run.server.Join(), kStatusNoMemory);
    EXPECT_EQ(attempt.BeginCount(Side::kServer), 0u);
    EXPECT_TRUE(attempt.EndOutcomes(Side::kServer).empty());
    EXPECT_EQ(attempt.TraceLines(Side::kServer), std::vector<std::string>{"PWD LSM: started"});
  }
  {
    SCOPED_TRACE("MAF_Begin fails");
    vesk::Attempt attempt;
    attempt.FailBegin(-7010);
    Session run(*this, attempt);
    EXPECT_EQ(run.server.Join(), -7010);
    EXPECT_TRUE(attempt.EndOutcomes(Side::kServer).empty());
    EXPECT_EQ(attempt.TraceLines(Side::kServer), std::vector<std::string>{"PWD LSM: started"});
    // The message buffer allocated before the failed MAF_Begin must be released all the same.
    EXPECT_EQ(attempt.Allocs().outstanding, 0u);
  }
}

// A plain password is asked for as salted SHA-1 over 16 bytes drawn afresh.
TEST_F(LsmFlowTest, PlainPasswordIsAskedForWithAFreshChallenge) {
  // Two separate attempts must each draw their own 16-byte challenge, so the two challenges must
  // differ.
  std::vector<Bytes> challenges;
  for (int i = 0; i < 2; ++i) {
    vesk::Attempt attempt;
    attempt.SetPasswordValue(std::string(kPassword));
    {
      Session run(*this, attempt);
      Offer offer;
      ASSERT_TRUE(Open(run.client, &offer));
      EXPECT_EQ(offer.record.status, 1);
      EXPECT_EQ(offer.record.hashId, HASH_SALTED_SHA1);
      ASSERT_EQ(offer.extra.size(), 16u);
      challenges.push_back(offer.extra);
      // The expected answer is SHA-1 over the password followed by the challenge.
      Answer(run.client, HASH_SALTED_SHA1, 0, Sha1(Join({Of(kPassword), offer.extra})));
      EXPECT_EQ(Verdict(run.client), 1u);
      EXPECT_EQ(run.server.Join(), 0);
    }
    EXPECT_EQ(attempt.EndOutcomes(Side::kServer), std::vector<std::int32_t>{0});
    // An 8-byte header is longer than one word, so its flags are read and "multiHashes = 0" is
    // traced.
    EXPECT_EQ(attempt.TraceLines(Side::kServer),
              (std::vector<std::string>{"PWD LSM: started", "PWD LSM: multiHashes = 0",
                                        "PWD LSM: Calling verifyPassword", "PWD LSM: login successful"}));
  }
  EXPECT_NE(challenges[0], challenges[1]);
}

// The random draw fails, so the record carries the draw's status with an extra length of 0, and
// the challenge is never written.
TEST_F(LsmFlowTest, UndrawnChallengeIsNeverSent) {
  vesk::Attempt attempt;
  attempt.SetPasswordValue(std::string(kPassword));
  ASSERT_EQ(TarnControl_FailNext("ATX_GetRandom", -7020, 1), 0);
  Session run(*this, attempt);
  Offer offer;
  ASSERT_TRUE(Open(run.client, &offer));
  EXPECT_EQ(offer.record.status, -7020);
  EXPECT_EQ(offer.record.extraLen, 0u);
  EXPECT_TRUE(vesk::ExpectNoMore(run.client));
  EXPECT_EQ(run.server.Join(), -7020);
  // The refusal becomes the result, while the attempt itself still ends as a failed login.
  EXPECT_EQ(attempt.EndOutcomes(Side::kServer), std::vector<std::int32_t>{kStatusLoginFailed});
}

// A 4-byte header carries no flags: no multi-hash walk, and no sync after a match.
TEST_F(LsmFlowTest, FourByteHeaderMeansNoFlags) {
  vesk::Attempt attempt;
  attempt.SetPasswordValue(std::string(kPassword));
  Session run(*this, attempt);
  run.client.Send(vesk::Le32(HASH_PLAIN));
  run.client.Send(Of(kPassword));
  EXPECT_EQ(Verdict(run.client), 1u);
  EXPECT_TRUE(vesk::ExpectNoMore(run.client));
  EXPECT_EQ(run.server.Join(), 0);
  EXPECT_EQ(attempt.TraceLines(Side::kServer),
            (std::vector<std::string>{"PWD LSM: started", "PWD LSM: Password change not requested",
                                      "PWD LSM: Calling verifyPassword", "PWD LSM: login successful"}));
  // With no flags the password-change flag is clear, so no sync read follows the match.
  EXPECT_EQ(attempt.CallCount(vesk::Call::kXRead, Side::kServer), 0u);
}

// The multi-hash flag asks for multiHashVerify, but the record lacks PWDINFO_UPPERCASE_HASH, so
// nothing is checked and the verdict stays 0.
TEST_F(LsmFlowTest, MultiHashWithoutUpperCaseRequestIsNotChecked) {
  vesk::Attempt attempt;
  attempt.SetPasswordValue(std::string(kPassword));
  Session run(*this, attempt);
  Offer offer;
  ASSERT_TRUE(Open(run.client, &offer));
  ASSERT_EQ(offer.record.flags & PWDINFO_UPPERCASE_HASH, 0u);
  const Bytes right = Sha1(Join({Of(kPassword), offer.extra}));
  Bytes multi(64);
  // EncodeMultiHashAnswer fills the 64-byte buffer and returns the size it used; the resize trims
  // the rest.
  multi.resize(EncodeMultiHashAnswer(right, right, multi));
  Answer(run.client, HASH_SALTED_SHA1, ANSWER_MULTI_HASHES, multi);
  EXPECT_EQ(Verdict(run.client), 0u);
  // The result is 0 because sending the verdict succeeded, although the end outcome is
  // kStatusLoginFailed.
  EXPECT_EQ(run.server.Join(), 0);
  EXPECT_EQ(attempt.EndOutcomes(Side::kServer), std::vector<std::int32_t>{kStatusLoginFailed});
  EXPECT_TRUE(LinesWith(attempt, "PWD LSM: Calling").empty());
}

// The sync step after a login against a hash.
class LsmSyncTest : public LsmTest {
 protected:
  // Logs in against a stored SHA-1 value with the password-change flag set;
  // returns the verdict.
  std::optional<std::uint32_t> LogIn(vesk::Peer& client, Offer* offer) {
    if (!Open(client, offer)) return std::nullopt;
    // Prepare's flags must reach the client with the sync flag set.
    EXPECT_NE(offer->record.flags & PWDINFO_SYNC_PASSWORD, 0u);
    // An unsalted SHA-1 answer with the password-change flag makes the server read a sync message
    // after a match.
    Answer(client, HASH_SHA1, ANSWER_PASSWORD_CHANGE, Sha1(Of(kPassword)));
    return Verdict(client);
  }
  void Prepare(vesk::Attempt& attempt) {
    // With no plain value stored, the server must verify against the stored SHA-1 hash.
    attempt.SetPasswordValueAbsent(kStatusNoSuchValue);
    attempt.SetPasswordHash(StoredValue(HASH_SHA1, Sha1(Of(kPassword))));
    attempt.SetPasswordFlags(22, 0x10 | PWDINFO_PASSWORD_FLAG);
    attempt.SetPasswordFlags(18, 0x08);
  }
};

// A successful sync stores the new password, answers with the word 1 and leaves no freed buffer
// holding the watched text.
TEST_F(LsmSyncTest, SyncedPasswordIsStoredAndItsBufferWiped) {
  vesk::Attempt attempt;
  Prepare(attempt);
  const std::string newPassword = "n\xC3\xA9w password";
  const int watch = attempt.WatchSecret(newPassword);
  {
    Session run(*this, attempt);
    Offer offer;
    ASSERT_EQ(LogIn(run.client, &offer), 1u);
    Bytes sync = Of(newPassword);
    sync.push_back(0);
    // The sync text ends in a zero, and it is sent through the extra channel that MAF_XRead reads.
    run.client.SendX(sync);
    EXPECT_TRUE(vesk::ExpectMessage(run.client, vesk::Le32(1)));
    EXPECT_EQ(run.server.Join(), 0);
  }
  const std::vector<vesk::SetPasswordCall> calls = attempt.SetPasswordCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The framework must receive the UTF-16 form, ending in a zero unit.
  EXPECT_EQ(calls[0].units, std::u16string(u"n\u00E9w password") + u'\0');
  // The flags passed are the record's flags masked with PWDINFO_SET_MASK; set up as in Prepare,
  // they must come to 0x18.
  EXPECT_EQ(calls[0].flags, 0x18u);
  EXPECT_EQ(attempt.EndOutcomes(Side::kServer), std::vector<std::int32_t>{0});
  EXPECT_EQ(LinesWith(attempt, "PWD LSM: setPassword"), std::vector<std::string>{"PWD LSM: setPassword successful"});
  EXPECT_EQ(attempt.TraceLines(Side::kServer).back(), "PWD LSM: login successful");
  EXPECT_TRUE(attempt.FreedHolding(watch).empty());
  EXPECT_EQ(attempt.Allocs().outstanding, 0u);
}

// A failed sync never changes the verdict: the login still ends with 0, and the stored value and
// hash stay as Prepare left them.
TEST_F(LsmSyncTest, FailedOrEmptySyncLeavesTheLoginSuccessful) {
  struct Case {
    const char* name;
    Bytes sync;
    std::int32_t setPasswordStatus;  // 0: the framework stores it
    std::optional<std::uint32_t> syncResult;
    std::vector<std::string> traced;
  };
  // An empty sync returns before anything is stored, traced or sent. A refused store or text that
  // isn't valid UTF-8 is traced as not successful and answered with the word 0.
  const std::vector<Case> cases = {
      {"empty sync message", {}, 0, std::nullopt, {}},
      {"framework refuses", Join({Of("other"), Bytes{0}}), -7030, 0u, {"PWD LSM: setPassword not successful"}},
      {"not UTF-8", Bytes{'a', 0xC3, 0}, 0, 0u, {"PWD LSM: setPassword not successful"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::Attempt attempt;
    Prepare(attempt);
    if (c.setPasswordStatus != 0) attempt.FailCall(vesk::Call::kSetPassword, 1, c.setPasswordStatus);
    {
      Session run(*this, attempt);
      Offer offer;
      ASSERT_EQ(LogIn(run.client, &offer), 1u);
      run.client.Send(c.sync, vesk::Via::kX);
      if (c.syncResult) {
        EXPECT_TRUE(vesk::ExpectMessage(run.client, vesk::Le32(*c.syncResult)));
      }
      EXPECT_TRUE(vesk::ExpectNoMore(run.client));
      EXPECT_EQ(run.server.Join(), 0);
    }
    EXPECT_EQ(attempt.EndOutcomes(Side::kServer), std::vector<std::int32_t>{0});
    EXPECT_EQ(LinesWith(attempt, "PWD LSM: setPassword"), c.traced);
    // A failed sync must not create a stored password value.
    EXPECT_EQ(attempt.PasswordValue(), std::nullopt);
    EXPECT_EQ(attempt.Attribute(24, u"Password Hash"), StoredValue(HASH_SHA1, Sha1(Of(kPassword))));
  }
}

}  // namespace
}  // namespace lsm_test
