// The channel as a module sees it: whole messages in order, empty ones too, a
// too-small capacity refused without overflow, and reads that end instead of
// hanging once the other side is gone.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <thread>

#include "method/status.h"
#include "platform/vesk/vesk.h"
#include "platform/vesk/vesk_gtest.h"

namespace {

using namespace std::chrono_literals;
using vesk::Attempt;
using vesk::Side;
using vesk::Via;
using wistra::kStatusMafBadHandle;
using wistra::kStatusMafMessageTooLong;
using wistra::kStatusMafPeerGone;

// Fills the buffer with capacity zeros and passes capacity as the in/out length. On success it
// trims the buffer to the length MAF_Read reported; on any failure it leaves the buffer empty, so
// an old message is never taken for a result. For example, with capacity 256 and a message "ab",
// length comes back as 2 and the buffer is cut to 2 bytes.
std::int32_t Read(const Attempt& a, Side side, vesk::Bytes* out, std::uint32_t capacity = 256) {
  out->assign(capacity, 0);
  std::uint32_t length = capacity;
  const std::int32_t st = MAF_Read(a.Handle(side), &length, out->data());
  out->resize(st == 0 ? length : 0);
  return st;
}

// Every message is read back whole and in send order. The empty message arrives as a zero-length
// read and is not skipped, and each direction keeps its own queue.
TEST(VeskChannel, KeepsMessageBoundariesAndEmptyMessagesInBothDirections) {
  Attempt a;
  const mafHandle client = a.Handle(Side::kClient);
  const mafHandle server = a.Handle(Side::kServer);
  // The two sides need distinct handles, or the reads below would pick up their own side's writes.
  ASSERT_NE(client, server);
  ASSERT_EQ(MAF_Write(client, 2, "ab"), 0);
  // A zero length with a null data pointer is a valid empty message, not an error.
  ASSERT_EQ(MAF_Write(client, 0, nullptr), 0);
  ASSERT_EQ(MAF_XWrite(client, 3, "cde"), 0);
  ASSERT_EQ(MAF_Write(server, 1, "z"), 0);

  vesk::Bytes m;
  ASSERT_EQ(Read(a, Side::kServer, &m), 0);
  EXPECT_EQ(m, vesk::ToBytes("ab"));
  ASSERT_EQ(Read(a, Side::kServer, &m), 0);
  EXPECT_TRUE(m.empty());
  // The capacity of 8 is larger than "cde", so length comes back as 3 and only those bytes are
  // compared.
  std::uint32_t length = 8;
  std::uint8_t x[8] = {};
  ASSERT_EQ(MAF_XRead(server, &length, x), 0);
  EXPECT_EQ(vesk::Bytes(x, x + length), vesk::ToBytes("cde"));
  ASSERT_EQ(Read(a, Side::kClient, &m), 0);
  EXPECT_EQ(m, vesk::ToBytes("z"));

  // The transcript records each delivered message in send order: "ab", empty, "cde" by the X pair,
  // then "z" from the server.
  const auto t = a.Transcript();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[2].via, Via::kX);
  EXPECT_EQ(t[3].from, Side::kServer);
}

// A far end in another process, as a test plays it: what the module sends is
// kept, what it reads comes from a script, and the script's end is the far
// end's end frame (or whatever status the script ends with).
class ScriptedRemote : public vesk::RemoteEnd {
 public:
  // Records each outgoing message as coming from the server and then returns send_status. The
  // message is kept even when that status is a failure, so one assignment makes every later write
  // fail.
  std::int32_t Send(Via via, std::span<const std::uint8_t> bytes) override {
    sent.push_back(vesk::Message{vesk::Bytes(bytes.begin(), bytes.end()), via, Side::kServer});
    return send_status;
  }
  // Hands out queued messages first in, first out. Once the script is used up, it returns
  // end_status on every call and leaves out untouched. It never waits.
  std::int32_t Receive(vesk::Message* out) override {
    if (script.empty()) return end_status;
    *out = std::move(script.front());
    script.pop_front();
    return 0;
  }
  // Queued messages are tagged as coming from the client, the side this remote stands in for.
  void Queue(vesk::Bytes bytes, Via via = Via::kPlain) {
    script.push_back(vesk::Message{std::move(bytes), via, Side::kClient});
  }
  std::deque<vesk::Message> script;
  std::vector<vesk::Message> sent;
  std::int32_t send_status = 0;
  // The default makes a used-up script look like the far end has gone.
  std::int32_t end_status = kStatusMafPeerGone;
};

// The server's channel with its client end in memory or remote: the rules a
// module sees must not depend on where the peer runs.
class Channel {
 public:
  // In remote mode the client side is wired to the scripted remote. Otherwise it stays in memory
  // and is driven through Play in FromClient.
  explicit Channel(bool remote) {
    if (remote) {
      remote_ = std::make_shared<ScriptedRemote>();
      attempt_.ConnectRemote(Side::kClient, remote_);
    }
  }
  // Lets a test feed client messages with one call in either mode: into the script when remote,
  // through an in-memory peer otherwise.
  void FromClient(vesk::Bytes bytes, Via via = Via::kPlain) {
    if (remote_) {
      remote_->Queue(std::move(bytes), via);
    } else {
      attempt_.Play(Side::kClient).Send(bytes, via);
    }
  }
  mafHandle server() const { return attempt_.Handle(Side::kServer); }
  Attempt& attempt() { return attempt_; }
  ScriptedRemote* remote() { return remote_.get(); }

 private:
  Attempt attempt_;
  // Null in in-memory mode, so remote() returns null there.
  std::shared_ptr<ScriptedRemote> remote_;
};

class VeskChannelRules : public testing::TestWithParam<bool> {};
// The naming lambda gives the two instances the suffixes Remote and InMemory.
INSTANTIATE_TEST_SUITE_P(InMemoryAndRemote, VeskChannelRules, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Remote" : "InMemory"; });

TEST_P(VeskChannelRules, RefusesAMessageLongerThanTheCapacityWithoutWritingPastIt) {
  struct Case {
    std::uint32_t message;
    std::uint32_t capacity;
    std::int32_t status;
  };
  // The cases are an exact fit, one byte over, a non-empty message with zero capacity, an empty
  // message with zero capacity, a small overflow and a far larger one. For {17, 16}, the read is
  // refused and length still comes back as 17.
  const Case cases[] = {{16, 16, 0}, {17, 16, kStatusMafMessageTooLong}, {1, 0, kStatusMafMessageTooLong},
                        {0, 0, 0},   {4, 3, kStatusMafMessageTooLong},  {4096, 4, kStatusMafMessageTooLong}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "message " << c.message << ", capacity " << c.capacity);
    // A fresh channel for each case, so a message left over from one case cannot reach the next.
    Channel ch(GetParam());
    ch.FromClient(vesk::Bytes(c.message, 0xAB));
    ch.FromClient(vesk::ToBytes("next"));
    // Eight guard bytes past the capacity, all set to 0xEE, show any write beyond what the read
    // was allowed to fill.
    std::vector<std::uint8_t> buffer(c.capacity + 8, 0xEE);
    std::uint32_t length = c.capacity;
    // Zero capacity passes a null buffer. That must be accepted for the empty message {0, 0} and
    // refused for {1, 0}.
    EXPECT_EQ(MAF_Read(ch.server(), &length, c.capacity ? buffer.data() : nullptr), c.status);
    EXPECT_EQ(length, c.message) << "the length out is the message's, refused or not";
    for (std::size_t i = c.capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << "written past at " << i;
    // On refusal even the first capacity bytes must still be 0xEE, so no part of the message was
    // copied.
    if (c.status != 0) {
      for (std::size_t i = 0; i < c.capacity; ++i) ASSERT_EQ(buffer[i], 0xEE) << "a refused message was written";
    }
    // The refused message is consumed: the next read gets the next message.
    std::uint8_t next[8] = {};
    length = sizeof next;
    ASSERT_EQ(MAF_Read(ch.server(), &length, next), 0);
    EXPECT_EQ(vesk::Bytes(next, next + length), vesk::ToBytes("next"));
  }
}

TEST_P(VeskChannelRules, KeepsThePairsApart) {
  struct Case {
    Via sent;
    Via read;
    std::int32_t status;
  };
  // A message sent by one pair cannot be read by the other. A mismatch gives kStatusMafWrongPair
  // in either direction.
  const Case cases[] = {{Via::kPlain, Via::kPlain, 0},
                        {Via::kX, Via::kX, 0},
                        {Via::kPlain, Via::kX, vesk::kStatusMafWrongPair},
                        {Via::kX, Via::kPlain, vesk::kStatusMafWrongPair}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sent by " << (c.sent == Via::kX ? "MAF_XWrite" : "MAF_Write")
                                    << ", read by " << (c.read == Via::kX ? "MAF_XRead" : "MAF_Read"));
    Channel ch(GetParam());
    ch.FromClient(vesk::ToBytes("pw"), c.sent);
    // The second message goes by the pair the case reads with, so the follow-up read can succeed
    // whether or not the first read was refused.
    ch.FromClient(vesk::ToBytes("after"), c.read);
    std::uint8_t buffer[8];
    // Filled with 0xEE so that any byte written by a refused read shows up.
    std::memset(buffer, 0xEE, sizeof buffer);
    std::uint32_t length = sizeof buffer;
    // Picks the read call for the case; the same one is used again for the follow-up read.
    const auto read = c.read == Via::kX ? MAF_XRead : MAF_Read;
    EXPECT_EQ(read(ch.server(), &length, buffer), c.status);
    if (c.status != 0) {
      EXPECT_EQ(length, sizeof buffer) << "a refused read reports no length";
      for (std::uint8_t b : buffer) ASSERT_EQ(b, 0xEE) << "the other pair's message was written";
    } else {
      EXPECT_EQ(vesk::Bytes(buffer, buffer + length), vesk::ToBytes("pw"));
    }
    // Consumed either way: the exchange goes on with the next message.
    length = sizeof buffer;
    ASSERT_EQ(read(ch.server(), &length, buffer), 0);
    EXPECT_EQ(vesk::Bytes(buffer, buffer + length), vesk::ToBytes("after"));
  }
}

// The module's writes reach Send in order with their pair, MAF_WriteRead sends and then takes the
// reply from the script, and the remote's statuses pass through.
TEST(VeskRemoteEnd, CarriesTheModulesCallsAndTheFarEndsStatuses) {
  Channel ch(true);
  ScriptedRemote& remote = *ch.remote();
  const mafHandle server = ch.server();
  ASSERT_EQ(MAF_Write(server, 3, "abc"), 0);
  ASSERT_EQ(MAF_XWrite(server, 0, nullptr), 0);
  // The reply must be queued before MAF_WriteRead, because Receive never waits: an empty script
  // would return end_status at once.
  remote.Queue(vesk::Le32(1));
  std::uint8_t reply[4] = {};
  std::uint32_t length = sizeof reply;
  // Sends "de" and receives the four bytes of Le32(1) into a four-byte reply.
  ASSERT_EQ(MAF_WriteRead(server, 2, "de", &length, reply), 0);
  EXPECT_EQ(vesk::Bytes(reply, reply + length), vesk::Le32(1));
  ASSERT_EQ(remote.sent.size(), 3u);
  EXPECT_EQ(remote.sent[0].bytes, vesk::ToBytes("abc"));
  EXPECT_EQ(remote.sent[0].via, Via::kPlain);
  EXPECT_TRUE(remote.sent[1].bytes.empty());
  EXPECT_EQ(remote.sent[1].via, Via::kX);
  EXPECT_EQ(remote.sent[2].bytes, vesk::ToBytes("de"));

  // The far end's statuses reach the module unchanged, and a failed send is
  // the write's status.
  remote.send_status = vesk::kStatusMafConnectionLost;
  EXPECT_EQ(MAF_Write(server, 1, "x"), vesk::kStatusMafConnectionLost);
  length = sizeof reply;
  // The script is empty now, so this read gets end_status, which by default is kStatusMafPeerGone.
  EXPECT_EQ(MAF_Read(server, &length, reply), kStatusMafPeerGone);
  remote.end_status = vesk::kStatusMafTimedOut;
  EXPECT_EQ(MAF_Read(server, &length, reply), vesk::kStatusMafTimedOut);

  // Injected failures still come first and consume nothing remote; the far
  // end's own handle has no module behind it here.
  remote.Queue(vesk::Le32(2));
  // Fails the fourth counted server read, the one just below, with -9. The assertion after it
  // shows the queued Le32(2) is still in the script.
  ch.attempt().FailCall(vesk::Call::kRead, Side::kServer, 4, -9);
  length = sizeof reply;
  EXPECT_EQ(MAF_Read(server, &length, reply), -9);
  EXPECT_EQ(remote.script.size(), 1u);
  const mafHandle client = ch.attempt().Handle(Side::kClient);
  // The client side is wired to the remote, so its handle is refused for both writes and reads.
  EXPECT_EQ(MAF_Write(client, 1, "x"), kStatusMafBadHandle);
  length = sizeof reply;
  EXPECT_EQ(MAF_Read(client, &length, reply), kStatusMafBadHandle);
  // Traffic through a remote end leaves the attempt's transcript empty, as this assertion
  // requires.
  EXPECT_TRUE(ch.attempt().Transcript().empty());
}

TEST(VeskChannel, ReadFailsOnceThePeerHasEndedAndItsMessagesAreRead) {
  Attempt a;
  ASSERT_EQ(MAF_Write(a.Handle(Side::kServer), 1, "v"), 0);
  // EndOutcomes keeps the status passed to each MAF_End on a side. The client never called
  // MAF_End, so its list stays empty.
  ASSERT_EQ(MAF_End(a.Handle(Side::kServer), 0, 0, 0), 0);
  vesk::Bytes m;
  EXPECT_EQ(Read(a, Side::kClient, &m), 0) << "what was sent before MAF_End still arrives";
  EXPECT_EQ(Read(a, Side::kClient, &m), kStatusMafPeerGone);
  EXPECT_EQ(Read(a, Side::kClient, &m), kStatusMafPeerGone);
  EXPECT_EQ(a.EndOutcomes(Side::kServer), std::vector<std::int32_t>{0});
  EXPECT_TRUE(a.EndOutcomes(Side::kClient).empty());
}

// The reader blocks on an empty channel. The sleep only makes it likely that the read is already
// waiting when the peer ends; if EndSide came first, the read would still return
// kStatusMafPeerGone, as the previous test shows.
TEST(VeskChannel, ABlockedReadIsReleasedWhenThePeerEnds) {
  Attempt a;
  // Written by the reader thread and read only after join, which orders the two accesses.
  std::int32_t status = 0;
  std::thread reader([&] {
    vesk::Bytes m;
    status = Read(a, Side::kServer, &m);
  });
  std::this_thread::sleep_for(20ms);
  a.EndSide(Side::kClient);
  reader.join();
  EXPECT_EQ(status, kStatusMafPeerGone);
}

TEST(VeskChannel, WriteReadSendsThenReceivesTheReply) {
  Attempt a;
  // The reply is queued before the client writes, so MAF_WriteRead finds it waiting after its
  // send.
  vesk::Peer server = a.Play(Side::kServer);
  server.Send(vesk::Le32(1));
  std::uint8_t reply[4] = {};
  std::uint32_t length = 4;
  ASSERT_EQ(MAF_WriteRead(a.Handle(Side::kClient), 3, "ans", &length, reply), 0);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(reply[0], 1);
  // Checks that the client's request reached the played server.
  EXPECT_TRUE(vesk::ExpectMessage(server, vesk::ToBytes("ans")));
}

TEST(VeskChannel, InjectedFailureReturnsItsStatusAndConsumesNothing) {
  Attempt a;
  // FailCall takes the call, the side, which call to fail counting from one, and the status. Here
  // the server's second read fails with -5 and the client's third write fails with -6. FailBegin
  // fails only the first MAF_Begin, whichever side makes it.
  a.FailCall(vesk::Call::kRead, Side::kServer, 2, -5);
  a.FailCall(vesk::Call::kWrite, Side::kClient, 3, -6);
  a.FailBegin(-7);
  EXPECT_EQ(MAF_Begin(a.Handle(Side::kClient)), -7);
  EXPECT_EQ(MAF_Begin(a.Handle(Side::kServer)), 0) << "only the first MAF_Begin was to fail";
  const mafHandle c = a.Handle(Side::kClient);
  EXPECT_EQ(MAF_Write(c, 1, "1"), 0);
  EXPECT_EQ(MAF_Write(c, 1, "2"), 0);
  EXPECT_EQ(MAF_Write(c, 1, "3"), -6);
  vesk::Bytes m;
  // The first read gets "1". The second fails with -5 and leaves "2" queued. The third then gets
  // "2", while "3" was never delivered.
  EXPECT_EQ(Read(a, Side::kServer, &m), 0);
  EXPECT_EQ(Read(a, Side::kServer, &m), -5);
  ASSERT_EQ(a.Unread(Side::kServer).size(), 1u) << "the failed read left its message queued";
  EXPECT_EQ(Read(a, Side::kServer, &m), 0);
  EXPECT_EQ(m, vesk::ToBytes("2"));
  EXPECT_TRUE(a.Unread(Side::kServer).empty());
  // The failed read is counted too, so the count is 3.
  EXPECT_EQ(a.CallCount(vesk::Call::kRead, Side::kServer), 3u);
  // Only "1" and "2" were delivered.
  EXPECT_EQ(a.Transcript().size(), 2u) << "a failed write delivers nothing";
}

// A handle from a destroyed attempt is refused, as are the values 0 and 0xFFFFFFFF.
TEST(VeskChannel, AnUnknownOrRetiredHandleIsRefused) {
  mafHandle old;
  {
    Attempt a;
    old = a.Handle(Side::kServer);
  }
  std::uint32_t length = 4;
  std::uint8_t b[4];
  EXPECT_EQ(MAF_Read(old, &length, b), kStatusMafBadHandle);
  EXPECT_EQ(MAF_Write(old, 1, "x"), kStatusMafBadHandle);
  EXPECT_EQ(MAF_Begin(0), kStatusMafBadHandle);
  EXPECT_EQ(MAF_End(0xFFFFFFFFu, 0, 0, 0), kStatusMafBadHandle);
  Attempt fresh;
  EXPECT_NE(fresh.Handle(Side::kServer), old) << "handles are never reused";
}

// An entry that echoes what it reads until the peer sends an empty message.
std::int32_t EchoEntry(mafHandle h) {
  // If MAF_Begin fails, the entry returns its status without calling MAF_End.
  if (std::int32_t st = MAF_Begin(h)) return st;
  std::uint8_t b[32];
  for (;;) {
    std::uint32_t length = sizeof b;
    // A failed read ends the entry with that status, which then shows up in EndOutcomes.
    if (std::int32_t st = MAF_Read(h, &length, b)) {
      MAF_End(h, st, 0, 0);
      return st;
    }
    // An empty message ends the echo loop normally.
    if (length == 0) break;
    // The echo's write status is not checked.
    MAF_Write(h, length, b);
  }
  MAF_End(h, 0, 0, 0);
  return 0;
}

TEST(VeskScriptedPeer, DrivesAnEntryMessageByMessage) {
  Attempt a;
  vesk::Peer client = a.Play(Side::kClient);
  vesk::EntryThread server(a, Side::kServer, EchoEntry);
  // Sends an eight-byte message of two 32-bit words; it fits the entry's 32-byte buffer.
  client.Send(vesk::Le32s({0xFFFFFFFFu, 0}));
  EXPECT_TRUE(vesk::ExpectMessage(client, vesk::Le32s({0xFFFFFFFFu, 0})));
  client.Send(vesk::ToBytes("hello"));
  vesk::Bytes got;
  // ExpectLength checks only the length and hands the bytes back for comparison.
  EXPECT_TRUE(vesk::ExpectLength(client, 5, &got));
  EXPECT_EQ(got, vesk::ToBytes("hello"));
  EXPECT_FALSE(vesk::ExpectEmpty(client, 50ms)) << "nothing was sent, so the wait must time out";
  // The empty message ends the entry's loop; after it the entry ends with status 0 and sends
  // nothing more.
  client.SendEmpty();
  EXPECT_TRUE(vesk::ExpectNoMore(client));
  EXPECT_EQ(server.Join(), 0);
  EXPECT_EQ(a.EndOutcomes(Side::kServer), std::vector<std::int32_t>{0});
}

TEST(VeskScriptedPeer, AnEntryWaitingOnAPeerThatEndsReturnsWithPeerGone) {
  Attempt a;
  vesk::Peer client = a.Play(Side::kClient);
  vesk::EntryThread server(a, Side::kServer, EchoEntry);
  client.Send(vesk::ToBytes("x"));
  EXPECT_TRUE(vesk::ExpectMessage(client, vesk::ToBytes("x")));
  // Ending the client makes the entry's pending read fail, so the entry returns
  // kStatusMafPeerGone.
  client.End();
  EXPECT_EQ(server.Join(), kStatusMafPeerGone);
  EXPECT_EQ(a.EndOutcomes(Side::kServer), std::vector<std::int32_t>{kStatusMafPeerGone});
}

TEST(VeskScriptedPeer, AHungEntryTimesOutInsteadOfHangingTheTest) {
  Attempt a;
  vesk::Peer client = a.Play(Side::kClient);  // sends nothing, never ends
  vesk::EntryThread server(a, Side::kServer, EchoEntry);
  // Join with a time-out gives no value when the entry has not finished in time.
  EXPECT_FALSE(server.Join(100ms).has_value());
  // The time-out closed the channel, so the entry's read returned.
  EXPECT_EQ(a.EndOutcomes(Side::kServer), std::vector<std::int32_t>{kStatusMafPeerGone});
}

}  // namespace
