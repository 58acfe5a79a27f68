// Sockets with deadlines: name resolution, listening, connecting, waiting.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/net/stream.h"

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24  // Linux 4.2; older C libraries lack the name
#endif

namespace vesk::net {

namespace {

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Numeric host and port of an IPv4 or IPv6 address, bracketed for IPv6 through FormatHostPort; any
// other family gives "?".
std::string Format(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return FormatHostPort(host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return FormatHostPort(host, ntohs(in6->sin6_port));
  }
  return "?";
}

// Owns the list from getaddrinfo so every return path frees it.
struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) freeaddrinfo(list);
  }
};

// The port goes in as a decimal string, so no service name is looked up; passive asks for
// addresses fit to bind for listening. Both families are allowed and callers try each result in
// turn.
bool Resolve(const HostPort& address, bool passive, AddrInfo* out, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  const std::string port = std::to_string(address.port);
  const int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &out->list);
  if (rc != 0) {
    *error = "cannot resolve " + address.host + ": " + gai_strerror(rc);
    return false;
  }
  return true;
}

// Made non-blocking and close-on-exec in the same call, so there is no moment where the descriptor
// blocks or could pass to a child process.
UniqueFd NewSocket(int family, std::string* error) {
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) *error = Errno("socket");
  return fd;
}

// An acceptor that reads nothing from the peer is done at the first step.
class ImmediateHandshake : public Handshake {
 public:
  ImmediateHandshake(Acceptor& acceptor, UniqueFd fd) : acceptor_(acceptor), fd_(std::move(fd)) {}
  // The stream is kept after the first success, so calling again after kDone does not accept again
  // from the moved-from descriptor.
  Step Continue(std::string* error) override {
    if (!stream_) stream_ = acceptor_.Accept(std::move(fd_), Clock::now(), error);
    return stream_ ? Step::kDone : Step::kFailed;
  }
  std::unique_ptr<Stream> Take() override { return std::move(stream_); }

 private:
  Acceptor& acceptor_;
  UniqueFd fd_;
  std::unique_ptr<Stream> stream_;
};

}  // namespace

// The default start for an acceptor: nothing is exchanged before Accept, so the handshake finishes
// on its first Continue.
std::unique_ptr<Handshake> Acceptor::Start(UniqueFd fd, std::string*) {
  return std::make_unique<ImmediateHandshake>(*this, std::move(fd));
}

// Closes any descriptor already held before taking the new one.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

const char* IoStatusText(IoStatus status) {
  switch (status) {
    case IoStatus::kOk: return "ok";
    case IoStatus::kClosed: return "connection closed by the peer";
    case IoStatus::kTimedOut: return "timed out";
    case IoStatus::kBroken: return "connection broken";
  }
  return "?";
}

bool ParseHostPort(std::string_view text, HostPort* out, std::string* error) {
  std::string_view host, port;
  // The bracket form carries IPv6 hosts: "[::1]:80" gives host "::1" and port 80. A ']' not
  // followed by ':' and a port is refused.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "not [ADDR]:PORT: \"" + std::string(text) + "\"";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Without brackets exactly one colon is allowed, so "::1:80" is refused rather than split at
    // its last colon.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) {
      *error = "not HOST:PORT: \"" + std::string(text) + "\"";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  // At most five digits keeps value below 100000, so it cannot overflow before the range check;
  // port 0 passes, which is how a listener asks for any free port.
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') digits = false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (host.empty() || !digits || value > 65535) {
    *error = "not HOST:PORT with a port from 0 to 65535: \"" + std::string(text) + "\"";
    return false;
  }
  out->host = std::string(host);
  out->port = static_cast<std::uint16_t>(value);
  return true;
}

std::string FormatHostPort(const std::string& host, std::uint16_t port) {
  // Hosts containing a colon are bracketed, so the result parses back through ParseHostPort.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Tries each resolved address until one binds and listens, reporting the last failure if none
// does; on success port gets the bound port, which differs from the requested one when 0 was asked
// for.
UniqueFd Listen(const HostPort& address, std::uint16_t* port, std::string* error) {
  AddrInfo ai;
  if (!Resolve(address, true, &ai, error)) return UniqueFd();
  std::string last = "no address to listen on";
  for (addrinfo* a = ai.list; a != nullptr; a = a->ai_next) {
    UniqueFd fd = NewSocket(a->ai_family, &last);
    if (!fd.valid()) continue;
    const int one = 1;
    // Lets a restarted server bind its port while connections from before are still in TIME_WAIT.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      last = Errno(("bind " + FormatHostPort(address.host, address.port)).c_str());
      continue;
    }
    if (listen(fd.get(), SOMAXCONN) != 0) {
      last = Errno("listen");
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    *port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return fd;
  }
  *error = last;
  return UniqueFd();
}

// Tries each resolved address in order, optionally from a given local address, with every wait
// bounded by the one deadline; the first address that connects and can be prepared is returned.
UniqueFd ConnectTo(const HostPort& address, Deadline deadline, std::string* error, const std::string& from) {
  AddrInfo ai;
  if (!Resolve(address, false, &ai, error)) return UniqueFd();
  std::string last = "no address to connect to";
  const std::string where = FormatHostPort(address.host, address.port);
  for (addrinfo* a = ai.list; a != nullptr; a = a->ai_next) {
    UniqueFd fd = NewSocket(a->ai_family, &last);
    if (!fd.valid()) continue;
    if (!from.empty()) {
      sockaddr_storage local{};
      socklen_t length = 0;
      if (a->ai_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&local);
        in->sin_family = AF_INET;
        length = sizeof *in;
        if (inet_pton(AF_INET, from.c_str(), &in->sin_addr) != 1) length = 0;
      } else if (a->ai_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
        in6->sin6_family = AF_INET6;
        length = sizeof *in6;
        if (inet_pton(AF_INET6, from.c_str(), &in6->sin6_addr) != 1) length = 0;
      }
      // from must parse as an address of the destination's family; otherwise this destination is
      // skipped.
      if (length == 0) {
        last = "cannot connect to " + where + " from " + from + ": not an address of that family";
        continue;
      }
      // Many clients from one address would run out of ports before the
      // server runs out of patience: let the kernel pick the port at connect.
      const int one = 1;
      setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), length) != 0) {
        last = Errno(("bind " + from).c_str());
        continue;
      }
    }
    // The socket is non-blocking, so a connect still under way reports EINPROGRESS and its
    // completion shows as writability.
    if (connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = Errno(("connect to " + where).c_str());
        continue;
      }
      const Wait w = WaitFor(fd.get(), POLLOUT, deadline);
      if (w == Wait::kTimedOut) {
        last = "connect to " + where + ": timed out";
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // Writability alone does not mean success: SO_ERROR holds the connect's result. A failed
      // wait with no socket error is reported as EIO.
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (w != Wait::kReady || soerr != 0) {
        last = "connect to " + where + ": " + std::strerror(soerr != 0 ? soerr : EIO);
        continue;
      }
    }
    if (!PrepareSocket(fd.get(), &last)) continue;
    return fd;
  }
  *error = last;
  return UniqueFd();
}

// Makes the descriptor non-blocking, whoever made it, and turns off Nagle's delay so small frames
// go out at once; a failure to set TCP_NODELAY is not reported.
bool PrepareSocket(int fd, std::string* error) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    *error = Errno("fcntl");
    return false;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

// Closes the sending side, then reads and discards what the peer still sends, at most 64 reads of
// 4096 bytes, until end of stream, an error or the deadline. Closing with unread data makes TCP
// reset the connection, which can cost the peer data it has not yet read.
void LingerSocket(int fd, Deadline deadline) {
  shutdown(fd, SHUT_WR);
  std::uint8_t sink[4096];
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = recv(fd, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    if (n < 0 && errno != EINTR && WaitFor(fd, POLLIN, deadline) != Wait::kReady) return;
  }
}

// Polls until the descriptor is ready, fails or the deadline passes, recomputing the time left on
// each turn; interrupted polls retry.
Wait WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    // Rounded up, so 0.4 ms left still polls for 1 ms instead of reporting a timeout early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::kTimedOut;
    pollfd p{fd, events, 0};
    // Each poll waits at most 60 seconds; a zero return loops, and the next turn either finds the
    // deadline passed or waits again.
    const int rc = poll(&p, 1, left > 60000 ? 60000 : static_cast<int>(left));
    // POLLERR and POLLHUP count as ready, leaving the caller's read or SO_ERROR to report them;
    // only an invalid descriptor fails here.
    if (rc > 0) return (p.revents & POLLNVAL) != 0 ? Wait::kFailed : Wait::kReady;
    if (rc < 0 && errno != EINTR) return Wait::kFailed;
  }
}

// "?" when the peer address cannot be read, as with SocketLocal below.
std::string SocketPeer(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "?";
  return Format(reinterpret_cast<sockaddr*>(&sa));
}

std::string SocketLocal(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "?";
  return Format(reinterpret_cast<sockaddr*>(&sa));
}

}  // namespace vesk::net
