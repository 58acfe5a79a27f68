/*
 * Keeps veskhost's user records in an SQLite file, one row per user name in table users, with a
 * NULL column for each absent field. Open creates the file or checks that it exists, sets a busy
 * time-out and full sync, and makes the table if it is missing. Get reads one row into a
 * UserRecord. Put reads the stored row and overlays the given fields inside one IMMEDIATE
 * transaction, then upserts the result. Statement wraps one prepared statement: it is finalised on
 * every return path and maps optional values to and from NULL.
 */
#include "platform/vesk/veskhost/directory.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veskhost {

namespace {

// While another process holds the lock, statements wait up to 30 s before failing as busy.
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

// A prepared statement, finalised on every path.
class Statement {
 public:
  // rc_ stays SQLITE_ERROR unless the prepare succeeds; callers must check ok() before they bind
  // or step.
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() { return stmt_; }

  void BindText(int i, const std::optional<std::string>& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the source may go away before the statement
    // steps; nullopt is bound as NULL.
    if (v) sqlite3_bind_text(stmt_, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    else sqlite3_bind_null(stmt_, i);
  }
  void BindBlob(int i, const std::optional<Bytes>& v) {
    if (v) sqlite3_bind_blob(stmt_, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    else sqlite3_bind_null(stmt_, i);
  }
  void BindInt(int i, const std::optional<std::uint32_t>& v) {
    // Bound as 64-bit so the full unsigned range keeps its value, e.g. 0xFFFFFFFF is stored as
    // 4294967295 and not as -1.
    if (v) sqlite3_bind_int64(stmt_, i, *v);
    else sqlite3_bind_null(stmt_, i);
  }

  std::optional<Bytes> Blob(int i) {
    // The column type is checked first, so NULL comes back as nullopt and stays distinct from an
    // empty blob.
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

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

}  // namespace

std::unique_ptr<Directory> Directory::Open(const std::string& path, bool create, std::string* error) {
  // The file is made here rather than by SQLite, whose mode follows the umask;
  // SQLite gives its journal the mode of the file.
  if (create) {
    // Without O_TRUNC an existing file is opened and left as it is, so create on a file that
    // exists keeps its users.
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
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    *error = "cannot open directory file " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // From here on dir owns db, so the early return below closes it through the destructor.
  std::unique_ptr<Directory> dir(new Directory(db));
  // FULL sync: a sync reported as stored is on disk.
  if (!dir->Exec("PRAGMA synchronous=FULL", error) || !dir->Exec(kSchema, error)) {
    *error = "directory file " + path + ": " + *error;
    return nullptr;
  }
  return dir;
}

Directory::~Directory() { sqlite3_close(db_); }

bool Directory::Exec(const char* sql, std::string* error) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    *error = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return false;
  }
  return true;
}

// nullopt covers both a missing row and a failure; only a failure sets *error, so callers that
// need the difference must pass in an empty *error.
std::optional<UserRecord> Directory::Get(const std::string& user, std::string* error) {
  Statement st(db_,
               "SELECT password, password_flag, password_hash, password_flags, galt_hash, galt_salt"
               " FROM users WHERE name = ?");
  if (!st.ok()) {
    *error = sqlite3_errmsg(db_);
    return std::nullopt;
  }
  sqlite3_bind_text(st.get(), 1, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) {
    *error = sqlite3_errmsg(db_);
    return std::nullopt;
  }
  UserRecord r;
  r.password = st.Text(0);
  // password_flag is NOT NULL in the schema, so it is read directly with no NULL case.
  r.passwordFlag = sqlite3_column_int(st.get(), 1) != 0;
  r.passwordHash = st.Blob(2);
  r.passwordFlags = st.Int(3);
  r.galtHash = st.Blob(4);
  r.galtSalt = st.Blob(5);
  return r;
}

bool Directory::Put(const std::string& user, const UserRecord& fields, std::string* error) {
  // IMMEDIATE takes the write lock before the read, so two processes updating
  // the same file serialise and neither works from a stale record.
  if (!Exec("BEGIN IMMEDIATE", error)) return false;
  // Errors from ROLLBACK go here so the first error stays in *error.
  std::string ignored;
  // A user with no row starts from an empty record; Put counts on *error arriving empty to tell a
  // failed read from an absent user.
  UserRecord merged = Get(user, error).value_or(UserRecord{});
  if (!error->empty()) {
    Exec("ROLLBACK", &ignored);
    return false;
  }
  Overlay(merged, fields);
  // The upsert writes every column from merged, so whatever Overlay leaves in merged is exactly
  // what gets stored.
  Statement st(db_,
               "INSERT INTO users (name, password, password_flag, password_hash, password_flags, galt_hash, galt_salt)"
               " VALUES (?, ?, ?, ?, ?, ?, ?)"
               " ON CONFLICT(name) DO UPDATE SET password=excluded.password, password_flag=excluded.password_flag,"
               " password_hash=excluded.password_hash, password_flags=excluded.password_flags,"
               " galt_hash=excluded.galt_hash, galt_salt=excluded.galt_salt");
  bool ok = st.ok();
  if (ok) {
    sqlite3_bind_text(st.get(), 1, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
    st.BindText(2, merged.password);
    sqlite3_bind_int(st.get(), 3, merged.passwordFlag ? 1 : 0);
    st.BindBlob(4, merged.passwordHash);
    st.BindInt(5, merged.passwordFlags);
    st.BindBlob(6, merged.galtHash);
    st.BindBlob(7, merged.galtSalt);
    ok = sqlite3_step(st.get()) == SQLITE_DONE;
  }
  if (!ok) {
    *error = sqlite3_errmsg(db_);
    Exec("ROLLBACK", &ignored);
    return false;
  }
  // With synchronous=FULL, a COMMIT that returns true has reached the disk; a failed COMMIT
  // returns false with its message.
  return Exec("COMMIT", error);
}

}  // namespace veskhost
