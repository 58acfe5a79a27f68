#include "host/veskhost/secret_input.h"

#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "host/veskhost/cli.h"

namespace veskhost {

namespace {

// A line longer than any password the method takes is refused, not cut.
constexpr std::size_t kMaxLine = 4096;

// The terminal's settings while echo is off, for the signal handler.
struct termios savedTerminal;
volatile sig_atomic_t echoOff = 0;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

void RestoreAndReraise(int sig) {
  if (echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Echo off on the terminal for the guard's lifetime; a signal that ends the
// process meanwhile restores it first.
class EchoOff {
 public:
  bool Start() {
    if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return false;
    struct sigaction restore {};
    restore.sa_handler = RestoreAndReraise;
    sigemptyset(&restore.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &restore, &previous_[i]);
    struct termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the line end still shows, so output starts on a line of its own
    echoOff = 1;
    started_ = true;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    return true;
  }
  ~EchoOff() {
    if (!started_) return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    echoOff = 0;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  }

 private:
  bool started_ = false;
  struct sigaction previous_[std::size(kSignals)] = {};
};

// Reads up to a line end. False at end of input before any character.
bool ReadLine(std::string* out, const std::string& option) {
  out->clear();
  char c;
  bool any = false;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    if (out->size() == kMaxLine) {
      Wipe(*out);
      throw Usage{option + ": the line is longer than " + std::to_string(kMaxLine) + " bytes"};
    }
    out->push_back(c);
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  c = 0;
  return any;
}

}  // namespace

void Wipe(std::string& secret) {
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

std::string ReadStdinLine(const std::string& option) {
  std::string line;
  line.reserve(kMaxLine);  // no reallocation leaves a copy behind
  if (!ReadLine(&line, option)) throw Usage{option + ": standard input ended before a line"};
  return line;
}

std::optional<std::string> PromptNoEcho(const std::string& prompt) {
  if (!isatty(STDIN_FILENO)) return std::nullopt;
  EchoOff quiet;
  if (!quiet.Start()) return std::nullopt;
  (void)!write(STDERR_FILENO, prompt.data(), prompt.size());
  std::string line;
  line.reserve(kMaxLine);
  if (!ReadLine(&line, "the prompt")) throw Usage{"the prompt: standard input ended before a line"};
  return line;
}

}  // namespace veskhost
