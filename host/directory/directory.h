// The directory behind a host: users' records, read when an attempt starts and
// written when a module stores a synced password, and managed by `veskhost user`.
//
// One interface, two stores: an SQLite file (the embedded default, one machine)
// and an LDAP directory (several hosts sharing replicated servers). Open picks
// the store from the location: ldap://, ldaps:// or ldapi:// URLs select LDAP,
// anything else is a file path.
//
// A Directory is shared by every attempt thread of a host: each call is safe
// from any thread and takes a connection from the store's own small pool for
// its duration. A write returns kOk only after the store confirmed it (an
// SQLite commit with synchronous=FULL, an LDAP modify result), so a host may
// acknowledge a sync to its module as soon as Put returns.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "osa/secure.h"

namespace vesk::directory {

using Bytes = std::vector<std::uint8_t>;

// What the directory holds for one user.
struct UserRecord {
  std::optional<std::string> password;         // the framework's password value (UTF-8 here, UCS-2 in the framework)
  bool passwordFlag = false;                   // bit 0 of the password value's flag word
  std::optional<Bytes> passwordHash;           // "Password Hash", type byte first
  std::optional<std::uint32_t> passwordFlags;  // "Password Flags"
  std::optional<Bytes> galtHash;
  std::optional<Bytes> galtSalt;               // 4 bytes, with galtHash
  // Set by a store that presented passwordHash from a value of its own (an LDAP
  // entry's userPassword) rather than from the method's attribute.
  bool passwordHashFromUserPassword = false;
  // Which stored record this was read from (an SQLite row, an LDAP entry's
  // entryUUID); set by Get and List. Sync writes there only.
  std::string identity;
  // The user's own name as the directory holds it (an entry's uid, a row's
  // name), which may differ from the name typed; set by Get and List.
  std::string name;
  // Set when the record's password is the site's (an LDAP entry's
  // userPassword, an SQLite record's imported "Password Hash") or a synced
  // copy of it: the fingerprint of the site's values a sync of this record is
  // bound to. A copy is used only while those values stay as they were; empty
  // for the method's own values, which are not bound.
  std::string syncedFrom;
  // The passwordHash is the site's own value (`user import` of its
  // userPassword) rather than one the operator or a sync set: Put and PutMany
  // take it so, and a password later synced from it is a copy bound to it,
  // which a new value imported in its place or its removal ends. The SQLite
  // directory keeps it and Get sets it; LDAP, which keeps the site's values
  // in userPassword itself, writes the method's own value and ignores it.
  bool passwordHashFromSite = false;
  // Set by List for a user whose only passwords are the site's in forms the
  // method cannot check ("{CRYPT}$6$"): listed so that no user goes unseen,
  // though the record holds nothing to log in with.
  std::string uncheckable;
  // Set by Get when the site's lockout policy holds the account locked now:
  // why, for the log ("locked by an administrator until unlocked", "locked
  // after failed logins until 2026-12-13T16:05:00Z"). Empty while it may log
  // in. A host runs a locked user's attempt as a wrong password's (see
  // lockout.h), so that the client learns nothing of the lock.
  std::string locked;
  // Set by Get when the record holds what a success clears (recorded failures,
  // a lock that has run out): RecordSuccess may skip its work without it.
  bool failuresRecorded = false;

  // A record holds a user's plain password and hashes: each copy wipes them
  // when it goes. Declaring this leaves the record copied where it was moved,
  // which is the point: a moved-from short string keeps its bytes in place.
  ~UserRecord() {
    osa::Wipe(password);
    osa::Wipe(passwordHash);
    osa::Wipe(galtHash);
    osa::Wipe(galtSalt);
  }
};

// Lays the fields that are set in `update` over `base`.
void Overlay(UserRecord& base, const UserRecord& update);

// For the stores' Reseal: why `fields` cannot be re-sealed over the record
// `read`, or "" when they can.
inline std::string ResealRefusal(const UserRecord& read, const UserRecord& fields) {
  if (!fields.password && !fields.passwordHash) return "nothing to re-seal";
  if (fields.password && !read.password) return "the record read holds no password value to re-seal";
  if (fields.passwordHash && (!read.passwordHash || read.passwordHashFromUserPassword)) {
    return "the record read holds no \"Password Hash\" value of the method's own to re-seal";
  }
  return {};
}

// For the stores' Reseal: whether `held` still holds, byte for byte, the
// values of `read` that `fields` replaces.
inline bool HoldsWhatWasRead(const UserRecord& held, const UserRecord& read, const UserRecord& fields) {
  return (!fields.password || held.password == read.password) &&
         (!fields.passwordHash || (held.passwordHash == read.passwordHash && !held.passwordHashFromUserPassword));
}

// The fields of a record, for Clear.
enum Field : unsigned {
  kFieldPassword = 1u << 0,       // password and passwordFlag
  kFieldPasswordHash = 1u << 1,
  kFieldPasswordFlags = 1u << 2,
  kFieldGalt = 1u << 3,           // galtHash and galtSalt
};

enum class Result {
  kOk,
  kNoSuchUser,    // Get, Clear, Delete: the user has no record
  kUnavailable,   // no directory server answered (LDAP), or the file cannot be reached
  kFailed,        // the store refused the operation (a constraint, a trigger, access rights, ...)
  kChanged,       // Reseal: the values it would replace are no longer those read
};

struct Status {
  Status(Result r = Result::kOk, std::string m = {}) : result(r), message(std::move(m)) {}
  Result result;
  std::string message;  // for people: what failed and why; empty on kOk
  // PutMany on LDAP: the users the site's directory holds no entry for, left out.
  std::vector<std::string> notFound;
  bool ok() const { return result == Result::kOk; }
};

struct OpenOptions {
  // A file path, or one or more LDAP URLs separated by spaces, tried in turn.
  std::string location;
  // SQLite: create the file (mode 0600: it holds synced plain passwords) when it
  // does not exist. Only `user set` and `user import` create; every other use of
  // a missing file is an error.
  bool create = false;
  // LDAP: the host binds as ldapBindDn with the
  // password read from ldapPasswordFile; ldapCa verifies the server (ldaps, or
  // StartTLS on ldap://).
  std::string ldapBase;
  // LDAP: the filter that finds a user's entry anywhere under ldapBase, %s
  // standing for the name (escaped as a filter value).
  std::string ldapFilter = "(uid=%s)";
  // LDAP: the password-policy entry that holds for an entry naming none of
  // its own (pwdPolicySubentry); empty: none. A server keeps its default in
  // its configuration, which the service account cannot read.
  std::string ldapPpolicyDn;
  // LDAP: how long a policy entry read is used before it is read again.
  std::chrono::milliseconds ldapPolicyRefresh{60000};
  // SQLite: a lockout policy of the file's own, off while sqliteMaxFailures
  // is 0: that many failed logins within sqliteFailureCountInterval (0: any
  // since the last success) lock the account for sqliteLockoutDuration; a
  // success clears the count.
  unsigned sqliteMaxFailures = 0;
  std::chrono::seconds sqliteFailureCountInterval{0};
  std::chrono::seconds sqliteLockoutDuration{0};
  std::string ldapBindDn;
  std::string ldapPasswordFile;
  std::string ldapCa;
  // Connections kept for concurrent callers.
  unsigned poolSize = 4;
  // The longest a call waits, for a connection of the pool, for a file
  // another writer holds, or for a server's answer: past it the call fails as
  // kUnavailable rather than hold up its caller.
  std::chrono::milliseconds waitLimit{10000};
};

class Directory {
 public:
  // The store the location names; nullptr with *error when it cannot be opened.
  static std::unique_ptr<Directory> Open(const OpenOptions& options, std::string* error);
  virtual ~Directory() = default;

  // The user's record into *out.
  virtual Status Get(const std::string& user, UserRecord* out) = 0;
  // Creates the user, or lays the set fields over the stored record, in one transaction.
  virtual Status Put(const std::string& user, const UserRecord& fields) = 0;
  // Lays a synced password over the record `read` came from (by its
  // identity), and only while that record exists: never creates one, and a
  // record deleted or replaced since the read is kNoSuchUser.
  virtual Status Sync(const UserRecord& read, const UserRecord& fields) = 0;
  // Writes the password value and the method's own "Password Hash" value set
  // in `fields` (the values `read` holds, sealed again) over the record `read`
  // came from, and only while that record still holds byte for byte the
  // values `read` holds for them, checked and written as one change: a value
  // another host synced since the read is newer and stays, and the answer is
  // kChanged. Nothing else of the record changes (the password's flag, a
  // synced copy's binding to the site's values). A record deleted or replaced
  // since the read is kNoSuchUser; `fields` setting a value `read` does not
  // hold, or a "Password Hash" the store presented from userPassword, is kFailed.
  virtual Status Reseal(const UserRecord& read, const UserRecord& fields) = 0;
  // Removes the named fields (an OR of Field) from the user's record.
  virtual Status Clear(const std::string& user, unsigned fields) = 0;
  // Removes the user's record (for LDAP: only the method's object class and attributes).
  virtual Status Delete(const std::string& user) = 0;
  // Every user with a record, sorted by name.
  virtual Status List(std::vector<std::pair<std::string, UserRecord>>* out) = 0;
  // Put for many users: all are stored or none. (LDAP undoes the changes made
  // when one fails; should the undoing fail, the message names who stays changed.)
  virtual Status PutMany(const std::vector<std::pair<std::string, UserRecord>>& users) = 0;

  // For the server hosts' decoys of unknown users: a secret all hosts of this
  // directory share, made at random (kHostSecretSize bytes) the first time
  // one asks, kept apart from the users' records where only the hosts' own
  // account may read it. A store that keeps none answers kFailed (the default).
  virtual Status HostSecret(Bytes* out) {
    (void)out;
    return Status{Result::kFailed, "this directory keeps no host secret"};
  }

  // The site's lockout policy, applied by the hosts where the directory does
  // not apply it itself (slapd counts only failed binds). Get reports a lock
  // in the record's `locked`; these two are told how a login that ran against
  // `read` (Get's record) ended. A failure counts against the policy and locks
  // the account when the policy's count is reached; a success clears the count,
  // as a bind would. For an unknown user `read` has no identity: the store
  // spends the directory work a known user's call would and writes nothing,
  // so that neither call tells the two apart. Hosts call them after the
  // verdict has gone out; each waits no longer than the store's waitLimit.
  // A store without a policy does nothing (the default).
  virtual Status RecordFailure(const UserRecord& read) {
    (void)read;
    return {};
  }
  virtual Status RecordSuccess(const UserRecord& read) {
    (void)read;
    return {};
  }
};

inline constexpr std::size_t kHostSecretSize = 32;

// The two stores, for Open.
std::unique_ptr<Directory> OpenSqlite(const OpenOptions& options, std::string* error);
std::unique_ptr<Directory> OpenLdap(const OpenOptions& options, std::string* error);
bool IsLdapLocation(const std::string& location);

}  // namespace vesk::directory
