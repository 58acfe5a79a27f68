// Latencies of every login of a run, in a histogram of fixed size.
//
// Why a histogram and not every sample: a run is bounded by time, not by
// count, and kept connections reach tens of thousands of logins a second, so
// keeping every sample would grow without bound; the histogram is 36 KiB
// whatever the run. Its buckets are log-linear (128 per power of two), so a
// percentile is within 0.8% of the true sample, well inside the noise between
// two runs; values under 128 ns and the maximum are exact. Every worker records
// into the one histogram with a relaxed atomic add, far below a login's cost,
// so there is nothing to merge and nothing to lock.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vesk::load {

class LatencyHistogram {
 public:
  LatencyHistogram() = default;
  LatencyHistogram(const LatencyHistogram&) = delete;
  LatencyHistogram& operator=(const LatencyHistogram&) = delete;

  // Safe from many threads at once. Negative durations count as 0; durations
  // beyond about 73 minutes land in the last bucket (the maximum stays exact).
  void Record(std::chrono::nanoseconds latency);

  // Read once the recording threads are done.
  std::uint64_t count() const;
  std::chrono::nanoseconds max() const;
  // The smallest latency at or below which `per10000` ten-thousandths of the
  // samples lie (nearest rank: 5000 is the median, 9900 p99, 10000 the
  // maximum; beyond 10000 counts as 10000), given as the upper edge of its
  // bucket and never above max(), so a tail is never understated. 0 for an
  // empty histogram. The share is whole so the rank is exact arithmetic.
  std::chrono::nanoseconds Percentile(std::uint32_t per10000) const;

 private:
  static constexpr int kSubBits = 7;
  static constexpr std::uint64_t kSubCount = std::uint64_t{1} << kSubBits;
  static constexpr int kTopBit = 42;  // 2^42 ns: about 73 minutes
  static constexpr std::size_t kBuckets = kSubCount + (kTopBit - kSubBits) * kSubCount;

  static std::size_t Index(std::uint64_t ns);
  static std::uint64_t UpperEdge(std::size_t index);

  std::array<std::atomic<std::uint64_t>, kBuckets> counts_{};
  std::atomic<std::uint64_t> max_{0};
};

}  // namespace vesk::load
