// The latency histograms as the metrics page shows them: a bucket's bound
// counts a time exactly at it ("le" is at most), its buckets are cumulative,
// and what lies beyond the last bound is counted in +Inf alone. The page as a
// whole is read by a real Prometheus parser in serve_service_test.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/veskhost/metrics.h"

namespace {

using namespace std::chrono_literals;

// The value of the sample line that starts with `series` and a space; -1 when missing.
long long SampleValue(const std::string& page, const std::string& series) {
  const std::size_t at = page.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(page.substr(at + series.size() + 2));
}

TEST(MetricsPage, ALatencyIsCountedFromTheFirstBucketWhoseBoundIsAtLeastIt) {
  const std::vector<std::string> les = {"0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1",
                                        "0.25",  "0.5",    "1",     "2.5",  "5",     "10",   "+Inf"};
  struct Case {
    const char* name;
    std::chrono::nanoseconds time;
    std::size_t first;  // index in les of the first bucket that counts it
  };
  const Case cases[] = {
      {"nothing at all", 0ns, 0},
      {"a clock stepped back", -5ms, 0},
      {"exactly the first bound", 1ms, 0},
      {"just past it", 1ms + 1ns, 1},
      {"between bounds", 300ms, 8},
      {"exactly a second", 1s, 9},
      {"exactly the last bound", 10s, 12},
      {"past the last bound", 10s + 1ns, 13},
      {"an hour", std::chrono::hours(1), 13},
  };
  const char* const families[] = {"veskhost_attempt_first_reply_seconds", "veskhost_attempt_verdict_seconds",
                                  "veskhost_attempt_duration_seconds"};
  vesk::net::LatencyHistogram vesk::net::Accounting::*const fields[] = {
      &vesk::net::Accounting::toFirstFrame, &vesk::net::Accounting::toVerdict, &vesk::net::Accounting::attemptTime};
  for (std::size_t f = 0; f < 3; ++f) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(families[f]) + ": " + c.name);
      vesk::net::Accounting a;
      (a.*fields[f]).Observe(c.time);
      const std::string page = veskhost::MetricsPage(a, true, veskhost::BuildInfo{});
      for (std::size_t g = 0; g < 3; ++g) {
        const std::string family = families[g];
        const long long observed = g == f ? 1 : 0;
        for (std::size_t i = 0; i < les.size(); ++i) {
          EXPECT_EQ(SampleValue(page, family + "_bucket{le=\"" + les[i] + "\"}"), i >= c.first ? observed : 0)
              << family << " le=" << les[i] << "\n" << page;
        }
        EXPECT_EQ(SampleValue(page, family + "_count"), observed);
      }
    }
  }
}

TEST(MetricsPage, ALatencySumIsInSecondsAndNeverNegative) {
  vesk::net::Accounting a;
  const std::chrono::nanoseconds times[] = {1500us, 2s, -3s, 10s + 250ms};
  for (const auto t : times) a.attemptTime.Observe(t);
  const std::string page = veskhost::MetricsPage(a, true, veskhost::BuildInfo{});
  EXPECT_NE(page.find("\nveskhost_attempt_duration_seconds_sum 12.251500\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\n# TYPE veskhost_attempt_duration_seconds histogram\n"), std::string::npos) << page;
}

}  // namespace
