// How long the server's attempts take, as a histogram of fixed buckets from
// a millisecond to ten seconds: a login on a quiet host ends in the first few,
// one that waits for a person or a slow directory in the last. Counts only; the
// owner locks it (the server keeps its three under the accounting lock, where
// an observation is a few additions).
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vesk::net {

class LatencyHistogram {
 public:
  // Upper bounds, inclusive, in nanoseconds; above the last is the +Inf bucket.
  static constexpr std::array<std::int64_t, 13> kBounds = {
      1'000'000,   2'500'000,   5'000'000,     10'000'000,    25'000'000,    50'000'000,    100'000'000,
      250'000'000, 500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};

  void Observe(std::chrono::nanoseconds d) {
    // A clock that stepped back must not leave a negative sum behind.
    const std::int64_t ns = d.count() < 0 ? 0 : static_cast<std::int64_t>(d.count());
    std::size_t i = 0;
    while (i < kBounds.size() && ns > kBounds[i]) ++i;
    ++in_[i];
    ++count_;
    sum_ns_ += static_cast<std::uint64_t>(ns);
  }

  // Observations at most kBounds[i] (i == kBounds.size(): all of them), as
  // the exposition's cumulative buckets count.
  std::uint64_t AtMost(std::size_t i) const {
    std::uint64_t n = 0;
    for (std::size_t k = 0; k <= i && k < in_.size(); ++k) n += in_[k];
    return n;
  }
  std::uint64_t count() const { return count_; }
  double sumSeconds() const { return static_cast<double>(sum_ns_) / 1e9; }

 private:
  std::array<std::uint64_t, kBounds.size() + 1> in_{};  // per bucket, not cumulative
  std::uint64_t count_ = 0;
  std::uint64_t sum_ns_ = 0;
};

}  // namespace vesk::net
