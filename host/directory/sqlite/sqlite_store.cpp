// The directory as an SQLite file. WAL mode lets readers go on while one writer
// commits; every change is one BEGIN IMMEDIATE transaction, so two writers (two
// attempt threads, or two processes on one file) take turns and neither works
// from a stale record; synchronous=FULL makes a commit that returned survive a
// crash. A few connections are kept for concurrent callers: each costs about
// 100 KiB, so not one per attempt. Each keeps its statements prepared: a
// login reads one record, and preparing the query again each time cost more
// than running it.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "host/directory/directory.h"
#include "host/directory/fingerprint.h"
#include "host/directory/lockout.h"
#include "host/directory/names.h"
#include "host/directory/pool.h"

namespace vesk::directory {

namespace {

// How long a connection sleeps between looks at a file another writer holds.
constexpr std::chrono::milliseconds kBusyPauseLongest{20};

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS users ("
    " name TEXT PRIMARY KEY,"
    " password TEXT,"
    " password_flag INTEGER NOT NULL DEFAULT 0,"
    " password_hash BLOB,"
    " password_flags INTEGER,"
    " galt_hash BLOB,"
    " galt_salt BLOB,"
    " made INTEGER,"
    " name_key TEXT,"
    " site_hash INTEGER NOT NULL DEFAULT 0,"
    " synced_from TEXT,"
    " locked_at INTEGER,"
    " failures TEXT)";

// Files made before a record had an identity of its own, names matched as
// LDAP matches uid and synced copies were bound to the site's value get the
// columns added; their rows are given keys at open. site_hash: password_hash
// holds the site's value (imported); synced_from: the password is a copy
// synced from it, bound to this fingerprint of it.
constexpr const char* kAddedColumns[][2] = {
    {"made", "ALTER TABLE users ADD COLUMN made INTEGER"},
    {"name_key", "ALTER TABLE users ADD COLUMN name_key TEXT"},
    {"site_hash", "ALTER TABLE users ADD COLUMN site_hash INTEGER NOT NULL DEFAULT 0"},
    {"synced_from", "ALTER TABLE users ADD COLUMN synced_from TEXT"},
    {"locked_at", "ALTER TABLE users ADD COLUMN locked_at INTEGER"},
    {"failures", "ALTER TABLE users ADD COLUMN failures TEXT"}};
constexpr const char* kNameKeyIndex = "CREATE INDEX IF NOT EXISTS users_by_name_key ON users (name_key)";

constexpr const char* kSelectColumns =
    "SELECT name, password, password_flag, password_hash, password_flags, galt_hash, galt_salt, rowid, made,"
    " site_hash, synced_from, locked_at, failures FROM users";

// A record's identity: the row's key and the random number it was made with,
// so that a row key SQLite gives again to a record made later (after the last
// row was deleted) is not taken for it.
std::string IdentityOf(sqlite3_int64 row, sqlite3_int64 made) {
  return std::to_string(row) + ":" + std::to_string(made);
}

sqlite3_int64 RowOf(const std::string& identity) {
  sqlite3_int64 row = 0;
  std::from_chars(identity.data(), identity.data() + identity.size(), row);
  return row;
}

// The lockout policy's state as a row keeps it: the lock time and the failure
// times, in microseconds since the epoch (the failures space-separated).
std::int64_t MicrosOf(lockout::Time t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}
lockout::Time TimeOf(std::int64_t micros) { return lockout::Time(std::chrono::microseconds(micros)); }

std::string FailuresText(const std::vector<lockout::Time>& failures) {
  std::string text;
  for (const lockout::Time t : failures) text += (text.empty() ? "" : " ") + std::to_string(MicrosOf(t));
  return text;
}

std::vector<lockout::Time> FailuresOf(const std::string& text) {
  std::vector<lockout::Time> failures;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    std::int64_t micros = 0;
    const auto [stop, ec] = std::from_chars(at, end, micros);
    if (ec != std::errc()) break;
    failures.push_back(TimeOf(micros));
    at = stop;
    while (at < end && *at == ' ') ++at;
  }
  return failures;
}

// The site's values a synced copy in the record is bound to: its imported
// "Password Hash", as stored.
std::vector<std::string> SiteValues(const UserRecord& r) {
  if (!r.passwordHashFromSite || !r.passwordHash) return {};
  return {std::string(r.passwordHash->begin(), r.passwordHash->end())};
}

// A password that is a synced copy (syncedFrom set) of a site value since
// replaced or removed is no longer the user's: it goes, so that the login is
// checked against the site's value there now and a write leaves it out.
void DropStaleCopy(UserRecord& r) {
  if (!r.password || r.syncedFrom.empty() || FingerprintMatches(r.syncedFrom, SiteValues(r))) return;
  osa::Wipe(r.password);
  r.password.reset();
  r.passwordFlag = false;
  r.syncedFrom.clear();
}

// The record as the store presents a row: a stale copy left out, and a
// record whose password is the site's value bound, for the sync of a login
// checked against it, to that value as it is now.
void Present(UserRecord& r) {
  DropStaleCopy(r);
  if (!r.password && r.passwordHashFromSite) r.syncedFrom = NewFingerprint(SiteValues(r));
}

Status Failure(sqlite3* db, const std::string& what) {
  const int code = sqlite3_errcode(db);
  const Result result = (code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_CANTOPEN ||
                         code == SQLITE_IOERR)
                            ? Result::kUnavailable
                            : Result::kFailed;
  return Status{result, what + sqlite3_errmsg(db)};
}

// One connection of the pool and the statements prepared on it, kept until
// the connection closes. Used by one thread at a time, whose deadline bounds
// every wait for a file another writer holds: SQLite's own busy time-out would
// let a held file keep a login waiting past every limit of the host.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) { sqlite3_busy_handler(db_, &Connection::Busy, this); }
  ~Connection() {
    for (auto& [sql, stmt] : prepared_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* db() const { return db_; }
  void set_deadline(Deadline deadline) { deadline_ = deadline; }
  // The statement for sql, prepared on first use; null when it cannot be.
  sqlite3_stmt* Prepared(const std::string& sql) {
    if (auto it = prepared_.find(sql); it != prepared_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return nullptr;
    }
    prepared_.emplace(sql, stmt);
    return stmt;
  }

 private:
  // Waits a little and tries again while the deadline allows; the pauses grow
  // from 1 ms, as the file is mostly held for one short commit.
  static int Busy(void* self, int tries) {
    const auto* c = static_cast<const Connection*>(self);
    const std::chrono::milliseconds left = Remaining(c->deadline_);
    if (left.count() == 0) return 0;
    const std::chrono::milliseconds pause(std::min<long long>(1LL << std::min(tries, 5), kBusyPauseLongest.count()));
    std::this_thread::sleep_for(std::min(pause, left));
    return 1;
  }

  sqlite3* db_;
  Deadline deadline_ = Clock::now();
  std::map<std::string, sqlite3_stmt*> prepared_;
};

// A use of a connection's prepared statement, reset and its values unbound
// on every path: a statement left stepping would hold its read snapshot, and
// its bound copies of passwords would stay with it.
class Statement {
 public:
  Statement(Connection* c, const std::string& sql) : stmt_(c->Prepared(sql)) {}
  ~Statement() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  int Step() { return sqlite3_step(stmt_); }

  void BindText(int i, const std::optional<std::string>& v) {
    if (v) sqlite3_bind_text(stmt_, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    else sqlite3_bind_null(stmt_, i);
  }
  void BindBlob(int i, const std::optional<Bytes>& v) {
    if (v) sqlite3_bind_blob(stmt_, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    else sqlite3_bind_null(stmt_, i);
  }
  void BindRow(int i, sqlite3_int64 row) { sqlite3_bind_int64(stmt_, i, row); }
  void BindBool(int i, bool v) { sqlite3_bind_int(stmt_, i, v ? 1 : 0); }
  void BindInt(int i, const std::optional<std::uint32_t>& v) {
    if (v) sqlite3_bind_int64(stmt_, i, *v);
    else sqlite3_bind_null(stmt_, i);
  }
  // The record's stored fields as parameters first to first + 7, for the
  // columns password, password_flag, password_hash, password_flags,
  // galt_hash, galt_salt, site_hash and synced_from in that order. A
  // password's binding is kept only with the password.
  void BindRecord(int first, const UserRecord& r) {
    BindText(first, r.password);
    BindBool(first + 1, r.passwordFlag);
    BindBlob(first + 2, r.passwordHash);
    BindInt(first + 3, r.passwordFlags);
    BindBlob(first + 4, r.galtHash);
    BindBlob(first + 5, r.galtSalt);
    BindBool(first + 6, r.passwordHashFromSite && r.passwordHash);
    BindText(first + 7, r.password && !r.syncedFrom.empty() ? std::optional<std::string>(r.syncedFrom) : std::nullopt);
  }

  std::optional<Bytes> Blob(int i) {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
    return Bytes(p, p + sqlite3_column_bytes(stmt_, i));
  }
  std::optional<std::string> Text(int i) {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
  }
  // The lockout state of the current row, laid out as kSelectColumns.
  lockout::State LockState() {
    lockout::State state;
    if (sqlite3_column_type(stmt_, 11) != SQLITE_NULL) state.lockedAt = TimeOf(sqlite3_column_int64(stmt_, 11));
    state.failures = FailuresOf(Text(12).value_or(""));
    return state;
  }
  std::optional<std::uint32_t> Int(int i) {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    return static_cast<std::uint32_t>(sqlite3_column_int64(stmt_, i));
  }
  // The record of the current row, laid out as kSelectColumns, as the store
  // presents it (Present).
  UserRecord Record() {
    UserRecord r;
    r.password = Text(1);
    r.passwordFlag = sqlite3_column_int(stmt_, 2) != 0;
    r.passwordHash = Blob(3);
    r.passwordFlags = Int(4);
    r.galtHash = Blob(5);
    r.galtSalt = Blob(6);
    r.name = Text(0).value_or("");
    r.identity = IdentityOf(sqlite3_column_int64(stmt_, 7), sqlite3_column_int64(stmt_, 8));
    r.passwordHashFromSite = sqlite3_column_int(stmt_, 9) != 0 && r.passwordHash;
    if (r.password) r.syncedFrom = Text(10).value_or("");
    Present(r);
    return r;
  }

 private:
  sqlite3_stmt* stmt_;
};

bool Exec(sqlite3* db, const char* sql, std::string* error) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    *error = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return false;
  }
  return true;
}

// The record of the row the statement stands on; its identity is the row's
// key. With `state`, the row's lockout state too.
Status RowRecord(Statement& st, sqlite3* db, int rc, const std::string& missing, UserRecord* out,
                 lockout::State* state = nullptr) {
  if (rc == SQLITE_DONE) return Status{Result::kNoSuchUser, missing};
  if (rc != SQLITE_ROW) return Failure(db, "");
  *out = st.Record();
  if (state != nullptr) *state = st.LockState();
  return Status{};
}

// The user's record on this connection, found by the name's key: kOk with
// *out, kNoSuchUser, or kFailed when names that are one user under the
// matching rule name two records (a file from before it; `user list` names them).
Status Read(Connection* c, const std::string& user, UserRecord* out, lockout::State* state = nullptr) {
  Statement st(c, std::string(kSelectColumns) + " WHERE name_key = ? ORDER BY name LIMIT 2");
  if (!st.ok()) return Failure(c->db(), "");
  st.BindText(1, NameKey(user));
  const Status found = RowRecord(st, c->db(), st.Step(), "no user \"" + user + "\"", out, state);
  if (!found.ok()) return found;
  const int next = st.Step();
  if (next == SQLITE_ROW) {
    return Status{Result::kFailed, "\"" + out->name + "\" and \"" + st.Text(0).value_or("") + "\" are one user \"" +
                                       user + "\" (names match ignoring case and extra spaces); delete one"};
  }
  if (next != SQLITE_DONE) return Failure(c->db(), "");
  return found;
}

// What finding a row costs, spent for a name that found none: the row at or
// after the given key (a user read before) is fetched and made a record, as a
// found user's is, and dropped, so that the time of a read does not tell
// which names have a row. Nothing of it is kept, and nothing fails the read.
void ReadStandIn(Connection* c, sqlite3_int64 row, bool withState) {
  Statement st(c, std::string(kSelectColumns) + " WHERE rowid >= ? ORDER BY rowid LIMIT 1");
  if (!st.ok()) return;
  st.BindRow(1, row);
  if (st.Step() != SQLITE_ROW) return;
  UserRecord r = st.Record();
  if (withState) (void)st.LockState();
  if (r.password) osa::Wipe(*r.password);
  if (r.passwordHash) osa::Wipe(r.passwordHash->data(), r.passwordHash->size());
  // A found name's read steps once more and finds no second row, cheaply: so
  // does this one, held to one row, since fetching a second would cost more.
  (void)st.Step();
}

// Writes every field of record to the row with the given key.
Status WriteRow(Connection* c, sqlite3_int64 row, const UserRecord& record) {
  Statement st(c,
               "UPDATE users SET password = ?, password_flag = ?, password_hash = ?, password_flags = ?,"
               " galt_hash = ?, galt_salt = ?, site_hash = ?, synced_from = ? WHERE rowid = ?");
  if (!st.ok()) return Failure(c->db(), "");
  st.BindRecord(1, record);
  st.BindRow(9, row);
  if (st.Step() != SQLITE_DONE) return Failure(c->db(), "");
  return Status{};
}

// Lays `fields` over the user's record (a new one when there is none); the
// caller holds the write transaction. A password set here is the
// operator's own, bound to nothing; a synced copy of the site's value goes
// when the value it was proven against is replaced (by another imported
// one, or by the operator's own).
Status Merge(Connection* c, const std::string& user, const UserRecord& fields) {
  UserRecord merged;
  const Status read = Read(c, user, &merged);
  if (!read.ok() && read.result != Result::kNoSuchUser) return read;
  Overlay(merged, fields);
  if (fields.password) merged.syncedFrom.clear();
  DropStaleCopy(merged);
  if (read.ok()) return WriteRow(c, RowOf(merged.identity), merged);
  Statement st(c,
               "INSERT INTO users (name, name_key, made, password, password_flag, password_hash, password_flags,"
               " galt_hash, galt_salt, site_hash, synced_from) VALUES (?, ?, random(), ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st.ok()) return Failure(c->db(), "");
  st.BindText(1, user);
  st.BindText(2, NameKey(user));
  st.BindRecord(3, merged);
  if (st.Step() != SQLITE_DONE) return Failure(c->db(), "");
  return Status{};
}

// Lays `fields` over the row `read` came from, and only over it: a record
// deleted since it was read stays deleted, and one made again under the same
// name since is another record. A password synced from the site's value is
// bound to that value as the attempt read it (so a value imported meanwhile
// ends the copy at once); a synced "Password Hash" takes the place of the
// site's value it was proven against. The caller holds the write transaction.
Status MergeInto(Connection* c, const UserRecord& read, const UserRecord& fields) {
  Statement st(c, std::string(kSelectColumns) + " WHERE rowid = ?");
  if (!st.ok()) return Failure(c->db(), "");
  st.BindRow(1, RowOf(read.identity));
  UserRecord merged;
  const Status found = RowRecord(st, c->db(), st.Step(), "the record read for this attempt is gone", &merged);
  if (!found.ok()) return found;
  if (merged.identity != read.identity) {
    return Status{Result::kNoSuchUser, "the record read for this attempt is gone (another was made in its place)"};
  }
  Overlay(merged, fields);
  if (fields.password) merged.syncedFrom = read.syncedFrom;
  if (fields.passwordHash) merged.passwordHashFromSite = !read.syncedFrom.empty();
  DropStaleCopy(merged);
  return WriteRow(c, RowOf(read.identity), merged);
}

// Writes the values of `fields` over the row `read` came from while the row
// holds what `read` held for them; the caller holds the write transaction,
// so no writer comes between the comparison and the write.
Status ResealRow(Connection* c, const UserRecord& read, const UserRecord& fields) {
  if (std::string why = ResealRefusal(read, fields); !why.empty()) return Status{Result::kFailed, why};
  Statement st(c, std::string(kSelectColumns) + " WHERE rowid = ?");
  if (!st.ok()) return Failure(c->db(), "");
  st.BindRow(1, RowOf(read.identity));
  UserRecord held;
  const Status found = RowRecord(st, c->db(), st.Step(), "the record read is gone", &held);
  if (!found.ok()) return found;
  if (held.identity != read.identity) {
    return Status{Result::kNoSuchUser, "the record read is gone (another was made in its place)"};
  }
  if (!HoldsWhatWasRead(held, read, fields)) {
    return Status{Result::kChanged, "\"" + held.name + "\" holds a newer value than the one read"};
  }
  // A synced copy bound to the site's value re-sealed here stays bound to it:
  // the value is the same, only its sealed bytes are new.
  std::optional<std::string> rebound;
  if (fields.passwordHash && held.passwordHashFromSite && held.password && !held.syncedFrom.empty()) {
    rebound = NewFingerprint({std::string(fields.passwordHash->begin(), fields.passwordHash->end())});
  }
  Statement update(c, std::string("UPDATE users SET password = ") + (fields.password ? "?1" : "password") +
                          ", password_hash = " + (fields.passwordHash ? "?2" : "password_hash") +
                          ", synced_from = " + (rebound ? "?4" : "synced_from") + " WHERE rowid = ?3");
  if (!update.ok()) return Failure(c->db(), "");
  if (fields.password) update.BindText(1, fields.password);
  if (fields.passwordHash) update.BindBlob(2, fields.passwordHash);
  update.BindRow(3, RowOf(read.identity));
  if (rebound) update.BindText(4, rebound);
  if (update.Step() != SQLITE_DONE) return Failure(c->db(), "");
  return Status{};
}

// Whether the users table has the column.
bool HasColumn(sqlite3* db, const char* column, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM pragma_table_info('users') WHERE name = ?", -1, &stmt, nullptr) !=
      SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  sqlite3_bind_text(stmt, 1, column, -1, SQLITE_STATIC);
  const bool has = sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  return has;
}

// Brings a file made by an earlier version up to this one, in one transaction:
// the added columns, every row's name key, and the index over them.
bool Upgrade(sqlite3* db, std::string* error) {
  if (!Exec(db, "BEGIN IMMEDIATE", error)) return false;
  bool good = true;
  for (const auto& [column, add] : kAddedColumns) {
    if (good && !HasColumn(db, column, error)) good = error->empty() && Exec(db, add, error);
  }
  std::vector<std::pair<sqlite3_int64, std::string>> unkeyed;
  if (good) {
    sqlite3_stmt* stmt = nullptr;
    good = sqlite3_prepare_v2(db, "SELECT rowid, name FROM users WHERE name_key IS NULL", -1, &stmt, nullptr) ==
           SQLITE_OK;
    while (good && sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      unkeyed.emplace_back(sqlite3_column_int64(stmt, 0),
                           std::string(name != nullptr ? name : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1))));
    }
    sqlite3_finalize(stmt);
  }
  for (const auto& [row, name] : unkeyed) {
    if (!good) break;
    sqlite3_stmt* stmt = nullptr;
    good = sqlite3_prepare_v2(db, "UPDATE users SET name_key = ? WHERE rowid = ?", -1, &stmt, nullptr) == SQLITE_OK;
    const std::string key = NameKey(name);
    if (good) {
      sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 2, row);
      good = sqlite3_step(stmt) == SQLITE_DONE;
    }
    sqlite3_finalize(stmt);
  }
  good = good && Exec(db, kNameKeyIndex, error) && Exec(db, "COMMIT", error);
  if (!good) {
    if (error->empty()) *error = sqlite3_errmsg(db);
    std::string ignored;
    Exec(db, "ROLLBACK", &ignored);
  }
  return good;
}

// Opens one connection to an existing file, set up for this store.
sqlite3* Connect(const std::string& path, std::chrono::milliseconds waitLimit, std::string* error) {
  sqlite3* db = nullptr;
  // NOMUTEX: a connection is leased to one thread at a time by the pool.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    *error = "cannot open directory file " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  // Even a first statement may find the file held by another process (one
  // checkpointing it as it closes): it waits, within the caller's limit,
  // until the connection's own busy handler takes over.
  sqlite3_busy_timeout(db, static_cast<int>(waitLimit.count()));
  // FULL: a change reported as stored is on disk. A per-connection setting.
  if (!Exec(db, "PRAGMA synchronous=FULL", error)) {
    *error = "directory file " + path + ": " + *error;
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

class SqliteDirectory final : public Directory {
 public:
  SqliteDirectory(std::string path, const OpenOptions& options, sqlite3* first)
      : path_(std::move(path)), waitLimit_(options.waitLimit), pool_(options.poolSize) {
    if (options.sqliteMaxFailures > 0) {
      lockout::Policy policy;
      policy.lockout = true;
      policy.maxFailure = options.sqliteMaxFailures;
      policy.failureCountInterval = options.sqliteFailureCountInterval;
      policy.lockoutDuration = options.sqliteLockoutDuration;
      policy_ = policy;
    }
    // The connection Open made is the pool's first.
    std::optional<Pool<Connection>::Lease> lease = pool_.Take(Clock::now());
    lease->Fill(std::make_unique<Connection>(first));
  }

  Status Get(const std::string& user, UserRecord* out) override {
    Lease lease(*this);
    if (!lease) return lease.status();
    lockout::State state;
    const Status read = Read(lease.get(), user, out, policy_ ? &state : nullptr);
    if (read.result == Result::kNoSuchUser) {
      ReadStandIn(lease.get(), standIn_.load(std::memory_order_relaxed), policy_.has_value());
      return read;
    }
    if (!read.ok()) return read;
    standIn_.store(RowOf(out->identity), std::memory_order_relaxed);
    if (policy_) {
      out->locked = lockout::LockedReason(*policy_, state, lockout::Clock::now());
      out->failuresRecorded = !state.failures.empty() || state.lockedAt.has_value();
    }
    return read;
  }

  // A failure counts against the policy and locks the account when the count
  // is reached; a locked account's failures change nothing. For an unknown
  // user (no identity) the same transaction reads a row that cannot exist and
  // writes nothing, so the two cost alike.
  Status RecordFailure(const UserRecord& read) override {
    if (!policy_) return Status{};
    return Write([&](Connection* c) {
      lockout::State state;
      UserRecord held;
      const Status found = HeldState(c, read, &held, &state);
      if (!found.ok()) return found.result == Result::kNoSuchUser ? Status{} : found;
      const lockout::Time now = lockout::Clock::now();
      if (!lockout::LockedReason(*policy_, state, now).empty()) return Status{};
      const lockout::FailureChange change = lockout::OnFailure(*policy_, state, now);
      std::erase_if(state.failures, [&](lockout::Time t) {
        return std::find(change.drop.begin(), change.drop.end(), t) != change.drop.end();
      });
      state.failures.push_back(change.failure);
      if (change.lock) state.lockedAt = change.lock;
      return WriteState(c, read, state);
    });
  }

  // A success clears the failures and a lock that has run out, as a bind would.
  Status RecordSuccess(const UserRecord& read) override {
    if (!policy_ || !read.failuresRecorded) return Status{};
    return Write([&](Connection* c) {
      lockout::State state;
      UserRecord held;
      const Status found = HeldState(c, read, &held, &state);
      if (!found.ok()) return found.result == Result::kNoSuchUser ? Status{} : found;
      const lockout::SuccessChange change = lockout::OnSuccess(*policy_, state, lockout::Clock::now());
      if (!change.any()) return Status{};
      if (change.clearFailures) state.failures.clear();
      if (change.clearLock) state.lockedAt.reset();
      return WriteState(c, read, state);
    });
  }

  Status Put(const std::string& user, const UserRecord& fields) override {
    return Write([&](Connection* c) { return Merge(c, user, fields); });
  }

  Status Sync(const UserRecord& read, const UserRecord& fields) override {
    return Write([&](Connection* c) { return MergeInto(c, read, fields); });
  }

  Status Reseal(const UserRecord& read, const UserRecord& fields) override {
    return Write([&](Connection* c) { return ResealRow(c, read, fields); });
  }

  Status PutMany(const std::vector<std::pair<std::string, UserRecord>>& users) override {
    return Write([&](Connection* c) {
      for (const auto& [user, fields] : users) {
        if (Status s = Merge(c, user, fields); !s.ok()) return Status{s.result, "user \"" + user + "\": " + s.message};
      }
      return Status{};
    });
  }

  Status Clear(const std::string& user, unsigned fields) override {
    return Write([&](Connection* c) {
      sqlite3* db = c->db();
      std::string set;
      if (fields & kFieldPassword) set += ", password = NULL, password_flag = 0, synced_from = NULL";
      if (fields & kFieldPasswordHash) {
        set += ", password_hash = NULL, site_hash = 0";
        // A copy synced from the site's value goes with the value.
        if (!(fields & kFieldPassword)) {
          set += ", password = CASE WHEN synced_from IS NULL THEN password END,"
                 " password_flag = CASE WHEN synced_from IS NULL THEN password_flag ELSE 0 END, synced_from = NULL";
        }
      }
      if (fields & kFieldPasswordFlags) set += ", password_flags = NULL";
      if (fields & kFieldGalt) set += ", galt_hash = NULL, galt_salt = NULL";
      // name = name keeps the statement whole when no field is named.
      UserRecord held;
      if (Status s = Read(c, user, &held); !s.ok()) return s;
      Statement st(c, "UPDATE users SET name = name" + set + " WHERE rowid = ?");
      if (!st.ok()) return Failure(db, "");
      st.BindRow(1, RowOf(held.identity));
      if (st.Step() != SQLITE_DONE) return Failure(db, "");
      if (sqlite3_changes(db) == 0) return Status{Result::kNoSuchUser, "no user \"" + user + "\""};
      return Status{};
    });
  }

  Status Delete(const std::string& user) override {
    return Write([&](Connection* c) {
      sqlite3* db = c->db();
      UserRecord held;
      if (Status s = Read(c, user, &held); !s.ok()) return s;
      Statement st(c, "DELETE FROM users WHERE rowid = ?");
      if (!st.ok()) return Failure(db, "");
      st.BindRow(1, RowOf(held.identity));
      if (st.Step() != SQLITE_DONE) return Failure(db, "");
      if (sqlite3_changes(db) == 0) return Status{Result::kNoSuchUser, "no user \"" + user + "\""};
      return Status{};
    });
  }

  // A table of its own, apart from the users (the file's mode, 0600, is what
  // keeps other accounts out). Two hosts that ask at once agree: the first
  // insert wins, and each reads back what stands.
  Status HostSecret(Bytes* out) override {
    Bytes fresh(kHostSecretSize);
    std::size_t got = 0;
    while (got < fresh.size()) {
      const ssize_t n = getrandom(fresh.data() + got, fresh.size() - got, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (errno != EINTR) {
        return Status{Result::kFailed, std::string("no random bytes for the host secret: ") + std::strerror(errno)};
      }
    }
    Status s = Write([&](Connection* c) {
      sqlite3* db = c->db();
      std::string error;
      if (!Exec(db,
                "CREATE TABLE IF NOT EXISTS host_secret (id INTEGER PRIMARY KEY CHECK (id = 1), secret BLOB NOT NULL)",
                &error)) {
        return Status{Result::kFailed, "cannot keep the host secret: " + error};
      }
      Statement insert(c, "INSERT OR IGNORE INTO host_secret (id, secret) VALUES (1, ?)");
      if (!insert.ok()) return Failure(db, "");
      insert.BindBlob(1, fresh);
      if (insert.Step() != SQLITE_DONE) return Failure(db, "");
      Statement read(c, "SELECT secret FROM host_secret WHERE id = 1");
      if (!read.ok() || read.Step() != SQLITE_ROW) return Failure(db, "");
      std::optional<Bytes> secret = read.Blob(0);
      if (!secret || secret->size() != kHostSecretSize) {
        return Status{Result::kFailed, "the stored host secret is not " + std::to_string(kHostSecretSize) + " bytes"};
      }
      *out = std::move(*secret);
      return Status{};
    });
    explicit_bzero(fresh.data(), fresh.size());
    return s;
  }

  Status List(std::vector<std::pair<std::string, UserRecord>>* out) override {
    Lease lease(*this);
    if (!lease) return lease.status();
    Statement st(lease.get(), std::string(kSelectColumns) + " ORDER BY name");
    sqlite3* db = lease.get()->db();
    if (!st.ok()) return Failure(db, "");
    out->clear();
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) out->emplace_back(*st.Text(0), st.Record());
    if (rc != SQLITE_DONE) return Failure(db, "");
    return Status{};
  }

 private:
  // A connection of the pool for one call, opened when none is idle; every
  // wait of the call, for the pool and for the file, ends at its deadline.
  class Lease {
   public:
    explicit Lease(SqliteDirectory& dir) {
      const Deadline deadline = Clock::now() + dir.waitLimit_;
      std::optional<Pool<Connection>::Lease> taken = dir.pool_.Take(deadline);
      if (!taken) {
        status_ = Status{Result::kUnavailable, "every connection to directory file " + dir.path_ +
                                                   " stayed busy for the wait limit"};
        return;
      }
      lease_ = std::move(*taken);
      if (lease_.get() == nullptr) {
        std::string error;
        sqlite3* db = Connect(dir.path_, dir.waitLimit_, &error);
        if (db == nullptr) {
          status_ = Status{Result::kUnavailable, error};
          return;
        }
        lease_.Fill(std::make_unique<Connection>(db));
      }
      lease_->set_deadline(deadline);
    }
    explicit operator bool() const { return lease_.get() != nullptr; }
    Connection* get() const { return lease_.get(); }
    Connection* operator->() const { return lease_.get(); }
    const Status& status() const { return status_; }

   private:
    Pool<Connection>::Lease lease_;
    Status status_;
  };

  // Runs `change` in one BEGIN IMMEDIATE transaction: IMMEDIATE takes the
  // write lock before the first read, so the change never works from a record
  // another writer is about to replace. Committed only when it succeeds.
  template <typename Change>
  Status Write(Change change) {
    Lease lease(*this);
    if (!lease) return lease.status();
    sqlite3* db = lease->db();
    std::string error;
    if (!Exec(db, "BEGIN IMMEDIATE", &error)) return Failure(db, "directory file " + path_ + ": ");
    Status s = change(lease.get());
    if (s.ok() && Exec(db, "COMMIT", &error)) return s;
    if (s.ok()) s = Failure(db, "directory file " + path_ + ": ");
    std::string ignored;
    Exec(db, "ROLLBACK", &ignored);
    return s;
  }

  // The lockout state of the row `read` came from; kNoSuchUser when it is
  // gone (or `read` names none: an unknown user's row 0, which no row has).
  static Status HeldState(Connection* c, const UserRecord& read, UserRecord* held, lockout::State* state) {
    Statement st(c, std::string(kSelectColumns) + " WHERE rowid = ?");
    if (!st.ok()) return Failure(c->db(), "");
    st.BindRow(1, RowOf(read.identity));
    const Status found = RowRecord(st, c->db(), st.Step(), "the record read is gone", held, state);
    if (found.ok() && held->identity != read.identity) return Status{Result::kNoSuchUser, "the record read is gone"};
    return found;
  }

  static Status WriteState(Connection* c, const UserRecord& read, const lockout::State& state) {
    Statement st(c, "UPDATE users SET locked_at = ?, failures = ? WHERE rowid = ?");
    if (!st.ok()) return Failure(c->db(), "");
    if (state.lockedAt) st.BindRow(1, MicrosOf(*state.lockedAt));
    else st.BindText(1, std::nullopt);
    st.BindText(2, state.failures.empty() ? std::nullopt : std::optional<std::string>(FailuresText(state.failures)));
    st.BindRow(3, RowOf(read.identity));
    if (st.Step() != SQLITE_DONE) return Failure(c->db(), "");
    return Status{};
  }

  const std::string path_;
  const std::chrono::milliseconds waitLimit_;
  Pool<Connection> pool_;
  std::optional<lockout::Policy> policy_;
  // The row an unknown name's read fetches in its stead: the last one found.
  std::atomic<sqlite3_int64> standIn_{0};
};

}  // namespace

std::unique_ptr<Directory> OpenSqlite(const OpenOptions& options, std::string* error) {
  const std::string& path = options.location;
  // Nothing unlocks a file's account but the end of its lock.
  if (options.sqliteMaxFailures > 0 && options.sqliteLockoutDuration.count() <= 0) {
    *error = "a lockout of directory file " + path + " needs a lock duration above 0";
    return nullptr;
  }
  // The file is made here rather than by SQLite, whose mode follows the umask;
  // SQLite gives its journal and WAL files the mode of the file.
  if (options.create) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      *error = "cannot create directory file " + path + ": " + std::strerror(errno);
      return nullptr;
    }
    close(fd);
  } else if (access(path.c_str(), F_OK) != 0) {
    *error = "no directory file " + path + " (`veskhost user set` creates one)";
    return nullptr;
  }
  // Setting the file up may wait for another process doing the same, within
  // the caller's limit; the pool's busy handler takes over afterwards.
  sqlite3* db = Connect(path, options.waitLimit, error);
  if (db == nullptr) return nullptr;
  // WAL lets readers go on beside the writer; it is a setting of the file,
  // so once is enough.
  std::string why;
  if (!Exec(db, "PRAGMA journal_mode=WAL", &why) || !Exec(db, kSchema, &why) || !Upgrade(db, &why)) {
    *error = "directory file " + path + ": " + why;
    sqlite3_close(db);
    return nullptr;
  }
  return std::make_unique<SqliteDirectory>(path, options, db);
}

}  // namespace vesk::directory
