// A program run by a test to its end, its output read back from files in the
// test's folder (a pipe could fill and stall a chatty child).
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/net/testing/temp_dir.h"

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

// Starts PATH ARGS... with an empty standard input, so that a program that
// would read one never waits on the test's, and its output and errors into
// the files out and err; the pid, or -1.
inline pid_t Spawn(const std::string& path, std::vector<std::string> args, const std::string& out,
                   const std::string& err) {
  args.insert(args.begin(), path);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, Argv(args).data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Waits for a child and gives its exit code (128 + N when signal N ended it).
inline int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs PATH ARGS... to its end, its output landing in DIR/STEM.out and
// DIR/STEM.err. The program's own time limits bound the wait.
inline Finished RunToEnd(const std::string& path, std::vector<std::string> args, const TempDir& dir,
                         const std::string& stem) {
  Finished r;
  const pid_t pid = Spawn(path, std::move(args), dir / (stem + ".out"), dir / (stem + ".err"));
  if (pid < 0) return r;
  r.exit = WaitExit(pid);
  r.out = Slurp(dir / (stem + ".out"));
  r.err = Slurp(dir / (stem + ".err"));
  return r;
}

}  // namespace vesk::net::testing
