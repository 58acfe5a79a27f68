/*
 * Turns a finished load Report into the two forms it is read in: a multi-line summary written to a
 * stream for people, and one compact JSON object for scripts. Both take their rates and CPU cost
 * from the Report's own accessors, so 12 logins over 2 s show as 6.0 logins/s in each.
 */
#include <cstdio>
#include <nlohmann/json.hpp>

#include "host/load/load.h"

namespace vesk::load {

void PrintText(const Report& r, std::ostream& out) {
  char line[256];
  std::snprintf(line, sizeof line, "%llu logins in %.2f s: %.1f logins/s\n", static_cast<unsigned long long>(r.logins),
                r.seconds, r.logins_per_second());
  out << line;
  out << "right verdicts: " << r.right << "\n";
  out << "wrong verdicts: " << r.wrong;
  // Only logins with a wrong password add to wrong_accepted, so the rest of wrong are right
  // passwords the server refused; with wrong 5 and wrong_accepted 2, three right passwords were
  // refused.
  if (r.wrong > 0) {
    out << " (" << r.wrong_accepted << " wrong passwords accepted, " << (r.wrong - r.wrong_accepted)
        << " right passwords refused)";
  }
  out << "\n";
  out << "failures: " << r.failure_count() << "\n";
  for (const auto& [name, count] : r.failures) out << "  " << name << ": " << count << "\n";
  std::snprintf(line, sizeof line, "latency ms: p50 %.3f, p90 %.3f, p99 %.3f, max %.3f\n", r.latency_ms.p50,
                r.latency_ms.p90, r.latency_ms.p99, r.latency_ms.max);
  out << line;
  std::snprintf(line, sizeof line, "client CPU: %.1f us a login\n", r.cpu_us_per_login());
  out << line;
  if (r.cut_short) out << "the run was cut short by its time limit before all its logins were made\n";
}

// Unlike the text, the JSON carries no seconds, wrong_accepted or cut_short.
std::string ToJson(const Report& r) {
  nlohmann::json failures = nlohmann::json::object();
  for (const auto& [name, count] : r.failures) failures[name] = count;
  const nlohmann::json j = {
      {"logins", r.logins},
      {"right", r.right},
      {"wrong", r.wrong},
      {"logins_per_second", r.logins_per_second()},
      {"latency_ms",
       {{"p50", r.latency_ms.p50}, {"p90", r.latency_ms.p90}, {"p99", r.latency_ms.p99}, {"max", r.latency_ms.max}}},
      {"cpu_us_per_login", r.cpu_us_per_login()},
      {"failures", failures},
  };
  // A failure name may quote bytes from the network; never let one stop the report.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vesk::load
