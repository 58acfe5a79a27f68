// A program run by a test to its end, its output read back from files in the
// test's folder (a pipe could fill and stall a chatty child).
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/vesk/net/testing/temp_dir.h"

extern char** environ;

namespace vesk::net::testing {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Pointers into args, for posix_spawn: args must outlive them.
inline std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

struct Finished {
  int exit = -1;  // -1: it could not be started; 128 + N: killed by signal N
  std::string out, err;
};

// PATH ARGS... with an empty standard input, so that a program that would
// read one never waits on the test's; its output lands in DIR/STEM.out and
// DIR/STEM.err. The program's own time limits bound the wait.
inline Finished RunToEnd(const std::string& path, std::vector<std::string> args, const TempDir& dir,
                         const std::string& stem) {
  args.insert(args.begin(), path);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / (stem + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / (stem + ".err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  Finished r;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, Argv(args).data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = Slurp(dir / (stem + ".out"));
  r.err = Slurp(dir / (stem + ".err"));
  return r;
}

}  // namespace vesk::net::testing
