/*
 * Decides account lockout from a user's recorded failure times and lock state, and overwrites a
 * user record's secrets with random values that keep each value's layout. LockedReason, OnFailure
 * and OnSuccess read a Policy and State and return text or a change for the caller to store; both
 * change functions call LockedReason, so lock expiry is judged in one place. ParseGeneralizedTime
 * and FormatGeneralizedTime convert the directory's times. ParseLockTime reads a stored lock value
 * into State.
 */
#include "host/directory/lockout.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "method/password_hash.h"

namespace vesk::directory::lockout {

namespace {

// Failures recorded at or before `at` that still count then.
unsigned CountedAt(const Policy& policy, const State& state, Time at) {
  // A zero failureCountInterval keeps every failure. For example, with 300 s, at = 1000 and
  // failures at 600, 800 and 1100: 1100 is later than at, 600 is 400 s old, so the count is 1.
  unsigned n = 0;
  for (const Time f : state.failures) {
    if (f > at) continue;
    if (policy.failureCountInterval.count() == 0 || at - f < policy.failureCountInterval) ++n;
  }
  return n;
}

void Random(std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = getrandom(out + got, size - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    // A guessable secret would let anyone in as a locked user.
    else if (errno != EINTR) std::abort();
  }
}

// Random bytes over the whole of [from, to) of value, each drawn from
// `alphabet` when one is given (a text must stay a text: no zero, and a
// crypt text stays in the crypt alphabet).
void Fill(std::vector<std::uint8_t>& value, std::size_t from, std::size_t to, std::string_view alphabet = {}) {
  // An empty or out-of-range span is left untouched.
  if (to <= from || to > value.size()) return;
  Random(value.data() + from, to - from);
  if (!alphabet.empty()) {
    for (std::size_t i = from; i < to; ++i) {
      // Both alphabets (16 and 64 characters) divide 256 evenly, so the modulo keeps every
      // character equally likely.
      value[i] = static_cast<std::uint8_t>(alphabet[value[i] % alphabet.size()]);
    }
  }
}

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kCryptAlphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

std::string LockedReason(const Policy& policy, const State& state, Time now) {
  if (state.lockedForGood) return "account locked by an administrator until unlocked";
  if (!state.lockedAt) return {};
  // A store may keep the lock time to the second and the failures finer.
  const unsigned failures = CountedAt(policy, state, *state.lockedAt + std::chrono::seconds(1));
  // The "after N failed logins" wording is used only when the counted failures reach the limit; a
  // lock set some other way is described by its time.
  const std::string how = policy.lockout && policy.maxFailure > 0 && failures >= policy.maxFailure
                              ? "after " + std::to_string(failures) + " failed logins"
                              : "since " + LogTime(*state.lockedAt);
  // A zero duration means the lock lasts until an administrator clears it.
  if (policy.lockoutDuration.count() == 0) return "account locked " + how + " until unlocked";
  const Time until = *state.lockedAt + policy.lockoutDuration;
  // Once the duration has passed, the lock no longer applies even though lockedAt is still stored.
  if (now >= until) return {};
  return "account locked " + how + " until " + LogTime(until);
}

FailureChange OnFailure(const Policy& policy, const State& state, Time now) {
  FailureChange change;
  change.failure = now;
  std::vector<Time> kept = state.failures;
  std::sort(kept.begin(), kept.end());
  // Recorded failures are capped by maxRecordedFailure, else maxFailure, else 5. With a cap of 3
  // and four stored failures, the two oldest are dropped, so two remain alongside the new one.
  const unsigned cap = policy.maxRecordedFailure > 0 ? policy.maxRecordedFailure
                       : policy.maxFailure > 0       ? policy.maxFailure
                                                     : 5;
  // The new failure takes one place of the cap; the oldest make room.
  while (!kept.empty() && kept.size() + 1 > cap) {
    change.drop.push_back(kept.front());
    kept.erase(kept.begin());
  }
  State after = state;
  after.failures = std::move(kept);
  after.failures.push_back(now);
  // A new lock is set only when the account is not locked already, judged on the state before this
  // failure, so a failure during a lock does not restart it.
  if (policy.lockout && policy.maxFailure > 0 && LockedReason(policy, state, now).empty() &&
      CountedAt(policy, after, now) >= policy.maxFailure) {
    change.lock = now;
  }
  return change;
}

SuccessChange OnSuccess(const Policy& policy, const State& state, Time now) {
  SuccessChange change;
  change.clearFailures = !state.failures.empty();
  // A permanent lock or one still in force stays; only an expired lock is cleared by a successful
  // login.
  change.clearLock = state.lockedAt.has_value() && !state.lockedForGood && LockedReason(policy, state, now).empty();
  return change;
}

std::optional<Time> ParseGeneralizedTime(std::string_view text) {
  // YYYYmmddHH, then optional minutes and seconds, an optional fraction, Z.
  auto digits = [&](std::size_t at, std::size_t n, int* out) {
    if (at + n > text.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  std::tm tm{};
  // Minutes and seconds default to zero; seconds are read only after minutes.
  int year, month, day, hour, minute = 0, second = 0;
  if (!digits(0, 4, &year) || !digits(4, 2, &month) || !digits(6, 2, &day) || !digits(8, 2, &hour)) return std::nullopt;
  std::size_t at = 10;
  if (digits(at, 2, &minute)) {
    at += 2;
    if (digits(at, 2, &second)) at += 2;
  }
  long micros = 0;
  if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
    ++at;
    // Each digit adds one decimal place: ".123" gives 100000 + 20000 + 3000 = 123000 µs. After the
    // sixth digit scale is zero, so further digits add nothing.
    long scale = 100000;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      micros += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  // The text must end with exactly one 'Z' right after the last field; offsets other than Z are
  // refused.
  if (at + 1 != text.size() || text[at] != 'Z') return std::nullopt;
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const time_t t = timegm(&tm);
  // timegm turns the broken-down UTC fields into seconds; -1 marks a time it cannot represent.
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return Clock::from_time_t(t) + std::chrono::microseconds(micros);
}

std::string FormatGeneralizedTime(Time t) {
  // Always writes seconds and a six-digit fraction, so ParseGeneralizedTime reads the result back
  // to the microsecond.
  const time_t s = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  const long micros = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(t - std::chrono::floor<std::chrono::seconds>(t)).count());
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  return buf;
}

bool ParseLockTime(std::string_view text, State* state) {
  if (text == kPermanentLock) {
    state->lockedForGood = true;
    return true;
  }
  if (std::optional<Time> t = ParseGeneralizedTime(text)) {
    state->lockedAt = *t;
    return true;
  }
  // An unreadable lock value is treated as a permanent lock, and false tells the caller it was not
  // understood.
  state->lockedForGood = true;
  return false;
}

std::string LogTime(Time t) {
  const time_t s = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void ReplaceSecrets(UserRecord& record) {
  if (record.password) {
    // The new password has the old one's length, drawn from hex digits.
    std::vector<std::uint8_t> fresh(record.password->size());
    Fill(fresh, 0, fresh.size(), kHex);
    record.password->assign(fresh.begin(), fresh.end());
    osa::Wipe(fresh);
  }
  if (record.passwordHash && !record.passwordHash->empty()) {
    std::vector<std::uint8_t>& v = *record.passwordHash;
    const std::size_t data = wistra::PasswordHashValue::kDataOffset;
    // A text is read up to its first zero; what follows stays as it was.
    const auto text = std::find(v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), data)), v.end(), 0);
    const std::size_t textEnd = static_cast<std::size_t>(text - v.begin());
    switch (v[0]) {
      case wistra::HASH_PLAIN:
        // Only the text before the first zero is replaced, in hex, so the value stays a zero-free
        // text of the same length.
        Fill(v, data, textEnd, kHex);
        break;
      case wistra::HASH_CRYPT:
        // The salt (the text's first characters) is what the client is sent.
        Fill(v, std::min(textEnd, data + wistra::CryptHashValue::kSaltSize), textEnd, kCryptAlphabet);
        break;
      case wistra::HASH_SALTED_SHA1:
        // Only the digest is replaced; the salt and trailing byte keep their bytes.
        Fill(v, data, std::min(v.size(), data + wistra::SaltedSha1HashValue::kDigestSize));
        break;
      default:
        // A digest (or an answer-type value): everything but the trailing byte.
        Fill(v, data, v.size() - std::min(v.size(), wistra::PasswordHashValue::kTrailingSize));
        break;
    }
  }
  // The whole value is replaced, with no alphabet.
  if (record.galtHash) Fill(*record.galtHash, 0, record.galtHash->size());
}

}  // namespace vesk::directory::lockout
