// veskhost: runs login attempts between the real server and client modules
// through the framework stand-in, with a directory file of users' records.
// Each subcommand lives in a file of its own (commands.h).
#include <iostream>

#include "platform/vesk/veskhost/commands.h"

namespace veskhost {
namespace {

int Main(int argc, char** argv) {
  CLI::App app{"veskhost: runs logins between the Wistra login modules"};
  app.require_subcommand(1);
  app.footer(
      "Exit codes: 0 success; 1 the login failed (or a directory write failed); 2 a usage error;\n"
      "4 the login succeeded but the synced password could not be stored.");
  const Command commands[] = {AddLogin(app), AddUser(app), AddGaltHash(app), AddBrokerEncrypt(app), AddDemo(app),
                              AddLoad(app)};

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return kExitSuccess;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return kExitSuccess;
  } catch (const CLI::ParseError& e) {
    std::cerr << "veskhost: " << e.what() << "\n";
    return kExitUsage;
  }

  try {
    for (const Command& c : commands) {
      if (c.app->parsed()) return c.run();
    }
  } catch (const Usage& u) {
    std::cerr << "veskhost: " << u.message << "\n";
    return kExitUsage;
  }
  return kExitUsage;
}

}  // namespace
}  // namespace veskhost

int main(int argc, char** argv) { return veskhost::Main(argc, argv); }
