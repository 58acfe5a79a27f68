/*
 * Keeps user records in a map keyed by the directory's name key and answers each Directory call
 * from it, with every public method holding mu_. Make stamps each record with a fresh identity.
 * Sync, Reseal and the lockout state go by that identity rather than by name, so a record deleted
 * and made again is a different record to them. Test switches are checked at the start of the
 * calls they affect, and counters show how many writes and lockout calls arrived.
 */
#include "host/net/testing/memory_directory.h"

#include <algorithm>

#include "host/directory/names.h"

namespace vesk::net::testing {

namespace {

directory::Status Down() { return {directory::Result::kUnavailable, "the test made the directory unavailable"}; }

}  // namespace

// Must be called with mu_ held. Indexing the map makes an empty record for a new key. Either way
// the record gets the name as given and the next identity: the first record made is "memory:1" and
// the third is "memory:3". An existing record stamped again loses its old identity.
directory::UserRecord& MemoryDirectory::Make(const std::string& user) {
  directory::UserRecord& r = users_[directory::NameKey(user)];
  r.name = user;
  r.identity = "memory:" + std::to_string(++made_);
  return r;
}

// Set always restamps through Make, so a record read before a Set no longer matches in Sync or
// Reseal. Any name and identity in `record` are replaced.
void MemoryDirectory::Set(const std::string& user, directory::UserRecord record) {
  std::lock_guard<std::mutex> lock(mu_);
  directory::UserRecord& r = Make(user);
  record.name = r.name;
  record.identity = r.identity;
  r = std::move(record);
}

std::optional<directory::UserRecord> MemoryDirectory::Find(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = users_.find(directory::NameKey(user));
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

void MemoryDirectory::SetUnavailable(bool down) {
  std::lock_guard<std::mutex> lock(mu_);
  down_ = down;
}

void MemoryDirectory::SetPutsFail(bool fail) {
  std::lock_guard<std::mutex> lock(mu_);
  puts_fail_ = fail;
}

unsigned MemoryDirectory::puts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return puts_;
}

std::size_t MemoryDirectory::users() const {
  std::lock_guard<std::mutex> lock(mu_);
  return users_.size();
}

// The lock reason comes from the lockout state kept under the record's identity, judged by the
// current policy at this moment; with no state it is empty.
directory::Status MemoryDirectory::Get(const std::string& user, directory::UserRecord* out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (down_) return Down();
  auto it = users_.find(directory::NameKey(user));
  if (it == users_.end()) return {directory::Result::kNoSuchUser, "no such user"};
  *out = it->second;
  auto state = locks_.find(out->identity);
  out->locked = state == locks_.end()
                    ? std::string()
                    : directory::lockout::LockedReason(policy_, state->second, directory::lockout::Clock::now());
  return {};
}

directory::Status MemoryDirectory::Put(const std::string& user, const directory::UserRecord& fields) {
  std::lock_guard<std::mutex> lock(mu_);
  // Counted before the switches are checked, so puts() includes refused writes.
  ++puts_;
  if (down_) return Down();
  if (puts_fail_) return {directory::Result::kFailed, "the test made the directory refuse writes"};
  auto it = users_.find(directory::NameKey(user));
  directory::Overlay(it != users_.end() ? it->second : Make(user), fields);
  return {};
}

// A scan by identity makes the write reach only the record that was read. If that record was
// deleted or restamped since, the result is kNoSuchUser even when the name exists again.
directory::Status MemoryDirectory::Sync(const directory::UserRecord& read, const directory::UserRecord& fields) {
  std::lock_guard<std::mutex> lock(mu_);
  ++puts_;
  if (down_) return Down();
  if (puts_fail_) return {directory::Result::kFailed, "the test made the directory refuse writes"};
  for (auto& [user, record] : users_) {
    if (record.identity == read.identity) {
      directory::Overlay(record, fields);
      return {};
    }
  }
  return {directory::Result::kNoSuchUser, "the record read for this attempt is gone"};
}

// ResealRefusal is tried first, then kChanged when the record no longer holds what was read. Only
// after both does it write the password and hash fields that are present; no other field is
// copied.
directory::Status MemoryDirectory::Reseal(const directory::UserRecord& read, const directory::UserRecord& fields) {
  std::lock_guard<std::mutex> lock(mu_);
  ++puts_;
  if (down_) return Down();
  if (puts_fail_) return {directory::Result::kFailed, "the test made the directory refuse writes"};
  if (std::string why = directory::ResealRefusal(read, fields); !why.empty()) return {directory::Result::kFailed, why};
  for (auto& [user, record] : users_) {
    if (record.identity != read.identity) continue;
    if (!directory::HoldsWhatWasRead(record, read, fields)) {
      return {directory::Result::kChanged, "the record holds a newer value than the one read"};
    }
    if (fields.password) record.password = fields.password;
    if (fields.passwordHash) record.passwordHash = fields.passwordHash;
    return {};
  }
  return {directory::Result::kNoSuchUser, "the record read is gone"};
}

// `fields` is a mask of directory::kField* bits, and each set bit clears its fields. Neither
// puts() nor SetPutsFail applies to this call.
directory::Status MemoryDirectory::Clear(const std::string& user, unsigned fields) {
  std::lock_guard<std::mutex> lock(mu_);
  if (down_) return Down();
  auto it = users_.find(directory::NameKey(user));
  if (it == users_.end()) return {directory::Result::kNoSuchUser, "no such user"};
  directory::UserRecord& r = it->second;
  if (fields & directory::kFieldPassword) {
    r.password.reset();
    r.passwordFlag = false;
  }
  if (fields & directory::kFieldPasswordHash) r.passwordHash.reset();
  if (fields & directory::kFieldPasswordFlags) r.passwordFlags.reset();
  if (fields & directory::kFieldGalt) {
    r.galtHash.reset();
    r.galtSalt.reset();
  }
  return {};
}

directory::Status MemoryDirectory::Delete(const std::string& user) {
  std::lock_guard<std::mutex> lock(mu_);
  if (down_) return Down();
  if (users_.erase(directory::NameKey(user)) == 0) return {directory::Result::kNoSuchUser, "no such user"};
  return {};
}

directory::Status MemoryDirectory::List(std::vector<std::pair<std::string, directory::UserRecord>>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (down_) return Down();
  out->clear();
  // The output is sorted by the stored name rather than by the map key.
  for (const auto& [key, record] : users_) out->emplace_back(record.name, record);
  std::sort(out->begin(), out->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return {};
}

directory::Status MemoryDirectory::PutMany(const std::vector<std::pair<std::string, directory::UserRecord>>& users) {
  std::lock_guard<std::mutex> lock(mu_);
  // The switches are checked once, before any record changes, so a refused batch leaves every
  // record as it was. The batch adds nothing to puts().
  if (down_) return Down();
  if (puts_fail_) return {directory::Result::kFailed, "the test made the directory refuse writes"};
  for (const auto& [user, fields] : users) {
    auto it = users_.find(directory::NameKey(user));
    directory::Overlay(it != users_.end() ? it->second : Make(user), fields);
  }
  return {};
}

void MemoryDirectory::SetLockoutPolicy(const directory::lockout::Policy& policy) {
  std::lock_guard<std::mutex> lock(mu_);
  policy_ = policy;
}

void MemoryDirectory::SetLockState(const std::string& user, directory::lockout::State state) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = users_.find(directory::NameKey(user));
  // An unknown user is ignored. The state is filed under the current identity, so restamping the
  // record detaches it.
  if (it != users_.end()) locks_[it->second.identity] = std::move(state);
}

directory::lockout::State MemoryDirectory::LockState(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = users_.find(directory::NameKey(user));
  if (it == users_.end()) return {};
  auto state = locks_.find(it->second.identity);
  return state == locks_.end() ? directory::lockout::State{} : state->second;
}

unsigned MemoryDirectory::lockoutCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lockout_calls_;
}

void MemoryDirectory::HoldLockoutWrites(bool hold, std::chrono::milliseconds bound) {
  std::lock_guard<std::mutex> lock(mu_);
  hold_lockout_ = hold;
  hold_bound_ = bound;
  // Wakes every waiter to re-check hold_lockout_; a new bound applies only to waits begun after
  // this call.
  lockout_released_.notify_all();
}

unsigned MemoryDirectory::lockoutCallsWaiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lockout_waiting_;
}

void MemoryDirectory::WaitWhileHeld(std::unique_lock<std::mutex>& lock) {
  ++lockout_waiting_;
  // wait_for releases mu_ while it waits, so other calls run. It returns when the hold lifts or
  // after hold_bound_, whichever comes first.
  if (hold_lockout_) lockout_released_.wait_for(lock, hold_bound_, [&] { return !hold_lockout_; });
  --lockout_waiting_;
}

directory::Status MemoryDirectory::RecordFailure(const directory::UserRecord& read) {
  std::unique_lock<std::mutex> lock(mu_);
  WaitWhileHeld(lock);
  // The call is counted after the wait, so lockoutCalls() includes calls later refused as down or
  // having no identity.
  ++lockout_calls_;
  if (down_) return Down();
  if (read.identity.empty()) return {};
  directory::lockout::State& state = locks_[read.identity];
  const auto now = directory::lockout::Clock::now();
  // A locked account's failures change nothing: the lock already holds.
  if (!directory::lockout::LockedReason(policy_, state, now).empty()) return {};
  // OnFailure decides the change. The failure times listed in drop are removed, the new time is
  // appended, and a lock time is set when one is given.
  const directory::lockout::FailureChange change = directory::lockout::OnFailure(policy_, state, now);
  std::erase_if(state.failures, [&](directory::lockout::Time t) {
    return std::find(change.drop.begin(), change.drop.end(), t) != change.drop.end();
  });
  state.failures.push_back(change.failure);
  if (change.lock) state.lockedAt = change.lock;
  return {};
}

directory::Status MemoryDirectory::RecordSuccess(const directory::UserRecord& read) {
  std::unique_lock<std::mutex> lock(mu_);
  WaitWhileHeld(lock);
  ++lockout_calls_;
  if (down_) return Down();
  if (read.identity.empty()) return {};
  auto it = locks_.find(read.identity);
  // A success for an identity with no state creates none.
  if (it == locks_.end()) return {};
  const directory::lockout::SuccessChange change =
      directory::lockout::OnSuccess(policy_, it->second, directory::lockout::Clock::now());
  if (change.clearFailures) it->second.failures.clear();
  if (change.clearLock) it->second.lockedAt.reset();
  return {};
}

// Name and identity stay empty until Set stores the record.
directory::UserRecord PlainRecord(const std::string& password) {
  directory::UserRecord r;
  r.password = password;
  return r;
}

}  // namespace vesk::net::testing
