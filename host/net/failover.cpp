#include "host/net/failover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/net/frame.h"

namespace vesk::net {

namespace {

// The state file names one host: "HOST:PORT SECONDS\n". It is never larger.
constexpr std::size_t kMaxStateBytes = 512;

// Seconds since boot: the same clock in every process, untouched by changes
// of the wall clock, and the state file (under /run) goes at a reboot too.
long long BootSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<long long>(ts.tv_sec);
}

std::string Errno() { return std::strerror(errno); }

}  // namespace

std::optional<std::size_t> FailoverClient::Remembered() const {
  if (config_.stateFile.empty()) return std::nullopt;
  // Whoever may write the file can at most reorder the configured hosts:
  // a name it holds that the configuration lacks is ignored.
  UniqueFd fd(open(config_.stateFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxStateBytes)) {
    return std::nullopt;
  }
  char buf[kMaxStateBytes + 1];
  const ssize_t n = read(fd.get(), buf, kMaxStateBytes);
  if (n <= 0) return std::nullopt;
  const std::string text(buf, static_cast<std::size_t>(n));
  const auto space = text.find(' ');
  const auto nl = text.find('\n');
  if (space == std::string::npos || nl == std::string::npos || nl < space) return std::nullopt;
  const std::string server = text.substr(0, space);
  const std::string when = text.substr(space + 1, nl - space - 1);
  char* end = nullptr;
  errno = 0;
  const long long at = std::strtoll(when.c_str(), &end, 10);
  if (when.empty() || errno != 0 || *end != '\0') return std::nullopt;
  const long long age = BootSeconds() - at;
  if (age < 0 || age > kRememberFor.count()) return std::nullopt;
  for (std::size_t i = 0; i < config_.servers.size(); ++i) {
    if (config_.servers[i] == server) return i;
  }
  return std::nullopt;
}

void FailoverClient::Remember(const std::string& server) const {
  if (config_.stateFile.empty()) return;
  const std::string& path = config_.stateFile;
  // The folder under /run does not survive a reboot: make it again (one
  // level only; a missing parent is a configuration to fix, not to invent).
  if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) {
      Note("cannot make the folder of the state file " + path + ": " + Errno());
      return;
    }
  }
  // A new file renamed over the old one: a reader sees one whole line, and a
  // link planted at the path is replaced, not followed.
  std::string temp = path + ".XXXXXX";
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) {
    Note("cannot write the state file " + path + ": " + Errno());
    return;
  }
  const std::string line = server + " " + std::to_string(BootSeconds()) + "\n";
  const bool written = fchmod(fd.get(), 0644) == 0 &&
                       write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  fd.reset();
  if (!written || rename(temp.c_str(), path.c_str()) != 0) {
    Note("cannot write the state file " + path + ": " + Errno());
    unlink(temp.c_str());
  }
}

void FailoverClient::Forget() const {
  if (config_.stateFile.empty()) return;
  if (unlink(config_.stateFile.c_str()) != 0 && errno != ENOENT) {
    Note("cannot remove the state file " + config_.stateFile + ": " + Errno());
  }
}

std::vector<std::string> FailoverClient::Order() const {
  std::vector<std::string> order;
  const auto first = Remembered();
  if (first) order.push_back(config_.servers[*first]);
  for (std::size_t i = 0; i < config_.servers.size(); ++i) {
    if (i != first) order.push_back(config_.servers[i]);
  }
  return order;
}

FailoverLogin FailoverClient::Login(Entry clientEntry, const std::string& user, const ClientInput& input,
                                    bool trace) {
  FailoverLogin out;
  Bytes hello;
  if (!IsUtf8(user) || user.find('\0') != std::string::npos || !EncodeHello(user, &hello)) {
    out.badName = true;
    return out;
  }
  const auto remembered = Remembered();
  std::vector<std::size_t> order;
  if (remembered) order.push_back(*remembered);
  for (std::size_t i = 0; i < config_.servers.size(); ++i) {
    if (i != remembered) order.push_back(i);
  }
  for (const std::size_t i : order) {
    const std::string& server = config_.servers[i];
    std::string why;
    auto connection =
        ClientConnection::Open(server, config_.serverName, connector_, config_.timeout, &why, config_.connectTimeout);
    if (!connection) {
      out.passedOver.push_back({server, why});
      out.lastReached = false;
      continue;
    }
    RemoteLogin r = connection->Login(clientEntry, user, input, trace);
    connection.reset();
    if (!r.server) {
      // No verdict: the host refused the attempt (busy, its directory
      // unavailable) or broke off. The next host may run it.
      out.passedOver.push_back(
          {server, r.refused ? "refused: " + r.refused->text : r.failure.empty() ? "no end frame" : r.failure});
      out.lastReached = true;
      out.server = server;
      out.login = std::move(r);
      continue;
    }
    out.answered = true;
    out.lastReached = false;
    out.server = server;
    out.login = std::move(r);
    if (i == 0) {
      if (remembered) Forget();
    } else if (remembered != i || !out.passedOver.empty()) {
      Remember(server);
    }
    return out;
  }
  return out;
}

}  // namespace vesk::net
