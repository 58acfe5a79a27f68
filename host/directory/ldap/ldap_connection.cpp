/*
 * Opens, binds and pools connections to the directory servers named by a checked list of URLs.
 * ParseLocation accepts only bare ldap, ldaps and ldapi URLs, and refuses plain ldap to another
 * machine without a CA. Pool::Run takes an idle connection or, below the pool size, makes one
 * through Connect, which tries each URL in order through ConnectTo; op runs on it, and the
 * connection goes back through Release. A pooled connection that proves unavailable is dropped
 * with every idle one, and op runs once more on a new connection.
 */
#include "host/directory/ldap/ldap_connection.h"

#include <arpa/inet.h>
#include <ldap.h>
#include <signal.h>
#include <strings.h>
#include <sys/time.h>

#include <cstring>
#include <memory>

namespace vesk::directory::ldap {
namespace {

// libldap keeps process-wide defaults (read from ldap.conf on first use) and a
// TLS library under the handles; a handle is set up under one lock.
std::mutex setupMutex;

struct UrlDeleter {
  void operator()(LDAPURLDesc* url) const { ldap_free_urldesc(url); }
};
using UrlPtr = std::unique_ptr<LDAPURLDesc, UrlDeleter>;

bool IsLoopback(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool IsScheme(const char* scheme, const char* name) { return scheme != nullptr && strcasecmp(scheme, name) == 0; }

// Sets one option or says which could not be set.
template <typename T>
bool SetOption(LDAP* ld, int option, const T* value, const char* name, std::string* error) {
  if (ldap_set_option(ld, option, value) == LDAP_OPT_SUCCESS) return true;
  *error = std::string("cannot set the LDAP option ") + name;
  return false;
}

// Keeps SIGPIPE from the calling thread while it talks to a server: libldap
// writes to sockets that a restarted server has closed, and the signal's
// default action would end the whole host. A SIGPIPE raised meanwhile is
// consumed; the thread's signal mask is restored afterwards.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending before the block is not the guard's to consume; the destructor
    // takes one only if it arrived meanwhile.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        // A zero timeout makes sigtimedwait return at once; the loop repeats only when
        // interrupted.
        const timespec now{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t saved_;
  bool wasPending_ = false;
};

bool UsesTls(const std::string& url, const std::string& ca) {
  // ldaps always uses TLS, and ldap only with a CA, through StartTLS; rfind from 0 tests a prefix.
  return url.rfind("ldaps:", 0) == 0 || (url.rfind("ldap:", 0) == 0 && !ca.empty());
}

}  // namespace

// The string is copied, not moved, so other's buffer stays with other and is zeroed by its Wipe.
SecretText::SecretText(SecretText&& other) noexcept : text_(other.text_) { other.Wipe(); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    Wipe();
    text_ = other.text_;
    other.Wipe();
  }
  return *this;
}

void SecretText::Wipe() {
  // Growing to the capacity first also zeroes bytes past the current end that a longer earlier
  // value left behind.
  text_.resize(text_.capacity());
  explicit_bzero(text_.data(), text_.size());
  text_.clear();
}

std::vector<std::string> ParseLocation(const std::string& location, bool haveCa, std::string* error) {
  std::vector<std::string> urls;
  std::size_t at = 0;
  while (at < location.size()) {
    const std::size_t start = location.find_first_not_of(" \t,", at);
    if (start == std::string::npos) break;
    std::size_t end = location.find_first_of(" \t,", start);
    if (end == std::string::npos) end = location.size();
    urls.push_back(location.substr(start, end - start));
    at = end;
  }
  if (urls.empty()) {
    *error = "no LDAP URL given";
    return {};
  }
  for (const std::string& url : urls) {
    LDAPURLDesc* parsed = nullptr;
    if (ldap_url_parse(url.c_str(), &parsed) != LDAP_URL_SUCCESS) {
      *error = url + " is not an LDAP URL";
      return {};
    }
    const UrlPtr desc(parsed);
    const bool ldapi = IsScheme(desc->lud_scheme, "ldapi");
    if (!ldapi && !IsScheme(desc->lud_scheme, "ldap") && !IsScheme(desc->lud_scheme, "ldaps")) {
      *error = url + ": only ldap://, ldaps:// and ldapi:// URLs name a directory";
      return {};
    }
    const bool extra = (desc->lud_dn != nullptr && desc->lud_dn[0] != '\0') || desc->lud_attrs != nullptr ||
                       desc->lud_filter != nullptr || desc->lud_exts != nullptr;
    if (extra) {
      *error = url + ": give only the server in the URL (the users' base is --ldap-base)";
      return {};
    }
    const std::string host = desc->lud_host != nullptr ? desc->lud_host : "";
    if (!ldapi && host.empty()) {
      *error = url + ": name the server's host";
      return {};
    }
    if (IsScheme(desc->lud_scheme, "ldap") && !haveCa && !IsLoopback(host)) {
      *error = url + " would carry the service account's password in clear: give --ldap-ca to use StartTLS, or use ldaps://";
      return {};
    }
  }
  return urls;
}

bool Outcome::unavailable() const {
  return code == LDAP_SERVER_DOWN || code == LDAP_CONNECT_ERROR || code == LDAP_TIMEOUT || code == LDAP_UNAVAILABLE ||
         code == LDAP_BUSY;
}

Outcome OutcomeOf(LDAP* ld, int code, const std::string& what) {
  // On failure the message is what, the library's text for code, and the server's diagnostic when
  // it says something.
  if (code == LDAP_SUCCESS) return {};
  std::string message = what + ": " + ldap_err2string(code);
  char* diagnostic = nullptr;
  if (ld != nullptr && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == LDAP_OPT_SUCCESS &&
      diagnostic != nullptr) {
    if (diagnostic[0] != '\0' && std::strcmp(diagnostic, "(unknown error code)") != 0) {
      message += std::string(" (") + diagnostic + ")";
    }
    ldap_memfree(diagnostic);
  }
  return {code, message};
}

Pool::Pool(ConnectionSettings settings, unsigned size)
    : settings_(std::move(settings)), size_(size == 0 ? 1 : size) {}

Pool::~Pool() {
  const SigpipeGuard noSigpipe;
  // Only idle connections are unbound; one still in use is not in idle_.
  for (LDAP* ld : idle_) ldap_unbind_ext_s(ld, nullptr, nullptr);
}

Outcome Pool::ConnectTo(const std::string& url, LDAP** out) {
  LDAP* ld = nullptr;
  {
    std::lock_guard<std::mutex> lock(setupMutex);
    const int rc = ldap_initialize(&ld, url.c_str());
    if (rc != LDAP_SUCCESS) return {rc, url + ": " + ldap_err2string(rc)};
    const int version = LDAP_VERSION3;
    const timeval connectTimeout{settings_.connectTimeoutSeconds, 0};
    const timeval operationTimeout{settings_.operationTimeoutSeconds, 0};
    // Verification is never left to a configuration file to turn off.
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    const int tls12 = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
    // TLS_NEWCTX comes last, building this handle's TLS context from the options set before it.
    const int newContext = 0;
    std::string error;
    const bool set = SetOption(ld, LDAP_OPT_PROTOCOL_VERSION, &version, "protocol version", &error) &&
                     SetOption(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF, "referrals", &error) &&
                     SetOption(ld, LDAP_OPT_RESTART, LDAP_OPT_ON, "restart", &error) &&
                     SetOption(ld, LDAP_OPT_NETWORK_TIMEOUT, &connectTimeout, "network timeout", &error) &&
                     SetOption(ld, LDAP_OPT_TIMEOUT, &operationTimeout, "timeout", &error) &&
                     SetOption(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand, "TLS certificate check", &error) &&
                     SetOption(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &tls12, "TLS protocol", &error) &&
                     (settings_.ca.empty() ||
                      SetOption(ld, LDAP_OPT_X_TLS_CACERTFILE, settings_.ca.c_str(), "TLS CA file", &error)) &&
                     SetOption(ld, LDAP_OPT_X_TLS_NEWCTX, &newContext, "TLS context", &error);
    if (!set) {
      ldap_unbind_ext_s(ld, nullptr, nullptr);
      return {LDAP_LOCAL_ERROR, url + ": " + error};
    }
  }

  const bool tls = UsesTls(url, settings_.ca);
  Outcome outcome;
  // StartTLS runs only for ldap with a CA; ldaps is TLS from the start, and ldapi never runs it.
  if (url.rfind("ldap:", 0) == 0 && !settings_.ca.empty()) {
    outcome = OutcomeOf(ld, ldap_start_tls_s(ld, nullptr, nullptr), url + ": StartTLS");
  }
  if (outcome.ok()) {
    berval credentials{};
    int rc;
    if (settings_.bindDn.empty()) {
      // An empty bind DN binds by SASL EXTERNAL with empty credentials.
      rc = ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", &credentials, nullptr, nullptr, nullptr);
    } else {
      credentials.bv_len = settings_.password.text().size();
      credentials.bv_val = const_cast<char*>(settings_.password.text().data());
      rc = ldap_sasl_bind_s(ld, settings_.bindDn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
    }
    outcome = OutcomeOf(ld, rc, url + ": bind as " + (settings_.bindDn.empty() ? "EXTERNAL" : settings_.bindDn));
  }
  if (!outcome.ok()) {
    if (tls && outcome.unavailable()) {
      outcome.message += " (over TLS the server's certificate must verify against " +
                         (settings_.ca.empty() ? std::string("the system's CAs") : settings_.ca) +
                         " and name the URL's host)";
    }
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return outcome;
  }
  *out = ld;
  return {};
}

Outcome Pool::Connect(LDAP** out) {
  std::string unanswered;
  Outcome refused;
  for (const std::string& url : settings_.urls) {
    Outcome outcome = ConnectTo(url, out);
    if (outcome.ok()) return outcome;
    // Only the first refusal is kept. With one URL down and the next refusing the bind, the
    // refusal is returned; with all of them down, LDAP_SERVER_DOWN lists each failure.
    if (!outcome.unavailable() && refused.ok()) refused = outcome;
    unanswered += (unanswered.empty() ? "" : "; ") + outcome.message;
  }
  // A server that answered and refused says more than the ones that did not answer.
  if (!refused.ok()) return refused;
  return {LDAP_SERVER_DOWN, "no directory server answered: " + unanswered};
}

void Pool::Release(LDAP* ld, bool broken) {
  // A broken handle is unbound and its slot given back by lowering open_; a null one, from a
  // failed connect, only gives back the slot.
  if (broken && ld != nullptr) ldap_unbind_ext_s(ld, nullptr, nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken) {
      --open_;
    } else {
      idle_.push_back(ld);
    }
  }
  // Wakes one caller waiting in Run for an idle connection or a free slot.
  slotFree_.notify_one();
}

Outcome Pool::Run(const std::function<Outcome(LDAP*)>& op) {
  const SigpipeGuard noSigpipe;
  bool mustBeFresh = false;
  for (;;) {
    LDAP* ld = nullptr;
    bool fresh = false;
    std::vector<LDAP*> stale;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Waits until a connection is idle or fewer than size_ are open.
      slotFree_.wait(lock, [this] { return !idle_.empty() || open_ < size_; });
      if (mustBeFresh) {
        // The idle connections most likely went to the same server: drop them
        // rather than find out one by one.
        stale.swap(idle_);
        // On the second pass every idle connection is dropped and its slot freed, so the
        // connection taken next is new and op runs at most twice. With size 3 and all idle after a
        // restart, the first pass fails on one, Release leaves open_ at 2, and this pass drops
        // both others and connects afresh.
        open_ -= static_cast<unsigned>(stale.size());
      }
      if (!idle_.empty()) {
        ld = idle_.back();
        idle_.pop_back();
      } else {
        // The slot is claimed under the lock and the connection made outside it, so slow servers
        // do not hold up other callers.
        ++open_;
        fresh = true;
      }
    }
    for (LDAP* old : stale) ldap_unbind_ext_s(old, nullptr, nullptr);
    if (fresh) {
      const Outcome connected = Connect(&ld);
      if (!connected.ok()) {
        Release(nullptr, true);
        return connected;
      }
    }
    const Outcome outcome = op(ld);
    // An unavailable outcome marks the connection broken; any other failure keeps it pooled.
    const bool broken = outcome.unavailable();
    Release(ld, broken);
    // A pooled connection may have outlived its server; a new one may not.
    if (broken && !fresh) {
      mustBeFresh = true;
      continue;
    }
    return outcome;
  }
}

}  // namespace vesk::directory::ldap
