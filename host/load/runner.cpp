// The run: threads of workers sharing one counter of logins, one histogram and
// one tally, and a progress line drawn beside them.
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "host/load/latency.h"
#include "host/load/load.h"

namespace vesk::load {

namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kWorkerStack = 8u << 20;  // the sanitizers' frames are several times larger
#else
// Enough for a TLS handshake and a login module's attempt; small enough that
// thousands of workers fit a 32-bit address space.
constexpr std::size_t kWorkerStack = 512u << 10;
#endif

// Holds the state every worker thread shares for one run. The caller's options, users and factory
// are held by reference, so they and this object must outlive every worker; RunLoad makes sure of
// this by joining all threads before it returns.
struct Shared {
  Shared(const RunOptions& o, const std::vector<Credential>& u, const WorkerFactory& m, Clock::time_point d)
      : options(o), users(u), make_worker(m), deadline(d) {}

  const RunOptions& options;
  const std::vector<Credential>& users;
  const WorkerFactory& make_worker;
  Clock::time_point deadline;

  // Hands out login indices. An index picks both the user and whether the password is made wrong,
  // so each index is one planned login.
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> done{0}, right{0}, wrong{0}, wrong_accepted{0}, failed{0};
  std::atomic<bool> out_of_time{false};
  std::atomic<bool> abandoned{false};  // not every worker could start
  std::mutex failures_mutex;
  std::map<std::string, std::uint64_t> failures;
  LatencyHistogram latency;

  // Records one finished login: its time goes into the histogram, then it is counted as exactly
  // one of right, wrong or failed by Judge's verdict. done is raised last, with release ordering
  // that the acquire load in Progress pairs with.
  void Count(bool wrong_password, const Outcome& outcome, Clock::duration took) {
    latency.Record(took);
    switch (Judge(wrong_password, outcome)) {
      case Verdict::kRight:
        right.fetch_add(1, std::memory_order_relaxed);
        break;
      case Verdict::kWrong:
        wrong.fetch_add(1, std::memory_order_relaxed);
        if (wrong_password) wrong_accepted.fetch_add(1, std::memory_order_relaxed);
        break;
      case Verdict::kFailure: {
        std::lock_guard lock(failures_mutex);
        // An empty failure name is filed under a fixed name, so no failure goes uncounted.
        ++failures[outcome.failure.empty() ? "unnamed failure" : outcome.failure];
        failed.fetch_add(1, std::memory_order_relaxed);
        break;
      }
    }
    done.fetch_add(1, std::memory_order_release);
  }

  // Runs on each worker thread until the login count, the deadline or an abandoned start stops it.
  // If the factory throws or returns null, worker stays empty and the thread still claims indices,
  // counting each one as a failure, so the login total stays what was asked.
  void Work() {
    std::unique_ptr<Worker> worker;
    try {
      worker = make_worker();
    } catch (const std::exception&) {
    }
    for (;;) {
      // The index is claimed before the stop checks, so a stopping thread throws away the index it
      // took, and no index is logged in twice.
      const std::uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (options.logins && i >= *options.logins) return;
      if (abandoned.load(std::memory_order_relaxed)) return;
      // The deadline is checked only before a login starts, so a login already under way finishes
      // and the run can overrun its duration by about one login.
      if (Clock::now() >= deadline) {
        out_of_time.store(true, std::memory_order_relaxed);
        return;
      }
      // Users are taken in turn: with three users, index 4 logs in as users[1].
      const Credential& user = users[i % users.size()];
      // With wrong_every 3, indices 2, 5 and 8 (logins 3, 6 and 9) get a wrong password; with
      // wrong_every 0, no login does.
      const bool wrong_password = options.wrong_every > 0 && (i + 1) % options.wrong_every == 0;
      const auto started = Clock::now();
      Outcome outcome = Outcome::Broken("client worker could not start");
      if (worker) {
        try {
          outcome = wrong_password ? worker->Login({user.name, WrongPassword(user.password)}, true)
                                   : worker->Login(user, false);
        } catch (const std::exception& e) {
          outcome = Outcome::Broken(std::string("client error: ") + e.what());
        }
      }
      Count(wrong_password, outcome, Clock::now() - started);
    }
  }
};

void* WorkThread(void* shared) {
  static_cast<Shared*>(shared)->Work();
  return nullptr;
}

// Draws "N logins, R/s, F failures" over itself about once a second until stopped.
class Progress {
 public:
  Progress(std::ostream* out, const Shared& shared) : out_(out), shared_(shared) {
    if (out_) thread_ = std::thread([this] { Draw(); });
  }
  // stop_ is set under the mutex so Draw cannot miss it between checking its predicate and
  // waiting; the line is erased only after the thread has joined.
  ~Progress() {
    if (!out_) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
    *out_ << "\r\x1b[K" << std::flush;
  }

 private:
  void Draw() {
    const auto started = Clock::now();
    std::unique_lock lock(mutex_);
    // wait_for returns false only when a second passes with stop_ still unset, so each timeout
    // draws one line and a stop ends the loop at once.
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      const auto done = shared_.done.load(std::memory_order_acquire);
      char line[160];
      std::snprintf(line, sizeof line, "\r%llu logins, %.0f/s, %llu failures\x1b[K",
                    static_cast<unsigned long long>(done), seconds > 0 ? static_cast<double>(done) / seconds : 0.0,
                    static_cast<unsigned long long>(shared_.failed.load(std::memory_order_relaxed)));
      *out_ << line << std::flush;
    }
  }

  std::ostream* out_;
  const Shared& shared_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

double ProcessCpuSeconds() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

// A broken outcome is a failure whether or not the password was wrong, so a busy server or a
// closed connection never counts as a refusal.
Verdict Judge(bool wrong_password, const Outcome& outcome) {
  switch (outcome.ending) {
    case Outcome::Ending::kAccepted:
      return wrong_password ? Verdict::kWrong : Verdict::kRight;
    case Outcome::Ending::kRefused:
      return wrong_password ? Verdict::kRight : Verdict::kWrong;
    case Outcome::Ending::kBroken:
      break;
  }
  return Verdict::kFailure;
}

// The prefix is '~', or '!' when the password already starts with '~', so the first byte always
// differs: "pw" gives "~pw" and "~pw" gives "!~pw". Cutting to kMaxPassword keeps that first byte.
std::string WrongPassword(const std::string& password) {
  std::string wrong = (password.rfind('~', 0) == 0 ? "!" : "~") + password;
  if (wrong.size() > kMaxPassword) wrong.resize(kMaxPassword);
  return wrong;
}

std::uint64_t Report::failure_count() const {
  std::uint64_t n = 0;
  for (const auto& [name, count] : failures) n += count;
  return n;
}

// Checks the options, starts one thread per unit of concurrency, waits for all of them, then folds
// the shared counters into a Report. When an option is refused or a thread cannot start, it
// returns nullopt and puts the reason in error if error is given.
std::optional<Report> RunLoad(const RunOptions& options, const std::vector<Credential>& users,
                          const WorkerFactory& make_worker, std::string* error) {
  auto refuse = [&](const char* why) -> std::optional<Report> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (options.concurrency < 1 || options.concurrency > kMaxConcurrency) {
    return refuse("the concurrency must be 1 to 4096");
  }
  if (users.empty()) return refuse("no users to log in as");
  if (options.logins && *options.logins < 1) return refuse("the number of logins must be at least 1");
  if (options.duration <= std::chrono::milliseconds(0)) return refuse("the run needs a time of at least 1 ms");

  // The CPU time covers the whole process, the progress thread included, over the span of the run.
  const double cpu_before = ProcessCpuSeconds();
  const auto started = Clock::now();
  Shared shared(options, users, make_worker, started + options.duration);
  std::vector<pthread_t> threads;
  threads.reserve(options.concurrency);
  {
    // Progress is destroyed only after every worker has been joined, so its line is erased before
    // the report is built.
    Progress progress(options.progress, shared);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kWorkerStack);
    for (unsigned i = 0; i < options.concurrency; ++i) {
      pthread_t t;
      // Creation stops at the first failure; the threads already running are told to quit just
      // below.
      if (pthread_create(&t, &attr, WorkThread, &shared) != 0) break;
      threads.push_back(t);
    }
    pthread_attr_destroy(&attr);
    // A run that could not start every worker says so rather than measure fewer clients.
    if (threads.size() < options.concurrency) shared.abandoned.store(true);
    for (pthread_t t : threads) pthread_join(t, nullptr);
  }
  // This is checked only after joining, because a worker that did start may still be using shared
  // until then.
  if (threads.size() < options.concurrency) {
    return refuse("could not start as many worker threads as the concurrency asks");
  }

  Report r;
  r.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  r.cpu_seconds = ProcessCpuSeconds() - cpu_before;
  r.logins = shared.done.load();
  r.right = shared.right.load();
  r.wrong = shared.wrong.load();
  r.wrong_accepted = shared.wrong_accepted.load();
  r.failures = std::move(shared.failures);
  // cut_short needs a login count: a run bounded by time alone ends at its deadline by design.
  r.cut_short = options.logins && shared.out_of_time.load() && r.logins < *options.logins;
  r.latency_ms.p50 = Ms(shared.latency.Percentile(5000));
  r.latency_ms.p90 = Ms(shared.latency.Percentile(9000));
  r.latency_ms.p99 = Ms(shared.latency.Percentile(9900));
  r.latency_ms.max = Ms(shared.latency.max());
  return r;
}

}  // namespace vesk::load
