/*
 * Times login refusals for known and unknown user names and compares the two groups. RunTiming
 * wraps the caller's connector so that each stream it opens records, into one FirstRead shared
 * with the loop, the moment its first non-empty read after the hello returns. The loop alternates
 * known and unknown attempts on fresh connections and files each refused attempt's two durations
 * into that attempt's group. CompareSamples and Quantile then summarize those vectors, and
 * TimingJson writes a report as one JSON line that compares unknown against known for both
 * durations.
 */
#include "host/load/timing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>

namespace vesk::load {

namespace {

using Clock = std::chrono::steady_clock;

// When the first byte after the hello arrived. The connection reads frames
// through its stream, so the first read that returns bytes after the hello
// holds the start of the server's first message; TLS records that carry no
// data (tickets, key updates) never return from a read.
struct FirstRead {
  // Set by the hello callback in RunTiming; reads made before that, such as the handshake's, are
  // never stamped.
  bool armed = false;
  // Only the first qualifying read fills this; later reads leave it alone, and RunTiming resets
  // the whole struct before each connection.
  std::optional<Clock::time_point> at;
};

// Passes every call straight to the wrapped stream; ReadSome alone also stamps the shared mark.
class TimedStream : public net::Stream {
 public:
  TimedStream(std::unique_ptr<net::Stream> inner, FirstRead* mark) : inner_(std::move(inner)), mark_(mark) {}

  net::IoStatus ReadSome(std::span<std::uint8_t> out, net::Deadline deadline, std::size_t* got) override {
    const net::IoStatus status = inner_->ReadSome(out, deadline, got);
    // A read that fails, times out or returns zero bytes does not count as the server's first
    // message.
    if (mark_->armed && !mark_->at && status == net::IoStatus::kOk && *got > 0) mark_->at = Clock::now();
    return status;
  }
  net::IoStatus WriteAll(std::span<const std::uint8_t> bytes, net::Deadline deadline) override {
    return inner_->WriteAll(bytes, deadline);
  }
  void Close() override { inner_->Close(); }
  void Linger(net::Deadline deadline) override { inner_->Linger(deadline); }
  void Interrupt() override { inner_->Interrupt(); }
  std::string LastError() const override { return inner_->LastError(); }
  std::string PeerAddress() const override { return inner_->PeerAddress(); }
  std::string PeerSubject() const override { return inner_->PeerSubject(); }

 private:
  std::unique_ptr<net::Stream> inner_;
  // Not owned: points at the FirstRead that RunTiming declares before the connector and its loop.
  FirstRead* mark_;
};

class TimedConnector : public net::Connector {
 public:
  TimedConnector(std::shared_ptr<net::Connector> inner, FirstRead* mark) : inner_(std::move(inner)), mark_(mark) {}
  std::unique_ptr<net::Stream> Connect(net::UniqueFd fd, const std::string& serverName, net::Deadline deadline,
                                       std::string* error) override {
    // A failed connect passes the inner connector's null result and error through unwrapped.
    auto stream = inner_->Connect(std::move(fd), serverName, deadline, error);
    if (!stream) return nullptr;
    return std::make_unique<TimedStream>(std::move(stream), mark_);
  }

 private:
  std::shared_ptr<net::Connector> inner_;
  FirstRead* mark_;
};

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Kolmogorov's limiting distribution, the chance of a gap at least this large.
double KolmogorovQ(double lambda) {
  // Small gaps get probability 1 outright, since there the alternating series would converge
  // slowly.
  if (lambda < 0.2) return 1;
  double sum = 0;
  for (int k = 1; k <= 100; ++k) {
    // Term k of 2·sum (-1)^(k-1)·exp(-2k²λ²): positive for odd k and negative for even k.
    const double term = 2 * ((k % 2) ? 1 : -1) * std::exp(-2.0 * k * k * lambda * lambda);
    sum += term;
    // Terms shrink fast once lambda is moderate; at lambda 1.4413 the k = 3 term is about
    // 2·exp(-37.4), so the loop stops there.
    if (std::fabs(term) < 1e-12) break;
  }
  // Truncation and rounding could leave the sum slightly outside a probability's range.
  return std::clamp(sum, 0.0, 1.0);
}

// Eight hex digits from one 32-bit draw, so unknown names differ between runs; the buffer holds
// them plus the terminating NUL.
std::string RunTag() {
  std::random_device random;
  const std::uint32_t tag = random();
  char text[9];
  std::snprintf(text, sizeof text, "%08x", tag);
  return text;
}

}  // namespace

// Takes the sample by value so that sorting leaves the caller's vector alone. Position
// fraction·(size−1) splits into a floor index and a fractional part: {4,1,3,2} at 0.1 sorts to
// 1,2,3,4, at = 0.3, giving 1 + (2−1)·0.3 = 1.3.
double Quantile(std::vector<double> sample, double fraction) {
  if (sample.empty()) return 0;
  std::sort(sample.begin(), sample.end());
  const double at = std::clamp(fraction, 0.0, 1.0) * static_cast<double>(sample.size() - 1);
  const auto low = static_cast<std::size_t>(std::floor(at));
  // At fraction 1, low is the last index, and high is clamped to it so nothing is read past the
  // end.
  const std::size_t high = std::min(low + 1, sample.size() - 1);
  return sample[low] + (sample[high] - sample[low]) * (at - static_cast<double>(low));
}

// Ranks and the distribution gap come from one pass over the merged sorted values, one run of
// equal values at a time. For a {1,1,2} and b {1,3,3}, the three 1s share ranks 1-3 (mean 2) and
// two of them are a's; 2 takes rank 4; the rank sum is 8 and U = 8 − 3·4/2 = 2. Ties add 24 + 6 =
// 30, so the variance is 9/12·(7 − 30/30) = 4.5 and z = (2 − 4.5)/√4.5 ≈ −1.18.
std::optional<TwoSample> CompareSamples(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.empty() || b.empty()) return std::nullopt;
  const double n1 = static_cast<double>(a.size()), n2 = static_cast<double>(b.size()), n = n1 + n2;
  // Every value with its group, in order; ties share the mean of their ranks.
  std::vector<std::pair<double, bool>> all;
  all.reserve(a.size() + b.size());
  for (double v : a) all.emplace_back(v, true);
  for (double v : b) all.emplace_back(v, false);
  // Sorts by value only; the run loop below groups equal values whatever their group order.
  std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  double rank_sum_a = 0, ties = 0, gap = 0, seen_a = 0, seen_b = 0;
  for (std::size_t i = 0; i < all.size();) {
    std::size_t j = i;
    double in_a = 0;
    while (j < all.size() && all[j].first == all[i].first) in_a += all[j++].second ? 1 : 0;
    const double count = static_cast<double>(j - i);
    // Positions i to j−1 are the 1-based ranks i+1 to j, so this is their average.
    const double mean_rank = (static_cast<double>(i + 1) + static_cast<double>(j)) / 2;
    rank_sum_a += in_a * mean_rank;
    // Each run of t equal values adds t³ − t; a run of one adds nothing.
    ties += count * count * count - count;
    // The empirical distributions only step after a whole run of ties.
    seen_a += in_a;
    seen_b += count - in_a;
    // Each count is taken as a fraction of its own sample's size, so samples of unequal size
    // compare on one scale.
    gap = std::max(gap, std::fabs(seen_a / n1 - seen_b / n2));
    i = j;
  }
  TwoSample r;
  // Subtracting n1(n1+1)/2, the smallest rank sum a could have, leaves the number of (a, b) pairs
  // with a above b, with ties counting half.
  r.u = rank_sum_a - n1 * (n1 + 1) / 2;
  const double variance = n1 * n2 / 12 * ((n + 1) - ties / (n * (n - 1)));
  // When every value is tied the variance is zero, and z is reported as 0.
  r.z = variance > 0 ? (r.u - n1 * n2 / 2) / std::sqrt(variance) : 0;
  r.ks_d = gap;
  const double effective = std::sqrt(n1 * n2 / n);
  // The gap is scaled by the effective size plus a small-sample adjustment: two samples of 100
  // give √50 ≈ 7.071, then 7.071 + 0.12 + 0.0156 ≈ 7.207, so a gap of 0.2 gives lambda ≈ 1.441.
  r.ks_p = KolmogorovQ((effective + 0.12 + 0.11 / effective) * gap);
  return r;
}

// The attempt index keeps names apart within a run, and the random tag keeps them apart across
// runs.
std::string UnknownName(const std::string& run_tag, std::uint64_t attempt) {
  return "unknown-" + run_tag + "-" + std::to_string(attempt);
}

std::optional<TimingReport> RunTiming(const TimingOptions& options, std::shared_ptr<net::Connector> connector,
                                      std::string* error) {
  // Each refusal here sets *error and returns nullopt before any connection is made.
  if (options.known.empty()) {
    *error = "no known users to time";
    return std::nullopt;
  }
  if (options.attempts < 2) {
    *error = "at least 2 attempts, a known user's and an unknown one's";
    return std::nullopt;
  }
  if (options.client_entry == nullptr || !connector) {
    *error = "no client module or TLS connector";
    return std::nullopt;
  }
  FirstRead mark;
  // Every connection made through this connector reports its first read into mark.
  auto timed = std::make_shared<TimedConnector>(std::move(connector), &mark);
  const std::string tag = RunTag();
  // The limit is checked only before an attempt starts, so the last attempt may finish after it.
  const auto deadline = Clock::now() + options.time_limit;
  TimingReport report;
  for (std::uint64_t i = 0; i < options.attempts; ++i) {
    if (Clock::now() >= deadline) {
      report.cut_short = true;
      break;
    }
    // Even attempts use known users and odd ones use unknown names.
    const bool known = i % 2 == 0;
    // Known users are cycled by i/2: with two users, attempts 0, 2 and 4 use users 0, 1 and 0.
    const Credential user = known ? Credential{options.known[(i / 2) % options.known.size()].name,
                                               WrongPassword(options.known[(i / 2) % options.known.size()].password)}
                                  : Credential{UnknownName(tag, i), "a password nobody has"};
    ++report.attempts;
    std::string why;
    // Reset before Open, so neither the handshake's unarmed reads nor the previous attempt's time
    // can count.
    mark = FirstRead{};
    auto connection = net::ClientConnection::Open(options.net.address, options.net.server_name, *timed,
                                                  options.net.timeout, &why, {},
                                                  options.net.sources.empty() ? "" : options.net.sources.front());
    // A failed connection is counted under its reason and still counts as an attempt.
    if (!connection) {
      ++report.failures["cannot connect: " + why];
      continue;
    }
    Clock::time_point hello_sent{};
    // Login is handed this callback; when it runs, it takes the start time and arms the mark at
    // the same moment, so both durations are measured from it.
    const auto arm = [&] {
      hello_sent = Clock::now();
      mark.armed = true;
    };
    const net::RemoteLogin r = connection->Login(options.client_entry, user.name, TypedInput(user.password), false, arm);
    const auto ended = Clock::now();
    const Outcome outcome = JudgeRemote(r);
    // Only a refusal goes on to be timed; an acceptance counts as wrong and a broken login as a
    // failure, and both skip the timing.
    switch (outcome.ending) {
      case Outcome::Ending::kRefused:
        ++report.right;
        break;
      case Outcome::Ending::kAccepted:
        ++report.wrong;
        continue;
      case Outcome::Ending::kBroken:
        ++report.failures[outcome.failure.empty() ? "unnamed failure" : outcome.failure];
        continue;
    }
    // A refusal with no data read after arming cannot be timed, so it moves from right to the
    // failures.
    if (!mark.at) {
      ++report.failures["a verdict without a first message"];
      --report.right;
      continue;
    }
    // Both durations go into the same group together, so first_us and verdict_us stay the same
    // length.
    TimingGroup& group = known ? report.known : report.unknown;
    group.first_us.push_back(Us(*mark.at - hello_sent));
    group.verdict_us.push_back(Us(ended - hello_sent));
  }
  return report;
}

// Each group reports its sample count and its 10th, 50th and 90th percentiles; comparisons put
// unknown first, so a positive median_diff_us or z means unknown names took longer.
std::string TimingJson(const TimingReport& r) {
  const auto group = [](const TimingGroup& g) {
    const auto spread = [](const std::vector<double>& v) {
      return nlohmann::json{{"p10", Quantile(v, 0.1)}, {"p50", Quantile(v, 0.5)}, {"p90", Quantile(v, 0.9)}};
    };
    return nlohmann::json{
        {"attempts", g.first_us.size()}, {"first_message_us", spread(g.first_us)}, {"verdict_us", spread(g.verdict_us)}};
  };
  const auto compare = [](const std::vector<double>& unknown, const std::vector<double>& known) {
    const auto t = CompareSamples(unknown, known);
    // Null when either group has no timed attempts.
    if (!t) return nlohmann::json(nullptr);
    return nlohmann::json{{"median_diff_us", Quantile(unknown, 0.5) - Quantile(known, 0.5)},
                          {"mann_whitney_u", t->u},
                          {"z", t->z},
                          {"ks_d", t->ks_d},
                          {"ks_p", t->ks_p}};
  };
  nlohmann::json failures = nlohmann::json::object();
  // Failure reasons become object keys, written in the map's sorted order.
  for (const auto& [name, count] : r.failures) failures[name] = count;
  const nlohmann::json j = {
      {"attempts", r.attempts},
      {"right", r.right},
      {"wrong", r.wrong},
      {"failures", failures},
      {"cut_short", r.cut_short},
      {"known", group(r.known)},
      {"unknown", group(r.unknown)},
      {"first_message", compare(r.unknown.first_us, r.known.first_us)},
      {"verdict", compare(r.unknown.verdict_us, r.known.verdict_us)},
  };
  // No indent gives one line; non-ASCII is left unescaped, and invalid UTF-8 in a failure reason
  // is replaced instead of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vesk::load
