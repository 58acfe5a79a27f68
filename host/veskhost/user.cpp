// veskhost user: keeps users' records in a directory file.
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "host/attempt/record_secrets.h"
#include "host/directory/password_forms.h"
#include "host/directory/names.h"
#include "host/veskhost/commands.h"
#include "host/veskhost/ldif_import.h"
#include "host/veskhost/stored_values.h"

namespace veskhost {

namespace {

using vesk::directory::Result;

// One options struct serves every user subcommand. Each subcommand's CLI::App pointer is kept so
// the callback can tell from parsed() which one ran. name is shared by set, show and delete, and
// directory is filled by whichever subcommand was given.
struct UserOptions {
  DirectoryOptions directory;
  std::string name;
  bool reveal = false, json = false;
  // set
  CLI::App* set = nullptr;
  RecordOptions record;
  bool unchecked = false;
  std::vector<std::string> clear;
  // the other subcommands
  CLI::App* show = nullptr;
  CLI::App* list = nullptr;
  CLI::App* remove = nullptr;
  CLI::App* import = nullptr;
  std::string ldif;
};

// The fields --clear names.
unsigned FieldsNamed(const std::vector<std::string>& names) {
  // Each accepted name maps to its field bit, and the bits are ORed together. For example
  // {"password", "galt"} gives kFieldPassword|kFieldGalt. A repeated name adds nothing, and an
  // empty list gives 0.
  static const std::pair<const char*, unsigned> kFields[] = {
      {"password", vesk::directory::kFieldPassword},
      {"password-hash", vesk::directory::kFieldPasswordHash},
      {"password-flags", vesk::directory::kFieldPasswordFlags},
      {"galt", vesk::directory::kFieldGalt}};
  unsigned fields = 0;
  for (const auto& name : names) {
    bool known = false;
    for (const auto& [n, f] : kFields) {
      if (name == n) fields |= f, known = true;
    }
    // The first unknown name throws Usage, so a bad --clear stops before the directory is opened.
    if (!known) throw Usage{"--clear: unknown field \"" + name + "\"; the fields are password, password-hash, "
                            "password-flags, galt"};
  }
  return fields;
}

// What changed between two records, for people: "set password-hash (ssha), cleared password".
std::string Changes(const std::optional<UserRecord>& before, const UserRecord& after) {
  // A missing earlier record compares as an empty one, so every field present afterwards reads as
  // "set".
  const UserRecord none;
  const UserRecord& b = before ? *before : none;
  std::string out;
  // note adds at most one phrase per field: "set" when the field appears, "cleared" when it goes,
  // and "changed" when both records have it but they differ. The kind is appended only to set and
  // changed. Phrases are joined with ", ".
  auto note = [&](bool had, bool has, bool same, const std::string& what, const std::string& kind) {
    std::string change;
    if (!had && has) change = "set " + what + kind;
    else if (had && !has) change = "cleared " + what;
    else if (had && has && !same) change = "changed " + what + kind;
    if (!change.empty()) out += (out.empty() ? "" : ", ") + change;
  };
  // The password counts as changed when its flag differs, even if the value is the same.
  note(b.password.has_value(), after.password.has_value(),
       b.password == after.password && b.passwordFlag == after.passwordFlag, "password", "");
  // The kind comes from the hash's first byte, its type byte. For example a value starting 08
  // gives " (ssha)" and one starting 02 gives " (sha1)". An empty hash gets no kind.
  note(b.passwordHash.has_value(), after.passwordHash.has_value(), b.passwordHash == after.passwordHash,
       "password-hash",
       after.passwordHash && !after.passwordHash->empty() ? " (" + KindName((*after.passwordHash)[0]) + ")" : "");
  note(b.passwordFlags.has_value(), after.passwordFlags.has_value(), b.passwordFlags == after.passwordFlags,
       "password-flags", "");
  // galt counts as changed when either the hash or the salt differs.
  note(b.galtHash.has_value(), after.galtHash.has_value(),
       b.galtHash == after.galtHash && b.galtSalt == after.galtSalt, "galt", "");
  // When nothing differs, such as a set that repeats the stored values, the text is "nothing
  // changed".
  return out.empty() ? "nothing changed" : out;
}

// The user's record with its sealed values opened, or nullopt when there is none.
std::optional<UserRecord> Find(Directory& directory, const std::string& name, const Keyring& keys) {
  // Only kNoSuchUser counts as absent. Any other failing status throws EnvironmentFailure, as does
  // a record whose sealed values cannot be opened.
  UserRecord record;
  const auto status = directory.Get(name, &record);
  if (status.result == Result::kNoSuchUser) return std::nullopt;
  if (!status.ok()) throw EnvironmentFailure{status.message};
  // OpenRecord opens the sealed values in place in record, using the keyring and the user's name.
  if (std::string why; !vesk::host::OpenRecord(&keys, name, record, &why)) throw EnvironmentFailure{why};
  return record;
}

// A user that is not there: the command could not do its work (1), but
// nothing about how it was asked is wrong. The store's reason, when it has
// one, says what an entry holds that keeps it from being a user (a
// userPassword the method cannot check).
template <typename Options>
int NoSuchUser(const Options& o, const std::string& why = "") {
  // The store's reason, when there is one, follows the location after ": ".
  std::cerr << "veskhost: no user \"" << o.name << "\" in " << o.directory.location << (why.empty() ? "" : ": " + why)
            << "\n";
  return kExitFailure;
}

// The key a stored value is sealed under, or null for a clear one.
nlohmann::json SealedBy(const std::string& stored) {
  // The stored bytes are passed as they are. An empty key id means the value is not sealed and
  // becomes JSON null.
  const std::string id =
      wistra::secrets::SealedKeyId({reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()});
  return id.empty() ? nlohmann::json(nullptr) : nlohmann::json(id);
}

// Seals the method's password values among `fields` for `name`; throws when
// one cannot be, so nothing is written in clear that should not be.
void Seal(const Keyring& keys, const std::string& name, UserRecord& fields) {
  // Changes fields in place. Callers seal before Put or PutMany, so what reaches the store is the
  // sealed form.
  if (std::string why; !vesk::host::SealRecord(&keys, name, fields, &why)) throw EnvironmentFailure{why};
}

// Reports a store's refusal on stderr. kUnavailable exits as an environment failure, and any other
// refusal as a plain failure.
int Refused(const vesk::directory::Status& status) {
  std::cerr << "veskhost: " << status.message << "\n";
  return status.result == Result::kUnavailable ? kExitEnvironment : kExitFailure;
}

// The order is: check the options without touching the directory, open the keys and the directory,
// read the record as it was, seal, clear, put, then read it again to report what the store now
// holds.
int RunSet(const UserOptions& o) {
  const unsigned clear = FieldsNamed(o.clear);
  UserRecord fields = o.record.Record();
  // --unchecked skips the layout check and stores the value as given.
  if (fields.passwordHash && !o.unchecked) {
    if (const std::string why = vesk::directory::CheckPasswordHash(*fields.passwordHash); !why.empty()) {
      throw Usage{"--password-hash: " + why + " (--unchecked stores it as given)"};
    }
  }
  const bool anyField = fields.password || fields.passwordHash || fields.passwordFlags || fields.galtHash;
  // A set with neither a field nor --clear is a usage error, not a silent success.
  if (!anyField && clear == 0) throw Usage{"user set: nothing to set; give a record option, --hash or --clear"};
  // A field named in --clear that also has a value is refused. Clear runs before Put, so both at
  // once would leave the result up to that order.
  if ((clear & vesk::directory::kFieldPassword && fields.password) ||
      (clear & vesk::directory::kFieldPasswordHash && fields.passwordHash) ||
      (clear & vesk::directory::kFieldPasswordFlags && fields.passwordFlags) ||
      (clear & vesk::directory::kFieldGalt && fields.galtHash)) {
    throw Usage{"--clear: a field cannot be both cleared and set"};
  }

  const auto keys = o.directory.Keys();
  // Passing true lets set open a directory that does not yet exist. Show, list and delete pass
  // false.
  auto directory = o.directory.Open(true);
  const std::optional<UserRecord> before = Find(*directory, o.name, *keys);
  // A clear-only request for a missing user reports no such user (exit 1) instead of creating an
  // empty record.
  if (!before && !anyField) return NoSuchUser(o);
  // An existing user is sealed under the name SealingName derives from the stored record. A new
  // user is sealed under the name as given.
  Seal(*keys, before ? vesk::host::SealingName(o.name, *before) : o.name, fields);
  // Clear runs only for an existing user, since a new one has nothing to clear.
  if (before && clear != 0) {
    if (const auto status = directory->Clear(o.name, clear); !status.ok()) return Refused(status);
  }
  if (anyField) {
    if (const auto status = directory->Put(o.name, fields); !status.ok()) return Refused(status);
  }
  // The record is read again so the report shows what was stored, not what was asked for. A user
  // who is gone after a successful write throws.
  const std::optional<UserRecord> after = Find(*directory, o.name, *keys);
  if (!after) throw EnvironmentFailure{"user \"" + o.name + "\" is gone from " + o.directory.location};
  std::cout << "user \"" << o.name << "\" " << (before ? "changed" : "created") << ": " << Changes(before, *after)
            << "; it holds " << RecordKinds(*after) << "\n";
  // The warning fires when a hash was just set but the re-read record still holds a password
  // value.
  if (fields.passwordHash && after->password) {
    std::cerr << "veskhost: warning: \"" << o.name << "\" still has a framework password value, which the server "
              << "uses before the \"Password Hash\" just set; remove it with --clear password\n";
  }
  return kExitSuccess;
}

// The record is read twice. Get gives the raw record, used for sealed_by and for the store's
// reason on kNoSuchUser. Find gives the opened record whose values are printed.
int RunShow(const UserOptions& o) {
  const auto keys = o.directory.Keys();
  auto directory = o.directory.Open(false);
  UserRecord stored;
  const auto status = directory->Get(o.name, &stored);
  if (status.result == Result::kNoSuchUser) return NoSuchUser(o, status.message);
  if (!status.ok()) throw EnvironmentFailure{status.message};
  const std::optional<UserRecord> record = Find(*directory, o.name, *keys);
  if (!record) return NoSuchUser(o);
  nlohmann::json j = RecordJson(*record, o.reveal);
  // Which key each of the method's password values is sealed under (null: in clear).
  if (stored.password && j["password"].is_object()) j["password"]["sealed_by"] = SealedBy(*stored.password);
  // A hash taken from userPassword gets no sealed_by. sealed_by is added only where RecordJson
  // produced an object for the field.
  if (stored.passwordHash && !stored.passwordHashFromUserPassword && j["password_hash"].is_object()) {
    // The raw hash bytes are copied into a string so SealedBy can read their key id.
    j["password_hash"]["sealed_by"] = SealedBy(std::string(stored.passwordHash->begin(), stored.passwordHash->end()));
  }
  j["user"] = o.name;
  std::cout << j.dump() << "\n";
  return kExitSuccess;
}

// Names a file made before names matched as uid does may hold twice: each
// such group is one user now, refused at login until one is deleted.
void WarnOfCollisions(const std::vector<std::pair<std::string, UserRecord>>& users) {
  // Groups names by NameKey. std::map orders the groups by key, so the warnings come out in a
  // fixed order. Only groups of two or more names warn.
  std::map<std::string, std::vector<std::string>> byKey;
  for (const auto& [name, record] : users) byKey[vesk::directory::NameKey(name)].push_back(name);
  for (const auto& [key, names] : byKey) {
    if (names.size() < 2) continue;
    std::string list;
    // Builds a quoted, comma-separated list, for example "Bob", "bob".
    for (const std::string& n : names) list += (list.empty() ? "\"" : ", \"") + n + "\"";
    std::cerr << "veskhost: warning: " << list << " are one user (names match ignoring case and extra spaces); "
              << "logins as that user are refused until all but one are deleted\n";
  }
}

// Collision warnings go to stderr first. Then it prints either one JSON array, with RecordJson
// given false so no value is revealed, or one tab-separated line per user with its kinds.
int RunList(const UserOptions& o) {
  auto directory = o.directory.Open(false);
  std::vector<std::pair<std::string, UserRecord>> users;
  if (const auto status = directory->List(&users); !status.ok()) return Refused(status);
  WarnOfCollisions(users);
  if (o.json) {
    nlohmann::json all = nlohmann::json::array();
    for (const auto& [name, record] : users) {
      nlohmann::json j = RecordJson(record, false);
      j["user"] = name;
      all.push_back(j);
    }
    std::cout << all.dump() << "\n";
    return kExitSuccess;
  }
  for (const auto& [name, record] : users) std::cout << name << "\t" << RecordKinds(record) << "\n";
  return kExitSuccess;
}

// Delete opens without creating, so a missing file is an error rather than a new empty one.
int RunDelete(const UserOptions& o) {
  auto directory = o.directory.Open(false);
  const auto status = directory->Delete(o.name);
  if (status.result == Result::kNoSuchUser) return NoSuchUser(o);
  if (!status.ok()) return Refused(status);
  // For an LDAP location only the method's values and class go, so the message says the entry
  // stays.
  if (vesk::directory::IsLdapLocation(o.directory.location)) {
    std::cout << "user \"" << o.name << "\": the method's values and class removed; the entry stays in the directory\n";
  } else {
    std::cout << "user \"" << o.name << "\" deleted\n";
  }
  return kExitSuccess;
}

int RunImport(const UserOptions& o) {
  // Progress is shown only when stderr is a terminal. The callback rewrites one line using "\r",
  // and shown records that a final newline is needed to end it.
  const bool terminal = isatty(STDERR_FILENO) != 0;
  bool shown = false;
  const LdifContents contents = ReadLdif(o.ldif, [&](std::size_t entries) {
    if (!terminal || entries == 0) return;
    std::cerr << "\rreading " << o.ldif << ": " << entries << " entries" << std::flush;
    shown = true;
  });
  if (shown) std::cerr << "\n";

  const auto keys = o.directory.Keys();
  auto directory = o.directory.Open(true);
  std::vector<std::pair<std::string, UserRecord>> batch;
  std::size_t added = 0, changed = 0, unchanged = 0;
  // Each user is counted against the record before the batch. A value equal to the stored hash
  // counts as unchanged, so a rerun of the same file reports everything unchanged.
  for (const LdifUser& u : contents.users) {
    const std::optional<UserRecord> before = Find(*directory, u.name, *keys);
    if (!before) ++added;
    else if (before->passwordHash == u.value) ++unchanged;
    else ++changed;
    // The site's value: a password synced from it is bound to it.
    UserRecord fields;
    // Each record carries only the hash and the from-site mark. Other fields of an existing record
    // are left to the store.
    fields.passwordHash = u.value;
    fields.passwordHashFromSite = true;
    // Sealing follows the same rule as in RunSet: the derived name for an existing user, the given
    // name for a new one.
    Seal(*keys, before ? vesk::host::SealingName(u.name, *before) : u.name, fields);
    batch.emplace_back(u.name, fields);
  }
  // The whole batch goes in one PutMany call. A refusal returns before anything is reported.
  const auto status = directory->PutMany(batch);
  if (!status.ok()) return Refused(status);
  // LDAP adds only to entries the site made: those it found none for are named.
  added -= std::min(added, status.notFound.size());
  std::cout << "imported " << contents.users.size() - status.notFound.size() << " users from " << o.ldif << ": "
            << added << " added, " << changed << " changed, " << unchanged << " unchanged; "
            << contents.skipped.size() << " skipped";
  if (!status.notFound.empty()) std::cout << "; " << status.notFound.size() << " not found";
  std::cout << "\n";
  for (const std::string& name : status.notFound) {
    std::cout << "not found: \"" << name << "\" has no entry in the directory (none is made)\n";
  }
  for (const LdifSkipped& s : contents.skipped) {
    std::cout << "skipped the entry at line " << s.line << (s.dn.empty() ? "" : " (" + s.dn + ")") << ": "
              << s.reason << "\n";
  }
  // After the write each user is read again, and one that still holds a password value gets a
  // warning.
  for (const LdifUser& u : contents.users) {
    const std::optional<UserRecord> now = Find(*directory, u.name, *keys);
    if (now && now->password) {
      std::cerr << "veskhost: warning: \"" << u.name << "\" still has a framework password value, which the server "
                << "uses before the imported \"Password Hash\"\n";
    }
  }
  return kExitSuccess;
}

}  // namespace

Command AddUser(CLI::App& app) {
  auto o = std::make_shared<UserOptions>();
  auto* user = app.add_subcommand("user", "keep users' records in a directory file");
  // Exactly one subcommand must be given, so the callback is reached with one parsed.
  user->require_subcommand(1);
  // Every subcommand gets the same directory options through this helper. Only the help text
  // differs.
  auto directoryOption = [&](CLI::App* cmd, const char* what) { o->directory.Add(cmd, what, true); };

  o->set = user->add_subcommand("set", "create or change a user's record, and say what changed");
  o->set->add_option("NAME", o->name, "user name")->required();
  o->record.Add(o->set, true);
  o->set->add_flag("--unchecked", o->unchecked,
                   "store --password-hash as given, even a value the server cannot check (to try a damaged record)");
  o->set->add_option("--clear", o->clear, "remove these fields: password, password-hash, password-flags, galt")
      ->expected(1, -1);
  directoryOption(o->set, "the directory (a file is made when missing)");

  o->show = user->add_subcommand("show", "print a user's record as JSON: the kinds of its values");
  o->show->add_option("NAME", o->name, "user name")->required();
  o->show->add_flag("--reveal", o->reveal, "print the secret values themselves");
  directoryOption(o->show, "the directory");

  o->list = user->add_subcommand("list", "print every user with the kinds of what is stored (never the values)");
  o->list->add_flag("--json", o->json, "print one JSON array");
  directoryOption(o->list, "the directory");

  o->remove = user->add_subcommand("delete", "remove a user's record");
  o->remove->add_option("NAME", o->name, "user name")->required();
  directoryOption(o->remove, "the directory");

  o->import = user->add_subcommand("import", "store the userPassword values of an LDIF file's entries, in one "
                                             "transaction (rerunning it changes nothing)");
  o->import->add_option("--ldif", o->ldif, "the LDIF file: entries with uid and userPassword")->required();
  directoryOption(o->import, "the directory (a file is made when missing)");

  // The subcommands are checked in order. With exactly one required, falling through to the end
  // means import ran.
  return {user, [o] {
            if (o->set->parsed()) return RunSet(*o);
            if (o->show->parsed()) return RunShow(*o);
            if (o->list->parsed()) return RunList(*o);
            if (o->remove->parsed()) return RunDelete(*o);
            return RunImport(*o);
          }};
}

}  // namespace veskhost
