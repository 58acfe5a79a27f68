// A directory in memory, for test programs: records by user name, every write
// counted, and Get or Put made to fail as an unreachable or refusing store would.
// It keeps a lockout policy's state as a store of its own would.
// It keeps the stores' contract (directory_contract_test runs it beside them):
// each record made has an identity of its own, and a sync reaches only it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/directory/directory.h"
#include "host/directory/lockout.h"

namespace vesk::net::testing {

class MemoryDirectory : public directory::Directory {
 public:
  void Set(const std::string& user, directory::UserRecord record);
  std::optional<directory::UserRecord> Find(const std::string& user) const;
  void SetUnavailable(bool down);
  void SetPutsFail(bool fail);
  unsigned puts() const;
  std::size_t users() const;
  // The site's lockout policy, and a user's lock and failures under it.
  void SetLockoutPolicy(const directory::lockout::Policy& policy);
  void SetLockState(const std::string& user, directory::lockout::State state);
  directory::lockout::State LockState(const std::string& user) const;
  // RecordFailure and RecordSuccess calls done, an unknown user's included.
  unsigned lockoutCalls() const;
  // A slow directory: while held, RecordFailure and RecordSuccess wait
  // (each at most `bound`, other calls unhindered) before doing their work;
  // lockoutCallsWaiting tells how many are waiting so.
  void HoldLockoutWrites(bool hold, std::chrono::milliseconds bound = std::chrono::seconds(30));
  unsigned lockoutCallsWaiting() const;

  directory::Status Get(const std::string& user, directory::UserRecord* out) override;
  directory::Status Put(const std::string& user, const directory::UserRecord& fields) override;
  directory::Status Sync(const directory::UserRecord& read, const directory::UserRecord& fields) override;
  directory::Status Reseal(const directory::UserRecord& read, const directory::UserRecord& fields) override;
  directory::Status Clear(const std::string& user, unsigned fields) override;
  directory::Status Delete(const std::string& user) override;
  directory::Status List(std::vector<std::pair<std::string, directory::UserRecord>>* out) override;
  directory::Status PutMany(const std::vector<std::pair<std::string, directory::UserRecord>>& users) override;
  directory::Status RecordFailure(const directory::UserRecord& read) override;
  directory::Status RecordSuccess(const directory::UserRecord& read) override;

 private:
  mutable std::mutex mu_;
  // Stamps a record made for user with its name and an identity of its own.
  directory::UserRecord& Make(const std::string& user);

  std::map<std::string, directory::UserRecord> users_;
  bool down_ = false;
  bool puts_fail_ = false;
  unsigned puts_ = 0;
  unsigned long long made_ = 0;  // records made so far, for their identities
  directory::lockout::Policy policy_;
  std::map<std::string, directory::lockout::State> locks_;  // by identity
  unsigned lockout_calls_ = 0;
  bool hold_lockout_ = false;
  std::chrono::milliseconds hold_bound_{0};
  unsigned lockout_waiting_ = 0;
  std::condition_variable lockout_released_;
  // Waits, with the lock held on entry and exit, while lockout writes are held.
  void WaitWhileHeld(std::unique_lock<std::mutex>& lock);
};

// A record holding only a plain password.
directory::UserRecord PlainRecord(const std::string& password);

}  // namespace vesk::net::testing
