// The yardstick for `veskhost load --ldap-bind`: the plainest client of the
// same library that does the same work (a new connection per bind over
// LDAPS, a verified TLS 1.3 handshake, a simple bind, an unbind), one thread
// per client and one TLS context for the process. What the load generator
// spends per bind beyond this is its own overhead, and it counts against the
// server it measures whenever the client's core bounds the rate.
//
//   plain_ldap_bind URL DN-PREFIX DN-SUFFIX CA-FILE USERS CLIENTS SECONDS
//
// binds as DN-PREFIX + uNNNN + DN-SUFFIX with password pw-uNNNN, users 1 to
// USERS in turn, and prints one JSON line: binds, right (accepted), seconds,
// binds per second, and this process's user+system CPU per bind.
#include <ldap.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  std::string url, prefix, suffix;
  unsigned users = 0;
  Clock::time_point end;
  std::atomic<unsigned long> next{0}, binds{0}, right{0};
};

void* Client(void* arg) {
  Run& run = *static_cast<Run*>(arg);
  char name[32], password[40];
  while (Clock::now() < run.end) {
    const unsigned long i = run.next.fetch_add(1, std::memory_order_relaxed);
    std::snprintf(name, sizeof name, "u%04lu", i % run.users + 1);
    std::snprintf(password, sizeof password, "pw-%s", name);
    const std::string dn = run.prefix + name + run.suffix;
    LDAP* ld = nullptr;
    int rc = ldap_initialize(&ld, run.url.c_str());
    if (rc == LDAP_SUCCESS) {
      berval cred{static_cast<ber_len_t>(std::strlen(password)), password};
      rc = ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
      ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
    run.binds.fetch_add(1, std::memory_order_relaxed);
    if (rc == LDAP_SUCCESS) run.right.fetch_add(1, std::memory_order_relaxed);
  }
  return nullptr;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool Global(int option, const void* value) { return ldap_set_option(nullptr, option, value) == LDAP_OPT_SUCCESS; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s URL DN-PREFIX DN-SUFFIX CA-FILE USERS CLIENTS SECONDS\n", argv[0]);
    return 2;
  }
  Run run;
  run.url = argv[1];
  run.prefix = argv[2];
  run.suffix = argv[3];
  const long users = std::strtol(argv[5], nullptr, 10), clients = std::strtol(argv[6], nullptr, 10);
  const double seconds = std::strtod(argv[7], nullptr);
  if (users < 1 || users > 9999 || clients < 1 || clients > 1024 || !(seconds > 0 && seconds <= 3600)) {
    std::fprintf(stderr, "USERS 1-9999, CLIENTS 1-1024, SECONDS above 0 and at most 3600\n");
    return 2;
  }
  run.users = static_cast<unsigned>(users);
  const int version = LDAP_VERSION3, demand = LDAP_OPT_X_TLS_HARD, tls13 = LDAP_OPT_X_TLS_PROTOCOL_TLS1_3, ctx = 0;
  if (!Global(LDAP_OPT_PROTOCOL_VERSION, &version) || !Global(LDAP_OPT_X_TLS_CACERTFILE, argv[4]) ||
      !Global(LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) || !Global(LDAP_OPT_X_TLS_PROTOCOL_MIN, &tls13) ||
      !Global(LDAP_OPT_X_TLS_NEWCTX, &ctx)) {
    std::fprintf(stderr, "cannot set up the LDAP client's TLS with %s\n", argv[4]);
    return 1;
  }
  const double cpu_before = CpuSeconds();
  const auto started = Clock::now();
  run.end = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<pthread_t> threads(static_cast<std::size_t>(clients));
  for (auto& t : threads) {
    if (pthread_create(&t, nullptr, Client, &run) != 0) {
      std::fprintf(stderr, "cannot start a client thread\n");
      return 1;
    }
  }
  for (auto& t : threads) pthread_join(t, nullptr);
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu = CpuSeconds() - cpu_before;
  const unsigned long binds = run.binds.load(), right = run.right.load();
  std::printf("{\"binds\":%lu,\"right\":%lu,\"seconds\":%.3f,\"binds_per_second\":%.1f,\"cpu_us_per_bind\":%.1f}\n",
              binds, right, took, binds / took, binds ? cpu * 1e6 / static_cast<double>(binds) : 0.0);
  return binds > 0 && right == binds ? 0 : 1;
}
