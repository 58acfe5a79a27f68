// A synced password is stored only when it proves itself against the secret
// the attempt was checked against: a client that proved itself with a stolen
// digest cannot set a password of its choosing, a tampered sync is not kept,
// and a plain password does not change without policy. The wire does not
// change: a refused sync is the module's failed store (sync result 0), and
// the server host's log says why.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "method/status.h"
#include "method/wire.h"
#include "host/attempt/sync_proof.h"
#include "host/net/testing/net_fixture.h"
#include "host/net/testing/plain_stream.h"
#include "host/net/testing/temp_dir.h"
#include "tests/support/reference.h"

namespace vesk::net {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using directory::UserRecord;
using testing::MemoryDirectory;
using testing::Modules;
using testing::RawClient;
using testing::RunningServer;
using testing::TempDir;
using wistra::reference::CryptText;
using wistra::reference::Galt;
using wistra::reference::Join;
using wistra::reference::Md5;
using wistra::reference::Of;
using wistra::reference::Sha1;

// Bounds each frame read, so a server that never answers fails the test instead of hanging it.
constexpr auto kWait = 30s;
const std::string kRight = "Right Pass 7";
// In the salted SHA-1 cases the salt follows the password before hashing, and the stored value
// holds the digest followed by the same salt.
const Bytes kSalt = {0x51, 0x52, 0x53, 0x54, 0x55};
const Bytes kGaltSalt = {0xA1, 0xB2, 0xC3, 0xD4};

// A "Password Hash" value: type byte, data, and for digests the trailing byte.
Bytes Value(std::uint8_t type, const Bytes& data, bool trailing = true) {
  // For example, Value(2, a 20-byte digest) gives 22 bytes: the type 2, the digest and a trailing
  // 0. Plain text is tried both with and without that zero.
  Bytes v = Join({Bytes{type}, data});
  if (trailing) v.push_back(0);
  return v;
}
UserRecord WithHash(Bytes value) {
  UserRecord r;
  r.passwordHash = std::move(value);
  return r;
}
UserRecord WithPassword(const std::string& password) {
  UserRecord r;
  r.password = password;
  return r;
}
UserRecord WithGalt(const std::string& password) {
  UserRecord r;
  // The hash is computed with the fixed kGaltSalt, and the record stores that salt beside it.
  r.galtHash = Galt(kGaltSalt, password);
  r.galtSalt = kGaltSalt;
  return r;
}

TEST(SyncRefusal, APasswordProvesItselfOnlyAgainstTheSecretItMatches) {
  const std::string longer = "Right Pass 7 and more";  // crypt reads its first 8 characters only
  struct Case {
    const char* name;
    UserRecord record;
    std::string password;
    bool proven;
  };
  // The cases cover the following. Only an exact password proves, so a prefix or a digest cut by
  // one byte fails. Salted SHA-1 also proves against a bare digest. A crypt match on a password
  // longer than eight characters counts as unproven, since its rest was never checked. Type 7 and
  // an empty record prove nothing.
  const Case cases[] = {
      {"password value, equal", WithPassword(kRight), kRight, true},
      {"password value, another", WithPassword(kRight), "New Pass 8", false},
      {"password value, a prefix", WithPassword(kRight), "Right Pass ", false},
      {"plain text, equal", WithHash(Value(1, Of(kRight), false)), kRight, true},
      {"plain text with its zero, equal", WithHash(Value(1, Of(kRight))), kRight, true},
      {"plain text, another", WithHash(Value(1, Of(kRight), false)), "right Pass 7", false},
      {"SHA-1", WithHash(Value(2, Sha1(Of(kRight)))), kRight, true},
      {"SHA-1, another", WithHash(Value(2, Sha1(Of(kRight)))), "Right Pass 8", false},
      {"SHA-1 cut short", WithHash(Value(2, Bytes(Sha1(Of(kRight)).begin(), Sha1(Of(kRight)).end() - 1))), kRight,
       false},
      {"MD5", WithHash(Value(3, Md5(Of(kRight)))), kRight, true},
      {"MD5, another", WithHash(Value(3, Md5(Of(kRight)))), "Right Pass 8", false},
      {"salted SHA-1", WithHash(Value(8, Join({Sha1(Join({Of(kRight), kSalt})), kSalt}))), kRight, true},
      {"salted SHA-1 without salt", WithHash(Value(8, Sha1(Of(kRight)))), kRight, true},
      {"salted SHA-1, another", WithHash(Value(8, Join({Sha1(Join({Of(kRight), kSalt})), kSalt}))), "Right", false},
      {"crypt, 8 characters", WithHash(Value(4, CryptText("Right Pa", "q7"), false)), "Right Pa", true},
      {"crypt, shorter", WithHash(Value(4, CryptText("Right", "q7"), false)), "Right", true},
      {"crypt, another", WithHash(Value(4, CryptText("Right Pa", "q7"), false)), "Right Pb", false},
      {"crypt, a longer password it also matches", WithHash(Value(4, CryptText(longer, "q7"), false)), longer, false},
      {"Galt hash", WithGalt(kRight), kRight, true},
      {"Galt hash, another", WithGalt(kRight), "Right Pass 8", false},
      {"a type that proves nothing", WithHash(Value(7, Of(kRight))), kRight, false},
      {"nothing stored", UserRecord{}, kRight, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty result means the password proved itself. Anything else is the reason for refusing
    // the sync.
    const std::string why = host::SyncRefusal(c.record, kAllHostCalls, c.password);
    EXPECT_EQ(why.empty(), c.proven) << why;
  }
  // The secret the server module reads: without MAF_GetPassword, not the
  // password value but the "Password Hash" behind it.
  UserRecord both = WithPassword("Old Value 1");
  // The record holds a password value and a hash of a different password. Without kGetPassword the
  // hash is the secret, and kRight proves against it. With all calls the value "Old Value 1" is
  // the secret, and kRight does not match it.
  both.passwordHash = Value(2, Sha1(Of(kRight)));
  EXPECT_EQ(host::SyncRefusal(both, kAllHostCalls & ~kGetPassword, kRight), "");
  EXPECT_NE(host::SyncRefusal(both, kAllHostCalls, kRight), "");
}

// The server host with the user in memory or in a directory file.
enum class Store { kMemory, kSqlite };

class SyncProof : public ::testing::TestWithParam<Store> {
 protected:
  // Each case runs against an in-memory directory and a fresh SQLite file, both served through a
  // plain acceptor with no TLS.
  void SetUp() override {
    ASSERT_NE(Modules().server, nullptr);
    acceptor_ = testing::NewPlainAcceptor();
    if (GetParam() == Store::kMemory) {
      directory_ = std::make_unique<MemoryDirectory>();
    } else {
      directory::OpenOptions options;
      options.location = dir_ / "users.db";
      options.create = true;
      std::string error;
      directory_ = directory::OpenSqlite(options, &error);
      ASSERT_NE(directory_, nullptr) << error;
    }
  }

  // Members are destroyed in reverse order, so the temporary directory outlives the database
  // opened inside it.
  TempDir dir_;
  std::unique_ptr<directory::Directory> directory_;
  std::unique_ptr<Acceptor> acceptor_;
};

INSTANTIATE_TEST_SUITE_P(Stores, SyncProof, ::testing::Values(Store::kMemory, Store::kSqlite),
                         [](const auto& info) { return info.param == Store::kMemory ? "memory" : "sqlite"; });

Bytes FrameBytes(const Frame& f) {
  Bytes b;
  Encode(f, &b);
  return b;
}

// The next frame's message, or nullopt.
std::optional<Bytes> NextMessage(RawClient& client) {
  // Any other kind of frame, or none within kWait, yields nullopt, so the comparison fails instead
  // of reading the wrong alternative.
  const std::optional<Frame> f = client.ReadFrame(kWait);
  if (!f || !std::holds_alternative<MessageFrame>(*f)) return std::nullopt;
  return std::get<MessageFrame>(*f).bytes;
}

TEST_P(SyncProof, ASyncIsStoredOnlyWhenItProvesItself) {
  const Bytes sha1 = Sha1(Of(kRight));
  struct Case {
    const char* name;
    UserRecord record;
    std::uint32_t answerType;  // a direct-form answer, asking to sync
    Bytes answer;
    std::string synced;
    bool stored;
  };
  // The thief answers with the stored SHA-1 digest itself as a HASH_SHA1 answer, which logs in but
  // proves no password. The tampered case proves the right password and then syncs another. Only
  // the last case syncs the very password it proved.
  const Case cases[] = {
      {"a stolen SHA-1 digest, then a password of the thief's choosing", WithHash(Value(2, sha1)), wistra::HASH_SHA1,
       sha1, "Thief's Choice", false},
      {"the right password, its sync tampered with", WithHash(Value(2, sha1)), wistra::HASH_PLAIN, Of(kRight),
       "Right Pass 8", false},
      {"a plain password value changed without policy", WithPassword(kRight), wistra::HASH_PLAIN, Of(kRight),
       "New Pass 8", false},
      {"the right password", WithHash(Value(2, sha1)), wistra::HASH_PLAIN, Of(kRight), kRight, true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new user per case keeps a sync stored by one case from changing the secret of the next.
    const std::string user = "user" + std::to_string(++number);  // a fresh record for each case
    ASSERT_TRUE(directory_->Put(user, c.record).ok());
    ServerOptions options;
    options.listen = "127.0.0.1:0";
    options.trace = true;
    // A new server per case leaves exactly one attempt line in its log.
    RunningServer server(options, *acceptor_, Modules().server, *directory_);
    {
      RawClient client(server.address());
      ASSERT_TRUE(client.valid());
      // The exchange runs in this order. The client sends a hello with version 1 and the user,
      // then the answer's type and the password-change flag as two little-endian 32-bit words,
      // then the answer, and gets the verdict 1. It then sends the zero-terminated synced password
      // via kX, and gets the sync result and the server's end frame. Last, it answers with its own
      // end frame.
      client.SendBytes(FrameBytes(HelloFrame{1, user}));
      client.SendBytes(FrameBytes(MessageFrame{Via::kPlain, Le32s({c.answerType, wistra::ANSWER_PASSWORD_CHANGE})}));
      client.SendBytes(FrameBytes(MessageFrame{Via::kPlain, c.answer}));
      EXPECT_EQ(NextMessage(client), Le32(1)) << "the verdict";
      client.SendBytes(FrameBytes(MessageFrame{Via::kX, Join({Of(c.synced), Bytes{0}})}));
      EXPECT_EQ(NextMessage(client), Le32(c.stored ? 1 : 0)) << "the sync result";
      const std::optional<Frame> end = client.ReadFrame(kWait);
      ASSERT_TRUE(end && std::holds_alternative<EndFrame>(*end));
      EXPECT_EQ(std::get<EndFrame>(*end).outcome, 0) << "the login succeeds either way";
      EXPECT_EQ(std::get<EndFrame>(*end).sync, c.stored ? host::SyncResult::kStored : host::SyncResult::kFailed);
      client.SendBytes(FrameBytes(EndFrame{0, 0, host::SyncResult::kNotRequested}));
    }
    server.Settled(1);

    UserRecord after;
    ASSERT_TRUE(directory_->Get(user, &after).ok());
    if (c.stored) {
      EXPECT_EQ(after.password, std::optional<std::string>(c.synced));
    } else {
      // On refusal the password value and the hash must both stay as they were put.
      EXPECT_EQ(after.password, c.record.password);
      EXPECT_EQ(after.passwordHash, c.record.passwordHash);
    }
    const auto lines = server.log().Events("attempt");
    ASSERT_EQ(lines.size(), 1u);
    const Json line = Json::parse(lines[0]);
    EXPECT_EQ(line["sync"], c.stored ? "stored" : "failed");
    EXPECT_EQ(line["login"], "success");
    // The trace is searched as dumped JSON text for the module's own line about setPassword.
    const std::string trace = line["trace"].dump();
    EXPECT_NE(trace.find(c.stored ? "PWD LSM: setPassword successful" : "PWD LSM: setPassword not successful"),
              std::string::npos)
        << trace;
    if (!c.stored) {
      // rfind at position 0 checks that the store error begins with the refusal prefix.
      EXPECT_EQ(line["store_error"].get<std::string>().rfind("sync refused: ", 0), 0u) << line.dump();
      // Nothing of the password in the reason.
      EXPECT_EQ(line.dump().find(c.synced), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vesk::net
