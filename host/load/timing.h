// Whether a server host's timing tells unknown users from known ones: one
// client makes attempts one after another, a known user (typing a wrong
// password) and an unknown name in turn, and times each from its hello to the
// server's first message and to the verdict. The two groups' times are then
// compared by medians and by two-sample tests that assume nothing of the
// shape of either distribution.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/load/net_workers.h"

namespace vesk::load {

// How two samples differ: Mann-Whitney U (normal approximation with the
// correction for ties; z > 0 when the first sample's values are larger) and
// Kolmogorov-Smirnov's largest gap between the two empirical distributions
// (its asymptotic p).
struct TwoSample {
  double u = 0;
  double z = 0;
  double ks_d = 0;
  double ks_p = 1;
};
// Both samples need at least one value; nullopt otherwise.
std::optional<TwoSample> CompareSamples(const std::vector<double>& a, const std::vector<double>& b);

// The value below which `fraction` (0 to 1) of the sample lies, interpolated
// between the two nearest; 0 for an empty sample.
double Quantile(std::vector<double> sample, double fraction);

struct TimingOptions {
  NetOptions net;
  Entry client_entry = nullptr;
  // Known users, taken in turn; each types a wrong password, so that both
  // groups end with the same verdict (refused) and differ only in the name.
  std::vector<Credential> known;
  std::uint64_t attempts = 1000;  // in all, half of them known
  std::chrono::milliseconds time_limit{600000};
};

struct TimingGroup {
  std::vector<double> first_us;    // hello sent -> the server's first message
  std::vector<double> verdict_us;  // hello sent -> the server's end frame
};

struct TimingReport {
  std::uint64_t attempts = 0;
  std::uint64_t right = 0;  // refused, as every attempt of the run must be
  std::uint64_t wrong = 0;  // accepted: a wrong password or an unknown name let in
  std::map<std::string, std::uint64_t> failures;
  bool cut_short = false;
  TimingGroup known, unknown;

  bool clean() const { return attempts > 0 && right == attempts && !cut_short; }
};

// The name an unknown attempt uses: fresh for every attempt of every run, as
// a prober trying names would send, and never one of the known users'.
std::string UnknownName(const std::string& run_tag, std::uint64_t attempt);

// Runs the attempts on one thread, a new connection each (the handshake is
// not timed). Null with *error for options it cannot use.
std::optional<TimingReport> RunTiming(const TimingOptions& options, std::shared_ptr<net::Connector> connector,
                                      std::string* error);

// One JSON object on one line: {"attempts", "right", "wrong", "failures",
// "known" and "unknown": {"attempts", "first_message_us" and "verdict_us":
// {"p10", "p50", "p90"}}, "first_message" and "verdict": {"median_diff_us",
// "mann_whitney_u", "z", "ks_d", "ks_p"}} (the differences unknown - known).
std::string TimingJson(const TimingReport& report);

}  // namespace vesk::load
