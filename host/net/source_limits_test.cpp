// What the server holds against a source: blocks and the exempt list as an
// operator writes them, penalties that begin, grow, end and are forgotten, a
// full table that never refuses an innocent source, the per-source caps, and
// the random early drop between the soft and the hard limit.
#include "host/net/source_limits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace vesk::net {
namespace {

using namespace std::chrono_literals;

// A bare address parses with a full prefix (/32 for IPv4, /128 for IPv6, as the cases below show),
// so the result serves as an address for BlockOf, Contains and the limits. A parse failure is only
// an expectation, so the test goes on with whatever was parsed.
Source Addr(const std::string& text) {
  Source s;
  std::string error;
  EXPECT_TRUE(ParseBlock(text, &s, &error)) << error;
  return s;
}

TEST(Blocks, TextsAnOperatorWritesAreReadOrRefusedWithAReason) {
  struct Case {
    const char* text;
    const char* block;  // nullptr: refused
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7/32"},
      {"192.0.2.7/24", "192.0.2.0/24"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"2001:db8:1:2:3:4:5:6/64", "2001:db8:1:2::/64"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"::ffff:192.0.2.1/100", "::ffff:192.0.0.0/100"},
      {"192.0.2.7/33", nullptr},
      {"192.0.2.7/", nullptr},
      {"192.0.2.7/x", nullptr},
      {"2001:db8::/129", nullptr},
      {"host.example", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Source s;
    std::string error;
    const bool ok = ParseBlock(c.text, &s, &error);
    // A refused text must come with a reason, so the operator learns what was wrong with it.
    if (c.block == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_FALSE(error.empty());
    } else {
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(s.Text(), c.block);
    }
  }
  std::vector<Source> list;
  std::string error;
  ASSERT_TRUE(ParseBlockList("127.0.0.1,10.0.0.0/8,2001:db8::/48", &list, &error)) << error;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[1].Contains(Addr("10.200.3.4")));
  EXPECT_FALSE(list[1].Contains(Addr("11.0.0.1")));
  EXPECT_TRUE(list[2].Contains(Addr("2001:db8:0:ffff::9")));
  EXPECT_FALSE(list[2].Contains(Addr("10.0.0.1"))) << "an IPv4 address is never inside an IPv6 block";
  // An empty item, whether after a trailing comma or between two commas, fails the whole list.
  EXPECT_FALSE(ParseBlockList("127.0.0.1,", &list, &error));
  EXPECT_FALSE(ParseBlockList("127.0.0.1,,10.0.0.1", &list, &error));
}

TEST(Blocks, OneMachinesAddressesAreOneSource) {
  SourceLimits limits({});  // IPv4 /32, IPv6 /64
  // With the default IPv6 /64, addresses that differ only in their low 64 bits share a block. A
  // change in the fourth group falls inside the /64 and gives another block. IPv4 at /32 makes
  // each address its own source.
  EXPECT_EQ(limits.BlockOf(Addr("2001:db8:0:1::1")), limits.BlockOf(Addr("2001:db8:0:1:ffff::2")));
  EXPECT_NE(limits.BlockOf(Addr("2001:db8:0:1::1")), limits.BlockOf(Addr("2001:db8:0:2::1")));
  EXPECT_NE(limits.BlockOf(Addr("127.0.0.2")), limits.BlockOf(Addr("127.0.0.3")));

  // The address is built by hand as a dual-stack socket would report it. Unlike ParseBlock above,
  // AddressOf must turn the mapped form back into IPv4.
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.9", &mapped.sin6_addr), 1);
  const auto a = AddressOf(reinterpret_cast<const sockaddr*>(&mapped), sizeof mapped);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Text(), "127.0.0.9/32") << "an IPv4 client of a dual-stack socket is the same IPv4 source";
}

class Penalties : public ::testing::Test {
 protected:
  // Three offences begin a penalty. The lengths run 10s, then 20s, then 40s capped to 35s, with
  // forget at 100s.
  static SourceLimitOptions Options() {
    SourceLimitOptions o;
    o.offences = 3;
    o.first = 10s;
    o.max = 35s;
    o.forget = 100s;
    return o;
  }
  // Offences until one begins a penalty (at most `limit`); how many it took.
  unsigned OffendUntilPenalised(const Source& s, unsigned limit = 10) {
    // Every offence is made at the same now_, so no time passes between them. The result is the
    // 1-based count of the offence that began a penalty, whose event is kept in last_, or 0 if
    // none began within `limit`.
    for (unsigned i = 1; i <= limit; ++i) {
      bool replaced = false;
      if (auto p = limits_.Offend(s, Offence::kFailedLogin, now_, &replaced)) {
        last_ = *p;
        return i;
      }
    }
    return 0;
  }
  // Some tests assign a new SourceLimits to limits_ with other options, which replaces the whole
  // table.
  SourceLimits limits_{Options()};
  Deadline now_ = Clock::now();
  PenaltyEvent last_;
};

TEST_F(Penalties, GrowWithEachRepeatUpToTheMaximumThenEndAndAreForgotten) {
  const Source guesser = Addr("192.0.2.1");
  const Source other = Addr("192.0.2.2");
  // Each length doubles the one before it until it reaches the 35s maximum, where it stays.
  const std::chrono::milliseconds lengths[] = {10s, 20s, 35s, 35s};
  bool first = true;
  for (const auto length : lengths) {
    SCOPED_TRACE(length.count());
    // Offences made while refused (by connections already open) count
    // towards the next penalty: it begins with the first offence after.
    ASSERT_EQ(OffendUntilPenalised(guesser), first ? 3u : 1u);
    first = false;
    EXPECT_EQ(last_.length, length);
    EXPECT_EQ(last_.source, limits_.BlockOf(guesser));
    EXPECT_TRUE(limits_.RefusedUntil(limits_.BlockOf(guesser), now_));
    EXPECT_FALSE(limits_.RefusedUntil(limits_.BlockOf(other), now_)) << "only the offender is refused";
    // Offences from connections that began before do not lengthen it.
    EXPECT_EQ(OffendUntilPenalised(guesser, 3), 0u);
    // The three offences just made while refused leave the end where it was. They already reach
    // the count of three, which is why the next round needs only one offence.
    EXPECT_EQ(limits_.RefusedUntil(limits_.BlockOf(guesser), now_), now_ + length);
    // One millisecond before the end nothing is reported. At the end exactly one event is
    // reported.
    EXPECT_TRUE(limits_.Sweep(now_ + length - 1ms).empty());
    now_ += length;
    const auto ended = limits_.Sweep(now_);
    ASSERT_EQ(ended.size(), 1u) << "the end is reported once";
    EXPECT_TRUE(limits_.Sweep(now_).empty());
    EXPECT_FALSE(limits_.RefusedUntil(limits_.BlockOf(guesser), now_));
  }
  // Quiet long enough, the source starts over.
  now_ += 101s;
  // 101s past the last offence, and with the penalty over, exceeds forget (100s). The sweep drops
  // the entry, so the count of penalties restarts and the next penalty is again 10s after three
  // offences.
  limits_.Sweep(now_);
  EXPECT_EQ(limits_.sources(), 0u);
  ASSERT_EQ(OffendUntilPenalised(guesser), 3u);
  EXPECT_EQ(last_.length, 10s);
}

TEST_F(Penalties, TheExemptAreNeverPenalisedAndZeroOffencesTurnsPenaltiesOff) {
  SourceLimitOptions o = Options();
  o.exempt = {Addr("10.0.0.0/8")};
  limits_ = SourceLimits(o);
  EXPECT_EQ(OffendUntilPenalised(Addr("10.9.9.9"), 50), 0u);
  EXPECT_EQ(limits_.sources(), 0u);
  EXPECT_EQ(OffendUntilPenalised(Addr("11.0.0.1")), 3u);

  o.offences = 0;
  limits_ = SourceLimits(o);
  // With offences set to 0, fifty offences begin nothing, even for the non-exempt source that was
  // penalised after three above.
  EXPECT_EQ(OffendUntilPenalised(Addr("11.0.0.1"), 50), 0u);
}

TEST_F(Penalties, AFullTableDropsTheEntryForgottenFirstAndNeverRefusesTheInnocent) {
  SourceLimitOptions o = Options();
  o.maxSources = 4;
  limits_ = SourceLimits(o);
  // Four sources, each penalised; the first one's penalty ends soonest.
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(OffendUntilPenalised(Addr("192.0.2." + std::to_string(i))), 3u);
    now_ += 1s;
  }
  EXPECT_EQ(limits_.penalised(), 4u);
  bool replaced = false;
  // A fifth source with a single offence fills the table past its limit of four and displaces
  // 192.0.2.1. RefusedUntil takes the parsed address directly, which matches the block under the
  // default IPv4 /32.
  limits_.Offend(Addr("198.51.100.1"), Offence::kTimedOut, now_, &replaced);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(limits_.sources(), 4u);
  EXPECT_FALSE(limits_.RefusedUntil(Addr("192.0.2.1"), now_)) << "the entry forgotten first was dropped";
  EXPECT_TRUE(limits_.RefusedUntil(Addr("192.0.2.4"), now_));
  // Many more strangers, each with one offence: nobody who did nothing is refused.
  for (int i = 0; i < 100; ++i) {
    // Each stranger makes one offence, below the three needed, so none of them is penalised. Each
    // still needs an entry in the full table.
    limits_.Offend(Addr("203.0.113." + std::to_string(i)), Offence::kProtocol, now_, &replaced);
  }
  EXPECT_EQ(limits_.sources(), 4u);
  EXPECT_FALSE(limits_.RefusedUntil(Addr("198.18.0.1"), now_));
  // Penalised entries may have been replaced by the strangers, so the count can only have fallen.
  EXPECT_LE(limits_.penalised(), 4u);
}

TEST(SourceCaps, EachSourceHasItsOwnCountAndTheExemptHaveNone) {
  SourceLimitOptions o;
  o.maxStartups = 2;
  o.maxAttempts = 1;
  o.exempt = {Addr("127.0.0.1")};
  SourceLimits limits(o);
  // Each of these addresses is its own /32 block, and only the gateway is on the exempt list.
  const Source a = Addr("127.0.0.2"), b = Addr("127.0.0.3"), gateway = Addr("127.0.0.1");
  EXPECT_TRUE(limits.TakeStartup(a));
  EXPECT_TRUE(limits.TakeStartup(a));
  // The third startup of `a` meets the cap of two.
  EXPECT_FALSE(limits.TakeStartup(a));
  EXPECT_TRUE(limits.TakeStartup(b)) << "another source is not held back";
  EXPECT_TRUE(limits.TakeAttempt(a)) << "attempts are counted apart from startups";
  EXPECT_FALSE(limits.TakeAttempt(a));
  limits.ReleaseStartup(a);
  // Releasing one startup frees exactly one slot under the cap.
  EXPECT_TRUE(limits.TakeStartup(a));
  // The exempt gateway takes a hundred startups against a cap of two without a refusal.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limits.TakeStartup(gateway));
  limits.ReleaseAttempt(a);
  // Releasing the only attempt brings the count back to 0.
  EXPECT_EQ(limits.Attempts(a), 0u);
}

TEST(Startups, RandomEarlyDropRisesFromRateToEveryConnection) {
  Startups s;
  std::string error;
  // Start 10, rate 30, full 20: the drop chance rises linearly from 30% at 10 open to 100% at 20,
  // and a roll below the chance is dropped. At 15 open the chance is 30 + 70·5/10 = 65, so a roll
  // of 64.9 is dropped and 65.1 is served. At 19 open it is 93, so 92.9 is dropped. At 10 open,
  // exactly 30 is served.
  ASSERT_TRUE(ParseStartups("10:30:20", &s, &error)) << error;
  struct Case {
    unsigned open;
    double roll;
    bool dropped;
  };
  const Case cases[] = {
      {9, 0, false},    {10, 29.9, true}, {10, 30, false}, {15, 64.9, true},
      {15, 65.1, false}, {19, 92.9, true},  {20, 99.99, true}, {500, 99.99, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DropStartup(s, c.open, c.roll), c.dropped) << c.open << " open, roll " << c.roll;
  }
  // A single number acts as a hard limit. At 49 open even the top roll is served, and at 50 even
  // roll 0 is dropped.
  ASSERT_TRUE(ParseStartups("50", &s, &error));
  EXPECT_FALSE(DropStartup(s, 49, 99.9));
  EXPECT_TRUE(DropStartup(s, 50, 0));
  // Refused inputs are empty text, two fields or four, start above full, a rate over 100, zero,
  // and non-numbers.
  for (const char* bad : {"", "10:30", "20:30:10", "10:101:20", "0", "a:b:c", "10:30:20:5"}) {
    EXPECT_FALSE(ParseStartups(bad, &s, &error)) << bad;
  }
}

}  // namespace
}  // namespace vesk::net
