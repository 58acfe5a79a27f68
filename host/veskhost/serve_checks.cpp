/*
 * Checks a serve configuration before the server runs, adding each fault to the problems and each
 * soon-to-matter issue to the warnings of one Findings, so a single pass reports everything rather
 * than stopping at the first fault. TLS checks read the certificate, key and client CA files with
 * OpenSSL, testing dates and whether the key matches the first certificate. Access checks judge,
 * by mode bits, whether the account the server becomes (or this process) can reach every file a
 * reload touches. The directory check opens an LDAP location or an SQLite file and runs one query
 * against it.
 */
#include "host/veskhost/serve_checks.h"

#include <grp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "host/directory/directory.h"
#include "host/secrets/secret_file.h"

namespace veskhost {

namespace {

// Deleters let every early return free the FILE, certificate or key without explicit cleanup.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The file open for reading, or null with the system's reason as a problem.
FilePtr OpenToRead(const std::string& what, const std::string& path, Findings* out) {
  // The "e" mode opens the file close-on-exec on glibc.
  FilePtr f(std::fopen(path.c_str(), "re"));
  if (!f) out->problems.push_back("cannot read the " + what + " " + path + ": " + std::strerror(errno));
  return f;
}

std::string Day(const ASN1_TIME* t) {
  std::tm tm{};
  // A time OpenSSL cannot convert is shown as "?" rather than failing the check.
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// The certificates a PEM file holds; a problem when it holds none.
std::vector<X509Ptr> ReadCertificates(const std::string& what, const std::string& path, Findings* out) {
  std::vector<X509Ptr> certs;
  FilePtr f = OpenToRead(what, path, out);
  if (!f) return certs;
  // Reading PEM blocks until none is left leaves an error on OpenSSL's queue; clearing before and
  // after keeps that from being reported by later OpenSSL calls.
  ERR_clear_error();
  while (X509* x = PEM_read_X509(f.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
  ERR_clear_error();
  if (certs.empty()) {
    out->problems.push_back("the " + what + " " + path +
                            " holds no certificate: it should hold PEM \"BEGIN CERTIFICATE\" blocks");
  }
  return certs;
}

void CheckDates(const std::string& what, const std::string& path, X509* cert, Findings* out) {
  const ASN1_TIME* notBefore = X509_get0_notBefore(cert);
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert);
  // A positive comparison means notBefore is still in the future, so the certificate is not yet
  // valid.
  if (X509_cmp_current_time(notBefore) > 0) {
    out->problems.push_back("the " + what + " " + path + " is not valid before " + Day(notBefore));
  }
  if (X509_cmp_current_time(notAfter) < 0) {
    out->problems.push_back("the " + what + " " + path + " expired on " + Day(notAfter));
    // An expired certificate gets no expiry warning on top of its problem.
    return;
  }
  int days = 0, seconds = 0;
  // A null start time measures from now; days counts whole days left, so it is 0 when less than a
  // day remains.
  if (ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) == 1 && days < kCertificateWarningDays) {
    out->warnings.push_back("the " + what + " " + path + " expires on " + Day(notAfter) + ", in " +
                            std::to_string(days) + " days");
  }
}

void CheckKey(const std::string& path, X509* cert, const std::string& certPath, Findings* out) {
  // The one judgement of a secret file's mode: refused when others may read
  // or write it, a warning when its group may (Debian keeps keys 0640
  // root:ssl-cert).
  const wistra::secrets::FileVerdict verdict = wistra::secrets::JudgeSecretPath(path, "the TLS private key");
  if (!verdict.ok()) out->problems.push_back(verdict.refusal);
  if (!verdict.warning.empty()) out->warnings.push_back(verdict.warning);
  FilePtr f = OpenToRead("key file", path, out);
  if (!f) return;
  ERR_clear_error();
  KeyPtr key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key) {
    out->problems.push_back("the key file " + path +
                            " holds no private key: it should hold a PEM \"BEGIN PRIVATE KEY\" block (without a "
                            "passphrase)");
    return;
  }
  // The match is skipped when no certificate was read, since there is nothing to compare against.
  if (cert != nullptr && X509_check_private_key(cert, key.get()) != 1) {
    out->problems.push_back("the key in " + path + " does not belong to the certificate in " + certPath);
  }
  // A failed match leaves errors on OpenSSL's queue; they are cleared so later TLS work does not
  // see them.
  ERR_clear_error();
}

bool InGroups(gid_t gid, const Account& a) {
  // Both the primary group and the supplementary groups count.
  if (gid == a.gid) return true;
  for (gid_t g : a.groups) {
    if (g == gid) return true;
  }
  return false;
}

std::string Folder(const std::string& path) {
  // For example "/var/log/x.log" gives "/var/log", "/x" gives "/", and "x" gives ".".
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void NeedAccess(const std::string& what, const std::string& path, int mode, const Account* as, Findings* out) {
  // An empty path means the setting is unused, so there is nothing to check.
  if (path.empty() || Accessible(path, mode, as)) return;
  const std::string who = as != nullptr ? "the user " + as->name : "this process";
  // Any mode other than R_OK, such as W_OK | X_OK for a folder, is reported as "write".
  out->problems.push_back(who + " cannot " + (mode == R_OK ? "read" : "write") + " the " + what + " " + path +
                          (as != nullptr ? ", which a reload needs" : ""));
}

}  // namespace

std::optional<Account> LookUpAccount(const std::string& name, std::string* error) {
  // Cleared first so that a user who does not exist (errno left at 0) reads differently from a
  // failed lookup.
  errno = 0;
  const passwd* pw = getpwnam(name.c_str());
  if (pw == nullptr) {
    *error = "no user \"" + name + "\"" + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
    return std::nullopt;
  }
  Account a{name, pw->pw_uid, pw->pw_gid, {}};
  int count = 16;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When 16 slots are too few, getgrouplist returns -1 and sets count to the number needed, so a
  // second call with a buffer of that size fills in the list.
  if (getgrouplist(name.c_str(), pw->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    getgrouplist(name.c_str(), pw->pw_gid, groups.data(), &count);
  }
  // Trims the buffer to the groups actually returned.
  groups.resize(static_cast<std::size_t>(count));
  a.groups = std::move(groups);
  return a;
}

bool Accessible(const std::string& path, int mode, const Account* as) {
  // With no account, access() checks this process's own real user and groups.
  if (as == nullptr) return access(path.c_str(), mode) == 0;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  if (as->uid == 0) return true;
  // Maps R_OK, W_OK and X_OK to the rwx bits 4, 2 and 1.
  const int r = (mode & R_OK) ? 4 : 0, w = (mode & W_OK) ? 2 : 0, x = (mode & X_OK) ? 1 : 0;
  const unsigned want = static_cast<unsigned>(r | w | x);
  // Only one class of bits applies: owner if the uid matches, else group, else others. For a file
  // with mode 0640 whose group is the account's, reading gives bits 4 and passes, while writing
  // wants 2 and fails.
  unsigned bits = st.st_mode & 7;
  if (st.st_uid == as->uid) {
    bits = (st.st_mode >> 6) & 7;
  } else if (InGroups(st.st_gid, *as)) {
    bits = (st.st_mode >> 3) & 7;
  }
  return (bits & want) == want;
}

void CheckTlsFiles(const ServeConfig& c, Findings* out) {
  // The first certificate in the file is taken as the leaf; only its dates are checked and the key
  // is matched against it.
  X509Ptr leaf;
  if (!c.tlsCert.empty()) {
    auto chain = ReadCertificates("certificate file", c.tlsCert, out);
    if (!chain.empty()) {
      CheckDates("certificate in", c.tlsCert, chain.front().get(), out);
      leaf = std::move(chain.front());
    }
  }
  if (!c.tlsKey.empty()) CheckKey(c.tlsKey, leaf.get(), c.tlsCert, out);
  if (!c.tlsClientCa.empty()) {
    for (auto& ca : ReadCertificates("client CA file", c.tlsClientCa, out)) {
      CheckDates("client CA certificate in", c.tlsClientCa, ca.get(), out);
    }
  }
}

// A null account means the check runs for this process itself.
void CheckReloadAccess(const ServeConfig& c, const Account* as, Findings* out) {
  NeedAccess("certificate file", c.tlsCert, R_OK, as, out);
  NeedAccess("key file", c.tlsKey, R_OK, as, out);
  NeedAccess("client CA file", c.tlsClientCa, R_OK, as, out);
  NeedAccess("LDAP CA file", c.ldapCa, R_OK, as, out);
  // Read once the server has become its user: the directory opens then.
  NeedAccess("LDAP password file", c.ldapPasswordFile, R_OK, as, out);
  for (const std::string& key : c.directoryKeys) NeedAccess("directory key", key, R_OK, as, out);
  if (!c.log.empty()) {
    // A rotated log is made anew in its folder.
    NeedAccess("log's folder", Folder(c.log), W_OK | X_OK, as, out);
    // A log that does not exist yet needs only its folder to be writable.
    if (access(c.log.c_str(), F_OK) == 0) NeedAccess("log", c.log, W_OK, as, out);
  }
  // An SQLite directory needs its file and its folder writable.
  if (!c.directory.empty() && !vesk::directory::IsLdapLocation(c.directory)) {
    // SQLite writes its journal beside the file.
    NeedAccess("directory file", c.directory, R_OK | W_OK, as, out);
    NeedAccess("directory file's folder", Folder(c.directory), W_OK | X_OK, as, out);
  }
}

void CheckDirectory(const ServeConfig& c, Findings* out) {
  if (c.directory.empty()) return;
  if (vesk::directory::IsLdapLocation(c.directory)) {
    // A single connection is enough for one lookup.
    vesk::directory::OpenOptions options;
    options.location = c.directory;
    options.ldapBase = c.ldapBase;
    options.ldapBindDn = c.ldapBindDn;
    options.ldapPasswordFile = c.ldapPasswordFile;
    options.ldapCa = c.ldapCa;
    options.ldapFilter = c.ldapFilter;
    options.ldapPpolicyDn = c.ldapPpolicyDn;
    options.poolSize = 1;
    std::string error;
    auto directory = vesk::directory::Directory::Open(options, &error);
    if (!directory) {
      out->problems.push_back(error);
      return;
    }
    vesk::directory::UserRecord scratch;
    // The user looked up is arbitrary; only an unreachable server matters, so any other result,
    // such as no such user, is accepted.
    const auto status = directory->Get("veskhost-check", &scratch);
    if (status.result == vesk::directory::Result::kUnavailable) {
      out->warnings.push_back("no LDAP server of " + c.directory + " answers (" + status.message +
                              "): its base was not checked");
    }
    return;
  }
  // LDAP settings given alongside a file directory are a problem.
  if (!c.ldapBase.empty() || !c.ldapBindDn.empty() || !c.ldapPasswordFile.empty() || !c.ldapCa.empty()) {
    out->problems.push_back("the LDAP settings need an LDAP URL in Directory");
  }
  struct stat st {};
  // stat reports a missing or unreachable file with the system's reason before SQLite is involved.
  if (stat(c.directory.c_str(), &st) != 0) {
    out->problems.push_back("cannot use the directory file " + c.directory + ": " + std::strerror(errno));
    return;
  }
  sqlite3* db = nullptr;
  // Opening read-only means the check never creates or changes the file.
  const int rc = sqlite3_open_v2(c.directory.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  // The handle is closed even when opening fails, since SQLite may still allocate one.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close);
  if (rc != SQLITE_OK) {
    out->problems.push_back("cannot open the directory file " + c.directory + ": " +
                            (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
    return;
  }
  sqlite3_stmt* st2 = nullptr;
  // The query only proves that a users table exists; the count itself is not used.
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM users", -1, &st2, nullptr) != SQLITE_OK ||
      sqlite3_step(st2) != SQLITE_ROW) {
    out->problems.push_back("the directory file " + c.directory + " is not a directory of users: " +
                            sqlite3_errmsg(db));
  }
  sqlite3_finalize(st2);
}

}  // namespace veskhost
