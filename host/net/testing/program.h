// A program run by a test to its end, its output read back from files in the
// test's folder (a pipe could fill and stall a chatty child).
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Where a child's standard streams come from and go: files opened for it
// ("": the test's own), or for its output a descriptor of ours.
struct Stdio {
  std::string in = "/dev/null";
  std::string out, err;
  int outFd = -1;
};

// Starts PATH ARGS... tied to this process: the kernel kills the child should
// the test die first (a crash, an abort, a runner's kill), so that no server
// outlives a failed test, holding its port and the runner's output pipe. The
// tie follows the thread that forks: spawn from the test's own thread, never
// from one that ends before the child should. The pid, or -1.
inline pid_t SpawnTied(const std::string& path, std::vector<std::string> args, const Stdio& io,
                       char* const* env = environ) {
  args.insert(args.begin(), path);
  const std::vector<char*> argv = Argv(args);
  const auto open = [](const std::string& file, int flags) {
    return file.empty() ? -1 : ::open(file.c_str(), flags | O_CLOEXEC, 0600);
  };
  const int in = open(io.in, O_RDONLY);
  const int out = io.outFd >= 0 ? -1 : open(io.out, O_WRONLY | O_CREAT | O_TRUNC);
  const int err = open(io.err, O_WRONLY | O_CREAT | O_TRUNC);
  const int outFd = io.outFd >= 0 ? io.outFd : out;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe between fork and exec in a threaded process.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    if ((in >= 0 && dup2(in, 0) < 0) || (outFd >= 0 && dup2(outFd, 1) < 0) || (err >= 0 && dup2(err, 2) < 0)) {
      _exit(127);
    }
    execve(path.c_str(), argv.data(), env);
    _exit(127);
  }
  for (const int fd : {in, out, err}) {
    if (fd >= 0) close(fd);
  }
  return pid;
}

// Starts PATH ARGS... with an empty standard input, so that a program that
// would read one never waits on the test's, and its output and errors into
// the files out and err; the pid, or -1.
inline pid_t Spawn(const std::string& path, std::vector<std::string> args, const std::string& out,
                   const std::string& err) {
  return SpawnTied(path, std::move(args), Stdio{"/dev/null", out, err});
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
