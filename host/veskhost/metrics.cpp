/*
 * Serves the server host's counters over HTTP, in text exposition format for a scraper, and a
 * health check for a probe. Start resolves the listen address and starts a libmicrohttpd daemon
 * whose own polling thread calls Answer for each request. Answer hands GET and HEAD requests to
 * MetricsServer::Get, which reads live state through the MetricsSource given at start. /metrics
 * renders the accounting with MetricsPage, built line by line through Page. /healthz reports
 * whether the host listens and its directory answers. The destructor stops the daemon before the
 * server's members go away.
 */
#include "host/veskhost/metrics.h"

#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <sstream>

#include "host/net/stream.h"

namespace veskhost {

namespace {

// A scraper and a probe or two: more than this waiting at once is an attack.
constexpr unsigned kConnections = 16;
// libmicrohttpd refuses a fifth connection from one address while four from it are open.
constexpr unsigned kConnectionsPerSource = 4;
// An idle connection is closed after this many seconds, so a stalled client cannot keep one of the
// sixteen slots.
constexpr unsigned kSecondsPerConnection = 10;

// Escapes a label value for the exposition format: a backslash or double quote gains a leading
// backslash, and a newline becomes the two characters \n. For example, the value a"b is written
// a\"b.
std::string Escaped(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Builds one name="value" pair. Callers join several pairs with commas, and Sample adds the braces
// around them.
std::string Label(const char* name, const std::string& value) { return std::string(name) + "=\"" + Escaped(value) + "\""; }

// Accumulates one exposition page in memory. Each metric's Family lines must be written before its
// samples.
class Page {
 public:
  void Family(const char* name, const char* type, const char* help) {
    out_ << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
  }
  // An empty labels string writes the bare metric name, with no braces.
  void Sample(const char* name, std::uint64_t value, const std::string& labels = "") {
    out_ << name << (labels.empty() ? "" : "{" + labels + "}") << " " << value << "\n";
  }
  void Seconds(const char* name, double value) {
    char text[64];
    // A fixed six decimals keep a seconds value in plain notation rather than exponent form.
    std::snprintf(text, sizeof text, "%.6f", value);
    out_ << name << " " << text << "\n";
  }
  // A histogram's buckets (cumulative, le in seconds), its sum and its count.
  void Histogram(const char* name, const char* help, const vesk::net::LatencyHistogram& h) {
    const std::string base = name;
    Family(name, "histogram", help);
    const auto& bounds = vesk::net::LatencyHistogram::kBounds;
    // The loop runs one step past the last bound, and that extra bucket is +Inf. Bounds are in
    // nanoseconds, so a bound of 250000000 prints le="0.25".
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
      char le[32] = "+Inf";
      if (i < bounds.size()) std::snprintf(le, sizeof le, "%g", static_cast<double>(bounds[i]) / 1e9);
      // The value of AtMost(i) is written as it stands, so it must already be cumulative, as the
      // format's buckets are.
      Sample((base + "_bucket").c_str(), h.AtMost(i), Label("le", le));
    }
    Seconds((base + "_sum").c_str(), h.sumSeconds());
    Sample((base + "_count").c_str(), h.count());
  }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t* uploadSize, void**) {
  const auto* self = static_cast<const MetricsServer*>(cls);
  // Any method other than GET or HEAD gets this 405 reply.
  MetricsServer::Reply reply{405, "text/plain; charset=utf-8", "only GET\n"};
  if (std::string(method) == "GET" || std::string(method) == "HEAD") {
    // A request carrying a body gets MHD_NO, which makes libmicrohttpd close the connection rather
    // than reply.
    if (*uploadSize != 0) return MHD_NO;
    reply = self->Get(url);
  }
  MHD_Response* response =
      MHD_create_response_from_buffer(reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", reply.contentType.c_str());
  const MHD_Result rc = MHD_queue_response(connection, reply.status, response);
  // Releasing this reference right after queueing is the library's usual pattern; the queued reply
  // holds its own.
  MHD_destroy_response(response);
  return rc;
}

}  // namespace

std::string MetricsPage(const vesk::net::Accounting& a, bool directoryUp, const BuildInfo& build) {
  Page p;
  p.Family("veskhost_build_info", "gauge", "The program's version, commit, build type and libraries.");
  // The info gauge always has the value 1; its content is carried in the labels.
  p.Sample("veskhost_build_info", 1u,
           Label("version", build.version) + "," + Label("commit", build.commit) + "," +
               Label("build_type", build.buildType) + "," + Label("tls", build.tls) + "," +
               Label("sqlite", build.sqlite) + "," + Label("ldap", build.ldap));
  p.Family("veskhost_attempts_total", "counter", "Login attempts ended, by outcome.");
  p.Sample("veskhost_attempts_total", static_cast<std::uint64_t>(a.attemptsSucceeded), Label("outcome", "succeeded"));
  p.Sample("veskhost_attempts_total", static_cast<std::uint64_t>(a.attemptsFailed), Label("outcome", "failed"));
  p.Sample("veskhost_attempts_total", static_cast<std::uint64_t>(a.attemptsWithoutEnd), Label("outcome", "without_end"));
  p.Family("veskhost_unknown_users_total", "counter", "Attempts for a user the directory does not hold.");
  p.Sample("veskhost_unknown_users_total", static_cast<std::uint64_t>(a.unknownUsers));
  p.Family("veskhost_end_mismatches_total", "counter", "Attempts that closed the framework's bracket other than once.");
  p.Sample("veskhost_end_mismatches_total", static_cast<std::uint64_t>(a.endMismatches));
  p.Family("veskhost_syncs_total", "counter", "Synced passwords, by result.");
  p.Sample("veskhost_syncs_total", static_cast<std::uint64_t>(a.syncsStored), Label("result", "stored"));
  p.Sample("veskhost_syncs_total", static_cast<std::uint64_t>(a.syncsFailed), Label("result", "failed"));
  p.Family("veskhost_connections_accepted_total", "counter", "Connections accepted.");
  p.Sample("veskhost_connections_accepted_total", static_cast<std::uint64_t>(a.connections));
  p.Family("veskhost_connections_refused_total", "counter", "Connections refused before or instead of an attempt, by cause.");
  // Each refusal cause becomes one sample of a single counter family, labelled by cause.
  const std::pair<const char*, std::uint64_t> refused[] = {
      {"over_limit", a.refusedOverLimit},
      {"tls", a.refusedTls},
      {"closed_before_any_byte", a.closedBeforeAnyByte},
      {"bad_hello", a.refusedBadHello},
      {"protocol", a.refusedProtocol},
      {"timed_out", a.refusedTimedOut},
      {"busy", a.refusedBusy},
      {"directory", a.refusedDirectory},
      {"stopping", a.refusedStopping}};
  for (const auto& [cause, n] : refused) {
    p.Sample("veskhost_connections_refused_total", static_cast<std::uint64_t>(n), Label("cause", cause));
  }
  p.Family("veskhost_connections_broken_total", "counter", "Connections that broke off between attempts.");
  p.Sample("veskhost_connections_broken_total", static_cast<std::uint64_t>(a.connectionsBroken));
  p.Family("veskhost_connections_open", "gauge", "Connections open now.");
  p.Sample("veskhost_connections_open", a.connectionsOpen);
  p.Family("veskhost_attempts_running", "gauge", "Attempts running now.");
  p.Sample("veskhost_attempts_running", a.attemptsRunning);
  p.Family("veskhost_allocations_outstanding", "gauge", "Module allocations that ended attempts left unfreed.");
  p.Sample("veskhost_allocations_outstanding", static_cast<std::uint64_t>(a.mallocOutstanding));
  p.Family("veskhost_directory_up", "gauge", "1 while the directory answers.");
  p.Sample("veskhost_directory_up", directoryUp ? 1u : 0u);
  p.Histogram("veskhost_attempt_first_reply_seconds",
              "From an attempt's hello to the server's first frame in it (a message, or the end frame if none).",
              a.toFirstFrame);
  p.Histogram("veskhost_attempt_verdict_seconds", "From an attempt's hello to the server's end frame (the verdict).",
              a.toVerdict);
  p.Histogram("veskhost_attempt_duration_seconds", "From an attempt's hello to its end.", a.attemptTime);
  p.Family("veskhost_cpu_seconds_total", "counter", "CPU time the process has used.");
  p.Seconds("veskhost_cpu_seconds_total", a.cpuSeconds);
  return p.str();
}

MetricsServer::Reply MetricsServer::Get(const std::string& path) const {
  if (path == "/metrics") {
    // directoryProblem() is empty while the directory answers, which sets veskhost_directory_up to
    // 1.
    const std::string problem = source_.directoryProblem();
    return {200, "text/plain; version=0.0.4; charset=utf-8", MetricsPage(source_.stats(), problem.empty(), build_)};
  }
  if (path == "/healthz") {
    // Listening is checked before the directory, so a host still starting reports that even if its
    // directory is also down.
    if (!source_.listening()) return {503, "text/plain; charset=utf-8", "not listening yet\n"};
    const std::string problem = source_.directoryProblem();
    if (!problem.empty()) return {503, "text/plain; charset=utf-8", "the directory does not answer: " + problem + "\n"};
    return {200, "text/plain; charset=utf-8", "ok\n"};
  }
  return {404, "text/plain; charset=utf-8", "/metrics or /healthz\n"};
}

std::unique_ptr<MetricsServer> MetricsServer::Start(const std::string& address, MetricsSource source,
                                                    std::string* error) {
  vesk::net::HostPort where;
  if (!vesk::net::ParseHostPort(address, &where, error)) return nullptr;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV skips any service-name lookup; the port string is always digits from to_string.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(where.port);
  if (const int rc = getaddrinfo(where.host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    *error = "cannot resolve " + where.host + ": " + gai_strerror(rc);
    return nullptr;
  }
  // owned frees the address list on every return below.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, freeaddrinfo);
  std::unique_ptr<MetricsServer> m(new MetricsServer());
  m->source_ = std::move(source);
  m->build_ = TheBuild();
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  // Only the first resolved address is used, and an IPv6 address also needs the daemon's IPv6
  // flag.
  if (list->ai_family == AF_INET6) flags |= MHD_USE_IPv6;
  // The limits above bound concurrent connections overall and per source, the idle time, and each
  // connection's memory at 64 KiB.
  MHD_Daemon* d = MHD_start_daemon(
      flags, where.port, nullptr, nullptr, &Answer, m.get(), MHD_OPTION_SOCK_ADDR, list->ai_addr,
      MHD_OPTION_CONNECTION_LIMIT, kConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionsPerSource,
      MHD_OPTION_CONNECTION_TIMEOUT, kSecondsPerConnection, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<size_t>(64 * 1024), MHD_OPTION_END);
  if (d == nullptr) {
    *error = "cannot listen on " + address + " (in use, or not an address of this host)";
    return nullptr;
  }
  m->daemon_ = d;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
  // Reading the bound port back reports the real port when port 0 was asked for. If the query
  // fails, the requested port is kept.
  m->address_ = vesk::net::FormatHostPort(where.host, info != nullptr ? info->port : where.port);
  return m;
}

MetricsServer::~MetricsServer() {
  // MHD_stop_daemon also ends the polling thread, so Answer cannot run against a destroyed server.
  if (daemon_ != nullptr) MHD_stop_daemon(static_cast<MHD_Daemon*>(daemon_));
}

}  // namespace veskhost
