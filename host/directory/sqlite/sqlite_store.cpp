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
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "host/directory/directory.h"

namespace vesk::directory {

namespace {

constexpr int kBusyTimeoutMs = 30000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS users ("
    " name TEXT PRIMARY KEY,"
    " password TEXT,"
    " password_flag INTEGER NOT NULL DEFAULT 0,"
    " password_hash BLOB,"
    " password_flags INTEGER,"
    " galt_hash BLOB,"
    " galt_salt BLOB)";

constexpr const char* kSelectColumns =
    "SELECT name, password, password_flag, password_hash, password_flags, galt_hash, galt_salt FROM users";

Status Failure(sqlite3* db, const std::string& what) {
  const int code = sqlite3_errcode(db);
  const Result result = (code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_CANTOPEN ||
                         code == SQLITE_IOERR)
                            ? Result::kUnavailable
                            : Result::kFailed;
  return Status{result, what + sqlite3_errmsg(db)};
}

// One connection of the pool and the statements prepared on it, kept until
// the connection closes. Used by one thread at a time.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection() {
    for (auto& [sql, stmt] : prepared_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* db() const { return db_; }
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
  sqlite3* db_;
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
  void BindBool(int i, bool v) { sqlite3_bind_int(stmt_, i, v ? 1 : 0); }
  void BindInt(int i, const std::optional<std::uint32_t>& v) {
    if (v) sqlite3_bind_int64(stmt_, i, *v);
    else sqlite3_bind_null(stmt_, i);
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
  std::optional<std::uint32_t> Int(int i) {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    return static_cast<std::uint32_t>(sqlite3_column_int64(stmt_, i));
  }
  // The record of the current row, laid out as kSelectColumns.
  UserRecord Record() {
    UserRecord r;
    r.password = Text(1);
    r.passwordFlag = sqlite3_column_int(stmt_, 2) != 0;
    r.passwordHash = Blob(3);
    r.passwordFlags = Int(4);
    r.galtHash = Blob(5);
    r.galtSalt = Blob(6);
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

// The user's record on this connection: kOk with *out, or kNoSuchUser.
Status Read(Connection* c, const std::string& user, UserRecord* out) {
  sqlite3* db = c->db();
  Statement st(c, std::string(kSelectColumns) + " WHERE name = ?");
  if (!st.ok()) return Failure(db, "");
  st.BindText(1, user);
  const int rc = st.Step();
  if (rc == SQLITE_DONE) return Status{Result::kNoSuchUser, "no user \"" + user + "\""};
  if (rc != SQLITE_ROW) return Failure(db, "");
  *out = st.Record();
  return Status{};
}

// Lays `fields` over the user's record (a new one when there is none); the
// caller holds the write transaction.
Status Merge(Connection* c, const std::string& user, const UserRecord& fields) {
  sqlite3* db = c->db();
  UserRecord merged;
  if (Status s = Read(c, user, &merged); !s.ok() && s.result != Result::kNoSuchUser) return s;
  Overlay(merged, fields);
  Statement st(c,
               "INSERT INTO users (name, password, password_flag, password_hash, password_flags, galt_hash, galt_salt)"
               " VALUES (?, ?, ?, ?, ?, ?, ?)"
               " ON CONFLICT(name) DO UPDATE SET password=excluded.password, password_flag=excluded.password_flag,"
               " password_hash=excluded.password_hash, password_flags=excluded.password_flags,"
               " galt_hash=excluded.galt_hash, galt_salt=excluded.galt_salt");
  if (!st.ok()) return Failure(db, "");
  st.BindText(1, user);
  st.BindText(2, merged.password);
  st.BindBool(3, merged.passwordFlag);
  st.BindBlob(4, merged.passwordHash);
  st.BindInt(5, merged.passwordFlags);
  st.BindBlob(6, merged.galtHash);
  st.BindBlob(7, merged.galtSalt);
  if (st.Step() != SQLITE_DONE) return Failure(db, "");
  return Status{};
}

// Opens one connection to an existing file, set up for this store.
sqlite3* Connect(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  // NOMUTEX: a connection is leased to one thread at a time by the pool.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    *error = "cannot open directory file " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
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
  SqliteDirectory(std::string path, unsigned poolSize, sqlite3* first)
      : path_(std::move(path)), max_(poolSize == 0 ? 1 : poolSize), opened_(1) {
    idle_.push_back(std::make_unique<Connection>(first));
  }

  Status Get(const std::string& user, UserRecord* out) override {
    Lease db(*this);
    if (!db) return db.status();
    return Read(db.get(), user, out);
  }

  Status Put(const std::string& user, const UserRecord& fields) override {
    return Write([&](Connection* c) { return Merge(c, user, fields); });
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
      if (fields & kFieldPassword) set += ", password = NULL, password_flag = 0";
      if (fields & kFieldPasswordHash) set += ", password_hash = NULL";
      if (fields & kFieldPasswordFlags) set += ", password_flags = NULL";
      if (fields & kFieldGalt) set += ", galt_hash = NULL, galt_salt = NULL";
      // name = name keeps the statement whole when no field is named.
      Statement st(c, "UPDATE users SET name = name" + set + " WHERE name = ?");
      if (!st.ok()) return Failure(db, "");
      st.BindText(1, user);
      if (st.Step() != SQLITE_DONE) return Failure(db, "");
      if (sqlite3_changes(db) == 0) return Status{Result::kNoSuchUser, "no user \"" + user + "\""};
      return Status{};
    });
  }

  Status Delete(const std::string& user) override {
    return Write([&](Connection* c) {
      sqlite3* db = c->db();
      Statement st(c, "DELETE FROM users WHERE name = ?");
      if (!st.ok()) return Failure(db, "");
      st.BindText(1, user);
      if (st.Step() != SQLITE_DONE) return Failure(db, "");
      if (sqlite3_changes(db) == 0) return Status{Result::kNoSuchUser, "no user \"" + user + "\""};
      return Status{};
    });
  }

  Status List(std::vector<std::pair<std::string, UserRecord>>* out) override {
    Lease db(*this);
    if (!db) return db.status();
    Statement st(db.get(), std::string(kSelectColumns) + " ORDER BY name");
    if (!st.ok()) return Failure(db->db(), "");
    out->clear();
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) out->emplace_back(*st.Text(0), st.Record());
    if (rc != SQLITE_DONE) return Failure(db->db(), "");
    return Status{};
  }

 private:
  // One connection of the pool for the lease's lifetime: an idle one, a new
  // one while fewer than max_ are open, else the next one given back.
  class Lease {
   public:
    explicit Lease(SqliteDirectory& dir) : dir_(dir) {
      std::unique_lock<std::mutex> lock(dir_.mu_);
      dir_.cv_.wait(lock, [&] { return !dir_.idle_.empty() || dir_.opened_ < dir_.max_; });
      if (!dir_.idle_.empty()) {
        db_ = std::move(dir_.idle_.back());
        dir_.idle_.pop_back();
        return;
      }
      ++dir_.opened_;
      lock.unlock();
      std::string error;
      if (sqlite3* db = Connect(dir_.path_, &error)) db_ = std::make_unique<Connection>(db);
      if (db_ == nullptr) {
        status_ = Status{Result::kUnavailable, error};
        lock.lock();
        --dir_.opened_;
        dir_.cv_.notify_one();
      }
    }
    ~Lease() {
      if (db_ == nullptr) return;
      std::lock_guard<std::mutex> lock(dir_.mu_);
      dir_.idle_.push_back(std::move(db_));
      dir_.cv_.notify_one();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    explicit operator bool() const { return db_ != nullptr; }
    Connection* get() const { return db_.get(); }
    Connection* operator->() const { return db_.get(); }
    const Status& status() const { return status_; }

   private:
    SqliteDirectory& dir_;
    std::unique_ptr<Connection> db_;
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
    if (!Exec(db, "BEGIN IMMEDIATE", &error)) return Failure(db, "");
    Status s = change(lease.get());
    if (s.ok() && Exec(db, "COMMIT", &error)) return s;
    if (s.ok()) s = Failure(db, "");
    std::string ignored;
    Exec(db, "ROLLBACK", &ignored);
    return s;
  }

  const std::string path_;
  const unsigned max_;
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned opened_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace

std::unique_ptr<Directory> OpenSqlite(const OpenOptions& options, std::string* error) {
  const std::string& path = options.location;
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
  sqlite3* db = Connect(path, error);
  if (db == nullptr) return nullptr;
  // WAL lets readers go on beside the writer; it is a setting of the file,
  // so once is enough.
  std::string why;
  if (!Exec(db, "PRAGMA journal_mode=WAL", &why) || !Exec(db, kSchema, &why)) {
    *error = "directory file " + path + ": " + why;
    sqlite3_close(db);
    return nullptr;
  }
  return std::make_unique<SqliteDirectory>(path, options.poolSize, db);
}

}  // namespace vesk::directory
