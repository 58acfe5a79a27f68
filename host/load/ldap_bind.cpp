#include "host/load/ldap_bind.h"

#include <ldap.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace vesk::load {

namespace {

std::string LdapFailure(int rc) { return std::string("ldap: ") + ldap_err2string(rc) + " (" + std::to_string(rc) + ")"; }

using Clock = std::chrono::steady_clock;

// The client library bounds a connect by its network time-out, but with that
// time-out set it also runs the TLS handshake on a non-blocking socket and
// retries reads that would block without waiting between them: three times
// the CPU of a bind, spent by the client that is meant to measure the server.
// So the time-out bounds the connect only (each handle drops it once
// connected, before the handshake), and a watchdog bounds the handshake and
// the reply instead: a bind still running at its deadline has its socket shut
// down under it, which ends any read it waits in.
class Watchdog {
 public:
  // One bind's connection, as the watchdog sees it.
  struct Slot {
    int fd = -1;                              // set once connected, until unbound
    std::optional<Clock::time_point> until;  // while a bind runs
  };

  Watchdog() : thread_([this] { Watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  Slot* Add() {
    std::lock_guard lock(mutex_);
    return &slots_.emplace_back();
  }
  void Remove(Slot* slot) {
    std::lock_guard lock(mutex_);
    slots_.remove_if([slot](const Slot& s) { return &s == slot; });
  }
  // Changes to a slot go through the lock, so that the watchdog never shuts
  // down a descriptor that was closed and perhaps given to another socket.
  void Connected(Slot* slot, int fd) {
    std::lock_guard lock(mutex_);
    slot->fd = fd;
  }
  void Begin(Slot* slot, Clock::time_point until) {
    std::lock_guard lock(mutex_);
    slot->until = until;
  }
  void End(Slot* slot, bool closing) {
    std::lock_guard lock(mutex_);
    slot->until.reset();
    if (closing) slot->fd = -1;
  }

 private:
  void Watch() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) {
      const auto now = Clock::now();
      for (Slot& s : slots_) {
        if (s.fd >= 0 && s.until && now >= *s.until) shutdown(s.fd, SHUT_RDWR);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::list<Slot> slots_;  // stable addresses
  bool stop_ = false;
  std::thread thread_;
};

class LdapBindWorker : public Worker {
 public:
  LdapBindWorker(std::string url, Pattern dn, bool reuse, std::chrono::milliseconds timeout,
                 std::shared_ptr<Watchdog> watchdog)
      : url_(std::move(url)), dn_(std::move(dn)), reuse_(reuse), timeout_(timeout), watchdog_(std::move(watchdog)),
        slot_(watchdog_->Add()) {
    callbacks_.lc_add = &LdapBindWorker::OnConnect;
    callbacks_.lc_del = &LdapBindWorker::OnDisconnect;
    callbacks_.lc_arg = this;
  }
  ~LdapBindWorker() override {
    Close();
    watchdog_->Remove(slot_);
  }

  Outcome Login(const Credential& user, bool) override {
    if (ld_ == nullptr) {
      const int rc = ldap_initialize(&ld_, url_.c_str());
      if (rc != LDAP_SUCCESS) {
        ld_ = nullptr;
        return Outcome::Broken(LdapFailure(rc));
      }
      ldap_set_option(ld_, LDAP_OPT_CONNECT_CB, &callbacks_);
    }
    const std::string dn = dn_.Format(EscapeRdnValue(user.name));
    berval password{static_cast<ber_len_t>(user.password.size()), const_cast<char*>(user.password.data())};
    watchdog_->Begin(slot_, Clock::now() + timeout_);
    const int rc = ldap_sasl_bind_s(ld_, dn.c_str(), LDAP_SASL_SIMPLE, &password, nullptr, nullptr, nullptr);
    // The client library's own codes are negative: the connection is gone.
    const bool closing = !reuse_ || rc < 0;
    watchdog_->End(slot_, closing);
    if (closing) Close();
    if (rc == LDAP_SUCCESS) return Outcome::Accepted();
    if (rc == LDAP_INVALID_CREDENTIALS) return Outcome::Refused();
    return Outcome::Broken(LdapFailure(rc));
  }

 private:
  void Close() {
    if (ld_ == nullptr) return;
    watchdog_->End(slot_, true);
    ldap_unbind_ext_s(ld_, nullptr, nullptr);
    ld_ = nullptr;
  }

  static int OnConnect(LDAP* ld, Sockbuf* sb, LDAPURLDesc*, sockaddr*, ldap_conncb* callbacks) {
    auto* self = static_cast<LdapBindWorker*>(callbacks->lc_arg);
    int fd = -1;
    if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) == 1 && fd >= 0) self->watchdog_->Connected(self->slot_, fd);
    const timeval none{-1, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &none);
    return 0;
  }
  static void OnDisconnect(LDAP*, Sockbuf*, ldap_conncb* callbacks) {
    auto* self = static_cast<LdapBindWorker*>(callbacks->lc_arg);
    self->watchdog_->End(self->slot_, true);
  }

  std::string url_;
  Pattern dn_;
  bool reuse_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<Watchdog> watchdog_;
  Watchdog::Slot* slot_;
  ldap_conncb callbacks_{};
  LDAP* ld_ = nullptr;
};

bool SetGlobal(int option, const void* value, const char* what, std::string* error) {
  const int rc = ldap_set_option(nullptr, option, value);
  if (rc == LDAP_OPT_SUCCESS) return true;
  if (error) *error = std::string("cannot set up the LDAP client: ") + what + ": " + ldap_err2string(rc);
  return false;
}

}  // namespace

std::string EscapeRdnValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    const bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' || c == '\\' || c == '=' ||
                         (i == 0 && (c == ' ' || c == '#')) || (i + 1 == value.size() && c == ' ');
    if (c < 0x20 || c == 0x7F) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "\\%02X", c);
      out += hex;
    } else {
      if (special) out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out;
}

WorkerFactory LdapBindWorkers(const LdapBindOptions& options, std::string* error) {
  auto refuse = [&](std::string why) -> WorkerFactory {
    if (error) *error = std::move(why);
    return nullptr;
  };
  // A plain ldap:// bind would send every password in the clear and measure
  // something else than the TLS logins it is compared with.
  if (options.url.rfind("ldaps://", 0) != 0) return refuse("--ldap-bind takes an ldaps:// URL");
  if (options.ca_file.empty()) return refuse("--ldap-bind needs --tls-ca");
  auto dn = Pattern::Parse(options.dn_pattern, Pattern::Takes::kText, error);
  if (!dn) return nullptr;
  LDAP* probe = nullptr;
  if (ldap_initialize(&probe, options.url.c_str()) != LDAP_SUCCESS) return refuse("not an LDAP URL: " + options.url);
  ldap_unbind_ext_s(probe, nullptr, nullptr);

  const int version = LDAP_VERSION3;
  const int demand = LDAP_OPT_X_TLS_HARD;
  const int tls13 = LDAP_OPT_X_TLS_PROTOCOL_TLS1_3;
  const int client_ctx = 0;
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(options.timeout.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>(options.timeout.count() % 1000 * 1000);
  if (!SetGlobal(LDAP_OPT_PROTOCOL_VERSION, &version, "protocol version", error) ||
      // Each handle drops it once connected (see the watchdog).
      !SetGlobal(LDAP_OPT_NETWORK_TIMEOUT, &timeout, "connect time-out", error) ||
      !SetGlobal(LDAP_OPT_TIMEOUT, &timeout, "reply time-out", error) ||
      !SetGlobal(LDAP_OPT_X_TLS_CACERTFILE, options.ca_file.c_str(), "CA file", error) ||
      !SetGlobal(LDAP_OPT_X_TLS_REQUIRE_CERT, &demand, "certificate verification", error) ||
      !SetGlobal(LDAP_OPT_X_TLS_PROTOCOL_MIN, &tls13, "TLS 1.3", error) ||
      // One TLS context for every connection, made now so that a CA file that
      // cannot be read is reported before the run instead of as failures.
      !SetGlobal(LDAP_OPT_X_TLS_NEWCTX, &client_ctx, ("the CA file " + options.ca_file).c_str(), error)) {
    return nullptr;
  }
  auto watchdog = std::make_shared<Watchdog>();
  return [url = options.url, dn = *dn, reuse = options.reuse, timeout = options.timeout, watchdog] {
    return std::make_unique<LdapBindWorker>(url, dn, reuse, timeout, watchdog);
  };
}

}  // namespace vesk::load
