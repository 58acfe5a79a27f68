#include "host/load/ldap_bind.h"

#include <ldap.h>
#include <sys/time.h>

#include <cstdio>

namespace vesk::load {

namespace {

std::string LdapFailure(int rc) { return std::string("ldap: ") + ldap_err2string(rc) + " (" + std::to_string(rc) + ")"; }

struct Unbind {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using LdapHandle = std::unique_ptr<LDAP, Unbind>;

class LdapBindWorker : public Worker {
 public:
  LdapBindWorker(std::string url, Pattern dn, bool reuse) : url_(std::move(url)), dn_(std::move(dn)), reuse_(reuse) {}

  Outcome Login(const Credential& user, bool) override {
    if (!ld_) {
      LDAP* ld = nullptr;
      const int rc = ldap_initialize(&ld, url_.c_str());
      if (rc != LDAP_SUCCESS) return Outcome::Broken(LdapFailure(rc));
      ld_.reset(ld);
    }
    const std::string dn = dn_.Format(EscapeRdnValue(user.name));
    berval password{static_cast<ber_len_t>(user.password.size()), const_cast<char*>(user.password.data())};
    const int rc = ldap_sasl_bind_s(ld_.get(), dn.c_str(), LDAP_SASL_SIMPLE, &password, nullptr, nullptr, nullptr);
    // The client library's own codes are negative: the connection is gone.
    if (!reuse_ || rc < 0) ld_.reset();
    if (rc == LDAP_SUCCESS) return Outcome::Accepted();
    if (rc == LDAP_INVALID_CREDENTIALS) return Outcome::Refused();
    return Outcome::Broken(LdapFailure(rc));
  }

 private:
  std::string url_;
  Pattern dn_;
  bool reuse_;
  LdapHandle ld_;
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
  return [url = options.url, dn = *dn, reuse = options.reuse] {
    return std::make_unique<LdapBindWorker>(url, dn, reuse);
  };
}

}  // namespace vesk::load
