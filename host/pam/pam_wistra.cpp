// pam_wistra.so: a workstation's login programs (login, su, sshd, a display
// manager) check a password through the method: the client module runs here,
// the server module in a server host across TLS, the first of the
// configuration's hosts that runs the attempt.
//
//   auth  [success=done authinfo_unavail=ignore default=die]  pam_wistra.so config=/etc/wistra/client.conf
//   auth  required                                             pam_unix.so try_first_pass
//
// This code is a guest in someone else's process: it keeps its state per PAM
// handle (pam_set_data), installs no signal handler and changes no signal
// policy, leaves OpenSSL's process-wide set-up to OpenSSL, logs through
// pam_syslog without the password, and wipes its copies of the password on
// every way out.
#include <dlfcn.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <string.h>
#include <syslog.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "host/net/client_config.h"
#include "host/net/client_module.h"
#include "host/net/failover.h"
#include "platform/tarn/tarn_host.h"
#include "host/net/tls.h"

namespace {

constexpr char kDataName[] = "wistra_client_host";

struct Options {
  std::string config = vesk::net::kDefaultClientConfig;
  std::string module;  // empty: the client module beside this one, as built
  bool useFirstPass = false;
  bool tryFirstPass = false;
  bool debug = false;
};

// The module's arguments, read in one place. An unknown one is logged and
// ignored, as the system's own modules do: a typo must not lock people out.
Options ParseArguments(pam_handle_t* pamh, int argc, const char** argv) {
  Options o;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    if (arg == "use_first_pass") {
      o.useFirstPass = true;
    } else if (arg == "try_first_pass") {
      o.tryFirstPass = true;
    } else if (arg == "debug") {
      o.debug = true;
    } else if (arg.rfind("config=", 0) == 0) {
      o.config = std::string(arg.substr(7));
    } else if (arg.rfind("module=", 0) == 0) {
      o.module = std::string(arg.substr(7));
    } else {
      pam_syslog(pamh, LOG_ERR, "unknown option \"%.*s\" ignored", static_cast<int>(arg.size()), arg.data());
    }
  }
  return o;
}

// The folder this module was loaded from.
std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ParseArguments), &info) == 0 || info.dli_fname == nullptr) return ".";
  const std::string self = info.dli_fname;
  const auto slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

// The user name as a log may show it: what is not printable ASCII becomes
// \xNN, so that no name can forge a log line.
std::string Printable(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A loaded library taken into the process's global scope, let go when this goes.
class GlobalLibrary {
 public:
  explicit GlobalLibrary(void* handle) : handle_(handle) {}
  ~GlobalLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  GlobalLibrary(const GlobalLibrary&) = delete;
  GlobalLibrary& operator=(const GlobalLibrary&) = delete;
  bool ok() const { return handle_ != nullptr; }

 private:
  void* handle_;
};

// The framework's calls and the crypto service are found by name, from the
// process's global scope, by the client module (it names no library). A
// program that loads this module loads it and its libraries locally, so the
// library that holds `symbol` is made global (it is loaded already: this
// module links it).
std::unique_ptr<GlobalLibrary> MakeGlobal(void* symbol, std::string* error) {
  Dl_info info{};
  if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) {
    *error = "cannot find the framework's libraries in this process";
    return nullptr;
  }
  auto lib = std::make_unique<GlobalLibrary>(dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL));
  if (!lib->ok()) {
    const char* why = dlerror();
    *error = std::string("cannot make ") + info.dli_fname + " global: " + (why ? why : "?");
    return nullptr;
  }
  return lib;
}

// Everything one PAM handle keeps between calls: a program that asks again
// (sshd's password retries) pays the module's load and the TLS set-up once.
struct ClientHost {
  std::string configPath, modulePath;
  vesk::net::ClientConfig config;
  std::unique_ptr<GlobalLibrary> framework, crypto;
  std::unique_ptr<vesk::net::ClientModule> module;
  std::unique_ptr<vesk::net::Connector> connector;

  ~ClientHost() {
    // The connector's sessions and the module before the libraries they use.
    connector.reset();
    module.reset();
  }
};

void CleanupClientHost(pam_handle_t*, void* data, int) { delete static_cast<ClientHost*>(data); }

// This handle's client host for the options; null with *error.
ClientHost* HostFor(pam_handle_t* pamh, const Options& o, std::string* error) {
  const void* data = nullptr;
  const std::string modulePath = o.module.empty() ? OwnFolder() + "/" WISTRA_CLIENT_MODULE_FROM_PAM : o.module;
  if (pam_get_data(pamh, kDataName, &data) == PAM_SUCCESS && data != nullptr) {
    auto* host = const_cast<ClientHost*>(static_cast<const ClientHost*>(data));
    if (host->configPath == o.config && host->modulePath == modulePath) {
      // The file is read afresh each time: an edit applies to the next
      // attempt. Its TLS files are read when the handle's host is made.
      vesk::net::ClientConfig config;
      if (!vesk::net::ReadClientConfig(o.config, &config, error)) return nullptr;
      if (config.ca == host->config.ca && config.cert == host->config.cert && config.key == host->config.key) {
        host->config = std::move(config);
        return host;
      }
    }
  }
  auto host = std::make_unique<ClientHost>();
  host->configPath = o.config;
  host->modulePath = modulePath;
  if (!vesk::net::ReadClientConfig(o.config, &host->config, error)) return nullptr;
  host->framework = MakeGlobal(reinterpret_cast<void*>(&vesk::CurrentHostCalls), error);
  if (!host->framework) return nullptr;
  host->crypto = MakeGlobal(reinterpret_cast<void*>(&TarnHost_GaltHash), error);
  if (!host->crypto) return nullptr;
  vesk::net::TlsClientOptions tls;
  tls.caFile = host->config.ca;
  tls.certFile = host->config.cert;
  tls.keyFile = host->config.key;
  std::string why;
  host->connector = vesk::net::NewTlsConnector(tls, &why);
  if (!host->connector) {
    *error = o.config + ": " + why;
    return nullptr;
  }
  host->module = vesk::net::ClientModule::Load(modulePath, vesk::kAllHostCalls, error);
  if (!host->module) return nullptr;
  for (const auto& w : host->module->Warnings()) {
    pam_syslog(pamh, LOG_WARNING, "client module: %s", w.c_str());
  }
  ClientHost* raw = host.get();
  if (pam_set_data(pamh, kDataName, raw, CleanupClientHost) != PAM_SUCCESS) {
    *error = "cannot keep the client host with the PAM handle";
    return nullptr;
  }
  host.release();  // the handle owns it now (an older one was cleaned up by pam_set_data)
  return raw;
}

// The password's bytes, wiped and freed when this goes.
class Password {
 public:
  Password() = default;
  ~Password() { Clear(); }
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;
  // Takes a string the conversation allocated.
  void Own(char* text) {
    Clear();
    owned_ = text;
    view_ = text;
  }
  // Looks at a string PAM keeps (its item): not ours to wipe or free.
  void Borrow(const char* text) {
    Clear();
    view_ = text;
  }
  const char* get() const { return view_; }

 private:
  void Clear() {
    if (owned_ != nullptr) {
      explicit_bzero(owned_, strlen(owned_));
      std::free(owned_);
    }
    owned_ = nullptr;
    view_ = nullptr;
  }
  char* owned_ = nullptr;
  const char* view_ = nullptr;
};

// The password from the module stacked before (use_first_pass,
// try_first_pass) or from the conversation; a PAM status.
int GetPassword(pam_handle_t* pamh, const Options& o, Password* out) {
  if (o.useFirstPass || o.tryFirstPass) {
    const void* item = nullptr;
    if (pam_get_item(pamh, PAM_AUTHTOK, &item) == PAM_SUCCESS && item != nullptr) {
      out->Borrow(static_cast<const char*>(item));
      return PAM_SUCCESS;
    }
    if (o.useFirstPass) {
      pam_syslog(pamh, LOG_ERR, "use_first_pass: no module before this one took a password");
      return PAM_AUTH_ERR;
    }
  }
  char* typed = nullptr;
  const int rc = pam_prompt(pamh, PAM_PROMPT_ECHO_OFF, &typed, "Password: ");
  Password answer;
  if (typed != nullptr) answer.Own(typed);
  if (rc != PAM_SUCCESS) return rc == PAM_CONV_AGAIN ? PAM_INCOMPLETE : PAM_AUTH_ERR;
  if (typed == nullptr) return PAM_AUTH_ERR;
  // Kept as the handle's password, for the modules after this one
  // (try_first_pass); PAM copies it and wipes its copy at the end.
  if (pam_set_item(pamh, PAM_AUTHTOK, typed) != PAM_SUCCESS) return PAM_SYSTEM_ERR;
  const void* item = nullptr;
  if (pam_get_item(pamh, PAM_AUTHTOK, &item) != PAM_SUCCESS || item == nullptr) return PAM_SYSTEM_ERR;
  out->Borrow(static_cast<const char*>(item));
  return PAM_SUCCESS;
}

// The input handed to the client module, wiped when this goes.
struct WipedInput {
  vesk::net::ClientInput input;
  ~WipedInput() {
    if (input.typed && !input.typed->empty()) explicit_bzero(input.typed->data(), input.typed->size());
  }
};

int Authenticate(pam_handle_t* pamh, int argc, const char** argv) {
  const Options o = ParseArguments(pamh, argc, argv);
  const char* user = nullptr;
  int rc = pam_get_user(pamh, &user, nullptr);
  if (rc != PAM_SUCCESS) return rc == PAM_CONV_AGAIN ? PAM_INCOMPLETE : rc;
  if (user == nullptr || *user == '\0') return PAM_AUTH_ERR;
  const std::string shown = Printable(user);

  std::string error;
  ClientHost* host = HostFor(pamh, o, &error);
  if (host == nullptr) {
    pam_syslog(pamh, LOG_ERR, "%s", error.c_str());
    return PAM_SYSTEM_ERR;
  }
  Password password;
  rc = GetPassword(pamh, o, &password);
  if (rc != PAM_SUCCESS) return rc;

  WipedInput typed;
  const char* pw = password.get();
  typed.input.typed = vesk::Bytes(pw, pw + strlen(pw));

  vesk::net::FailoverClient client(host->config, *host->connector, [&](const std::string& text) {
    if (o.debug) pam_syslog(pamh, LOG_DEBUG, "%s", text.c_str());
  });
  if (o.debug) {
    std::string order;
    for (const auto& s : client.Order()) order += (order.empty() ? "" : " ") + s;
    pam_syslog(pamh, LOG_DEBUG, "config %s: trying %s", o.config.c_str(), order.c_str());
  }
  const vesk::net::FailoverLogin r = client.Login(host->module->entry(), user, typed.input, false);

  std::string passed;
  for (const auto& p : r.passedOver) passed += (passed.empty() ? "" : "; ") + p.server + ": " + p.why;
  if (!passed.empty()) passed = " (passed over " + passed + ")";
  if (r.badName) {
    pam_syslog(pamh, LOG_NOTICE, "authentication failed for user \"%s\": the name cannot be sent", shown.c_str());
    return PAM_AUTH_ERR;
  }
  if (!r.answered) {
    pam_syslog(pamh, LOG_ERR, "authentication unavailable for user \"%s\": no server host answered%s",
               shown.c_str(), passed.c_str());
    return PAM_AUTHINFO_UNAVAIL;
  }
  if (o.debug) {
    pam_syslog(pamh, LOG_DEBUG, "client status %d outcome %d, server status %d outcome %d", r.login.clientStatus,
               r.login.clientOutcome, r.login.server->status, r.login.server->outcome);
  }
  if (r.login.success) {
    pam_syslog(pamh, LOG_NOTICE, "authentication succeeded for user \"%s\" through %s%s", shown.c_str(),
               r.server.c_str(), passed.c_str());
    return PAM_SUCCESS;
  }
  // A wrong password and an unknown user read alike: the server host does not
  // tell them apart either.
  pam_syslog(pamh, LOG_NOTICE, "authentication failed for user \"%s\" through %s%s", shown.c_str(), r.server.c_str(),
             passed.c_str());
  return PAM_AUTH_ERR;
}

}  // namespace

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  // Nothing may leave through the host's C frames.
  try {
    return Authenticate(pamh, argc, argv);
  } catch (const std::bad_alloc&) {
    pam_syslog(pamh, LOG_CRIT, "out of memory");
    return PAM_BUF_ERR;
  } catch (...) {
    pam_syslog(pamh, LOG_CRIT, "unexpected failure");
    return PAM_SYSTEM_ERR;
  }
}

// The method gives a workstation no credentials to set (no tickets, no
// keys): success, so that a stack whose only auth module is this one does not
// fail at pam_setcred.
PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }

// The server host enforces the directory's lockout at authentication and says
// nothing else about the account; expiry, shell and the like are the local
// account's, for pam_unix. So this module has no opinion here.
PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }

// Passwords change at the directory, not through a workstation.
PAM_EXTERN int pam_sm_chauthtok(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }

}  // extern "C"
