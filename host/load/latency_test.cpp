/*
 * Compares the histogram with the exact nearest-rank percentiles of the same samples. The sample
 * sets range from values under 128 ns to a long log-normal tail. Further tests cover an empty
 * histogram, negative durations, durations past the last bucket, and several threads recording at
 * once.
 */
#include "host/load/latency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

namespace vesk::load {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// The nearest-rank percentile of the samples themselves.
nanoseconds TruePercentile(std::vector<nanoseconds> samples, std::uint32_t per10000) {
  // The samples are taken by value, so sorting leaves the caller's vector untouched; the rank
  // formula is the same as Percentile's.
  std::sort(samples.begin(), samples.end());
  const std::size_t rank = std::max<std::size_t>(1, (samples.size() * per10000 + 9999) / 10000);
  return samples[rank - 1];
}

TEST(LatencyHistogram, EmptyReportsZero) {
  LatencyHistogram h;
  EXPECT_EQ(h.count(), 0u);
  EXPECT_EQ(h.Percentile(9900), nanoseconds(0));
  EXPECT_EQ(h.max(), nanoseconds(0));
}

TEST(LatencyHistogram, PercentilesNeverUnderstateAndStayWithinTheBucketError) {
  // A fixed seed gives the long-tail case the same samples on every run.
  std::mt19937_64 random(20);
  struct Case {
    const char* name;
    std::vector<nanoseconds> samples;
  };
  std::vector<Case> cases;
  {
    Case c{"1..1000 us", {}};
    for (int i = 1; i <= 1000; ++i) c.samples.push_back(microseconds(i));
    cases.push_back(c);
  }
  {
    Case c{"small values are exact", {}};
    for (int i = 0; i < 100; ++i) c.samples.push_back(nanoseconds(i));
    cases.push_back(c);
  }
  {
    Case c{"one sample", {nanoseconds(5'000'123)}};
    cases.push_back(c);
  }
  {
    Case c{"a long tail over six decades", {}};
    std::lognormal_distribution<double> spread(13.0, 2.0);  // around 0.4 ms
    for (int i = 0; i < 20000; ++i) c.samples.push_back(nanoseconds(static_cast<std::int64_t>(spread(random))));
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LatencyHistogram h;
    for (auto s : c.samples) h.Record(s);
    EXPECT_EQ(h.count(), c.samples.size());
    EXPECT_EQ(h.max(), *std::max_element(c.samples.begin(), c.samples.end()));
    for (std::uint32_t p : {1u, 5000u, 9000u, 9900u, 9999u, 10000u}) {
      SCOPED_TRACE(p);
      const auto want = TruePercentile(c.samples, p);
      const auto got = h.Percentile(p);
      EXPECT_GE(got, want);
      // Above 128 ns a bucket is at most a 128th of its values wide: for want = 1000 ns the limit
      // is 1008, and the bucket edge is 1003.
      EXPECT_LE(got.count(), want.count() + want.count() / 128 + 1);
      // Buckets below 128 are one nanosecond wide, so these percentiles must match exactly.
      if (want < nanoseconds(128)) {
        EXPECT_EQ(got, want);
      }
    }
    EXPECT_EQ(h.Percentile(10000), h.max());
    // A share above 10000 is clamped to 10000, so it also reports the exact maximum.
    EXPECT_EQ(h.Percentile(20000), h.max());
  }
}

TEST(LatencyHistogram, NegativeAndHugeDurationsAreKept) {
  LatencyHistogram h;
  h.Record(nanoseconds(-5));
  h.Record(std::chrono::hours(100));
  EXPECT_EQ(h.count(), 2u);
  // The -5 ns sample counts as 0 and goes to bucket 0; with two samples the median rank is 1, so
  // the result is 0.
  EXPECT_EQ(h.Percentile(5000), nanoseconds(0));
  EXPECT_EQ(h.max(), std::chrono::hours(100));
}

TEST(LatencyHistogram, ManyThreadsRecordWithoutLoss) {
  LatencyHistogram h;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&h, t] {
      // Each thread records its own range. A total of 40000 shows no relaxed increment was lost,
      // and the maximum is thread 3's last sample.
      for (int i = 0; i < 10000; ++i) h.Record(microseconds(t * 10000 + i));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(h.count(), 40000u);
  EXPECT_EQ(h.max(), microseconds(39999));
}

}  // namespace
}  // namespace vesk::load
