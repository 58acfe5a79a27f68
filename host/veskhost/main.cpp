// veskhost: runs login attempts between the real server and client modules
// through the framework stand-in, with a directory file of users' records.
// Each subcommand lives in a file of its own (commands.h).
#include <algorithm>
#include <csignal>
#include <iostream>

#include "host/veskhost/build_info.h"
#include "host/veskhost/commands.h"
#include "method/entry_names.h"

namespace veskhost {
namespace {

std::size_t Distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// The first word after `parent`'s own that is none of its subcommands, with
// the nearest one; empty when every word is known.
std::string UnknownSubcommand(const CLI::App& parent, int argc, char** argv, int at) {
  if (at >= argc || argv[at][0] == '-') return {};
  const std::string word = argv[at];
  const CLI::App* known = nullptr;
  for (const CLI::App* sub : parent.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == word) known = sub;
  }
  if (known != nullptr) return UnknownSubcommand(*known, argc, argv, at + 1);
  const auto subs = parent.get_subcommands([](const CLI::App*) { return true; });
  if (subs.empty()) return {};
  const CLI::App* nearest = *std::min_element(subs.begin(), subs.end(), [&](const CLI::App* a, const CLI::App* b) {
    return Distance(word, a->get_name()) < Distance(word, b->get_name());
  });
  std::string message = "unknown subcommand \"" + word + "\"";
  if (Distance(word, nearest->get_name()) <= std::max<std::size_t>(2, word.size() / 2)) {
    message += "; did you mean \"" + nearest->get_name() + "\"?";
  }
  return message + " (see --help)";
}

// `login ... --json`, seen before the parser could say so.
bool AskedForJson(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "login") return false;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--json") return true;
  }
  return false;
}

int Main(int argc, char** argv) {
  // The program's policy, which none of its libraries sets: a write to a log
  // or output pipe whose reader has gone fails, rather than ending a server
  // host with its attempts.
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"veskhost: runs logins between the Wistra login modules"};
  app.require_subcommand(1);
  app.footer(kExitCodeHelp);
  app.set_version_flag("--version", [] {
    const BuildInfo b = TheBuild();
    return "veskhost " + b.version + " (commit " + b.commit + ", " + b.buildType +
           " build)\nloads the server entry " +
           wistra::kServerEntry + "@" + wistra::kServerVersion + " and the client entry " + wistra::kClientEntry +
           "@" + wistra::kClientVersion + "\n" +
           b.tls + "; " + b.sqlite + "; " + b.ldap;
  });
  const Command commands[] = {AddLogin(app),         AddHash(app), AddUser(app),  AddGaltHash(app),
                              AddBrokerEncrypt(app), AddDemo(app), AddServe(app), AddTlsInit(app),
                              AddLoad(app),          AddDirectoryKey(app), AddDirectory(app)};

  if (const std::string unknown = UnknownSubcommand(app, argc, argv, 1); !unknown.empty()) {
    std::cerr << "veskhost: " << unknown << "\n";
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return kExitSuccess;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return kExitSuccess;
  } catch (const CLI::CallForVersion&) {
    std::cout << app.version() << "\n";
    return kExitSuccess;
  } catch (const CLI::ParseError& e) {
    std::cerr << "veskhost: " << e.what() << "\n";
    if (AskedForJson(argc, argv)) std::cout << ErrorJson(e.what(), kExitUsage) << "\n";
    return kExitUsage;
  }

  const Command* parsed = nullptr;
  for (const Command& c : commands) {
    if (c.app->parsed()) parsed = &c;
  }
  if (parsed == nullptr) return kExitUsage;
  auto fail = [&](const std::string& message, int code) {
    std::cerr << "veskhost: " << message << "\n";
    if (parsed->json()) std::cout << ErrorJson(message, code) << "\n";
    return code;
  };
  try {
    return parsed->run();
  } catch (const Usage& u) {
    return fail(u.message, kExitUsage);
  } catch (const EnvironmentFailure& e) {
    return fail(e.message, kExitEnvironment);
  }
}

}  // namespace
}  // namespace veskhost

int main(int argc, char** argv) {
  // This program's own policy: a log or an output pipe whose reader went
  // away fails the write rather than end the server host. (The libraries
  // leave signals alone; their sockets send with MSG_NOSIGNAL.)
  std::signal(SIGPIPE, SIG_IGN);
  return veskhost::Main(argc, argv);
}
