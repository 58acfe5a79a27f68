/*
 * Tests that pin the lockout rules to one fixed instant, kNow, so no result depends on the clock.
 * The cases cover several things: which states count as locked and the reason logged for them,
 * when a failure locks, how recorded failures stay bounded, what a success clears, how generalized
 * times parse and format, and that ReplaceSecrets changes every secret while keeping each one's
 * kind, length, salt and flags.
 */
#include "host/directory/lockout.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "method/password_hash.h"

namespace vesk::directory::lockout {
namespace {

using std::chrono::seconds;

// Dereferenced unchecked; the GeneralizedTimes test confirms this text parses to a time.
const Time kNow = *ParseGeneralizedTime("20261213160000Z");

// With maxRecordedFailure left at 0, the header's rule keeps maxFailure, that is 3, failure times,
// which the bounded-failures test relies on.
Policy ThreeIn60LockFor30() {
  Policy p;
  p.lockout = true;
  p.maxFailure = 3;
  p.failureCountInterval = seconds(60);
  p.lockoutDuration = seconds(30);
  return p;
}

TEST(Lockout, WhenAnAccountIsLocked) {
  struct Case {
    const char* name;
    Policy policy;
    State state;
    std::string reasonHas;  // "" : not locked
  };
  // A lockout duration of 0 means a lock time holds until removed, however old it is.
  Policy forever = ThreeIn60LockFor30();
  forever.lockoutDuration = seconds(0);
  // Worked numbers: a lock 10 s before kNow with a 30 s duration runs until kNow + 20 s,
  // 16:00:20Z. A lock 30 s before ends exactly at kNow and no longer locks, so the end is
  // exclusive.
  const std::vector<Case> cases = {
      {"no lock time", ThreeIn60LockFor30(), State{}, ""},
      {"an administrator's lock", ThreeIn60LockFor30(), State{std::nullopt, true, {}}, "by an administrator"},
      {"a timed lock running", ThreeIn60LockFor30(), State{kNow - seconds(10), false, {}},
       "until 2026-12-13T16:00:20Z"},
      {"a timed lock run out", ThreeIn60LockFor30(), State{kNow - seconds(30), false, {}}, ""},
      {"a lock without a duration holds", forever, State{kNow - seconds(3600), false, {}}, "until unlocked"},
      {"without a policy any lock time holds", Policy{}, State{kNow - seconds(3600), false, {}}, "until unlocked"},
      {"a lock by failures says so", ThreeIn60LockFor30(),
       State{kNow - seconds(5), false, {kNow - seconds(7), kNow - seconds(6), kNow - seconds(5)}},
       "after 3 failed logins until"},
      {"a lock kept to the second, its last failure finer", ThreeIn60LockFor30(),
       State{kNow - seconds(5), false,
             {kNow - seconds(7), kNow - seconds(6), kNow - seconds(5) + std::chrono::milliseconds(300)}},
       "after 3 failed logins until"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reason = LockedReason(c.policy, c.state, kNow);
    if (c.reasonHas.empty()) {
      EXPECT_EQ(reason, "");
    } else {
      // Only a fragment of the reason is matched, so the wording around it may change.
      EXPECT_NE(reason.find(c.reasonHas), std::string::npos) << reason;
    }
  }
}

TEST(Lockout, FailuresLockWhenTheyFallWithinTheInterval) {
  struct Case {
    const char* name;
    Policy policy;
    std::vector<Time> before;
    bool locks;
  };
  Policy off = ThreeIn60LockFor30();
  off.lockout = false;
  Policy noInterval = ThreeIn60LockFor30();
  noInterval.failureCountInterval = seconds(0);
  // A failure exactly 60 s old is outside the interval, leaving only two that count with the new
  // one. With interval 0, even a day-old failure counts toward the three.
  const std::vector<Case> cases = {
      {"the third within the interval", ThreeIn60LockFor30(), {kNow - seconds(50), kNow - seconds(1)}, true},
      {"the second", ThreeIn60LockFor30(), {kNow - seconds(1)}, false},
      {"an old failure no longer counts", ThreeIn60LockFor30(), {kNow - seconds(60), kNow - seconds(1)}, false},
      {"without an interval every failure counts", noInterval, {kNow - seconds(86400), kNow - seconds(1)}, true},
      {"lockout off", off, {kNow - seconds(2), kNow - seconds(1)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state holds no lock time, so only the failures decide; the new failure and any lock both
    // take the time `now`.
    const FailureChange change = OnFailure(c.policy, State{std::nullopt, false, c.before}, kNow);
    EXPECT_EQ(change.failure, kNow);
    EXPECT_EQ(change.lock.has_value(), c.locks);
    if (change.lock) {
      EXPECT_EQ(*change.lock, kNow);
    }
  }
}

TEST(Lockout, ARunningLockIsNotMovedAndTheRecordedFailuresStayBounded) {
  const Policy p = ThreeIn60LockFor30();
  const State locked{kNow - seconds(5), false, {kNow - seconds(7), kNow - seconds(6), kNow - seconds(5)}};
  // The lock set 5 s ago still runs, so no new lock time comes back. Four failures with three kept
  // means the oldest is dropped.
  const FailureChange change = OnFailure(p, locked, kNow);
  EXPECT_FALSE(change.lock);
  // Three kept at most: the oldest makes room for the new one.
  EXPECT_EQ(change.drop, (std::vector<Time>{kNow - seconds(7)}));

  // A timed lock that has run out is locked again by the next failure that
  // still finds the count reached, as a bind would be.
  const State ranOut{kNow - seconds(31), false, {kNow - seconds(33), kNow - seconds(32), kNow - seconds(31)}};
  // That lock ended at kNow - 1 s. Its three failures are still within 60 s, so with this one the
  // count is 4, at least 3, and the account locks again.
  EXPECT_TRUE(OnFailure(p, ranOut, kNow).lock);
}

TEST(Lockout, ASuccessClearsFailuresAndARunOutLockOnly) {
  const Policy p = ThreeIn60LockFor30();
  const SuccessChange clean = OnSuccess(p, State{}, kNow);
  EXPECT_FALSE(clean.any());
  // A 40 s old lock is past its 30 s, so both the lock and its one failure are cleared.
  const SuccessChange after = OnSuccess(p, State{kNow - seconds(40), false, {kNow - seconds(40)}}, kNow);
  EXPECT_TRUE(after.clearFailures);
  EXPECT_TRUE(after.clearLock);
  // A success never lifts an administrator's lock.
  EXPECT_FALSE(OnSuccess(p, State{std::nullopt, true, {}}, kNow).clearLock);
}

TEST(Lockout, GeneralizedTimes) {
  EXPECT_EQ(FormatGeneralizedTime(kNow + std::chrono::microseconds(42)), "20261213160000.000042Z");
  EXPECT_EQ(ParseGeneralizedTime("20261213160000.000042Z"), kNow + std::chrono::microseconds(42));
  // Missing minutes or seconds read as zero.
  EXPECT_EQ(ParseGeneralizedTime("202612131600Z"), kNow);
  EXPECT_EQ(ParseGeneralizedTime("2026121316Z"), kNow);
  // Rejected: empty text, no Z, an offset, an odd digit count, month 13, and non-digits.
  for (const char* bad : {"", "20261213160000", "20261213160000+0100", "2026121316000Z", "20261313160000Z", "x"}) {
    EXPECT_FALSE(ParseGeneralizedTime(bad)) << bad;
  }
  State s;
  EXPECT_TRUE(ParseLockTime(kPermanentLock, &s));
  EXPECT_TRUE(s.lockedForGood);
  // A lock time that cannot be read still locks.
  State garbled;
  EXPECT_FALSE(ParseLockTime("soon", &garbled));
  // Even with lockout off (Policy{}), an unreadable lock value still reports the account as
  // locked.
  EXPECT_NE(LockedReason(Policy{}, garbled, kNow), "");
}

TEST(Lockout, ReplacedSecretsKeepKindLengthAndSalt) {
  UserRecord r;
  r.password = "correct horse";
  r.passwordFlag = true;
  r.passwordFlags = 7;
  r.galtHash = Bytes(20, 0x11);
  r.galtSalt = Bytes{1, 2, 3, 4};
  const std::vector<Bytes> hashes = {
      {wistra::HASH_PLAIN, 'p', 'w', 0, 'x'},
      {wistra::HASH_CRYPT, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm'},
      [] {
        // Laid out as the type byte, 20 digest bytes, 4 salt bytes and a trailing 0. Only bytes
        // from 21 on must survive.
        Bytes v(1 + 20 + 4 + 1, 0x22);
        v[0] = wistra::HASH_SALTED_SHA1;
        v.back() = 0;
        return v;
      }(),
      [] {
        Bytes v(22, 0x33);
        v[0] = wistra::HASH_SHA1;
        v.back() = 0;
        return v;
      }(),
  };
  for (const Bytes& hash : hashes) {
    SCOPED_TRACE(static_cast<int>(hash[0]));
    UserRecord copy = r;
    copy.passwordHash = hash;
    ReplaceSecrets(copy);
    ASSERT_TRUE(copy.passwordHash);
    const Bytes& v = *copy.passwordHash;
    ASSERT_EQ(v.size(), hash.size());
    EXPECT_EQ(v[0], hash[0]);
    EXPECT_NE(v, hash);
    // Each type keeps its own fixed parts. For plain, the first two bytes become nonzero random
    // bytes and the rest stays. For crypt, the two salt characters stay and the rest uses the
    // crypt alphabet. For the remaining type, the trailing zero stays.
    switch (hash[0]) {
      case wistra::HASH_PLAIN:
        EXPECT_NE(v[1], 0);
        EXPECT_NE(v[2], 0);
        EXPECT_EQ(Bytes(v.begin() + 3, v.end()), Bytes(hash.begin() + 3, hash.end()));
        break;
      case wistra::HASH_CRYPT:
        EXPECT_EQ(Bytes(v.begin() + 1, v.begin() + 3), Bytes(hash.begin() + 1, hash.begin() + 3));
        for (std::size_t i = 3; i < v.size(); ++i) {
          EXPECT_TRUE(std::isalnum(v[i]) || v[i] == '.' || v[i] == '/') << i;
        }
        break;
      case wistra::HASH_SALTED_SHA1:
        EXPECT_EQ(Bytes(v.begin() + 21, v.end()), Bytes(hash.begin() + 21, hash.end()));
        break;
      default:
        EXPECT_EQ(v.back(), 0);
        break;
    }
    // The password and galt hash change but keep their length; the flags and galt salt are
    // untouched.
    EXPECT_NE(copy.password, r.password);
    EXPECT_EQ(copy.password->size(), r.password->size());
    EXPECT_TRUE(copy.passwordFlag);
    EXPECT_EQ(copy.passwordFlags, r.passwordFlags);
    EXPECT_NE(copy.galtHash, r.galtHash);
    EXPECT_EQ(copy.galtHash->size(), r.galtHash->size());
    EXPECT_EQ(copy.galtSalt, r.galtSalt);
  }
}

}  // namespace
}  // namespace vesk::directory::lockout
