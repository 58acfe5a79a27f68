// The directory in LDAP: a user is the entry uid=NAME,<base>; the method's
// record is the auxiliary class wistraUser and its attributes on that entry
// (schema.ldif). The person's entry and its userPassword belong to the site:
// they are read, never written or removed.
#include <ldap.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include "host/directory/directory.h"
#include "host/directory/ldap/ldap_connection.h"
#include "host/directory/ldap/password_forms.h"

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
constexpr char kUserPassword[] = "userPassword";
// The structural class of an entry made for a user the directory did not hold.
constexpr char kNewEntryClass[] = "account";

constexpr std::array<const char*, 6> kMethodAttributes = {kPassword,      kPasswordValueFlags, kPasswordHash,
                                                          kPasswordFlags, kGaltHash,           kGaltSalt};
// What a read asks for: the method's attributes, the classes and userPassword.
char* kReadAttributes[] = {const_cast<char*>("objectClass"),        const_cast<char*>(kPassword),
                           const_cast<char*>(kPasswordValueFlags), const_cast<char*>(kPasswordHash),
                           const_cast<char*>(kPasswordFlags),      const_cast<char*>(kGaltHash),
                           const_cast<char*>(kGaltSalt),           const_cast<char*>(kUserPassword),
                           nullptr};

constexpr std::size_t kMaxPasswordFileSize = 4096;

struct MessageDeleter {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using MessagePtr = std::unique_ptr<LDAPMessage, MessageDeleter>;

struct ValuesDeleter {
  void operator()(berval** v) const { ldap_value_free_len(v); }
};
using ValuesPtr = std::unique_ptr<berval*, ValuesDeleter>;

Status Ok() { return {}; }
Status Fail(Result result, std::string message) { return {result, std::move(message)}; }

// ---- names ----

// The user's DN, NAME escaped as an RDN value; empty with *why for a name no
// entry can have.
std::string UserDn(const std::string& user, const std::string& base, std::string* why) {
  if (user.empty()) {
    *why = "the user name is empty";
    return {};
  }
  if (user.find('\0') != std::string::npos) {
    *why = "a user name cannot hold a zero byte";
    return {};
  }
  LDAPAVA ava{};
  ava.la_attr.bv_val = const_cast<char*>("uid");
  ava.la_attr.bv_len = 3;
  ava.la_value.bv_val = const_cast<char*>(user.data());
  ava.la_value.bv_len = user.size();
  ava.la_flags = LDAP_AVA_STRING;
  LDAPAVA* rdn[] = {&ava, nullptr};
  char* text = nullptr;
  if (ldap_rdn2str(rdn, &text, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || text == nullptr) {
    *why = "the user name cannot be written as a directory name";
    return {};
  }
  std::string dn = std::string(text) + "," + base;
  ldap_memfree(text);
  return dn;
}

// The user name of an entry uid=NAME,...; nullopt for an entry named otherwise.
std::optional<std::string> UserOfDn(const char* dn) {
  LDAPDN parsed = nullptr;
  if (ldap_str2dn(dn, &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || parsed == nullptr) return std::nullopt;
  std::optional<std::string> user;
  const LDAPRDN first = parsed[0];
  if (first != nullptr && first[0] != nullptr && first[1] == nullptr) {
    const LDAPAVA* ava = first[0];
    if (ava->la_attr.bv_len == 3 && strncasecmp(ava->la_attr.bv_val, "uid", 3) == 0) {
      user.emplace(ava->la_value.bv_val, ava->la_value.bv_len);
    }
  }
  ldap_dnfree(parsed);
  return user;
}

// ---- entries to records ----

struct Entry {
  bool hasClass = false;
  bool hasMethodAttribute = false;
  UserRecord record;
  std::vector<std::string> userPasswords;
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
  out->hasMethodAttribute = true;
  if (is(kPassword)) {
    r.password.emplace(first->bv_val, first->bv_len);
  } else if (is(kPasswordHash)) {
    r.passwordHash = BytesOf(first);
  } else if (is(kGaltHash)) {
    r.galtHash = BytesOf(first);
  } else if (is(kGaltSalt)) {
    r.galtSalt = BytesOf(first);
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
  BerElement* ber = nullptr;
  bool good = true;
  for (char* name = ldap_first_attribute(ld, message, &ber); name != nullptr && good;
       name = ldap_next_attribute(ld, message, ber)) {
    const ValuesPtr values(ldap_get_values_len(ld, message, name));
    if (values != nullptr && values.get()[0] != nullptr) good = TakeAttribute(name, values.get(), out, why);
    ldap_memfree(name);
  }
  if (ber != nullptr) ber_free(ber, 0);
  return good;
}

bool HoldsAPassword(const UserRecord& r) { return r.password || r.passwordHash || r.galtHash; }

// The record the store presents for an entry: the method's own values, or,
// when the entry holds none of the method's password sources, the first
// userPassword value the method can check as its "Password Hash".
// nullopt (with *why) when the entry holds nothing of the method's.
std::optional<UserRecord> RecordOf(Entry entry, std::string* why) {
  if (!HoldsAPassword(entry.record)) {
    std::string firstRefusal;
    for (const std::string& value : entry.userPasswords) {
      std::string refusal;
      if (std::optional<Bytes> typed = FromUserPassword(value, &refusal)) {
        entry.record.passwordHash = std::move(*typed);
        entry.record.passwordHashFromUserPassword = true;
        break;
      }
      if (firstRefusal.empty()) firstRefusal = refusal;
    }
    if (!entry.record.passwordHash && !entry.hasClass && !entry.hasMethodAttribute) {
      *why = entry.userPasswords.empty() ? "it holds no record of the method and no userPassword"
                                          : "it holds no record of the method, and its userPassword cannot be "
                                            "checked: " + firstRefusal;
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
      for (std::string& v : mod->values) explicit_bzero(v.data(), v.size());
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

// A modify that may add a value already there and remove one that is not: the
// method's class is added whether or not the entry has it, in the same modify.
LDAPControl* PermissiveModify() {
  static LDAPControl control{const_cast<char*>(LDAP_CONTROL_X_PERMISSIVE_MODIFY), {0, nullptr}, 1};
  return &control;
}

// The change that lays r over an existing entry.
Change UpdateOf(const UserRecord& r) {
  Change change;
  change.Add(LDAP_MOD_ADD, "objectClass", std::string(kClass));
  change.SetFields(r, false);
  return change;
}

// The entry made for a user the directory did not hold.
Change NewEntryOf(const std::string& user, const UserRecord& r) {
  Change change;
  change.Add(LDAP_MOD_ADD, "objectClass", std::vector<std::string>{kNewEntryClass, kClass});
  change.Add(LDAP_MOD_ADD, "uid", user);
  change.SetFields(r, true);
  return change;
}

// ---- the store ----

class LdapDirectory final : public Directory {
 public:
  LdapDirectory(ldap::ConnectionSettings settings, std::string base, unsigned poolSize)
      : pool_(std::move(settings), poolSize), base_(std::move(base)) {}

  // Connects once, so that an account the server refuses is found at once; a
  // server that does not answer yet is no reason to refuse: the store recovers
  // by itself when one does.
  std::string Probe() {
    const Outcome outcome = pool_.Run([](LDAP*) { return Outcome{}; });
    return outcome.ok() || outcome.unavailable() ? std::string() : outcome.message;
  }

  Status Get(const std::string& user, UserRecord* out) override {
    std::string why;
    const std::string dn = UserDn(user, base_, &why);
    if (dn.empty()) return Fail(Result::kNoSuchUser, why);
    std::optional<Entry> entry;
    const Outcome outcome = pool_.Run([&](LDAP* ld) { return ReadUser(ld, dn, &entry); });
    if (!outcome.ok()) return StatusOf(outcome, Result::kNoSuchUser);
    std::optional<UserRecord> record = RecordOf(std::move(*entry), &why);
    if (!record) return Fail(Result::kNoSuchUser, dn + ": " + why);
    *out = std::move(*record);
    return Ok();
  }

  Status Put(const std::string& user, const UserRecord& fields) override {
    std::string why;
    const std::string dn = UserDn(user, base_, &why);
    if (dn.empty()) return Fail(Result::kFailed, why);
    return StatusOf(pool_.Run([&](LDAP* ld) { return Store(ld, user, dn, fields); }), Result::kFailed);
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
    const Outcome outcome = pool_.Run([&](LDAP* ld) {
      users.clear();
      return ListUsers(ld, &users);
    });
    if (!outcome.ok()) return StatusOf(outcome, Result::kFailed);
    std::sort(users.begin(), users.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    *out = std::move(users);
    return Ok();
  }

  Status PutMany(const std::vector<std::pair<std::string, UserRecord>>& users) override {
    std::vector<std::pair<std::string, std::string>> named;  // user, DN
    named.reserve(users.size());
    for (const auto& [user, record] : users) {
      std::string why;
      std::string dn = UserDn(user, base_, &why);
      if (dn.empty()) return Fail(Result::kFailed, user + ": " + why + "; nothing was stored");
      named.emplace_back(user, std::move(dn));
    }
    return StoreAll(named, users);
  }

 private:
  Status StatusOf(const Outcome& outcome, Result onNoSuchObject) const {
    if (outcome.ok()) return Ok();
    if (outcome.unavailable()) return Fail(Result::kUnavailable, outcome.message);
    if (outcome.code == LDAP_NO_SUCH_OBJECT || outcome.code == LDAP_INVALID_DN_SYNTAX) {
      return Fail(onNoSuchObject, outcome.message);
    }
    return Fail(Result::kFailed, outcome.message);
  }

  // The user's entry into *entry; LDAP_NO_SUCH_OBJECT when there is none.
  Outcome ReadUser(LDAP* ld, const std::string& dn, std::optional<Entry>* entry) {
    LDAPMessage* raw = nullptr;
    const int rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", kReadAttributes, 0, nullptr,
                                     nullptr, nullptr, LDAP_NO_LIMIT, &raw);
    const MessagePtr result(raw);
    if (rc != LDAP_SUCCESS) return ldap::OutcomeOf(ld, rc, "read " + dn);
    LDAPMessage* first = ldap_first_entry(ld, result.get());
    if (first == nullptr) return {LDAP_NO_SUCH_OBJECT, "read " + dn + ": no such entry"};
    Entry read;
    std::string why;
    if (!ReadEntry(ld, first, &read, &why)) return {LDAP_OTHER, dn + ": " + why};
    *entry = std::move(read);
    return {};
  }

  // One modify of an existing entry, or one add of a new one.
  Outcome Store(LDAP* ld, const std::string& user, const std::string& dn, const UserRecord& fields) {
    LDAPControl* controls[] = {PermissiveModify(), nullptr};
    Change update = UpdateOf(fields);
    int rc = ldap_modify_ext_s(ld, dn.c_str(), update.Mods(), controls, nullptr);
    if (rc != LDAP_NO_SUCH_OBJECT) return ldap::OutcomeOf(ld, rc, "modify " + dn);
    Change entry = NewEntryOf(user, fields);
    rc = ldap_add_ext_s(ld, dn.c_str(), entry.Mods(), nullptr, nullptr);
    // Another host made the entry meanwhile: lay the fields over it.
    if (rc == LDAP_ALREADY_EXISTS) rc = ldap_modify_ext_s(ld, dn.c_str(), update.Mods(), controls, nullptr);
    return ldap::OutcomeOf(ld, rc, "add " + dn);
  }

  Status RemoveFromRecord(const std::string& user, const std::vector<const char*>& attributes, bool removeClass) {
    std::string why;
    const std::string dn = UserDn(user, base_, &why);
    if (dn.empty()) return Fail(Result::kNoSuchUser, why);
    bool held = true;
    const Outcome outcome = pool_.Run([&](LDAP* ld) {
      std::optional<Entry> entry;
      Outcome read = ReadUser(ld, dn, &entry);
      if (!read.ok()) return read;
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

  Outcome ListUsers(LDAP* ld, std::vector<std::pair<std::string, UserRecord>>* users) {
    const std::string filter = std::string("(|(objectClass=") + kClass + ")(" + kUserPassword + "=*))";
    LDAPMessage* raw = nullptr;
    const int rc = ldap_search_ext_s(ld, base_.c_str(), LDAP_SCOPE_ONELEVEL, filter.c_str(), kReadAttributes, 0,
                                     nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &raw);
    const MessagePtr result(raw);
    if (rc == LDAP_SIZELIMIT_EXCEEDED || rc == LDAP_ADMINLIMIT_EXCEEDED) {
      return ldap::OutcomeOf(ld, rc, "list the users under " + base_ +
                                         " (the server returned only some; lift the service account's olcLimits)");
    }
    if (rc != LDAP_SUCCESS) return ldap::OutcomeOf(ld, rc, "list the users under " + base_);
    for (LDAPMessage* m = ldap_first_entry(ld, result.get()); m != nullptr; m = ldap_next_entry(ld, m)) {
      char* dn = ldap_get_dn(ld, m);
      const std::optional<std::string> user = dn != nullptr ? UserOfDn(dn) : std::nullopt;
      const std::string dnText = dn != nullptr ? dn : "";
      ldap_memfree(dn);
      if (!user) continue;
      Entry entry;
      std::string why;
      if (!ReadEntry(ld, m, &entry, &why)) return {LDAP_OTHER, dnText + ": " + why};
      if (std::optional<UserRecord> record = RecordOf(std::move(entry), &why)) {
        users->emplace_back(*user, std::move(*record));
      }
    }
    return {};
  }

  // What a user's entry held before a batch changed it, to write back when a
  // later change of the batch fails. Secret values: wiped when it goes.
  struct Prior {
    bool exists = false;
    bool hasClass = false;
    std::map<std::string, std::vector<std::string>> values;  // by method attribute; absent: none
    Prior() = default;
    Prior(Prior&&) = default;
    Prior& operator=(Prior&&) = default;
    ~Prior() {
      for (auto& [attribute, list] : values) {
        for (std::string& v : list) explicit_bzero(v.data(), v.size());
      }
    }
  };

  // The class and method attributes of the entry at dn, all their values.
  static Outcome ReadPrior(LDAP* ld, const std::string& dn, Prior* out) {
    char* attributes[kMethodAttributes.size() + 2] = {const_cast<char*>("objectClass")};
    for (std::size_t i = 0; i < kMethodAttributes.size(); ++i) {
      attributes[i + 1] = const_cast<char*>(kMethodAttributes[i]);
    }
    LDAPMessage* raw = nullptr;
    const int rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0, nullptr,
                                     nullptr, nullptr, LDAP_NO_LIMIT, &raw);
    const MessagePtr result(raw);
    Prior prior;
    if (rc == LDAP_NO_SUCH_OBJECT) {
      *out = std::move(prior);
      return {};
    }
    if (rc != LDAP_SUCCESS) return ldap::OutcomeOf(ld, rc, "read " + dn);
    LDAPMessage* entry = ldap_first_entry(ld, result.get());
    if (entry == nullptr) {
      *out = std::move(prior);
      return {};
    }
    prior.exists = true;
    for (const char* attribute : kMethodAttributes) {
      const ValuesPtr values(ldap_get_values_len(ld, entry, attribute));
      if (values == nullptr) continue;
      std::vector<std::string>& list = prior.values[attribute];
      for (berval** v = values.get(); *v != nullptr; ++v) list.emplace_back((*v)->bv_val, (*v)->bv_len);
    }
    const ValuesPtr classes(ldap_get_values_len(ld, entry, "objectClass"));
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

  // Every user of a batch, or none. slapd's LDAP transactions are not used: a
  // transaction that fails (one change refused) can bring the server down.
  // Instead every entry the batch touches is read first, the changes are made
  // one by one, and when one fails those already made are undone by writing
  // back what was read (an entry the batch made is removed). Between the steps
  // the changes are visible one at a time: a reader may see some users of a
  // failing batch changed for a moment, and a write by another host to one of
  // those users between our change and its undoing is overwritten by the
  // undoing. An import is an operator's rare act; that is the accepted cost.
  // When the undoing itself fails, the message names the users left changed.
  Status StoreAll(const std::vector<std::pair<std::string, std::string>>& named,
                  const std::vector<std::pair<std::string, UserRecord>>& users) {
    std::map<std::string, Prior> priors;  // by DN; a user named twice is read once
    // Names, not structured bindings: the lambdas below capture them, which
    // clang before 16 refuses for bindings.
    for (const auto& pair : named) {
      const std::string& dn = pair.second;
      if (priors.count(dn) != 0) continue;
      Prior prior;
      const Outcome read = pool_.Run([&](LDAP* ld) { return ReadPrior(ld, dn, &prior); });
      if (!read.ok()) return StatusOf({read.code, read.message + "; nothing was stored"}, Result::kFailed);
      priors.emplace(dn, std::move(prior));
    }

    std::vector<std::pair<std::string, std::string>> touched;  // user, DN; in the order first changed
    std::map<std::string, bool> present;                       // by DN: the entry is there now
    for (const auto& [dn, prior] : priors) present[dn] = prior.exists;
    for (std::size_t i = 0; i < users.size(); ++i) {
      const std::string& user = named[i].first;
      const std::string& dn = named[i].second;
      Prior& prior = priors.at(dn);
      bool& there = present.at(dn);
      unsigned attempt = 0;
      const Outcome stored = pool_.Run([&](LDAP* ld) {
        const bool rerun = attempt++ > 0;
        LDAPControl* controls[] = {PermissiveModify(), nullptr};
        Change update = UpdateOf(users[i].second);
        if (there) {
          const int rc = ldap_modify_ext_s(ld, dn.c_str(), update.Mods(), controls, nullptr);
          return ldap::OutcomeOf(ld, rc, "modify " + dn);
        }
        Change entry = NewEntryOf(user, users[i].second);
        int rc = ldap_add_ext_s(ld, dn.c_str(), entry.Mods(), nullptr, nullptr);
        if (rc == LDAP_ALREADY_EXISTS) {
          // Another host made the entry since it was read: undoing must then
          // write back what it holds now, not remove it. On a second run
          // after a broken connection our own first add may have made it, and
          // it stays to be removed.
          if (!rerun) {
            Prior now;
            const Outcome read = ReadPrior(ld, dn, &now);
            if (!read.ok()) return read;
            prior = std::move(now);
          }
          rc = ldap_modify_ext_s(ld, dn.c_str(), update.Mods(), controls, nullptr);
        }
        return ldap::OutcomeOf(ld, rc, "add " + dn);
      });
      const bool first = std::none_of(touched.begin(), touched.end(), [&](const auto& t) { return t.second == dn; });
      // A server that went away may or may not have made the change: undo it too.
      if (first && (stored.ok() || stored.unavailable())) touched.emplace_back(user, dn);
      if (stored.ok()) {
        there = true;
        continue;
      }
      std::string leftChanged;
      for (auto t = touched.rbegin(); t != touched.rend(); ++t) {
        const Prior& before = priors.at(t->second);
        const Outcome undone = pool_.Run([&](LDAP* ld) {
          if (!before.exists) {
            const int rc = ldap_delete_ext_s(ld, t->second.c_str(), nullptr, nullptr);
            return ldap::OutcomeOf(ld, rc == LDAP_NO_SUCH_OBJECT ? LDAP_SUCCESS : rc, "remove " + t->second);
          }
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
    return Ok();
  }

  ldap::Pool pool_;
  const std::string base_;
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
  std::string& bytes = text.mutableText();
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

  auto directory = std::make_unique<LdapDirectory>(std::move(settings), options.ldapBase, options.poolSize);
  if (std::string refused = directory->Probe(); !refused.empty()) {
    *error = refused;
    return nullptr;
  }
  return directory;
}

}  // namespace vesk::directory
