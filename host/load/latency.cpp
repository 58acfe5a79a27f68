/*
 * Log-linear buckets shared by all recording threads. Record sends each sample through Index to
 * one bucket and raises the exact maximum. Percentile adds up bucket counts until it reaches the
 * rank, then turns that bucket back into a latency with UpperEdge, so UpperEdge must stay the
 * inverse of Index.
 */
#include "host/load/latency.h"

#include <algorithm>
#include <bit>

namespace vesk::load {

// Below kSubCount a bucket is one nanosecond. Above, a value in [2^e, 2^(e+1))
// keeps its top kSubBits + 1 bits: bucket (e - kSubBits) of kSubCount wide ones.
std::size_t LatencyHistogram::Index(std::uint64_t ns) {
  if (ns < kSubCount) return static_cast<std::size_t>(ns);
  // For ns = 1000: bit_width is 10, e = 9, shift = 2, top = 250, and the index is 128 + 256 + 122
  // = 506.
  const int e = std::bit_width(ns) - 1;
  // Every value from 2^42 ns up shares the last bucket, the same one that e = 41 with top = 255
  // reaches.
  if (e >= kTopBit) return kBuckets - 1;
  const int shift = e - kSubBits;
  const std::uint64_t top = ns >> shift;  // kSubCount .. 2 * kSubCount - 1
  return static_cast<std::size_t>(kSubCount + static_cast<std::uint64_t>(shift) * kSubCount + (top - kSubCount));
}

std::uint64_t LatencyHistogram::UpperEdge(std::size_t index) {
  if (index < kSubCount) return index;
  const std::uint64_t shift = (index - kSubCount) / kSubCount;
  const std::uint64_t top = kSubCount + (index - kSubCount) % kSubCount;
  // For bucket 506 this gives shift 2 and top 250, so the edge is (251 << 2) - 1 = 1003, and the
  // bucket covers 1000..1003.
  return ((top + 1) << shift) - 1;
}

void LatencyHistogram::Record(std::chrono::nanoseconds latency) {
  const std::uint64_t ns = latency.count() < 0 ? 0 : static_cast<std::uint64_t>(latency.count());
  counts_[Index(ns)].fetch_add(1, std::memory_order_relaxed);
  std::uint64_t seen = max_.load(std::memory_order_relaxed);
  // A failed compare_exchange_weak reloads seen, so the loop retries only while ns is still above
  // the stored maximum.
  while (ns > seen && !max_.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
  }
}

std::uint64_t LatencyHistogram::count() const {
  std::uint64_t n = 0;
  for (const auto& c : counts_) n += c.load(std::memory_order_relaxed);
  return n;
}

std::chrono::nanoseconds LatencyHistogram::max() const {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(max_.load(std::memory_order_relaxed)));
}

std::chrono::nanoseconds LatencyHistogram::Percentile(std::uint32_t per10000) const {
  const std::uint64_t n = count();
  if (n == 0) return std::chrono::nanoseconds(0);
  const std::uint64_t share = std::min<std::uint32_t>(per10000, 10000);
  // n stays far below 2^50 in any bounded run, so n * share cannot overflow.
  const std::uint64_t rank = std::max<std::uint64_t>(1, (n * share + 9999) / 10000);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += counts_[i].load(std::memory_order_relaxed);
    if (seen >= rank) {
      // The bucket holding the maximum is the last non-empty one, so this clamp makes a share of
      // 10000 return the exact maximum.
      const std::uint64_t edge = std::min(UpperEdge(i), max_.load(std::memory_order_relaxed));
      return std::chrono::nanoseconds(static_cast<std::int64_t>(edge));
    }
  }
  return max();
}

}  // namespace vesk::load
