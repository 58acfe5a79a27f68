// The directory in LDAP: the site's entries, found anywhere under a base by a
// filter (default (uid=NAME)); the method's record is the auxiliary class
// wistraUser and its attributes on the user's entry (schema.ldif). The entry,
// its name and its userPassword belong to the site: they are read, and never
// added, renamed, written or removed. A write goes to an entry that exists,
// and a sync to the very entry its attempt read, found by its entryUUID.
#include <ldap.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "host/directory/directory.h"
#include "host/directory/fingerprint.h"
#include "host/directory/ldap/ldap_connection.h"
#include "host/directory/lockout.h"
#include "host/directory/password_forms.h"
#include "osa/secure.h"
#include "host/directory/names.h"

namespace vesk::directory {
namespace {

using ldap::Outcome;

constexpr char kClass[] = "wistraUser";
constexpr char kPassword[] = "wistraPassword";
constexpr char kPasswordValueFlags[] = "wistraPasswordValueFlags";
constexpr char kPasswordHash[] = "wistraPasswordHash";
constexpr char kPasswordFlags[] = "wistraPasswordFlags";
constexpr char kGaltHash[] = "wistraGaltHash";
constexpr char kGaltSalt[] = "wistraGaltSalt";
constexpr char kSyncedFrom[] = "wistraSyncedFrom";
constexpr char kUserPassword[] = "userPassword";
constexpr char kEntryUuid[] = "entryUUID";
constexpr char kUid[] = "uid";
constexpr char kHostSecret[] = "wistraHostSecret";
constexpr char kHostSecretClass[] = "wistraHostSecretHolder";
constexpr char kHostSecretRdn[] = "host-secret";
// The site's password policy: which policy entry holds for an entry, and the
// lock and failure times kept on it (operational attributes of the policy
// overlay, written only with the Relax control and manage access).
constexpr char kPolicySubentry[] = "pwdPolicySubentry";
constexpr char kLockedTime[] = "pwdAccountLockedTime";
constexpr char kFailureTime[] = "pwdFailureTime";
// An entryUUID no entry has: an unknown user's policy work searches for it.
constexpr char kNoIdentity[] = "00000000-0000-0000-0000-000000000000";

constexpr std::array<const char*, 7> kMethodAttributes = {kPassword,  kPasswordValueFlags, kPasswordHash, kPasswordFlags,
                                                          kGaltHash, kGaltSalt,           kSyncedFrom};
// What a read asks for: the classes, the method's attributes, userPassword and
// what names the entry.
char* kReadAttributes[] = {const_cast<char*>("objectClass"),        const_cast<char*>(kPassword),
                           const_cast<char*>(kPasswordValueFlags), const_cast<char*>(kPasswordHash),
                           const_cast<char*>(kPasswordFlags),      const_cast<char*>(kGaltHash),
                           const_cast<char*>(kGaltSalt),           const_cast<char*>(kSyncedFrom),
                           const_cast<char*>(kUserPassword),       const_cast<char*>(kEntryUuid),
                           const_cast<char*>(kUid),                const_cast<char*>(kPolicySubentry),
                           const_cast<char*>(kLockedTime),         const_cast<char*>(kFailureTime),
                           nullptr};
char* kNoAttributes[] = {const_cast<char*>(LDAP_NO_ATTRS), nullptr};

constexpr std::size_t kMaxPasswordFileSize = 4096;

struct MessageDeleter {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using MessagePtr = std::unique_ptr<LDAPMessage, MessageDeleter>;

struct ValuesDeleter {
  void operator()(berval** v) const { ldap_value_free_len(v); }
};
using ValuesPtr = std::unique_ptr<berval*, ValuesDeleter>;

struct ControlDeleter {
  void operator()(LDAPControl* c) const { ldap_control_free(c); }
};
using ControlPtr = std::unique_ptr<LDAPControl, ControlDeleter>;

Status Ok() { return {}; }
Status Fail(Result result, std::string message) { return {result, std::move(message)}; }

// ---- names and filters ----

// Why no entry can be the user's, or empty.
std::string RefusedName(const std::string& user) {
  if (user.empty()) return "the user name is empty";
  if (user.find('\0') != std::string::npos) return "a user name cannot hold a zero byte";
  return {};
}

// value escaped as an assertion value of a search filter (RFC 4515).
std::string EscapedFilterValue(const std::string& value) {
  berval in{value.size(), const_cast<char*>(value.data())};
  berval out{};
  if (ldap_bv2escaped_filter_value(&in, &out) != 0) return {};
  std::string escaped(out.bv_val, out.bv_len);
  ber_memfree(out.bv_val);
  return escaped;
}

// The site's filter with every %s replaced by value (already escaped, or "*").
std::string FilterWith(const std::string& pattern, const std::string& value) {
  std::string filter;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
      filter += value;
      ++i;
    } else {
      filter += pattern[i];
    }
  }
  return filter;
}

// The value of the entry's RDN when it is uid=VALUE; nullopt otherwise.
std::optional<std::string> RdnUid(const std::string& dn) {
  LDAPDN parsed = nullptr;
  if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || parsed == nullptr) return std::nullopt;
  std::optional<std::string> uid;
  const LDAPRDN first = parsed[0];
  if (first != nullptr && first[0] != nullptr && first[1] == nullptr) {
    const LDAPAVA* ava = first[0];
    if (ava->la_attr.bv_len == 3 && strncasecmp(ava->la_attr.bv_val, kUid, 3) == 0) {
      uid.emplace(ava->la_value.bv_val, ava->la_value.bv_len);
    }
  }
  ldap_dnfree(parsed);
  return uid;
}

// ---- entries to records ----

struct Entry {
  std::string dn;
  std::string uuid;
  std::vector<std::string> uids;
  bool hasClass = false;
  bool hasMethodAttribute = false;
  UserRecord record;
  std::optional<std::string> syncedFrom;
  std::vector<std::string> userPasswords;
  // The password policy's view of the entry.
  std::string policyDn;
  lockout::State lock;
  std::vector<std::string> failureValues;  // as stored, to remove them by value

  Entry() = default;
  Entry(Entry&&) = default;
  Entry& operator=(Entry&&) = default;
  ~Entry() {
    for (std::string& v : userPasswords) explicit_bzero(v.data(), v.size());
  }
};

Bytes BytesOf(const berval* v) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(v->bv_val);
  return Bytes(data, data + v->bv_len);
}

std::optional<std::uint32_t> WordOf(const berval* v) {
  std::uint32_t word = 0;
  const char* end = v->bv_val + v->bv_len;
  const auto [stop, ec] = std::from_chars(v->bv_val, end, word);
  if (ec != std::errc() || stop != end || v->bv_len == 0) return std::nullopt;
  return word;
}

bool IsClass(const berval* value) {
  return value->bv_len == std::strlen(kClass) && strncasecmp(value->bv_val, kClass, value->bv_len) == 0;
}

// Takes one attribute's values (at least one) into *out; false, with *why, for a
// malformed value.
bool TakeAttribute(const char* name, berval** values, Entry* out, std::string* why) {
  const auto is = [name](const char* attribute) { return strcasecmp(name, attribute) == 0; };
  const berval* first = values[0];
  UserRecord& r = out->record;
  if (is("objectClass")) {
    for (berval** v = values; *v != nullptr; ++v) out->hasClass = out->hasClass || IsClass(*v);
    return true;
  }
  if (is(kUserPassword)) {
    for (berval** v = values; *v != nullptr; ++v) out->userPasswords.emplace_back((*v)->bv_val, (*v)->bv_len);
    return true;
  }
  if (is(kUid)) {
    for (berval** v = values; *v != nullptr; ++v) out->uids.emplace_back((*v)->bv_val, (*v)->bv_len);
    return true;
  }
  if (is(kEntryUuid)) {
    out->uuid.assign(first->bv_val, first->bv_len);
    return true;
  }
  if (is(kPolicySubentry)) {
    out->policyDn.assign(first->bv_val, first->bv_len);
    return true;
  }
  if (is(kLockedTime)) {
    lockout::ParseLockTime(std::string_view(first->bv_val, first->bv_len), &out->lock);
    return true;
  }
  if (is(kFailureTime)) {
    for (berval** v = values; *v != nullptr; ++v) {
      std::string text((*v)->bv_val, (*v)->bv_len);
      // A value that is no time counts as no failure, and stays until a success.
      if (std::optional<lockout::Time> t = lockout::ParseGeneralizedTime(text)) out->lock.failures.push_back(*t);
      out->failureValues.push_back(std::move(text));
    }
    return true;
  }
  out->hasMethodAttribute = true;
  if (is(kPassword)) {
    r.password.emplace(first->bv_val, first->bv_len);
  } else if (is(kPasswordHash)) {
    r.passwordHash = BytesOf(first);
  } else if (is(kGaltHash)) {
    r.galtHash = BytesOf(first);
  } else if (is(kGaltSalt)) {
    r.galtSalt = BytesOf(first);
  } else if (is(kSyncedFrom)) {
    out->syncedFrom.emplace(first->bv_val, first->bv_len);
  } else if (is(kPasswordValueFlags) || is(kPasswordFlags)) {
    const std::optional<std::uint32_t> word = WordOf(first);
    if (!word) {
      *why = std::string(name) + " is not a 32-bit word";
      return false;
    }
    if (is(kPasswordFlags)) {
      r.passwordFlags = *word;
    } else {
      r.passwordFlag = (*word & 1u) != 0;
    }
  }
  return true;
}

// Reads one entry of a search result; *why names a malformed value.
bool ReadEntry(LDAP* ld, LDAPMessage* message, Entry* out, std::string* why) {
  if (char* dn = ldap_get_dn(ld, message)) {
    out->dn = dn;
    ldap_memfree(dn);
  }
  BerElement* ber = nullptr;
  bool good = true;
  for (char* name = ldap_first_attribute(ld, message, &ber); name != nullptr && good;
       name = ldap_next_attribute(ld, message, ber)) {
    const ValuesPtr values(ldap_get_values_len(ld, message, name));
    if (values != nullptr && values.get()[0] != nullptr) good = TakeAttribute(name, values.get(), out, why);
    ldap_memfree(name);
  }
  if (ber != nullptr) ber_free(ber, 0);
  if (good && out->uuid.empty()) {
    *why = "the server gave no entryUUID (the service account must read it)";
    good = false;
  }
  return good;
}

// The entry's own name for the user typed as `typed`: the uid of its RDN, else
// its uid value that matches what was typed, else its first uid value.
std::string CanonicalName(const Entry& entry, const std::string& typed) {
  if (const std::optional<std::string> rdn = RdnUid(entry.dn)) {
    for (const std::string& uid : entry.uids) {
      if (NameKey(uid) == NameKey(*rdn)) return uid;
    }
  }
  for (const std::string& uid : entry.uids) {
    if (NameKey(uid) == NameKey(typed)) return uid;
  }
  return entry.uids.empty() ? typed : entry.uids.front();
}

bool HoldsAPassword(const UserRecord& r) { return r.password || r.passwordHash || r.galtHash; }

// How a userPassword value is written, for people: its scheme, and for a
// {CRYPT} value the crypt method's "$id$" ({CRYPT}$6$); never the value.
std::string FormOf(std::string_view value) {
  if (value.empty() || value.front() != '{') return "cleartext";
  const std::size_t close = value.find('}');
  if (close == std::string_view::npos || close > 32) return "an unknown form";
  std::string form(value.substr(0, close + 1));
  for (char& c : form) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string_view rest = value.substr(close + 1);
  if (form == "{CRYPT}" && rest.size() > 1 && rest[0] == '$') {
    const std::size_t end = rest.find('$', 1);
    if (end != std::string_view::npos && end <= 8) form += std::string(rest.substr(0, end + 1));
  }
  return form;
}

// The forms of values, each once, for a reason or a listing.
std::string FormsOf(const std::vector<std::string>& values) {
  std::vector<std::string> forms;
  for (const std::string& v : values) {
    std::string form = FormOf(v);
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  }
  std::string out;
  for (const std::string& f : forms) out += (out.empty() ? "" : ", ") + f;
  return out;
}

// The record the store presents for an entry. The method's own values come
// first; a synced copy only while the entry's userPassword values are those it
// was proven against (a reset or a removal in the directory ends it). Failing
// those, the first userPassword value the method can check is presented as
// its "Password Hash", and a sync of it will be bound to the values there now.
// nullopt (with *why) when the entry holds nothing of the method's.
std::optional<UserRecord> RecordOf(Entry entry, std::string* why) {
  UserRecord& r = entry.record;
  r.identity = entry.uuid;
  if (entry.syncedFrom) {
    if (FingerprintMatches(*entry.syncedFrom, entry.userPasswords)) {
      r.syncedFrom = *entry.syncedFrom;
    } else {
      r.password.reset();
      r.passwordFlag = false;
      r.passwordHash.reset();
    }
  }
  if (!HoldsAPassword(r)) {
    std::string firstRefusal;
    for (const std::string& value : entry.userPasswords) {
      std::string refusal;
      if (std::optional<Bytes> typed = FromUserPassword(value, &refusal)) {
        r.passwordHash = std::move(*typed);
        r.passwordHashFromUserPassword = true;
        r.syncedFrom = NewFingerprint(entry.userPasswords);
        break;
      }
      if (firstRefusal.empty()) firstRefusal = refusal;
    }
    if (!r.passwordHash && !entry.userPasswords.empty()) r.uncheckable = FormsOf(entry.userPasswords);
    if (!r.passwordHash && !entry.hasClass && !entry.hasMethodAttribute) {
      const bool one = entry.userPasswords.size() == 1;
      *why = entry.userPasswords.empty()
                 ? "it holds no record of the method and no userPassword"
                 : "it holds only " + std::string(one ? "a " : "") + r.uncheckable + " value" + (one ? "" : "s") +
                       ", which the method cannot check (" + firstRefusal + ")";
      return std::nullopt;
    }
  }
  return std::move(entry.record);
}

// ---- records to modifications ----

// The values and modifications of one LDAP change, kept alive together.
class Change {
 public:
  Change() = default;
  Change(Change&&) = default;
  Change& operator=(Change&&) = default;
  // Replaces attribute with value (or removes it, for nullopt).
  void Replace(const char* attribute, const std::optional<std::string>& value) {
    Add(LDAP_MOD_REPLACE, attribute, value);
  }
  void Replace(const char* attribute, const std::optional<Bytes>& value) {
    Replace(attribute, value ? std::optional<std::string>(std::string(value->begin(), value->end())) : std::nullopt);
  }
  void Add(int op, const char* attribute, const std::optional<std::string>& value) {
    Add(op, attribute, value ? std::vector<std::string>{*value} : std::vector<std::string>{});
  }
  void Add(int op, const char* attribute, std::vector<std::string> values) {
    auto& mod = mods_.emplace_back(std::make_unique<Mod>());
    mod->values = std::move(values);
    mod->mod.mod_op = op | LDAP_MOD_BVALUES;
    mod->mod.mod_type = const_cast<char*>(attribute);
  }
  // The fields set in r, replacing what is there (a Galt hash without salt
  // removes the salt). For a new entry, only the values there are.
  void SetFields(const UserRecord& r, bool newEntry) {
    if (r.password) {
      Replace(kPassword, r.password);
      Replace(kPasswordValueFlags, std::optional<std::string>(r.passwordFlag ? "1" : "0"));
    }
    if (r.passwordHash) Replace(kPasswordHash, r.passwordHash);
    if (r.passwordFlags) Replace(kPasswordFlags, std::optional<std::string>(std::to_string(*r.passwordFlags)));
    if (r.galtHash) {
      Replace(kGaltHash, r.galtHash);
      if (r.galtSalt || !newEntry) Replace(kGaltSalt, r.galtSalt);
    }
  }
  // The null-terminated list libldap takes; valid until this Change changes.
  LDAPMod** Mods() {
    list_.clear();
    for (auto& mod : mods_) {
      mod->bervals.clear();
      mod->pointers.clear();
      for (std::string& v : mod->values) mod->bervals.push_back(berval{v.size(), v.data()});
      for (berval& b : mod->bervals) mod->pointers.push_back(&b);
      mod->pointers.push_back(nullptr);
      mod->mod.mod_vals.modv_bvals = mod->pointers.data();
      list_.push_back(&mod->mod);
    }
    list_.push_back(nullptr);
    return list_.data();
  }
  ~Change() {
    for (auto& mod : mods_) {
      for (std::string& v : mod->values) osa::Wipe(v);
    }
  }

 private:
  struct Mod {
    LDAPMod mod{};
    std::vector<std::string> values;
    std::vector<berval> bervals;
    std::vector<berval*> pointers;
  };
  std::vector<std::unique_ptr<Mod>> mods_;
  std::vector<LDAPMod*> list_;
};

std::optional<std::string> TextOf(const std::optional<Bytes>& value) {
  if (!value) return std::nullopt;
  return std::string(value->begin(), value->end());
}

// A modify that may add a value already there and remove one that is not: the
// method's class is added whether or not the entry has it, in the same modify.
LDAPControl* PermissiveModify() {
  static LDAPControl control{const_cast<char*>(LDAP_CONTROL_X_PERMISSIVE_MODIFY), {0, nullptr}, 1};
  return &control;
}

// The password policy's failure and lock times are no-user-modification
// attributes: a write needs this control (critical: a server that ignored it
// would refuse the write anyway, less clearly) and manage access.
LDAPControl* Relax() {
  static LDAPControl control{const_cast<char*>(LDAP_CONTROL_RELAX), {0, nullptr}, 1};
  return &control;
}

// A lock time as a server writes one, to the second.
std::string LockTimeText(lockout::Time t) {
  std::string text = lockout::FormatGeneralizedTime(t);
  return text.substr(0, 14) + "Z";
}

// Reads a policy entry's settings; absent settings keep Policy's defaults.
lockout::Policy PolicyOf(LDAP* ld, LDAPMessage* entry) {
  lockout::Policy p;
  const auto text = [&](const char* attribute) -> std::optional<std::string> {
    const ValuesPtr values(ldap_get_values_len(ld, entry, attribute));
    if (values == nullptr || values.get()[0] == nullptr) return std::nullopt;
    return std::string(values.get()[0]->bv_val, values.get()[0]->bv_len);
  };
  const auto number = [&](const char* attribute) -> unsigned long {
    const std::optional<std::string> v = text(attribute);
    unsigned long n = 0;
    if (v) std::from_chars(v->data(), v->data() + v->size(), n);
    return n;
  };
  const std::optional<std::string> lockout = text("pwdLockout");
  p.lockout = lockout && strcasecmp(lockout->c_str(), "TRUE") == 0;
  p.maxFailure = static_cast<unsigned>(number("pwdMaxFailure"));
  p.failureCountInterval = std::chrono::seconds(number("pwdFailureCountInterval"));
  p.lockoutDuration = std::chrono::seconds(number("pwdLockoutDuration"));
  p.maxRecordedFailure = static_cast<unsigned>(number("pwdMaxRecordedFailure"));
  return p;
}

// The change that lays r over an existing entry. A password the operator sets
// is the method's own: the entry's synced copy, if any, goes with its binding.
Change UpdateOf(const UserRecord& r, bool dropSyncedCopy) {
  Change change;
  change.Add(LDAP_MOD_ADD, "objectClass", std::string(kClass));
  change.SetFields(r, false);
  if (dropSyncedCopy && (r.password || r.passwordHash)) {
    if (!r.password) {
      change.Replace(kPassword, std::optional<std::string>());
      change.Replace(kPasswordValueFlags, std::optional<std::string>());
    }
    if (!r.passwordHash) change.Replace(kPasswordHash, std::optional<std::string>());
    change.Replace(kSyncedFrom, std::optional<std::string>());
  }
  return change;
}

// The change a sync makes: the synced value, bound to the source it was proven
// against (the other synced field, a copy of an older source, goes), or the
// method's own value updated when the record's password was its own.
Change SyncOf(const UserRecord& read, const UserRecord& fields) {
  Change change;
  change.Add(LDAP_MOD_ADD, "objectClass", std::string(kClass));
  change.SetFields(fields, false);
  if (!read.syncedFrom.empty()) {
    if (!fields.password) {
      change.Replace(kPassword, std::optional<std::string>());
      change.Replace(kPasswordValueFlags, std::optional<std::string>());
    }
    if (!fields.passwordHash) change.Replace(kPasswordHash, std::optional<std::string>());
    change.Replace(kSyncedFrom, std::optional<std::string>(read.syncedFrom));
  }
  return change;
}

// ---- the store ----

class LdapDirectory final : public Directory {
 public:
  LdapDirectory(ldap::ConnectionSettings settings, const OpenOptions& options)
      : pool_(std::move(settings), options.poolSize),
        base_(options.ldapBase),
        serviceDn_(options.ldapBindDn),
        filter_(options.ldapFilter),
        waitLimit_(options.waitLimit),
        ppolicyDn_(options.ldapPpolicyDn),
        policyRefresh_(options.ldapPolicyRefresh) {}

  // Connects once, so that an account the server refuses is found at once; a
  // server that does not answer yet is no reason to refuse: the store recovers
  // by itself when one does.
  // Why the directory cannot be used as configured, or "": a refused bind, or
  // a base that is not there (a typo in it would otherwise answer every login
  // "unknown user"). A server that does not answer is not a reason: it may
  // be back before the first login.
  std::string Probe() {
    const Outcome outcome = Run([this](LDAP* ld) { return SearchBase(ld); });
    if (outcome.unavailable()) return std::string();
    if (outcome.code == LDAP_NO_SUCH_OBJECT) {
      return "the LDAP base " + base_ + " does not exist (or the service account may not search it)";
    }
    if (!outcome.ok()) return outcome.message;
    if (!ppolicyDn_.empty()) {
      const Outcome policy = Run([this](LDAP* ld) {
        lockout::Policy p;
        return ReadPolicy(ld, ppolicyDn_, &p);
      });
      if (!policy.ok() && !policy.unavailable()) {
        return "the password policy entry " + ppolicyDn_ + " (--ldap-ppolicy-dn) cannot be read: " + policy.message;
      }
    }
    return std::string();
  }

  Status Get(const std::string& user, UserRecord* out) override {
    if (std::string why = RefusedName(user); !why.empty()) return Fail(Result::kNoSuchUser, why);
    std::optional<Entry> entry;
    lockout::Policy policy;
    const std::string standIn = StandInFor(user);
    const Outcome outcome = Run([&](LDAP* ld) {
      entry.reset();
      const Outcome found = FindWithStandIn(ld, user, standIn, &entry);
      // An unknown name reads the policy a known one would, so that the two
      // cost the directory the same.
      if (found.ok() || found.code == LDAP_NO_SUCH_OBJECT) {
        PolicyFor(ld, found.ok() && !entry->policyDn.empty() ? entry->policyDn : ppolicyDn_, &policy);
      }
      return found;
    });
    if (!outcome.ok()) return StatusOf(outcome, Result::kNoSuchUser);
    const std::string dn = entry->dn;
    const std::string name = CanonicalName(*entry, user);
    const lockout::State lock = entry->lock;
    const bool failuresRecorded = !entry->failureValues.empty() || lock.lockedAt.has_value();
    std::string why;
    std::optional<UserRecord> record = RecordOf(std::move(*entry), &why);
    if (!record) return Fail(Result::kNoSuchUser, dn + ": " + why);
    record->name = name;
    record->locked = lockout::LockedReason(policy, lock, lockout::Clock::now());
    record->failuresRecorded = failuresRecorded;
    *out = std::move(*record);
    KeepStandIn(dn);
    return Ok();
  }

  // A failed login counts against the entry's password policy as a failed
  // bind would: a failure time added, the oldest beyond the policy's count
  // removed, and the lock time set when the count is reached. Nothing is
  // counted without a policy, nor for an account locked already. The entry
  // is the one the attempt read, asserted by its entryUUID in the modify.
  Status RecordFailure(const UserRecord& read) override {
    const bool unknown = read.identity.empty();
    const Outcome outcome = Run([&](LDAP* ld) {
      Entry entry;
      const Outcome found = ReadLock(ld, unknown ? kNoIdentity : read.identity, &entry);
      lockout::Policy policy;
      const bool applies = PolicyFor(ld, entry.policyDn.empty() ? ppolicyDn_ : entry.policyDn, &policy);
      if (unknown) return Outcome{};
      if (!found.ok() || !applies) return found;
      const lockout::Time now = lockout::Clock::now();
      if (!lockout::LockedReason(policy, entry.lock, now).empty()) return Outcome{};
      const lockout::FailureChange failure = lockout::OnFailure(policy, entry.lock, now);
      Change change;
      change.Add(LDAP_MOD_ADD, kFailureTime, lockout::FormatGeneralizedTime(failure.failure));
      std::vector<std::string> drop;
      for (std::size_t i = 0; i < entry.failureValues.size(); ++i) {
        const std::optional<lockout::Time> t = lockout::ParseGeneralizedTime(entry.failureValues[i]);
        if (t && std::find(failure.drop.begin(), failure.drop.end(), *t) != failure.drop.end()) {
          drop.push_back(entry.failureValues[i]);
        }
      }
      if (!drop.empty()) change.Add(LDAP_MOD_DELETE, kFailureTime, std::move(drop));
      if (failure.lock) change.Replace(kLockedTime, std::optional<std::string>(LockTimeText(*failure.lock)));
      return ModifyPolicyState(ld, entry, change);
    });
    return StatusOf(outcome, Result::kNoSuchUser);
  }

  // A success clears the failures, and a lock that has run out, as a bind does.
  Status RecordSuccess(const UserRecord& read) override {
    if (read.identity.empty() || !read.failuresRecorded) return Ok();
    const Outcome outcome = Run([&](LDAP* ld) {
      Entry entry;
      const Outcome found = ReadLock(ld, read.identity, &entry);
      if (!found.ok()) return found;
      lockout::Policy policy;
      PolicyFor(ld, entry.policyDn.empty() ? ppolicyDn_ : entry.policyDn, &policy);
      const lockout::SuccessChange success = lockout::OnSuccess(policy, entry.lock, lockout::Clock::now());
      Change change;
      // The values that do not read as times go too, as a bind's success removes them all.
      if (!entry.failureValues.empty()) change.Add(LDAP_MOD_DELETE, kFailureTime, std::nullopt);
      if (success.clearLock) change.Add(LDAP_MOD_DELETE, kLockedTime, std::nullopt);
      if (entry.failureValues.empty() && !success.clearLock) return Outcome{};
      return ModifyPolicyState(ld, entry, change);
    });
    return StatusOf(outcome, Result::kNoSuchUser);
  }

  Status Put(const std::string& user, const UserRecord& fields) override {
    if (std::string why = RefusedName(user); !why.empty()) return Fail(Result::kFailed, why);
    const Outcome outcome = Run([&](LDAP* ld) {
      std::optional<Entry> entry;
      Outcome found = Find(ld, user, &entry);
      if (found.code == LDAP_NO_SUCH_OBJECT) {
        found.message += " (on LDAP the method's values go on an entry the site made; none is added)";
      }
      if (!found.ok()) return found;
      Change update = UpdateOf(fields, entry->syncedFrom.has_value());
      LDAPControl* controls[] = {PermissiveModify(), nullptr};
      return ldap::OutcomeOf(ld, ldap_modify_ext_s(ld, entry->dn.c_str(), update.Mods(), controls, nullptr),
                             "modify " + entry->dn);
    });
    return StatusOf(outcome, Result::kNoSuchUser);
  }

  // Applies change to the entry whose entryUUID is identity (its DN into
  // *dn), asserting in the modify itself that it is still that entry: one
  // deleted meanwhile, or another put in its place, is not written
  // (LDAP_NO_SUCH_OBJECT). permissive: values already there, or already gone,
  // are no error.
  Outcome ModifyTheEntryRead(LDAP* ld, const std::string& identity, Change& change, bool permissive, std::string* dn) {
    const Outcome found = FindByIdentity(ld, identity, dn);
    if (!found.ok()) return found;
    const std::string assertion = std::string("(") + kEntryUuid + "=" + EscapedFilterValue(identity) + ")";
    LDAPControl* raw = nullptr;
    if (ldap_create_assertion_control(ld, const_cast<char*>(assertion.c_str()), 1, &raw) != LDAP_SUCCESS) {
      return Outcome{LDAP_LOCAL_ERROR, "cannot make the assertion control for " + *dn};
    }
    const ControlPtr assert(raw);
    LDAPControl* withPermissive[] = {PermissiveModify(), assert.get(), nullptr};
    LDAPControl* strict[] = {assert.get(), nullptr};
    Outcome stored = ldap::OutcomeOf(
        ld, ldap_modify_ext_s(ld, dn->c_str(), change.Mods(), permissive ? withPermissive : strict, nullptr),
        "modify " + *dn);
    if (stored.code == LDAP_ASSERTION_FAILED) stored.code = LDAP_NO_SUCH_OBJECT;
    return stored;
  }

  Status Sync(const UserRecord& read, const UserRecord& fields) override {
    if (read.identity.empty()) return Fail(Result::kNoSuchUser, "the record read for this attempt names no entry");
    const Outcome outcome = Run([&](LDAP* ld) {
      Change change = SyncOf(read, fields);
      std::string dn;
      return ModifyTheEntryRead(ld, read.identity, change, true, &dn);
    });
    if (outcome.code == LDAP_NO_SUCH_OBJECT) {
      return Fail(Result::kNoSuchUser, "the entry read for this attempt is gone: " + outcome.message);
    }
    return StatusOf(outcome, Result::kNoSuchUser);
  }

  // A compare-and-set in one modify: each value is deleted by its old bytes
  // and added anew, with no permissive control, so a value that is no longer
  // the one read fails the whole modify with noSuchAttribute and nothing is
  // written. The entry's other values, its synced copy's binding among them,
  // stay as they are.
  Status Reseal(const UserRecord& read, const UserRecord& fields) override {
    if (std::string why = ResealRefusal(read, fields); !why.empty()) return Fail(Result::kFailed, why);
    if (read.identity.empty()) return Fail(Result::kNoSuchUser, "the record read names no entry");
    const Outcome outcome = Run([&](LDAP* ld) {
      Change change;
      if (fields.password) {
        change.Add(LDAP_MOD_DELETE, kPassword, read.password);
        change.Add(LDAP_MOD_ADD, kPassword, fields.password);
      }
      if (fields.passwordHash) {
        change.Add(LDAP_MOD_DELETE, kPasswordHash, TextOf(read.passwordHash));
        change.Add(LDAP_MOD_ADD, kPasswordHash, TextOf(fields.passwordHash));
      }
      std::string dn;
      const Outcome stored = ModifyTheEntryRead(ld, read.identity, change, false, &dn);
      // Run makes the change again on a new connection when the first broke:
      // one that was made before the answer got lost finds its own values.
      if (stored.code == LDAP_NO_SUCH_ATTRIBUTE) {
        bool written = false;
        if (const Outcome looked = HoldsValues(ld, dn, fields, &written); !looked.ok()) return looked;
        if (written) return Outcome{};
      }
      return stored;
    });
    if (outcome.code == LDAP_NO_SUCH_ATTRIBUTE) {
      return Fail(Result::kChanged, "the entry holds a newer value than the one read: " + outcome.message);
    }
    if (outcome.code == LDAP_NO_SUCH_OBJECT) return Fail(Result::kNoSuchUser, "the entry read is gone: " + outcome.message);
    return StatusOf(outcome, Result::kNoSuchUser);
  }

  Status Clear(const std::string& user, unsigned fields) override {
    std::vector<const char*> attributes;
    if (fields & kFieldPassword) attributes.insert(attributes.end(), {kPassword, kPasswordValueFlags});
    if (fields & kFieldPasswordHash) attributes.push_back(kPasswordHash);
    if (fields & kFieldPasswordFlags) attributes.push_back(kPasswordFlags);
    if (fields & kFieldGalt) attributes.insert(attributes.end(), {kGaltHash, kGaltSalt});
    return RemoveFromRecord(user, attributes, false);
  }

  Status Delete(const std::string& user) override {
    return RemoveFromRecord(user, std::vector<const char*>(kMethodAttributes.begin(), kMethodAttributes.end()), true);
  }

  Status List(std::vector<std::pair<std::string, UserRecord>>* out) override {
    std::vector<std::pair<std::string, UserRecord>> users;
    const Outcome outcome = Run([&](LDAP* ld) {
      users.clear();
      return ListUsers(ld, &users);
    });
    if (!outcome.ok()) return StatusOf(outcome, Result::kFailed);
    std::sort(users.begin(), users.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    *out = std::move(users);
    return Ok();
  }

  // An entry of its own below the service account's (cn=host-secret), which
  // only that account may make or read (the shipped access rules), so every
  // host bound as it finds the same one. The first host that asks makes it;
  // one that loses the race to add it is told it exists, and reads the one
  // that won.
  Status HostSecret(Bytes* out) override {
    if (serviceDn_.empty()) {
      return Fail(Result::kFailed, "a host bound by SASL EXTERNAL has no entry of its own to keep the hosts' secret "
                                   "below (--ldap-bind-dn names one)");
    }
    const std::string dn = std::string("cn=") + kHostSecretRdn + "," + serviceDn_;
    Bytes secret;
    const Outcome outcome = Run([&](LDAP* ld) {
      const Outcome read = ReadHostSecret(ld, dn, &secret);
      if (read.code != LDAP_NO_SUCH_OBJECT) return read;
      Change entry;
      entry.Add(LDAP_MOD_ADD, "objectClass", std::string(kHostSecretClass));
      entry.Add(LDAP_MOD_ADD, "cn", std::string(kHostSecretRdn));
      std::string fresh(kHostSecretSize, '\0');
      if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) != 1) {
        return Outcome{LDAP_LOCAL_ERROR, "no random bytes for the hosts' secret"};
      }
      entry.Add(LDAP_MOD_ADD, kHostSecret, std::optional<std::string>(fresh));
      osa::Wipe(fresh);
      const int rc = ldap_add_ext_s(ld, dn.c_str(), entry.Mods(), nullptr, nullptr);
      if (rc != LDAP_SUCCESS && rc != LDAP_ALREADY_EXISTS) {
        Outcome added = ldap::OutcomeOf(ld, rc, "add " + dn);
        if (rc == LDAP_INSUFFICIENT_ACCESS) added.message += " (the access rules must let the service account add it)";
        return added;
      }
      return ReadHostSecret(ld, dn, &secret);
    });
    if (!outcome.ok()) {
      osa::Wipe(secret);
      return StatusOf(outcome, Result::kFailed);
    }
    *out = std::move(secret);
    return Ok();
  }

  Status PutMany(const std::vector<std::pair<std::string, UserRecord>>& users) override {
    for (const auto& [user, record] : users) {
      if (std::string why = RefusedName(user); !why.empty()) {
        return Fail(Result::kFailed, user + ": " + why + "; nothing was stored");
      }
    }
    return StoreAll(users);
  }

 private:
  Outcome Run(const std::function<Outcome(LDAP*)>& op) { return pool_.Run(op, Clock::now() + waitLimit_); }

  Status StatusOf(const Outcome& outcome, Result onNoSuchObject) const {
    if (outcome.ok()) return Ok();
    if (outcome.unavailable()) return Fail(Result::kUnavailable, outcome.message);
    if (outcome.code == LDAP_NO_SUCH_OBJECT || outcome.code == LDAP_INVALID_DN_SYNTAX) {
      return Fail(onNoSuchObject, outcome.message);
    }
    return Fail(Result::kFailed, outcome.message);
  }

  // One entry at most under the base, as a listing of the users searches.
  Outcome SearchBase(LDAP* ld) {
    char noAttributes[] = "1.1";
    char* attributes[] = {noAttributes, nullptr};
    LDAPMessage* raw = nullptr;
    const int rc = ldap_search_ext_s(ld, base_.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)", attributes, 0, nullptr,
                                     nullptr, nullptr, 1, &raw);
    const MessagePtr result(raw);
    if (rc == LDAP_SUCCESS || rc == LDAP_SIZELIMIT_EXCEEDED) return {};
    return ldap::OutcomeOf(ld, rc, "search the LDAP base " + base_);
  }

  // The one entry the site's filter finds for user under the base (its whole
  // subtree) into *entry; LDAP_NO_SUCH_OBJECT when none does, and a refusal
  // naming them when more than one does: a name must mean one person.
  Outcome Find(LDAP* ld, const std::string& user, std::optional<Entry>* entry) {
    const std::string filter = FilterWith(filter_, EscapedFilterValue(user));
    LDAPMessage* raw = nullptr;
    const int rc = ldap_search_ext_s(ld, base_.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), kReadAttributes, 0,
                                     nullptr, nullptr, nullptr, 2, &raw);
    const MessagePtr result(raw);
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
      return ldap::OutcomeOf(ld, rc, "search " + filter + " under " + base_);
    }
    return FoundIn(ld, rc, result.get(), filter, entry);
  }

  // The one entry of a search's answer (its code rc) into *entry, as Find
  // tells it.
  Outcome FoundIn(LDAP* ld, int rc, LDAPMessage* result, const std::string& filter, std::optional<Entry>* entry) {
    std::vector<std::string> dns;
    for (LDAPMessage* m = ldap_first_entry(ld, result); m != nullptr; m = ldap_next_entry(ld, m)) {
      if (dns.empty()) {
        Entry read;
        std::string why;
        if (!ReadEntry(ld, m, &read, &why)) return {LDAP_OTHER, read.dn + ": " + why};
        dns.push_back(read.dn);
        *entry = std::move(read);
      } else {
        char* dn = ldap_get_dn(ld, m);
        dns.emplace_back(dn != nullptr ? dn : "");
        ldap_memfree(dn);
      }
    }
    if (dns.empty()) return {LDAP_NO_SUCH_OBJECT, "no entry matches " + filter + " under " + base_};
    if (dns.size() > 1 || rc == LDAP_SIZELIMIT_EXCEEDED) {
      return {LDAP_CONSTRAINT_VIOLATION, "more than one entry matches " + filter + " under " + base_ + " (" + dns[0] +
                                             ", " + dns[1] + "): a user name must find one entry"};
    }
    return {};
  }

  // Find for a login, with what a found entry costs spent when none is
  // found: the search goes out together with a read of a stand-in (a user's
  // entry found before), and both answers are awaited, so that a name with
  // no entry waits for an entry as a found one does, and its stand-in is read
  // as a found entry is read, then dropped. What is returned is Find's: the
  // stand-in changes nothing of it, and its own failure is no failure.
  Outcome FindWithStandIn(LDAP* ld, const std::string& user, const std::string& standIn,
                          std::optional<Entry>* entry) {
    if (standIn.empty()) return Find(ld, user, entry);
    const std::string filter = FilterWith(filter_, EscapedFilterValue(user));
    const std::string what = "search " + filter + " under " + base_;
    int searchId = -1;
    int rc = ldap_search_ext(ld, base_.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), kReadAttributes, 0, nullptr,
                             nullptr, nullptr, 2, &searchId);
    if (rc != LDAP_SUCCESS) return ldap::OutcomeOf(ld, rc, what);
    int standInId = -1;
    if (ldap_search_ext(ld, standIn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", kReadAttributes, 0, nullptr, nullptr,
                        nullptr, 1, &standInId) != LDAP_SUCCESS) {
      standInId = -1;
    }
    MessagePtr result;
    rc = Await(ld, searchId, &result);
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
      Outcome failed = ldap::OutcomeOf(ld, rc, what);
      if (standInId >= 0) ldap_abandon_ext(ld, standInId, nullptr, nullptr);
      return failed;
    }
    Outcome found = FoundIn(ld, rc, result.get(), filter, entry);
    if (standInId < 0) return found;
    MessagePtr standInResult;
    const int standInRc = Await(ld, standInId, &standInResult);
    if (standInRc == LDAP_TIMEOUT) ldap_abandon_ext(ld, standInId, nullptr, nullptr);
    if (found.code == LDAP_NO_SUCH_OBJECT) {
      LDAPMessage* first = standInRc == LDAP_SUCCESS ? ldap_first_entry(ld, standInResult.get()) : nullptr;
      if (first != nullptr) {
        Entry read;
        std::string why;
        // Read as Get reads a found entry: its name, its record.
        if (ReadEntry(ld, first, &read, &why)) {
          const std::string name = CanonicalName(read, user);
          if (std::optional<UserRecord> dropped = RecordOf(std::move(read), &why)) {
            if (dropped->password) osa::Wipe(*dropped->password);
          }
        }
      } else if (standInRc == LDAP_NO_SUCH_OBJECT) {
        DropStandIn(standIn);
      }
    }
    return found;
  }

  // Waits (for the handle's time-out) for the whole answer to request id into
  // *result; the answer's result code, or why none came.
  static int Await(LDAP* ld, int id, MessagePtr* result) {
    timeval* limit = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_TIMEOUT, &limit) != LDAP_OPT_SUCCESS) limit = nullptr;
    LDAPMessage* raw = nullptr;
    const int got = ldap_result(ld, id, LDAP_MSG_ALL, limit, &raw);
    if (limit != nullptr) ldap_memfree(limit);
    result->reset(raw);
    if (got == 0) return LDAP_TIMEOUT;
    if (got < 0) {
      int code = LDAP_SERVER_DOWN;
      ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
      return code != LDAP_SUCCESS ? code : LDAP_SERVER_DOWN;
    }
    int code = LDAP_OTHER;
    if (ldap_parse_result(ld, raw, &code, nullptr, nullptr, nullptr, nullptr, 0) != LDAP_SUCCESS) return LDAP_OTHER;
    return code;
  }

  // The stand-in an unknown name's search waits for, chosen by the name so
  // that one name meets the same entry each time; empty while no entry is known.
  std::string StandInFor(const std::string& user) {
    std::lock_guard<std::mutex> lock(standInMu_);
    if (standIns_.empty()) return {};
    return standIns_[std::hash<std::string>{}(NameKey(user)) % standIns_.size()];
  }
  // An entry found, kept as a stand-in while there is room.
  void KeepStandIn(const std::string& dn) {
    std::lock_guard<std::mutex> lock(standInMu_);
    if (standIns_.size() >= kMaxStandIns) return;
    if (std::find(standIns_.begin(), standIns_.end(), dn) == standIns_.end()) standIns_.push_back(dn);
  }
  // A stand-in whose entry is gone would answer faster than any entry.
  void DropStandIn(const std::string& dn) {
    std::lock_guard<std::mutex> lock(standInMu_);
    std::erase(standIns_, dn);
  }

  // The policy state of the entry with the given entryUUID under the base
  // (its DN, policy entry, lock and failure times) into *out.
  Outcome ReadLock(LDAP* ld, const std::string& uuid, Entry* out) {
    const std::string filter = std::string("(") + kEntryUuid + "=" + EscapedFilterValue(uuid) + ")";
    char* attributes[] = {const_cast<char*>(kEntryUuid), const_cast<char*>(kPolicySubentry),
                          const_cast<char*>(kLockedTime), const_cast<char*>(kFailureTime), nullptr};
    LDAPMessage* raw = nullptr;
    const int rc = ldap_search_ext_s(ld, base_.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attributes, 0, nullptr,
                                     nullptr, nullptr, 1, &raw);
    const MessagePtr result(raw);
    if (rc != LDAP_SUCCESS) return ldap::OutcomeOf(ld, rc, "search " + filter + " under " + base_);
    LDAPMessage* first = ldap_first_entry(ld, result.get());
    if (first == nullptr) return {LDAP_NO_SUCH_OBJECT, "no entry " + filter + " under " + base_};
    std::string why;
    if (!ReadEntry(ld, first, out, &why)) return {LDAP_OTHER, out->dn + ": " + why};
    return {};
  }

  // Writes change (policy attributes only) to the entry read, with the Relax
  // control, and only while it is still that entry.
  Outcome ModifyPolicyState(LDAP* ld, const Entry& entry, Change& change) {
    const std::string assertion = std::string("(") + kEntryUuid + "=" + EscapedFilterValue(entry.uuid) + ")";
    LDAPControl* raw = nullptr;
    if (ldap_create_assertion_control(ld, const_cast<char*>(assertion.c_str()), 1, &raw) != LDAP_SUCCESS) {
      return Outcome{LDAP_LOCAL_ERROR, "cannot make the assertion control for " + entry.dn};
    }
    const ControlPtr assert(raw);
    LDAPControl* controls[] = {Relax(), PermissiveModify(), assert.get(), nullptr};
    Outcome stored = ldap::OutcomeOf(ld, ldap_modify_ext_s(ld, entry.dn.c_str(), change.Mods(), controls, nullptr),
                                     "modify the password policy state of " + entry.dn);
    if (stored.code == LDAP_ASSERTION_FAILED) stored.code = LDAP_NO_SUCH_OBJECT;
    return stored;
  }

  // The policy entry at dn into *out (its settings), from the cache while it
  // is fresh, else read again; a read that fails keeps what was read before,
  // and with nothing read before leaves *out a policy that counts nothing
  // (under which any lock time still locks). False when no policy applies
  // (no dn).
  bool PolicyFor(LDAP* ld, const std::string& dn, lockout::Policy* out) {
    if (dn.empty()) return false;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(policyMu_);
      const auto it = policies_.find(dn);
      if (it != policies_.end()) {
        *out = it->second.policy;
        if (now - it->second.read < policyRefresh_) return true;
      }
    }
    lockout::Policy read;
    if (!ReadPolicy(ld, dn, &read).ok()) return true;
    std::lock_guard<std::mutex> lock(policyMu_);
    // Policies are few; a directory naming ever new ones does not grow this.
    if (policies_.size() >= kMaxPolicies && policies_.count(dn) == 0) policies_.clear();
    policies_[dn] = CachedPolicy{read, now};
    *out = read;
    return true;
  }

  // The entry at dn with the given attributes: the answer into *result and
  // its entry into *first; LDAP_NO_SUCH_OBJECT when there is none. what names
  // the read in a failure's message.
  static Outcome ReadBase(LDAP* ld, const std::string& dn, char** attributes, const std::string& what,
                          MessagePtr* result, LDAPMessage** first) {
    LDAPMessage* raw = nullptr;
    const int rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0, nullptr,
                                     nullptr, nullptr, 1, &raw);
    result->reset(raw);
    if (rc != LDAP_SUCCESS) return ldap::OutcomeOf(ld, rc, what);
    *first = ldap_first_entry(ld, result->get());
    if (*first == nullptr) return {LDAP_NO_SUCH_OBJECT, what + ": no such entry"};
    return {};
  }

  Outcome ReadPolicy(LDAP* ld, const std::string& dn, lockout::Policy* out) {
    char* attributes[] = {const_cast<char*>("pwdLockout"),         const_cast<char*>("pwdMaxFailure"),
                          const_cast<char*>("pwdFailureCountInterval"), const_cast<char*>("pwdLockoutDuration"),
                          const_cast<char*>("pwdMaxRecordedFailure"), nullptr};
    MessagePtr result;
    LDAPMessage* first = nullptr;
    if (Outcome read = ReadBase(ld, dn, attributes, "read the password policy " + dn, &result, &first); !read.ok()) {
      return read;
    }
    *out = PolicyOf(ld, first);
    return {};
  }

  // The DN of the entry with the given entryUUID under the base.
  Outcome FindByIdentity(LDAP* ld, const std::string& uuid, std::string* dn) {
    const std::string filter = std::string("(") + kEntryUuid + "=" + EscapedFilterValue(uuid) + ")";
    LDAPMessage* raw = nullptr;
    const int rc = ldap_search_ext_s(ld, base_.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), kNoAttributes, 0,
                                     nullptr, nullptr, nullptr, 1, &raw);
    const MessagePtr result(raw);
    if (rc != LDAP_SUCCESS) return ldap::OutcomeOf(ld, rc, "search " + filter + " under " + base_);
    LDAPMessage* first = ldap_first_entry(ld, result.get());
    if (first == nullptr) return {LDAP_NO_SUCH_OBJECT, "no entry " + filter + " under " + base_};
    char* found = ldap_get_dn(ld, first);
    if (found == nullptr) return {LDAP_OTHER, "the entry " + filter + " came without its DN"};
    *dn = found;
    ldap_memfree(found);
    return {};
  }

  // The hosts' secret the entry at dn keeps into *secret; LDAP_NO_SUCH_OBJECT
  // when there is none.
  Outcome ReadHostSecret(LDAP* ld, const std::string& dn, Bytes* secret) {
    char* attributes[] = {const_cast<char*>(kHostSecret), nullptr};
    MessagePtr result;
    LDAPMessage* first = nullptr;
    if (Outcome read = ReadBase(ld, dn, attributes, "read " + dn, &result, &first); !read.ok()) return read;
    const ValuesPtr values(ldap_get_values_len(ld, first, kHostSecret));
    if (values == nullptr || values.get()[0] == nullptr || values.get()[0]->bv_len != kHostSecretSize) {
      return {LDAP_OTHER, dn + " holds no " + std::to_string(kHostSecretSize) + "-byte " + kHostSecret};
    }
    *secret = BytesOf(values.get()[0]);
    return {};
  }

  // Whether the entry at dn holds the values set in fields, byte for byte.
  Outcome HoldsValues(LDAP* ld, const std::string& dn, const UserRecord& fields, bool* holds) {
    char* attributes[] = {const_cast<char*>(kPassword), const_cast<char*>(kPasswordHash), nullptr};
    MessagePtr result;
    LDAPMessage* first = nullptr;
    if (Outcome read = ReadBase(ld, dn, attributes, "read " + dn, &result, &first); !read.ok()) return read;
    const auto holds1 = [&](const char* attribute, const std::optional<std::string>& want) {
      if (!want) return true;
      const ValuesPtr values(ldap_get_values_len(ld, first, attribute));
      return values != nullptr && values.get()[0] != nullptr && values.get()[1] == nullptr &&
             std::string_view(values.get()[0]->bv_val, values.get()[0]->bv_len) == *want;
    };
    *holds = holds1(kPassword, fields.password) && holds1(kPasswordHash, TextOf(fields.passwordHash));
    return {};
  }

  Status RemoveFromRecord(const std::string& user, const std::vector<const char*>& attributes, bool removeClass) {
    if (std::string why = RefusedName(user); !why.empty()) return Fail(Result::kNoSuchUser, why);
    bool held = true;
    std::string dn, why;
    const Outcome outcome = Run([&](LDAP* ld) {
      std::optional<Entry> entry;
      Outcome found = Find(ld, user, &entry);
      if (!found.ok()) return found;
      dn = entry->dn;
      held = entry->hasClass || entry->hasMethodAttribute;
      if (!held) {
        why = entry->userPasswords.empty() ? "it holds no record of the method"
                                           : "it holds no record of the method (its userPassword stays as it is)";
        return Outcome{};
      }
      Change change;
      if (removeClass) change.Add(LDAP_MOD_DELETE, "objectClass", std::string(kClass));
      for (const char* attribute : attributes) change.Add(LDAP_MOD_DELETE, attribute, std::nullopt);
      LDAPControl* controls[] = {PermissiveModify(), nullptr};
      return ldap::OutcomeOf(ld, ldap_modify_ext_s(ld, dn.c_str(), change.Mods(), controls, nullptr), "modify " + dn);
    });
    if (!outcome.ok()) return StatusOf(outcome, Result::kNoSuchUser);
    if (!held) return Fail(Result::kNoSuchUser, dn + ": " + why);
    return Ok();
  }

  // Every entry the site's filter finds for any name that holds the method's
  // class or a userPassword, named by its own uid; entries without one are
  // no user anyone could type.
  Outcome ListUsers(LDAP* ld, std::vector<std::pair<std::string, UserRecord>>* users) {
    const std::string filter = "(&" + FilterWith(filter_, "*") + "(|(objectClass=" + kClass + ")(" + kUserPassword +
                               "=*)))";
    LDAPMessage* raw = nullptr;
    const int rc = ldap_search_ext_s(ld, base_.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), kReadAttributes, 0,
                                     nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &raw);
    const MessagePtr result(raw);
    if (rc == LDAP_SIZELIMIT_EXCEEDED || rc == LDAP_ADMINLIMIT_EXCEEDED) {
      return ldap::OutcomeOf(ld, rc, "list the users under " + base_ +
                                         " (the server returned only some; lift the service account's olcLimits)");
    }
    if (rc != LDAP_SUCCESS) return ldap::OutcomeOf(ld, rc, "list the users under " + base_);
    for (LDAPMessage* m = ldap_first_entry(ld, result.get()); m != nullptr; m = ldap_next_entry(ld, m)) {
      Entry entry;
      std::string why;
      if (!ReadEntry(ld, m, &entry, &why)) return {LDAP_OTHER, entry.dn + ": " + why};
      if (entry.uids.empty()) continue;
      KeepStandIn(entry.dn);
      const std::string name = CanonicalName(entry, entry.uids.front());
      const std::vector<std::string> userPasswords = entry.userPasswords;
      std::optional<UserRecord> record = RecordOf(std::move(entry), &why);
      // A user the method cannot check is listed all the same, with the forms
      // that keep him out: a site sees whom it must give a value of the method.
      if (!record && !userPasswords.empty()) {
        record.emplace();
        record->uncheckable = FormsOf(userPasswords);
      }
      if (record) {
        record->name = name;
        users->emplace_back(name, std::move(*record));
      }
    }
    return {};
  }

  // What a user's entry held before a batch changed it, to write back when a
  // later change of the batch fails. Secret values: wiped when it goes.
  struct Prior {
    std::string dn;
    bool hasClass = false;
    bool bound = false;  // holds a synced copy
    std::map<std::string, std::vector<std::string>> values;  // by method attribute; absent: none
    Prior() = default;
    Prior(Prior&&) = default;
    Prior& operator=(Prior&&) = default;
    ~Prior() {
      for (auto& [attribute, list] : values) {
        for (std::string& v : list) osa::Wipe(v);
      }
    }
  };

  // The DN, class and method attributes (all their values) of the user's entry;
  // LDAP_NO_SUCH_OBJECT when the filter finds none.
  Outcome ReadPrior(LDAP* ld, const std::string& user, Prior* out) {
    std::optional<Entry> entry;
    Outcome found = Find(ld, user, &entry);
    if (!found.ok()) return found;
    char* attributes[kMethodAttributes.size() + 2] = {const_cast<char*>("objectClass")};
    for (std::size_t i = 0; i < kMethodAttributes.size(); ++i) {
      attributes[i + 1] = const_cast<char*>(kMethodAttributes[i]);
    }
    MessagePtr result;
    LDAPMessage* first = nullptr;
    if (Outcome read = ReadBase(ld, entry->dn, attributes, "read " + entry->dn, &result, &first); !read.ok()) {
      return read;
    }
    Prior prior;
    prior.dn = entry->dn;
    prior.bound = entry->syncedFrom.has_value();
    for (const char* attribute : kMethodAttributes) {
      const ValuesPtr values(ldap_get_values_len(ld, first, attribute));
      if (values == nullptr) continue;
      std::vector<std::string>& list = prior.values[attribute];
      for (berval** v = values.get(); *v != nullptr; ++v) list.emplace_back((*v)->bv_val, (*v)->bv_len);
    }
    const ValuesPtr classes(ldap_get_values_len(ld, first, "objectClass"));
    for (berval** v = classes.get(); v != nullptr && *v != nullptr; ++v) prior.hasClass = prior.hasClass || IsClass(*v);
    *out = std::move(prior);
    return {};
  }

  // The change that writes prior back over an entry that held it.
  static Change RestoreOf(const Prior& prior) {
    Change change;
    for (const char* attribute : kMethodAttributes) {
      const auto held = prior.values.find(attribute);
      // A replace with no values removes the attribute, and is no error where there is none.
      change.Add(LDAP_MOD_REPLACE, attribute, held == prior.values.end() ? std::vector<std::string>{} : held->second);
    }
    change.Add(prior.hasClass ? LDAP_MOD_ADD : LDAP_MOD_DELETE, "objectClass", std::string(kClass));
    return change;
  }

  // The users of a batch whose entries exist, all or none; those the site's
  // filter finds no entry for are named in the status and left out (no entry
  // is ever made). slapd's LDAP transactions are not used: a transaction that
  // fails (one change refused) can bring the server down. Instead every entry
  // the batch touches is read first, the changes are made one by one, and when
  // one fails those already made are undone by writing back what was read.
  // Between the steps the changes are visible one at a time: a reader may see
  // some users of a failing batch changed for a moment, and a write by another
  // host to one of those users between our change and its undoing is
  // overwritten by the undoing. An import is an operator's rare act; that is
  // the accepted cost. When the undoing itself fails, the message names the
  // users left changed.
  Status StoreAll(const std::vector<std::pair<std::string, UserRecord>>& users) {
    std::map<std::string, Prior> priors;  // by user name; a user named twice is read once
    std::vector<std::string> notFound;
    for (const auto& pair : users) {
      const std::string& user = pair.first;
      if (priors.count(user) != 0 ||
          std::find(notFound.begin(), notFound.end(), user) != notFound.end()) {
        continue;
      }
      Prior prior;
      const Outcome read = Run([&](LDAP* ld) { return ReadPrior(ld, user, &prior); });
      if (read.code == LDAP_NO_SUCH_OBJECT) {
        notFound.push_back(user);
        continue;
      }
      if (!read.ok()) return StatusOf({read.code, read.message + "; nothing was stored"}, Result::kFailed);
      priors.emplace(user, std::move(prior));
    }

    std::vector<std::pair<std::string, std::string>> touched;  // user, DN; in the order first changed
    for (const auto& pair : users) {
      const std::string& user = pair.first;
      const auto found = priors.find(user);
      if (found == priors.end()) continue;
      const Prior& prior = found->second;
      const Outcome stored = Run([&](LDAP* ld) {
        LDAPControl* controls[] = {PermissiveModify(), nullptr};
        Change update = UpdateOf(pair.second, prior.bound);
        return ldap::OutcomeOf(ld, ldap_modify_ext_s(ld, prior.dn.c_str(), update.Mods(), controls, nullptr),
                               "modify " + prior.dn);
      });
      const bool first =
          std::none_of(touched.begin(), touched.end(), [&](const auto& t) { return t.second == prior.dn; });
      // A server that went away may or may not have made the change: undo it too.
      if (first && (stored.ok() || stored.unavailable())) touched.emplace_back(user, prior.dn);
      if (stored.ok()) continue;
      std::string leftChanged;
      for (auto t = touched.rbegin(); t != touched.rend(); ++t) {
        const Prior& before = priors.at(t->first);
        const Outcome undone = Run([&](LDAP* ld) {
          LDAPControl* controls[] = {PermissiveModify(), nullptr};
          Change restore = RestoreOf(before);
          return ldap::OutcomeOf(ld, ldap_modify_ext_s(ld, t->second.c_str(), restore.Mods(), controls, nullptr),
                                 "restore " + t->second);
        });
        if (!undone.ok()) leftChanged += (leftChanged.empty() ? "" : ", ") + t->first + " (" + undone.message + ")";
      }
      if (!leftChanged.empty()) {
        return Fail(Result::kFailed, stored.message + "; these users may stay changed, their earlier records could "
                                                      "not be written back: " + leftChanged);
      }
      return StatusOf({stored.code, stored.message + "; nothing was stored"}, Result::kFailed);
    }
    Status done;
    done.notFound = std::move(notFound);
    return done;
  }

  ldap::Pool pool_;
  const std::string base_;
  const std::string serviceDn_;
  const std::string filter_;
  const std::chrono::milliseconds waitLimit_;
  const std::string ppolicyDn_;
  const std::chrono::milliseconds policyRefresh_;
  struct CachedPolicy {
    lockout::Policy policy;
    std::chrono::steady_clock::time_point read;
  };
  static constexpr std::size_t kMaxPolicies = 64;
  // Users' entries an unknown name's search reads in their stead: a few
  // suffice, and they are only names.
  static constexpr std::size_t kMaxStandIns = 64;
  std::mutex standInMu_;
  std::vector<std::string> standIns_;
  std::mutex policyMu_;
  std::map<std::string, CachedPolicy> policies_;
};

// The service account's password: the file's one line (its line break not
// part of it). A password never comes from the command line.
bool ReadPasswordFile(const std::string& path, ldap::SecretText* out, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  struct stat info {};
  if (!file || stat(path.c_str(), &info) != 0) {
    *error = "cannot read the LDAP password file " + path;
    return false;
  }
  if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(kMaxPasswordFileSize)) {
    *error = "the LDAP password file " + path + " is not a file of at most 4 KiB";
    return false;
  }
  ldap::SecretText text(std::string(static_cast<std::size_t>(info.st_size), '\0'));
  std::string& bytes = text.value();
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
  if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  if (bytes.find('\n') != std::string::npos) {
    *error = "the LDAP password file " + path + " holds more than one line";
    return false;
  }
  // An empty password makes a simple bind anonymous instead of failing.
  if (bytes.empty()) {
    *error = "the LDAP password file " + path + " is empty";
    return false;
  }
  *out = std::move(text);
  return true;
}

}  // namespace

std::unique_ptr<Directory> OpenLdap(const OpenOptions& options, std::string* error) {
  ldap::ConnectionSettings settings;
  settings.urls = ldap::ParseLocation(options.location, !options.ldapCa.empty(), error);
  if (settings.urls.empty()) return nullptr;
  if (options.ldapBase.empty()) {
    *error = "an LDAP directory needs --ldap-base, the DN the users' entries are under";
    return nullptr;
  }
  LDAPDN base = nullptr;
  if (ldap_str2dn(options.ldapBase.c_str(), &base, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) {
    *error = "--ldap-base " + options.ldapBase + " is not a DN";
    return nullptr;
  }
  ldap_dnfree(base);
  if (options.ldapBindDn.empty()) {
    const bool allLocal = std::all_of(settings.urls.begin(), settings.urls.end(),
                                      [](const std::string& url) { return url.rfind("ldapi:", 0) == 0; });
    if (!allLocal) {
      *error = "an ldap:// or ldaps:// directory needs --ldap-bind-dn and --ldap-password-file for the service account";
      return nullptr;
    }
    if (!options.ldapPasswordFile.empty()) {
      *error = "--ldap-password-file needs --ldap-bind-dn (without both, ldapi:// binds with the process's own identity)";
      return nullptr;
    }
  } else {
    if (options.ldapPasswordFile.empty()) {
      *error = "--ldap-bind-dn needs --ldap-password-file";
      return nullptr;
    }
    if (!ReadPasswordFile(options.ldapPasswordFile, &settings.password, error)) return nullptr;
    settings.bindDn = options.ldapBindDn;
  }
  if (!options.ldapCa.empty() && access(options.ldapCa.c_str(), R_OK) != 0) {
    *error = "cannot read the LDAP CA file " + options.ldapCa;
    return nullptr;
  }
  settings.ca = options.ldapCa;

  if (options.ldapFilter.size() < 4 || options.ldapFilter.find("%s") == std::string::npos || options.ldapFilter.front() != '(' ||
      options.ldapFilter.back() != ')') {
    *error = "--ldap-filter " + options.ldapFilter + " is not a filter in parentheses with %s where the name goes";
    return nullptr;
  }
  auto directory = std::make_unique<LdapDirectory>(std::move(settings), options);
  if (std::string refused = directory->Probe(); !refused.empty()) {
    *error = refused;
    return nullptr;
  }
  return directory;
}

}  // namespace vesk::directory
