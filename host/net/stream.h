// A connection as the hosts use it: a byte stream whose every wait has a
// deadline. Sockets are non-blocking and every wait is a poll bounded by the
// time left, so a peer that sends nothing, or one byte at a time, costs a
// thread nothing past its deadline.
//
// Writing to a connection the peer has closed must fail, not kill the
// process; and the client host runs inside other people's programs (a PAM
// module), whose signal policy is theirs. So nothing here touches SIGPIPE:
// every write to a socket goes through send() with MSG_NOSIGNAL.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vesk::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline Deadline After(std::chrono::milliseconds d) { return Clock::now() + d; }

enum class IoStatus {
  kOk,
  kClosed,    // the peer closed the connection
  kTimedOut,  // the deadline passed first
  kBroken,    // anything else: a reset, a TLS alert, an interrupted stream
};
const char* IoStatusText(IoStatus status);

// An open file descriptor, closed when this goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads between 1 and out.size() bytes before the deadline; *got is the count.
  virtual IoStatus ReadSome(std::span<std::uint8_t> out, Deadline deadline, std::size_t* got) = 0;
  // Writes every byte before the deadline.
  virtual IoStatus WriteAll(std::span<const std::uint8_t> bytes, Deadline deadline) = 0;
  // Says goodbye where the transport has a way to (without waiting for the
  // peer's) and closes the connection. Later calls fail with kClosed.
  virtual void Close() = 0;
  // Before a close that the peer does not expect: sends nothing more, and
  // reads and drops what the peer still sends until it closes or the deadline
  // passes. Closing with the peer's bytes unread would reset the connection,
  // and a reset may overtake the last thing sent (an error frame, an alert).
  virtual void Linger(Deadline deadline) = 0;
  // Makes every present and later read of this stream end at once, as if the
  // peer had closed; writes still go out (a last error frame). Safe from
  // another thread while the stream is in use (not while it is destroyed).
  virtual void Interrupt() = 0;
  // For people: why the last failed call failed.
  virtual std::string LastError() const = 0;
  // The peer's address as "ADDR:PORT".
  virtual std::string PeerAddress() const = 0;
  // The subject of the certificate the peer presented and the handshake
  // verified (RFC 2253 form); empty when it presented none.
  virtual std::string PeerSubject() const { return ""; }
};

// The start of a stream on a freshly accepted socket, taken a step at a time
// and never waiting: the server's front drives thousands of them from a few
// threads, each step when the socket is ready for it. One thread at a time.
class Handshake {
 public:
  enum class Step { kDone, kWantRead, kWantWrite, kFailed };
  virtual ~Handshake() = default;
  // Goes as far as it can without waiting. kFailed sets *error as Accept
  // would (kClosedBeforeAnyByte for a health probe); what the peer is owed
  // (an alert) has been written where the socket took it.
  virtual Step Continue(std::string* error) = 0;
  // After kDone: the stream, ready. The socket stays open until the
  // handshake or the stream goes.
  virtual std::unique_ptr<Stream> Take() = 0;
};

// What makes a stream of a freshly connected socket: a TLS handshake, or, in
// test programs only, nothing at all. Both are shared by many threads, and
// outlive every stream they made.
class Acceptor {
 public:
  virtual ~Acceptor() = default;
  // The server's side of a new connection, ready before the deadline, or null
  // with *error saying why the peer was refused (kClosedBeforeAnyByte for a
  // peer that closed without sending a byte: a health probe).
  virtual std::unique_ptr<Stream> Accept(UniqueFd fd, Deadline deadline, std::string* error) = 0;
  // The same, as steps that never wait; null with *error when it cannot even
  // begin. This default suits an acceptor whose Accept reads nothing from the
  // peer; one that waits on the peer overrides it.
  virtual std::unique_ptr<Handshake> Start(UniqueFd fd, std::string* error);
  // True when the peer's first bytes are a TLS record: the front then waits
  // in the socket's own buffer for the whole record before Start, so that a
  // peer silent or trickling its first flight costs no handshake state
  // meanwhile. No default: an acceptor that wraps another must pass it on.
  virtual bool FirstFlightIsRecord() const = 0;
};
inline constexpr char kClosedBeforeAnyByte[] = "closed before sending any byte";
class Connector {
 public:
  virtual ~Connector() = default;
  // The client's side, having checked that the server is serverName.
  virtual std::unique_ptr<Stream> Connect(UniqueFd fd, const std::string& serverName, Deadline deadline,
                                          std::string* error) = 0;
};

// "HOST:PORT" split; HOST may be a name, an IPv4 address or "[IPv6]".
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
bool ParseHostPort(std::string_view text, HostPort* out, std::string* error);
std::string FormatHostPort(const std::string& host, std::uint16_t port);

// A listening socket on the address (port 0: a free one); *port is the port
// bound. Non-blocking, close-on-exec.
UniqueFd Listen(const HostPort& address, std::uint16_t* port, std::string* error);
// Stops sending on a socket, then drops what arrives until the peer closes or
// the deadline passes (bounded in bytes too).
void LingerSocket(int fd, Deadline deadline);
// A connected non-blocking socket to the first of the address's resolutions
// that answers before the deadline; from the local address `from` (any port)
// when it is given, as a load generator spreading its clients over the
// loopback range does.
UniqueFd ConnectTo(const HostPort& address, Deadline deadline, std::string* error, const std::string& from = "");
// Makes an accepted socket ready for a stream: non-blocking, no Nagle delay
// (the exchange is small frames back and forth).
bool PrepareSocket(int fd, std::string* error);

enum class Wait { kReady, kTimedOut, kFailed };
// Waits for events (POLLIN, POLLOUT) on fd until the deadline.
Wait WaitFor(int fd, short events, Deadline deadline);

// The peer's or our own address of a socket, "ADDR:PORT" ("[ADDR]:PORT" for IPv6).
std::string SocketPeer(int fd);
std::string SocketLocal(int fd);

}  // namespace vesk::net
