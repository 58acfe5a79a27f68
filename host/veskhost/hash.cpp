// veskhost hash: the "Password Hash" value (or the Galt hash) a scheme makes
// from a password, in hex or in a directory's userPassword form.
#include <iostream>

#include "host/directory/ldap/password_forms.h"
#include "host/veskhost/commands.h"
#include "host/veskhost/secret_input.h"
#include "host/veskhost/stored_values.h"

namespace veskhost {

namespace {

struct HashOptions {
  std::string scheme, format = "hex", salt;
  PasswordOptions password;
};

// Every check of scheme and format runs before the password is read, so a bad command line never
// prompts. For Galt the output is the hash and its salt, in hex, separated by a space. Every other
// scheme's value must pass CheckPasswordHash before it is printed.
int RunHash(const HashOptions& o) {
  const auto scheme = SchemeNamed(o.scheme);
  if (!scheme) throw Usage{"--scheme: unknown scheme \"" + o.scheme + "\"; the schemes are " + kSchemeNames};
  if (o.format != "hex" && o.format != "ldap") throw Usage{"--format: hex or ldap, not \"" + o.format + "\""};
  if (*scheme == Scheme::kGalt && o.format == "ldap") {
    throw Usage{"--format ldap: the Galt hash has no userPassword form"};
  }
  // Read is given the prompt text. A nullopt result means no password arrived, which is a usage
  // error.
  std::optional<std::string> password = o.password.Read("Password: ");
  if (!password) throw Usage{"no password: give it on standard input with --password-stdin"};
  // An empty --salt becomes nullopt, the case the option's help describes as a random salt.
  const HashedValue made = MakeValue(*scheme, *password, o.salt.empty() ? std::nullopt : std::optional(o.salt));
  // The cleartext is wiped as soon as the value is made, before any output or check that could
  // throw.
  Wipe(*password);
  if (*scheme == Scheme::kGalt) {
    std::cout << ToHex(made.galtHash) << " " << ToHex(made.galtSalt) << "\n";
    return kExitSuccess;
  }
  // Even a freshly made value goes through the method's check, so only a value the method accepts
  // is printed; a non-empty reason becomes a usage error.
  if (const std::string why = vesk::directory::CheckPasswordHash(made.value); !why.empty()) throw Usage{why};
  if (o.format == "ldap") {
    std::cout << *vesk::directory::ToUserPassword(made.value) << "\n";
  } else {
    std::cout << ToHex(made.value) << "\n";
  }
  return kExitSuccess;
}

}  // namespace

Command AddHash(CLI::App& app) {
  auto o = std::make_shared<HashOptions>();
  auto* cmd = app.add_subcommand(
      "hash", "print the \"Password Hash\" value a scheme makes from a password (galt: the Galt hash and its salt)");
  cmd->add_option("--scheme", o->scheme, std::string("the scheme: ") + kSchemeNames)->required();
  cmd->add_option("--format", o->format, "hex (default: the value, type byte first) or ldap (the userPassword form)");
  cmd->add_option("--salt", o->salt, "the salt: hex (ssha any length up to 128 bytes, galt 4 bytes) or crypt's two "
                                     "characters; random when omitted");
  o->password.Add(cmd, "the password");
  return {cmd, [o] { return RunHash(*o); }};
}

}  // namespace veskhost
