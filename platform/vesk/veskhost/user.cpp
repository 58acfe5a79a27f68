// veskhost user: keeps users' records in a directory file.
#include <iostream>

#include "platform/vesk/veskhost/commands.h"

namespace veskhost {

namespace {

// Both subcommands bind --directory to the same `directory` field; only one of them is parsed in a
// run, so they never clash.
struct UserOptions {
  std::string directory;
  // set
  CLI::App* set = nullptr;
  std::string setName;
  RecordOptions record;
  // show
  CLI::App* show = nullptr;
  std::string showName;
};

int RunSet(const UserOptions& o) {
  // The record is built from the options before the directory is opened.
  const UserRecord record = o.record.Record();
  // Passing true lets a missing file be made, which only `user set` may do; RunShow passes false,
  // so a mistyped path is not created.
  auto directory = OpenDirectory(o.directory, true);
  // A refused Put is a runtime failure reported on stderr with kExitFailure, not a usage error.
  if (const auto status = directory->Put(o.setName, record); !status.ok()) {
    std::cerr << "veskhost: " << status.message << "\n";
    return kExitFailure;
  }
  return kExitSuccess;
}

int RunShow(const UserOptions& o) {
  auto directory = OpenDirectory(o.directory, false);
  UserRecord rec;
  const auto status = directory->Get(o.showName, &rec);
  // A missing user is a usage error naming both the user and the file.
  if (status.result == vesk::directory::Result::kNoSuchUser) {
    throw Usage{"no user \"" + o.showName + "\" in " + o.directory};
  }
  if (!status.ok()) throw Usage{status.message};
  // StoredJson gives the base object; the extra fields become JSON null when the record lacks
  // them, and the hash and salt bytes are written as hex.
  nlohmann::json j = StoredJson(rec);
  j["user"] = o.showName;
  j["password_flag"] = rec.passwordFlag;
  j["password_flags"] = rec.passwordFlags ? nlohmann::json(*rec.passwordFlags) : nlohmann::json(nullptr);
  j["galt_hash"] = rec.galtHash ? nlohmann::json(ToHex(*rec.galtHash)) : nlohmann::json(nullptr);
  j["galt_salt"] = rec.galtSalt ? nlohmann::json(ToHex(*rec.galtSalt)) : nlohmann::json(nullptr);
  std::cout << j.dump() << "\n";
  return kExitSuccess;
}

}  // namespace

Command AddUser(CLI::App& app) {
  auto o = std::make_shared<UserOptions>();
  auto* user = app.add_subcommand("user", "keep users' records in a directory file");
  // Exactly one of `set` or `show` must follow `user`, which the dispatch below relies on.
  user->require_subcommand(1);

  o->set = user->add_subcommand("set", "create or change a user's record");
  o->set->add_option("NAME", o->setName, "user name")->required();
  o->record.Add(o->set);
  o->set->add_option("--directory", o->directory, "the directory file (made when missing)")->required();

  o->show = user->add_subcommand("show", "print a user's record as JSON");
  o->show->add_option("NAME", o->showName, "user name")->required();
  o->show->add_option("--directory", o->directory, "the directory file")->required();

  // The lambda holds the shared options so the bound fields outlive AddUser; anything but a parsed
  // `set` must be `show`.
  return {user, [o] { return o->set->parsed() ? RunSet(*o) : RunShow(*o); }};
}

}  // namespace veskhost
