// The real pwdlcm.so, loaded as the framework loads it, driven by a server that
// the test scripts message by message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "method/status.h"
#include "method/wire.h"
#include "platform/tarn/tarn_control.h"
#include "platform/vesk/vesk.h"
#include "platform/vesk/vesk_gtest.h"
#include "tests/support/answers.h"
#include "tests/support/modules.h"
#include "tests/support/reference.h"

namespace wistra {
namespace {

using reference::Galt;
using reference::Join;
using reference::Pattern;
using reference::Sha1;
using vesk::Bytes;
using vesk::Le32s;
using vesk::ToBytes;

// Upper-cases each byte with the C library's toupper, so the expected uppercase-variant hashes
// come from the same byte mapping that my_strupr applies.
Bytes Upper(Bytes b) {
  for (auto& c : b) c = static_cast<std::uint8_t>(std::toupper(c));
  return b;
}
// The crypto service's Galt answer: SHA-1 over the Galt hash of the password
// under the salt, followed by the challenge behind the salt.
Bytes GaltAnswer(const Bytes& extra, const Bytes& password) {
  // The first 4 bytes of extra are the salt and the rest is the challenge. With the uppercase
  // test's 20-byte galtExtra, the salt is {1, 2, 3, 4} and the challenge is its 16 bytes. Extra
  // must hold at least 4 bytes, or first(4) reads past the span.
  const std::span<const std::uint8_t> salted(extra);
  return Sha1(Join({Galt(salted.first(4), password), salted.subspan(4)}));
}
// Expected ANSWER_MULTI_HASHES body: the 32-bit words 2, 0 and the plain hash's length, then the
// plain hash, then the words 1 and the uppercase hash's length, then the uppercase hash. With two
// 20-byte SHA-1 digests that is 12 + 20 + 8 + 20 = 60 bytes, the length the uppercase test waits
// for.
Bytes MultiHash(const Bytes& plain, const Bytes& upper) {
  return Join({Le32s({2, 0, static_cast<std::uint32_t>(plain.size())}), plain,
               Le32s({1, static_cast<std::uint32_t>(upper.size())}), upper});
}
// The server's 16-byte password-info record as four 32-bit words. Status and hashId are cast to
// unsigned, so a negative status such as kStatusNotSupported travels as its bit pattern.
Bytes Record(std::int32_t status, std::uint32_t flags, std::int32_t hashId, std::uint32_t extraLen) {
  return Le32s({static_cast<std::uint32_t>(status), flags, static_cast<std::uint32_t>(hashId), extraLen});
}
// First message of the current form. The failure table sets a typed type of the same 0xFFFFFFFF
// and expects the client to refuse it.
const Bytes kOpening = Le32s({0xFFFFFFFFu, 0});
const Bytes kVersion = Le32s({1});

class LcmFlow : public ::testing::Test {
 protected:
  // Host calls are installed before the module is loaded. release() hands the module to the raw
  // static pointer, which TearDownTestSuite deletes. A missing entry for the expected name and
  // version fails the whole suite's setup.
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(vesk::SetHostCalls(vesk::kAllHostCalls, &error)) << error;
    module_ = vesk::Module::Load(wistra::test::ClientModulePath(), &error).release();
    ASSERT_NE(module_, nullptr) << error;
    entry_ = module_->FindVersioned(wistra::test::kClientEntry, wistra::test::kClientVersion);
    ASSERT_NE(entry_, nullptr);
  }
  static void TearDownTestSuite() {
    delete module_;
    module_ = nullptr;
  }

  // Runs the client entry against `server`, the scripted peer; returns what the entry returned.
  std::int32_t Run(const std::function<void(vesk::Peer&)>& server) {
    // The server peer is taken before the client thread starts. The script then runs on this
    // thread while the entry runs on its own, and Join waits for the entry to return.
    vesk::Peer peer = attempt_.Play(vesk::Side::kServer);
    vesk::EntryThread client(attempt_, vesk::Side::kClient, entry_);
    server(peer);
    const auto result = client.Join();
    // An entry that produced no result fails here, and Run returns 1. No test expects 1, so the
    // caller's status check fails too.
    EXPECT_TRUE(result.has_value());
    // Every allocation the client made through the attempt must be freed by the time the entry
    // returns, on failure paths as well as success.
    EXPECT_EQ(attempt_.Allocs().outstanding, 0u);
    return result.value_or(1);
  }
  // The opening and version messages of the current form.
  static void ExpectOpening(vesk::Peer& server) {
    // The direct-form tests supply a typed type or an encoded digest and skip this. Their client
    // sends the answer header first.
    EXPECT_TRUE(vesk::ExpectMessage(server, kOpening));
    EXPECT_TRUE(vesk::ExpectMessage(server, kVersion));
  }
  // One outcome per end the client reported. It stays empty when the client never reaches end, as
  // in the Begin failure test.
  std::vector<std::int32_t> Outcomes() const { return attempt_.EndOutcomes(vesk::Side::kClient); }
  std::vector<std::string> Lines() const { return attempt_.TraceLines(vesk::Side::kClient); }
  // Checks membership only, in any position. Lines() gives the full ordered sequence for exact
  // comparisons.
  bool Traced(const std::string& line) const {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // The module and entry are loaded once and shared by all tests. attempt_ belongs to each fixture
  // instance, so the looping tests swap in a fresh Attempt per case.
  static vesk::Module* module_;
  static vesk::Entry entry_;
  vesk::Attempt attempt_;
};
vesk::Module* LcmFlow::module_ = nullptr;
vesk::Entry LcmFlow::entry_ = nullptr;

TEST_F(LcmFlow, WithoutAttributeSevenAnswersTheSaltedSha1Request) {
  attempt_.SetTypedPassword("Pass word");
  const Bytes challenge = Pattern(16, 3, 5);
  const std::int32_t rc = Run([&](vesk::Peer& server) {
    ExpectOpening(server);
    // Status 1, no flags, HASH_SALTED_SHA1, and a 16-byte extraLen, followed by exactly that many
    // bytes of challenge.
    server.Send(Record(1, 0, HASH_SALTED_SHA1, 16));
    server.Send(challenge);
    // The answer header is the id answered and 0. The answer itself is SHA-1 over the typed
    // password followed by the challenge.
    EXPECT_TRUE(vesk::ExpectMessage(server, Le32s({HASH_SALTED_SHA1, 0})));
    EXPECT_TRUE(vesk::ExpectMessage(server, Sha1(Join({ToBytes("Pass word"), challenge}))));
    // A non-zero 32-bit verdict is a successful login.
    server.Send(Le32s({1}));
    EXPECT_TRUE(vesk::ExpectNoMore(server));
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Outcomes(), std::vector<std::int32_t>{0});
  // The trace reports the requested id by number, 8 for HASH_SALTED_SHA1, and the record's length
  // as read, 16 bytes.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"PWD LCM: started", "PWD LCM: MAF_Read(wire_pwdInfo) replyLen 16",
                                               "PWD LCM: hash id 8 requested", "PWD LCM: login successful"}));
}

TEST_F(LcmFlow, SyncSendsThePasswordWithItsZeroAfterASuccessfulVerdict) {
  attempt_.SetTypedPassword("syncme");
  const std::int32_t rc = Run([&](vesk::Peer& server) {
    ExpectOpening(server);
    server.Send(Record(1, PWDINFO_SYNC_PASSWORD, HASH_SHA1, 0));
    // With PWDINFO_SYNC_PASSWORD set, the header's second word is ANSWER_PASSWORD_CHANGE instead
    // of 0.
    EXPECT_TRUE(vesk::ExpectMessage(server, Le32s({HASH_SHA1, ANSWER_PASSWORD_CHANGE})));
    EXPECT_TRUE(vesk::ExpectMessage(server, Sha1(ToBytes("syncme"))));
    server.Send(Le32s({1}));
    // Only after the success verdict does the client send the password with a terminating zero
    // byte over Via::kX.
    EXPECT_TRUE(vesk::ExpectMessage(server, Join({ToBytes("syncme"), Bytes{0}}), vesk::Via::kX));
    server.Send(Le32s({0}));  // a failed store does not change the outcome
    EXPECT_TRUE(vesk::ExpectNoMore(server));
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(Traced("PWD LCM: Sync password requested"));
  EXPECT_TRUE(Traced("PWD LCM: sync password"));
}

TEST_F(LcmFlow, SyncIsNotSentAfterARefusal) {
  attempt_.SetTypedPassword("syncme");
  const std::int32_t rc = Run([&](vesk::Peer& server) {
    ExpectOpening(server);
    server.Send(Record(1, PWDINFO_SYNC_PASSWORD, HASH_SHA1, 0));
    // Only lengths are checked here: the 8-byte answer header and the 20-byte SHA-1. After verdict
    // 0 nothing more may arrive, so no sync is sent.
    EXPECT_TRUE(vesk::ExpectLength(server, 8));
    EXPECT_TRUE(vesk::ExpectLength(server, 20));
    server.Send(Le32s({0}));
    EXPECT_TRUE(vesk::ExpectNoMore(server));
  });
  EXPECT_EQ(rc, kStatusLoginFailed);
  EXPECT_EQ(Outcomes(), std::vector<std::int32_t>{kStatusLoginFailed});
}

TEST_F(LcmFlow, UppercaseFlagSendsBothHashesInOneMultiHashAnswer) {
  struct Case {
    const char* name;
    std::int32_t hashId;
    Bytes extra;
    Bytes plain, upper;  // expected entries
  };
  const Bytes pw = ToBytes("MiXed cAse 1");
  const Bytes challenge = Pattern(16, 9, 5);
  // A 4-byte salt followed by the 16-byte challenge, 20 bytes in all.
  const Bytes galtExtra = Join({Bytes{1, 2, 3, 4}, challenge});
  const Case cases[] = {
      {"salted SHA-1", HASH_SALTED_SHA1, challenge, Sha1(Join({pw, challenge})), Sha1(Join({Upper(pw), challenge}))},
      {"Galt", HASH_GALT, galtExtra, GaltAnswer(galtExtra, pw), GaltAnswer(galtExtra, Upper(pw))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Attempt per case, so that the outcomes, trace lines and allocation counts of the
    // previous case do not carry over.
    vesk::Attempt fresh;
    std::swap(attempt_, fresh);
    attempt_.SetTypedPassword(pw);
    const std::int32_t rc = Run([&](vesk::Peer& server) {
      ExpectOpening(server);
      server.Send(Record(1, PWDINFO_UPPERCASE_HASH, c.hashId, static_cast<std::uint32_t>(c.extra.size())));
      server.Send(c.extra);
      // With PWDINFO_UPPERCASE_HASH, both variants go in one answer whose header carries
      // ANSWER_MULTI_HASHES.
      EXPECT_TRUE(vesk::ExpectMessage(server, Le32s({static_cast<std::uint32_t>(c.hashId), ANSWER_MULTI_HASHES})));
      Bytes answer;
      // 60 bytes: both the salted SHA-1 and the Galt answers are 20-byte SHA-1 digests, laid out
      // as MultiHash builds them.
      EXPECT_TRUE(vesk::ExpectLength(server, 60, &answer));
      EXPECT_EQ(answer, MultiHash(c.plain, c.upper));
      server.Send(Le32s({1}));
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(Traced("PWD LCM: uppercase hash requested"));
  }
}

TEST_F(LcmFlow, DirectFormPassesTheCallersRecordThroughUnchanged) {
  const Bytes record = Pattern(32, 0x40, 5);  // a CIFS response record
  attempt_.SetTypedPassword(record);
  // HASH_CIFS is an id the client cannot compute, as the failure table shows. In the direct form
  // the caller's record is still sent as the answer.
  attempt_.SetTypedType(HASH_CIFS, 0x12345678);
  // Registers the record's bytes so that any freed buffer still holding them can be found.
  const int secret = attempt_.WatchSecret(record);
  const std::int32_t rc = Run([&](vesk::Peer& server) {
    // No opening, version or record exchange: the client sends the header and the record straight
    // away.
    EXPECT_TRUE(vesk::ExpectMessage(server, Le32s({HASH_CIFS, 0})));
    EXPECT_TRUE(vesk::ExpectMessage(server, record));
    server.Send(Le32s({1}));
    EXPECT_TRUE(vesk::ExpectNoMore(server));
  });
  EXPECT_EQ(rc, 0);
  // The answer buffer held the caller's record; it goes back wiped.
  EXPECT_TRUE(attempt_.FreedHolding(secret).empty());
}

TEST_F(LcmFlow, EncodedDigestIsSentAsItsDecodedRecord) {
  // An AFP record, 36 bytes, as the host's front end encodes it.
  const Bytes afp = Pattern(36, 0x20, 5);
  const Bytes text = wistra::test::HexEncodedDigest(HASH_AFP, afp, wistra::test::HexCase::kLower);
  attempt_.SetTypedPassword(text);
  const std::int32_t rc = Run([&](vesk::Peer& server) {
    EXPECT_TRUE(vesk::ExpectMessage(server, Le32s({HASH_AFP, 0})));
    Bytes answer;
    // The answer is as long as the encoded text. Only its first 36 bytes, the decoded AFP record,
    // are compared.
    EXPECT_TRUE(vesk::ExpectLength(server, text.size(), &answer));
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 36), afp);
    server.Send(Le32s({1}));
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(Traced("PWD LCM: encoded digest"));
}

// Failures: what the client returns and reports, and whether it releases the
// server with the empty message.
struct FailureCase {
  const char* name;
  std::function<void(vesk::Attempt&)> setup;
  std::function<void(vesk::Peer&)> server;  // up to the point of failure
  // The expected return value, which must also be the client's single reported outcome.
  std::int32_t result;
  // Whether the client sends the empty message after the script's last step.
  bool emptyMessage;
  const char* trace;  // a line that must be among the client's, or null
};

class LcmFailures : public LcmFlow {};

TEST_F(LcmFailures, TableOfFailures) {
  // Builds a script that expects the opening, sends the record, then sends the extra data when
  // there is any.
  const auto current = [](Bytes record, Bytes extra = {}) {
    return [record, extra](vesk::Peer& server) {
      ExpectOpening(server);
      server.Send(record);
      if (!extra.empty()) server.Send(extra);
    };
  };
  // For failures found in the typed password itself: the client sends nothing before the empty
  // message, not even the opening.
  const auto none = [](vesk::Peer&) {};
  const auto typed = [](vesk::Attempt& a) { a.SetTypedPassword("typed pw"); };
  // Examples: Le32s({1, 0, 8}) is a 12-byte record, traced as replyLen 12 and refused. An extraLen
  // of 129 is above the 128 the client accepts. Fifteen bytes against an extraLen of 16 is short.
  // A failed record status, refused or 0, is returned without the empty message.
  const FailureCase cases[] = {
      {"refused version", typed, current(Record(kStatusNotSupported, 0, 0, 0)), kStatusNotSupported, false, nullptr},
      {"record status 0", typed, current(Record(0, 0, 8, 0)), kStatusRecordStatusZero, false, nullptr},
      {"an id the client cannot compute", typed, current(Record(1, 0, HASH_CIFS, 0)), kStatusNotSupported, true,
       "PWD LCM: hash failed -1636"},
      {"crypt without its salt", typed, current(Record(1, 0, HASH_CRYPT, 1), Bytes{'a'}), kStatusBadArgument, true,
       "PWD LCM: hash failed -1643"},
      {"Galt extra data without a whole salt", typed, current(Record(1, 0, HASH_GALT, 3), Bytes{1, 2, 3}),
       kStatusBadArgument, true, "PWD LCM: hash failed -1643"},
      {"record shorter than 16 bytes", typed, current(Le32s({1, 0, 8})), kStatusLoginFailed, true,
       "PWD LCM: MAF_Read(wire_pwdInfo) replyLen 12"},
      {"extraLen above 128", typed, current(Record(1, 0, HASH_SALTED_SHA1, 129)), kStatusLoginFailed, true, nullptr},
      {"extra data shorter than extraLen", typed, current(Record(1, 0, HASH_SALTED_SHA1, 16), Bytes(15, 7)),
       kStatusLoginFailed, true, nullptr},
      {"no attribute 6", [](vesk::Attempt& a) { a.SetTypedPasswordAbsent(kStatusNoSuchAttribute); }, none,
       kStatusNoSuchAttribute, true, "PWD LCM: login failed"},
      {"a 512-byte password leaves no room for its zero",
       [](vesk::Attempt& a) { a.SetTypedPassword(Bytes(512, 'p')); }, none, kStatusBadArgument, true, nullptr},
      {"encoded digest that does not decode",
       [](vesk::Attempt& a) { a.SetTypedPassword(wistra::test::EncodedDigest(3, {})); }, none, kStatusNotSupported,
       true, "PWD LCM: decodeDigest failed -1636"},
      {"a type that reads as the marker",
       [](vesk::Attempt& a) {
         a.SetTypedPassword("x");
         // The typed type 0xFFFFFFFF equals the first word of kOpening.
         a.SetTypedType(0xFFFFFFFFu);
       },
       none, kStatusNotSupported, true, nullptr},
      {"no memory for the extra data",
       [](vesk::Attempt& a) {
         a.SetTypedPassword("pw");
         // The record asks for 16 bytes of extra data, which the script never sends. The injected
         // allocation failure ends the attempt with kStatusNoMemory.
         a.FailMalloc(1);
       },
       current(Record(1, 0, HASH_SALTED_SHA1, 16)), kStatusNoMemory, true, nullptr},
      {"the record read fails",
       [](vesk::Attempt& a) {
         a.SetTypedPassword("pw");
         // The record read returns -5 after the opening. The client returns that status unchanged
         // and sends no empty message.
         a.FailCall(vesk::Call::kRead, 1, -5);
       },
       [](vesk::Peer& server) { ExpectOpening(server); }, -5, false, nullptr},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::Attempt fresh;
    std::swap(attempt_, fresh);
    c.setup(attempt_);
    // Clears the service call counts so that the CCSX_Digest check sees only this case.
    TarnControl_Reset();
    const std::int32_t rc = Run([&](vesk::Peer& server) {
      c.server(server);
      if (c.emptyMessage) {
        EXPECT_TRUE(vesk::ExpectEmpty(server));
      }
      EXPECT_TRUE(vesk::ExpectNoMore(server));
    });
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(Outcomes(), std::vector<std::int32_t>{c.result});
    // Every failure in the table, whatever its status, is traced as a failed login.
    EXPECT_TRUE(Traced("PWD LCM: login failed"));
    if (c.trace != nullptr) {
      EXPECT_TRUE(Traced(c.trace));
    }
    // Among the table's cases, only the refused version is a kStatusNotSupported without the empty
    // message.
    if (c.result == kStatusNotSupported && !c.emptyMessage) {
      EXPECT_EQ(TarnControl_CallCount("CCSX_Digest"), 0u);  // no hash for a refused version
    }
  }
}

// The verdict must be a whole 32-bit word. Any non-zero value counts, including 0x100, whose
// lowest byte is zero.
TEST_F(LcmFlow, ShortOrFailedVerdictIsAFailedLogin) {
  struct Case {
    const char* name;
    Bytes verdict;
    std::int32_t result;
  } const cases[] = {
      {"2-byte verdict", Bytes{1, 0}, kStatusLoginFailed},
      {"verdict 0", Le32s({0}), kStatusLoginFailed},
      {"any non-zero verdict", Le32s({0x100}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::Attempt fresh;
    std::swap(attempt_, fresh);
    attempt_.SetTypedPassword("pw");
    const std::int32_t rc = Run([&](vesk::Peer& server) {
      ExpectOpening(server);
      server.Send(Record(1, 0, HASH_MD5, 0));
      EXPECT_TRUE(vesk::ExpectLength(server, 8));
      // An 8-byte header followed by the 16-byte MD5 digest.
      EXPECT_TRUE(vesk::ExpectLength(server, 16));
      server.Send(c.verdict);
      EXPECT_TRUE(vesk::ExpectNoMore(server));
    });
    EXPECT_EQ(rc, c.result);
  }
}

TEST_F(LcmFlow, BeginFailureReturnsItsStatusWithoutEnd) {
  attempt_.SetTypedPassword("pw");
  // When Begin fails, the client returns its status, reports no end outcome and exchanges nothing
  // with the server.
  attempt_.FailBegin(-77);
  const std::int32_t rc = Run([&](vesk::Peer& server) { EXPECT_TRUE(vesk::ExpectNoMore(server)); });
  EXPECT_EQ(rc, -77);
  EXPECT_TRUE(Outcomes().empty());
  EXPECT_EQ(Lines(), std::vector<std::string>{"PWD LCM: started"});
}

TEST_F(LcmFlow, FailedSyncSendReportsTheLoginAsFailed) {
  attempt_.SetTypedPassword("syncme");
  // The sync send fails with -9 after a success verdict. The entry returns -9 and traces a failed
  // login, unlike a failed store reply, which leaves the outcome at 0.
  attempt_.FailCall(vesk::Call::kXWrite, 1, -9);
  const std::int32_t rc = Run([&](vesk::Peer& server) {
    ExpectOpening(server);
    server.Send(Record(1, PWDINFO_SYNC_PASSWORD, HASH_SHA1, 0));
    EXPECT_TRUE(vesk::ExpectLength(server, 8));
    EXPECT_TRUE(vesk::ExpectLength(server, 20));
    server.Send(Le32s({1}));
    EXPECT_TRUE(vesk::ExpectNoMore(server));
  });
  EXPECT_EQ(rc, -9);
  EXPECT_TRUE(Traced("PWD LCM: login failed"));
}

}  // namespace
}  // namespace wistra
