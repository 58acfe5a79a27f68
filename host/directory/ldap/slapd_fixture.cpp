/*
 * Drives a test slapd through an external shell script and talks to it with libldap. Start makes a
 * temporary folder, runs the script's start command and reads the NAME=value lines it prints into
 * settings_. Every later call finds its URLs, base and files through Setting, where a missing name
 * reads as an empty string. Stop, Kill, Restart and the destructor go back through Script. Each
 * directory call opens its own connection, binds, does one operation and unbinds when the
 * Connection leaves scope.
 */
#include "host/directory/ldap/slapd_fixture.h"

#include <fcntl.h>
#include <ldap.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vesk::directory::testing {
namespace {

// Runs argv, its standard output into *output; the exit status, or -1.
int RunProgram(const std::vector<std::string>& args, std::string* output) {
  int pipeFds[2];
  // O_CLOEXEC keeps both pipe ends out of the child, while the dup2 action below gives it the
  // write end as its standard output. Standard error is not redirected and goes where the test's
  // does.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end before reading, or read would never see end-of-file while
  // it held a writer open.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return -1;
  }
  char buffer[4096];
  // Output is drained to end-of-file before waitpid, so a child that fills the pipe cannot block
  // waiting on a parent that is waiting on it.
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    output->append(buffer, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports -1, the same as a failed spawn.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Unbinds in its destructor, so every early return in Bind's callers still releases the handle.
struct Connection {
  LDAP* ld = nullptr;
  ~Connection() {
    if (ld != nullptr) ldap_unbind_ext_s(ld, nullptr, nullptr);
  }
};

// A connection to url bound as bindDn (anonymous when empty); the result code.
int Bind(const std::string& url, const std::string& bindDn, const std::string& password, Connection* c) {
  int rc = ldap_initialize(&c->ld, url.c_str());
  if (rc != LDAP_SUCCESS) return rc;
  const int version = LDAP_VERSION3;
  ldap_set_option(c->ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // With no bind DN no bind request is sent, and operations run anonymously.
  if (bindDn.empty()) return LDAP_SUCCESS;
  berval credentials{password.size(), const_cast<char*>(password.data())};
  return ldap_sasl_bind_s(c->ld, bindDn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

std::unique_ptr<Slapd> Slapd::Start(std::string* error, const Slapd* join) {
  std::unique_ptr<Slapd> slapd(new Slapd());
  const std::string base = std::filesystem::temp_directory_path().string() + "/wistra-slapd-XXXXXX";
  std::vector<char> path(base.begin(), base.end());
  path.push_back('\0');
  // mkdtemp replaces the XXXXXX in place, which is why the path is copied into a writable,
  // zero-terminated buffer.
  if (mkdtemp(path.data()) == nullptr) {
    *error = "cannot make a temporary folder";
    return nullptr;
  }
  slapd->root_ = path.data();
  slapd->folder_ = slapd->root_ + "/slapd";
  std::vector<std::string> args = {"start", slapd->folder_};
  if (join != nullptr) args.insert(args.end(), {"--join", join->folder_});
  std::string output;
  // Returning nullptr from here destroys slapd, whose destructor asks the script to stop folder_
  // and removes root_, so a half-started instance is cleaned up.
  if (!slapd->Script(args, &output, error)) return nullptr;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Only the first '=' splits a line, so values may contain '='; lines without one are ignored,
    // and a repeated name keeps its last value.
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) slapd->settings_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // LDAP_URL is what every connection uses, so its absence counts as a failed start.
  if (slapd->settings_.count("LDAP_URL") == 0) {
    *error = "slapd-test.sh printed no settings: " + output;
    return nullptr;
  }
  return slapd;
}

// Errors from stopping and removing are dropped, as a destructor cannot report them.
Slapd::~Slapd() {
  if (!folder_.empty()) {
    std::string output, error;
    Script({"stop", folder_}, &output, &error);
  }
  if (!root_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

bool Slapd::Script(const std::vector<std::string>& args, std::string* output, std::string* error) {
  std::vector<std::string> command = {"bash", WISTRA_SLAPD_TEST_SCRIPT};
  command.insert(command.end(), args.begin(), args.end());
  // The instance and its folder live as long as this process, however it ends.
  if (args[0] == "start" || args[0] == "restart") {
    // args must not be empty, since args[0] chooses whether the owner and removal options are
    // added.
    command.insert(command.end(), {"--owner", std::to_string(getpid()), "--remove", root_});
  }
  const int status = RunProgram(command, output);
  if (status == 0) return true;
  *error = "slapd-test.sh " + args[0] + " failed (status " + std::to_string(status) + ")";
  return false;
}

bool Slapd::Stop(std::string* error) {
  std::string output;
  return Script({"stop", folder_}, &output, error);
}

bool Slapd::Kill(std::string* error) {
  std::string output;
  return Script({"stop", folder_, "--kill"}, &output, error);
}

bool Slapd::Restart(std::string* error) {
  std::string output;
  return Script({"restart", folder_}, &output, error);
}

const std::string& Slapd::Setting(const std::string& name) const {
  // Returning a reference needs storage that outlives the call, hence one static empty string for
  // every missing name.
  static const std::string none;
  const auto it = settings_.find(name);
  return it == settings_.end() ? none : it->second;
}

OpenOptions Slapd::ServiceOptions(const std::string& location) const {
  OpenOptions options;
  options.location = location;
  options.ldapBase = Setting("LDAP_BASE");
  options.ldapBindDn = Setting("LDAP_SERVICE_DN");
  options.ldapPasswordFile = Setting("LDAP_SERVICE_PASSWORD_FILE");
  options.ldapCa = Setting("LDAP_CA");
  options.poolSize = 2;
  return options;
}

bool Slapd::Apply(const std::string& ldif, std::string* error) const {
  const std::string file = folder_ + "/apply.ldif";
  // Each call overwrites the same file; ldapmodify's -a makes records without a changetype into
  // adds, and SASL EXTERNAL over the LDAPI URL authenticates by the local connection rather than a
  // password.
  std::ofstream(file) << ldif;
  std::string output;
  const int status =
      RunProgram({"ldapmodify", "-a", "-Q", "-Y", "EXTERNAL", "-H", Setting("LDAPI_URL"), "-f", file}, &output);
  if (status == 0) return true;
  *error = "ldapmodify failed (status " + std::to_string(status) + ") on:\n" + ldif;
  return false;
}

bool Slapd::UsePasswordPolicy(const std::string& defaultDn, std::string* error) {
  const std::string overlay = "olcOverlay={1}ppolicy,olcDatabase={1}mdb,cn=config";
  std::string ldif;
  // The first call adds the overlay entry; later calls only change its default, removing
  // olcPPolicyDefault when defaultDn is empty.
  if (!passwordPolicy_) {
    ldif = "dn: " + overlay + "\nobjectClass: olcOverlayConfig\nobjectClass: olcPPolicyConfig\nolcOverlay: {1}ppolicy\n" +
           (defaultDn.empty() ? "" : "olcPPolicyDefault: " + defaultDn + "\n");
  } else {
    ldif = "dn: " + overlay + "\nchangetype: modify\n" +
           (defaultDn.empty() ? "delete: olcPPolicyDefault\n" : "replace: olcPPolicyDefault\nolcPPolicyDefault: " + defaultDn + "\n");
  }
  if (!Apply(ldif, error)) return false;
  // Set only after the change applies, so a failed first call is tried again as an add.
  passwordPolicy_ = true;
  return true;
}

int Slapd::Read(const std::string& dn, const std::string& bindDn, const std::string& password, EntryView* out) const {
  Connection c;
  int rc = Bind(Setting("LDAP_URL"), bindDn, password, &c);
  if (rc != LDAP_SUCCESS) return rc;
  // "*" asks for all user attributes of the single entry at dn.
  char* all[] = {const_cast<char*>("*"), nullptr};
  LDAPMessage* result = nullptr;
  rc = ldap_search_ext_s(c.ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", all, 0, nullptr, nullptr, nullptr,
                         LDAP_NO_LIMIT, &result);
  if (rc == LDAP_SUCCESS) {
    // *out is cleared only on success, so a failed read leaves the caller's previous contents.
    out->clear();
    LDAPMessage* entry = ldap_first_entry(c.ld, result);
    BerElement* ber = nullptr;
    for (char* name = entry ? ldap_first_attribute(c.ld, entry, &ber) : nullptr; name != nullptr;
         name = ldap_next_attribute(c.ld, entry, ber)) {
      berval** values = ldap_get_values_len(c.ld, entry, name);
      // Attribute names are lowercased so tests can look them up whatever case the server returns.
      auto& list = (*out)[Lower(name)];
      for (berval** v = values; v != nullptr && *v != nullptr; ++v) list.emplace_back((*v)->bv_val, (*v)->bv_len);
      ldap_value_free_len(values);
      ldap_memfree(name);
    }
    if (ber != nullptr) ber_free(ber, 0);
  }
  ldap_msgfree(result);
  return rc;
}

int Slapd::Replace(const std::string& dn, const std::string& attribute, const std::string& value,
                   const std::string& bindDn, const std::string& password) const {
  Connection c;
  int rc = Bind(Setting("LDAP_URL"), bindDn, password, &c);
  if (rc != LDAP_SUCCESS) return rc;
  berval v{value.size(), const_cast<char*>(value.data())};
  berval* values[] = {&v, nullptr};
  LDAPMod mod{};
  // LDAP_MOD_BVALUES sends value with its length, so it may hold any bytes, zeros included.
  mod.mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
  mod.mod_type = const_cast<char*>(attribute.c_str());
  mod.mod_vals.modv_bvals = values;
  LDAPMod* mods[] = {&mod, nullptr};
  return ldap_modify_ext_s(c.ld, dn.c_str(), mods, nullptr, nullptr);
}

int Slapd::As(const std::string& bindDn, const std::string& password, const std::function<int(LDAP*)>& op) const {
  Connection c;
  const int rc = Bind(Setting("LDAP_URL"), bindDn, password, &c);
  if (rc != LDAP_SUCCESS) return rc;
  return op(c.ld);
}

int Slapd::Compare(const std::string& dn, const std::string& attribute, const std::string& value,
                   const std::string& bindDn, const std::string& password) const {
  Connection c;
  const int rc = Bind(Setting("LDAP_URL"), bindDn, password, &c);
  if (rc != LDAP_SUCCESS) return rc;
  berval v{value.size(), const_cast<char*>(value.data())};
  // A completed compare returns LDAP_COMPARE_TRUE or LDAP_COMPARE_FALSE rather than LDAP_SUCCESS.
  return ldap_compare_ext_s(c.ld, dn.c_str(), attribute.c_str(), &v, nullptr, nullptr);
}

int Slapd::Search(const std::string& base, const std::string& filter, const std::string& bindDn,
                  const std::string& password, std::vector<std::string>* dns) const {
  Connection c;
  int rc = Bind(Setting("LDAP_URL"), bindDn, password, &c);
  if (rc != LDAP_SUCCESS) return rc;
  // LDAP_NO_ATTRS asks for entries without attributes; only their DNs are used.
  char* none[] = {const_cast<char*>(LDAP_NO_ATTRS), nullptr};
  LDAPMessage* result = nullptr;
  rc = ldap_search_ext_s(c.ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), none, 0, nullptr, nullptr, nullptr,
                         LDAP_NO_LIMIT, &result);
  // *dns is cleared and refilled from whatever entries the result holds, whatever rc is.
  dns->clear();
  for (LDAPMessage* e = ldap_first_entry(c.ld, result); e != nullptr; e = ldap_next_entry(c.ld, e)) {
    char* dn = ldap_get_dn(c.ld, e);
    dns->emplace_back(dn);
    ldap_memfree(dn);
  }
  ldap_msgfree(result);
  return rc;
}

std::string Slapd::FileText(const std::string& path) {
  // A file that cannot be opened yields an empty string.
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace vesk::directory::testing
