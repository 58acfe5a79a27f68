// The connections a store keeps for the threads that share it: a few, each
// used by one caller at a time, and every wait for one bounded by the caller's
// deadline. A caller that would wait past it is told so and gives up: a login
// must never hang on a directory that is slow or held by another writer.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::directory {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The time left until deadline, never negative.
inline std::chrono::milliseconds Remaining(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

template <typename Connection>
class Pool {
 public:
  // A connection, or the right to open one, held until the lease goes.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), connection_(std::move(other.connection_)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        Return();
        pool_ = std::exchange(other.pool_, nullptr);
        connection_ = std::move(other.connection_);
      }
      return *this;
    }
    ~Lease() { Return(); }

    // The pooled connection; null while the lease only holds the right to open one.
    Connection* get() const { return connection_.get(); }
    Connection* operator->() const { return connection_.get(); }
    // The connection the holder opened with this lease's right.
    void Fill(std::unique_ptr<Connection> connection) { connection_ = std::move(connection); }
    // The connection is of no further use (its server went away): closed, not kept.
    void Discard() { connection_.reset(); }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Connection> connection) : pool_(pool), connection_(std::move(connection)) {}
    void Return() {
      if (pool_ == nullptr) return;
      pool_->Give(std::move(connection_));
      pool_ = nullptr;
    }
    Pool* pool_ = nullptr;
    std::unique_ptr<Connection> connection_;
  };

  explicit Pool(unsigned size) : size_(size == 0 ? 1 : size) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection, else the right to open one while fewer than the
  // pool's size are open, else the first one given back before deadline;
  // nullopt when the deadline came first.
  std::optional<Lease> Take(Deadline deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!free_.wait_until(lock, deadline, [this] { return !idle_.empty() || open_ < size_; })) return std::nullopt;
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(connection));
    }
    ++open_;
    return Lease(this, nullptr);
  }

  // Closes the idle connections: when one turned out to be broken, the others
  // most likely went to the same server, and are dropped rather than found
  // out one by one. Closed outside the lock, by the caller's thread.
  void DropIdle() {
    std::vector<std::unique_ptr<Connection>> stale;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stale.swap(idle_);
      open_ -= static_cast<unsigned>(stale.size());
    }
    free_.notify_all();
  }

  unsigned size() const { return size_; }

 private:
  void Give(std::unique_ptr<Connection> connection) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (connection != nullptr) {
        idle_.push_back(std::move(connection));
      } else {
        --open_;
      }
    }
    free_.notify_one();
  }

  const unsigned size_;
  std::mutex mutex_;
  std::condition_variable free_;
  std::vector<std::unique_ptr<Connection>> idle_;
  unsigned open_ = 0;  // idle and leased
};

}  // namespace vesk::directory
