// veskhost directory-key: makes the key the server hosts seal the method's
// password values under.
#include <iostream>

#include "host/secrets/directory_key.h"
#include "host/veskhost/commands.h"

namespace veskhost {

// Ties the subcommand to the action run after parsing. The file name sits in a shared_ptr because
// the option writes it at parse time, after this function has returned, and the lambda reads it
// then.
Command AddDirectoryKey(CLI::App& app) {
  auto file = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand(
      "directory-key", "make a directory key file: 32 random bytes, mode 0600, never over an existing file");
  cmd->add_option("FILE", *file, "the key file to make")->required();
  return {cmd, [file] {
            std::string id, error;
            // A failure reported through the return value and *error becomes an
            // EnvironmentFailure, not a usage error; on success id names the new key in the
            // message.
            if (!wistra::secrets::MakeDirectoryKey(*file, &id, &error)) throw EnvironmentFailure{error};
            std::cout << "directory key " << id << " written to " << *file
                      << "; give it to every host with --directory-key, and keep a copy: values sealed under it "
                         "cannot be read without it\n";
            return kExitSuccess;
          }};
}

}  // namespace veskhost
