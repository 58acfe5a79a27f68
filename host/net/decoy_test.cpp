// Unknown users look like known ones: a decoy has the shape of a real record
// of the directory's kinds (never its values), the same one for a name on
// every attempt and on every host that shares the secret, the kinds in the
// directory's proportions; and over the wire, an unknown name's opening
// exchange has the frames, the sizes, the flags, the hash id and the salt
// behaviour of a known user of its kind.
#include "host/net/decoy.h"

#include <gtest/gtest.h>

#include <map>

#include "host/attempt/record_secrets.h"
#include "method/password_hash.h"
#include "method/wire.h"
#include "host/net/testing/net_fixture.h"
#include "host/net/testing/plain_stream.h"
#include "host/secrets/keyring.h"

namespace vesk::net {
namespace {

using directory::UserRecord;
using testing::Modules;
using testing::RawClient;
using testing::RunningServer;

const std::vector<std::uint8_t> kSecret(32, 0x5A);

// A salted SHA-1 value: type, digest, an 8-byte salt, the trailing byte.
UserRecord Ssha(std::uint8_t seed) {
  UserRecord r;
  Bytes v{8};
  for (int i = 0; i < 20; ++i) v.push_back(static_cast<std::uint8_t>(seed + i));
  for (int i = 0; i < 8; ++i) v.push_back(static_cast<std::uint8_t>(seed * 3 + i));
  v.push_back(0);
  r.passwordHash = v;
  return r;
}
UserRecord Crypted(const std::string& text) {
  UserRecord r;
  Bytes v{4};
  v.insert(v.end(), text.begin(), text.end());
  r.passwordHash = v;
  return r;
}
UserRecord Plain(bool flag) {
  UserRecord r;
  r.password = "secret";
  r.passwordFlag = flag;
  return r;
}

TEST(DecoyKinds, AKindIsARecordsShapeNeverItsValues) {
  EXPECT_EQ(KindOf(Ssha(1)), KindOf(Ssha(77))) << "two salted SHA-1 users are one kind";
  EXPECT_EQ(KindOf(Crypted("q7abcdefghijk")), KindOf(Crypted("Zz/.0123456AB")));
  EXPECT_NE(KindOf(Ssha(1)), KindOf(Crypted("q7abcdefghijk")));
  EXPECT_NE(KindOf(Plain(false)), KindOf(Plain(true))) << "the flag bit shows in the first reply";
  UserRecord flagged = Ssha(1);
  flagged.passwordFlags = 0x10;
  EXPECT_NE(KindOf(Ssha(1)), KindOf(flagged));
  UserRecord longer = Plain(false);
  longer.password = "a much longer password than the other";
  EXPECT_EQ(KindOf(Plain(false)), KindOf(longer)) << "a password's length is not a kind";
}

// The kinds are counted from the directory as stored; a plain password kept
// as a hash is stored sealed, and a known user's module sees it opened.
TEST(DecoyKinds, ASealedPlainHashIsThePlainHashItOpensTo) {
  wistra::secrets::Keyring ring;
  std::string error, sealed;
  ASSERT_TRUE(ring.Add(std::vector<std::uint8_t>(wistra::secrets::kKeySize, 7), "test", &error)) << error;
  const Bytes plain{1, 's', 'e', 'c', 'r', 'e', 't'};
  ASSERT_TRUE(ring.Seal("alice", wistra::secrets::kAttributePasswordHash, plain, &sealed, &error)) << error;
  UserRecord clear, stored;
  clear.passwordHash = plain;
  stored.passwordHash = Bytes(sealed.begin(), sealed.end());
  EXPECT_EQ(KindOf(stored), KindOf(clear)) << KindOf(stored).Name();
}

TEST(DecoyKinds, ADecoyHasItsKindsShapeIsStablePerNameAndSecretAndFollowsTheProportions) {
  const RecordKind ssha = KindOf(Ssha(1)), crypt = KindOf(Crypted("q7abcdefghijk"));
  const auto decoys = Decoys::Make({{ssha, 3}, {crypt, 1}}, kSecret);
  ASSERT_NE(decoys, nullptr);
  std::map<const RecordKind*, int> drawn;
  for (int i = 0; i < 4000; ++i) {
    const std::string name = "nobody" + std::to_string(i);
    const RecordKind* kind = nullptr;
    const UserRecord d = decoys->For(name, &kind);
    ASSERT_NE(kind, nullptr);
    ++drawn[kind];
    ASSERT_EQ(KindOf(d), *kind) << name << ": the decoy has the shape of its kind";
    ASSERT_EQ(decoys->For(name).passwordHash, d.passwordHash) << name << ": not stable";
  }
  ASSERT_EQ(drawn.size(), 2u);
  for (const auto& [kind, count] : drawn) {
    const double expected = *kind == ssha ? 3000 : 1000;
    EXPECT_NEAR(count, expected, 150) << kind->Name();
  }
  // A restart, or another host of the directory: the same secret, the same decoys.
  const auto again = Decoys::Make({{crypt, 1}, {ssha, 3}}, kSecret);
  EXPECT_EQ(again->For("mallory").passwordHash, decoys->For("mallory").passwordHash);
  const auto other = Decoys::Make({{ssha, 3}, {crypt, 1}}, std::vector<std::uint8_t>(32, 0x33));
  int same = 0;
  for (int i = 0; i < 64; ++i) {
    const std::string name = "n" + std::to_string(i);
    same += other->For(name).passwordHash == decoys->For(name).passwordHash ? 1 : 0;
  }
  EXPECT_EQ(same, 0) << "another secret gives other decoys";
  // The proportions change: a name that keeps its kind keeps its salt.
  const auto grown = Decoys::Make({{ssha, 3}, {crypt, 1}, {KindOf(Plain(false)), 4}}, kSecret);
  int kept = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "n" + std::to_string(i);
    const RecordKind *before = nullptr, *after = nullptr;
    const UserRecord a = decoys->For(name, &before), b = grown->For(name, &after);
    if (*before == *after) {
      ++kept;
      EXPECT_EQ(a.passwordHash, b.passwordHash) << name;
    }
  }
  EXPECT_GT(kept, 0);
}

// The server's first reply to a current-form opening: the pwdInfo record and
// the extra data behind it (a salt, or a challenge), as the client sees them.
struct FirstReply {
  std::vector<std::size_t> sizes;  // of each message frame
  wistra::wire_pwdInfo info;
  Bytes extra;
};

FirstReply Open(const std::string& address, const std::string& user) {
  FirstReply reply;
  RawClient c(address);
  EXPECT_TRUE(c.valid());
  c.SendFrame(HelloFrame{1, user});
  c.SendFrame(MessageFrame{Via::kPlain, testing::OpeningMessage()});
  c.SendFrame(MessageFrame{Via::kPlain, testing::VersionMessage()});
  const auto first = c.ReadFrame(std::chrono::seconds(30));
  const auto* record = first ? std::get_if<MessageFrame>(&*first) : nullptr;
  if (record == nullptr) {
    ADD_FAILURE() << user << ": no record came";
    return reply;
  }
  reply.sizes.push_back(record->bytes.size());
  reply.info = wistra::DecodePwdInfo(record->bytes);
  if (reply.info.extraLen > 0) {
    const auto second = c.ReadFrame(std::chrono::seconds(30));
    const auto* extra = second ? std::get_if<MessageFrame>(&*second) : nullptr;
    if (extra == nullptr) {
      ADD_FAILURE() << user << ": no extra data came";
      return reply;
    }
    reply.sizes.push_back(extra->bytes.size());
    reply.extra = extra->bytes;
  }
  return reply;
}

TEST(DecoyOnTheWire, AnUnknownNamesFirstReplyIsAKnownUsersOfItsKind) {
  ASSERT_NE(Modules().server, nullptr);
  for (const UserRecord& known : {Ssha(9), Crypted("q7abcdefghijk"), Plain(true)}) {
    SCOPED_TRACE(KindOf(known).Name());
    testing::MemoryDirectory directory;
    directory.Set("alice", known);
    directory.Set("carol", known);
    auto acceptor = testing::NewPlainAcceptor();
    RunningServer server(ServerOptions{}, *acceptor, Modules().server, directory);
    std::vector<std::pair<RecordKind, std::uint64_t>> kinds;
    std::string error;
    ASSERT_TRUE(CountKinds(directory, &kinds, &error)) << error;
    server.server().SetDecoys(Decoys::Make(kinds, kSecret), "test");

    const FirstReply alice = Open(server.address(), "alice"), alice2 = Open(server.address(), "alice");
    const FirstReply mallory = Open(server.address(), "mallory"), mallory2 = Open(server.address(), "mallory");
    const FirstReply trudy = Open(server.address(), "trudy");
    EXPECT_EQ(mallory.sizes, alice.sizes);
    EXPECT_EQ(mallory.info.status, alice.info.status);
    EXPECT_EQ(mallory.info.flags, alice.info.flags);
    EXPECT_EQ(mallory.info.hashId, alice.info.hashId);
    EXPECT_EQ(mallory.info.extraLen, alice.info.extraLen);
    // Whatever a known user's extra data does from one attempt to the next
    // (a stable salt, a fresh challenge), an unknown name's does the same.
    EXPECT_EQ(alice.extra == alice2.extra, mallory.extra == mallory2.extra);
    if (alice.extra == alice2.extra && !alice.extra.empty()) {
      EXPECT_NE(mallory.extra, alice.extra);
      EXPECT_NE(mallory.extra, trudy.extra) << "each unknown name has a salt of its own";
    }
  }
}

// A decoy's stand-ins must open under the attempt's keys as a known user's
// sealed values do (a stand-in that fails to open costs less, and a failure
// is what a known user's attempt never meets), hold nothing of the decoy's
// values, and follow the keys across a reload.
TEST(DecoySeals, StandInsOpenUnderTheAttemptsKeysAsAKnownUsersValuesDo) {
  const auto ring = [](std::uint8_t fill) {
    auto r = std::make_shared<wistra::secrets::Keyring>();
    std::string error;
    EXPECT_TRUE(r->Add(std::vector<std::uint8_t>(wistra::secrets::kKeySize, fill), "test", &error)) << error;
    return std::shared_ptr<const wistra::secrets::Keyring>(std::move(r));
  };
  UserRecord plainHash;
  plainHash.passwordHash = Bytes{wistra::HASH_PLAIN, 's', 'e', 'c', 'r', 'e', 't'};
  const struct {
    const char* name;
    UserRecord record;
    bool value, hash;  // which stand-ins a decoy of the kind gets
  } cases[] = {
      {"password value", Plain(true), true, false},
      {"plain password hash", plainHash, false, true},
      {"salted sha1 hash", Ssha(3), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoys = Decoys::Make({{KindOf(c.record), 1}}, kSecret);
    ASSERT_NE(decoys, nullptr);
    const UserRecord decoy = decoys->For("mallory");
    DecoySeals seals;
    const auto first = ring(7), reloaded = ring(9);
    for (const auto& keys : {std::shared_ptr<const wistra::secrets::Keyring>(), first, reloaded}) {
      SCOPED_TRACE(keys ? keys->SealingKeyId() : "no keys");
      UserRecord standIns = seals.StandIns(decoy, keys);
      ASSERT_EQ(standIns.password.has_value(), c.value);
      ASSERT_EQ(standIns.passwordHash.has_value(), c.hash);
      if (c.value) {
        EXPECT_EQ(wistra::secrets::IsSealed(*standIns.password), keys != nullptr);
        EXPECT_EQ(seals.StandIns(decoy, keys).password, standIns.password) << "sealed once per keyring";
      }
      if (c.hash) {
        EXPECT_EQ(wistra::secrets::IsSealed(*standIns.passwordHash), keys != nullptr);
      }
      std::string why;
      ASSERT_TRUE(host::OpenRecord(keys.get(), "mallory", standIns, &why)) << why;
      if (c.value) {
        EXPECT_EQ(standIns.password->size(), decoy.password->size());
        EXPECT_NE(standIns.password, decoy.password);
      }
      if (c.hash) {
        EXPECT_EQ(standIns.passwordHash->size(), decoy.passwordHash->size());
        EXPECT_NE(standIns.passwordHash, decoy.passwordHash);
      }
    }
  }
}

}  // namespace
}  // namespace vesk::net
