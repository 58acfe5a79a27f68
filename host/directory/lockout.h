// A site's lockout policy, worked out the same way whatever store keeps its
// state: when an account is locked, when a failed login locks it, which
// recorded failures still count. The LDAP store reads the policy and the state
// from the site's password-policy attributes; another store may keep them in
// its own columns and reuse all of this.
//
// The rules are those a directory server applies to binds, so that a login
// through the method and a bind count alike against one account:
// - a lock time of kPermanentLock is an administrator's lock, lifted only by
//   removing it;
// - any other lock time locks for lockoutDuration from it, or until removed
//   when the duration is 0;
// - a failure is recorded; when lockout is on and the failures recorded within
//   failureCountInterval (all of them when it is 0), this one included, reach
//   maxFailure, the account is locked from now;
// - a success removes the recorded failures, and a timed lock that has run out.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/directory/directory.h"

namespace vesk::directory::lockout {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// The lock time an administrator sets to lock an account for good.
inline constexpr std::string_view kPermanentLock = "000001010000Z";

struct Policy {
  bool lockout = false;                           // failures lock at all
  unsigned maxFailure = 0;                        // failures that lock; 0: none does
  std::chrono::seconds failureCountInterval{0};   // how long a failure counts; 0: until a success
  std::chrono::seconds lockoutDuration{0};        // how long a lock lasts; 0: until removed
  // The most failure times kept; older ones go as new ones come. 0: maxFailure,
  // or 5 when that is 0 too.
  unsigned maxRecordedFailure = 0;
};

struct State {
  std::optional<Time> lockedAt;   // a lock by time; absent: none
  bool lockedForGood = false;     // the administrator's lock
  std::vector<Time> failures;     // recorded failures, any order
};

// Why the account is locked at `now`, for the log; "" when it is not.
std::string LockedReason(const Policy& policy, const State& state, Time now);

// What a failure at `now` changes in `state`.
struct FailureChange {
  Time failure;                   // the failure time to add
  std::vector<Time> drop;         // recorded failures to remove (beyond the count kept)
  std::optional<Time> lock;       // the lock time to set, when this failure locks
};
FailureChange OnFailure(const Policy& policy, const State& state, Time now);

// What a success at `now` clears: whether there are failures to remove, and
// whether the lock time goes (a timed lock that has run out).
struct SuccessChange {
  bool clearFailures = false;
  bool clearLock = false;
  bool any() const { return clearFailures || clearLock; }
};
SuccessChange OnSuccess(const Policy& policy, const State& state, Time now);

// Generalized time, as the lock and failure times are kept: "YYYYmmddHHMMSSZ"
// with an optional fraction of a second before the Z; only UTC. nullopt for
// any other text (kPermanentLock included: see ParseLockTime).
std::optional<Time> ParseGeneralizedTime(std::string_view text);
// With microseconds, so that two failures in one second are two values.
std::string FormatGeneralizedTime(Time t);
// A lock time's value into *state; false for a value that is neither a time
// nor kPermanentLock (a store treats that as a lock for good, as a server does).
bool ParseLockTime(std::string_view text, State* state);
// "2026-12-13T16:05:00Z", for the log.
std::string LogTime(Time t);

// Replaces every secret of a locked user's record with a random one of the
// same kind and length, keeping its salts, type bytes and flags: the attempt
// then asks the client exactly what it asks for the real record and fails as
// a wrong password does. Aborts when the system gives no randomness (a
// guessable replacement would let anyone in).
void ReplaceSecrets(UserRecord& record);

}  // namespace vesk::directory::lockout
