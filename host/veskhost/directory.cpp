// veskhost directory rekey: seals every password value of the method under
// the first --directory-key, while server hosts keep serving with the old
// and the new key.
#include <sqlite3.h>

#include <iostream>

#include "host/attempt/record_secrets.h"
#include "host/veskhost/commands.h"

namespace veskhost {

namespace {

using vesk::directory::Result;

struct DirectoryCommandOptions {
  DirectoryOptions directory;
  CLI::App* rekey = nullptr;
};

// After values were re-sealed, the clear or old values they replaced must
// not linger in the SQLite file's free pages or in its log: the file is
// rebuilt with secure deletion on and the log emptied. Other hosts may hold
// the file open; each step waits for them a bounded time.
bool ScrubSqlite(const std::string& file, std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    *error = std::string("cannot open ") + file + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 10000);
  char* message = nullptr;
  bool ok = true;
  for (const char* sql : {"PRAGMA secure_delete=ON", "VACUUM", "PRAGMA wal_checkpoint(TRUNCATE)"}) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      *error = std::string(sql) + " on " + file + ": " + (message ? message : sqlite3_errmsg(db));
      ok = false;
      break;
    }
  }
  sqlite3_free(message);
  sqlite3_close(db);
  return ok;
}

int RunRekey(const DirectoryCommandOptions& o) {
  const auto keys = o.directory.Keys();
  if (keys->empty()) {
    throw Usage{"directory rekey: give the key to seal under first with --directory-key, then every key the "
                "values may be sealed under now"};
  }
  auto directory = o.directory.Open(false);
  std::vector<std::pair<std::string, UserRecord>> users;
  if (const auto status = directory->List(&users); !status.ok()) {
    std::cerr << "veskhost: " << status.message << "\n";
    return status.result == Result::kUnavailable ? kExitEnvironment : kExitFailure;
  }
  std::size_t resealed = 0, current = 0;
  std::vector<std::string> failures;
  for (const auto& [name, listed] : users) {
    if (!vesk::host::NeedsResealing(*keys, listed)) {
      ++current;
      continue;
    }
    // Read again just before the write, so that a sync since the listing is
    // what gets re-sealed rather than undone; the write itself is refused
    // should a host sync the user between this read and it.
    UserRecord read;
    const auto got = directory->Get(name, &read);
    if (got.result == Result::kNoSuchUser) continue;
    std::string why;
    if (!got.ok()) {
      why = got.message;
    } else if (UserRecord record = read;
               vesk::host::NeedsResealing(*keys, record) && vesk::host::OpenRecord(keys.get(), name, record, &why)) {
      UserRecord fields;
      if (record.password) fields.password = record.password;
      if (record.passwordHash && !record.passwordHashFromUserPassword) fields.passwordHash = record.passwordHash;
      if (vesk::host::SealRecord(keys.get(), vesk::host::SealingName(name, record), fields, &why)) {
        const auto written = directory->Reseal(read, fields);
        if (written.ok()) {
          ++resealed;
        } else if (written.result == Result::kChanged) {
          why = "a host stored a newer password since it was read (sealed under the key that host seals with); "
                "run rekey again";
        } else if (written.result != Result::kNoSuchUser) {
          why = written.message;
        }
      }
    }
    if (!why.empty()) failures.push_back("\"" + name + "\": " + why);
  }
  std::string scrubbed;
  if (resealed > 0 && !vesk::directory::IsLdapLocation(o.directory.location)) {
    if (std::string error; !ScrubSqlite(o.directory.location, &error)) {
      failures.push_back("the replaced values may linger in the file: " + error);
    } else {
      scrubbed = "; free pages and the log wiped";
    }
  }
  std::cout << "re-sealed the values of " << resealed << " users under directory key " << keys->SealingKeyId()
            << " (" << current << " already were)" << scrubbed << "\n";
  for (const auto& f : failures) std::cerr << "veskhost: not re-sealed: " << f << "\n";
  return failures.empty() ? kExitSuccess : kExitFailure;
}

}  // namespace

Command AddDirectory(CLI::App& app) {
  auto o = std::make_shared<DirectoryCommandOptions>();
  auto* cmd = app.add_subcommand("directory", "work on a whole directory");
  cmd->require_subcommand(1);
  o->rekey = cmd->add_subcommand("rekey",
                                 "seal every password value the method keeps under the first --directory-key (hosts "
                                 "may keep serving meanwhile, given the old and the new key)");
  o->directory.Add(o->rekey, "the directory", true);
  return {cmd, [o] { return RunRekey(*o); }};
}

}  // namespace veskhost
