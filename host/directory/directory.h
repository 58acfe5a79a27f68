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
#include <string.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

  // A record holds a user's plain password and hashes: each copy wipes them
  // when it goes. Declaring this leaves the record copied where it was moved,
  // which is the point: a moved-from short string keeps its bytes in place.
  ~UserRecord() {
    Wipe(password);
    Wipe(passwordHash);
    Wipe(galtHash);
    Wipe(galtSalt);
  }

 private:
  template <typename Buffer>
  static void Wipe(std::optional<Buffer>& value) {
    if (value && !value->empty()) explicit_bzero(value->data(), value->size());
  }
};

// Lays the fields that are set in `update` over `base`.
void Overlay(UserRecord& base, const UserRecord& update);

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
};

struct Status {
  Result result = Result::kOk;
  std::string message;  // for people: what failed and why; empty on kOk
  bool ok() const { return result == Result::kOk; }
};

struct OpenOptions {
  // A file path, or one or more LDAP URLs separated by spaces, tried in turn.
  std::string location;
  // SQLite: create the file (mode 0600: it holds synced plain passwords) when it
  // does not exist. Only `user set` and `user import` create; every other use of
  // a missing file is an error.
  bool create = false;
  // LDAP: users are uid=NAME,<ldapBase>; the host binds as ldapBindDn with the
  // password read from ldapPasswordFile; ldapCa verifies the server (ldaps, or
  // StartTLS on ldap://).
  std::string ldapBase;
  std::string ldapBindDn;
  std::string ldapPasswordFile;
  std::string ldapCa;
  // Connections kept for concurrent callers.
  unsigned poolSize = 4;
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
  // Removes the named fields (an OR of Field) from the user's record.
  virtual Status Clear(const std::string& user, unsigned fields) = 0;
  // Removes the user's record (for LDAP: only the method's object class and attributes).
  virtual Status Delete(const std::string& user) = 0;
  // Every user with a record, sorted by name.
  virtual Status List(std::vector<std::pair<std::string, UserRecord>>* out) = 0;
  // Put for many users: all are stored or none. (LDAP undoes the changes made
  // when one fails; should the undoing fail, the message names who stays changed.)
  virtual Status PutMany(const std::vector<std::pair<std::string, UserRecord>>& users) = 0;
};

// The two stores, for Open.
std::unique_ptr<Directory> OpenSqlite(const OpenOptions& options, std::string* error);
std::unique_ptr<Directory> OpenLdap(const OpenOptions& options, std::string* error);
bool IsLdapLocation(const std::string& location);

}  // namespace vesk::directory
