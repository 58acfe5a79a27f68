/*
 * Supplies a transport with no encryption. PlainStream reads and writes a socket directly and
 * polls when the socket would block; the acceptor, connector and factories just wrap a descriptor
 * in one. MemoryStream serves reads from a byte buffer and keeps writes, with no socket at all.
 */
#include "host/net/testing/plain_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vesk::net::testing {

namespace {

class PlainStream : public Stream {
 public:
  explicit PlainStream(UniqueFd fd) : fd_(std::move(fd)), peer_(SocketPeer(fd_.get())) {}

  IoStatus ReadSome(std::span<std::uint8_t> out, Deadline deadline, std::size_t* got) override {
    for (;;) {
      if (!fd_.valid()) return IoStatus::kClosed;
      // A would-block result polls for readability until the deadline, then retries. EINTR retries
      // at once, and 0 from recv means the peer closed.
      const ssize_t n = recv(fd_.get(), out.data(), out.size(), 0);
      if (n > 0) {
        *got = static_cast<std::size_t>(n);
        return IoStatus::kOk;
      }
      if (n == 0) return Fail(IoStatus::kClosed, "connection closed by the peer");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(IoStatus::kBroken, std::strerror(errno));
      if (const IoStatus st = Await(POLLIN, deadline); st != IoStatus::kOk) return st;
    }
  }

  IoStatus WriteAll(std::span<const std::uint8_t> bytes, Deadline deadline) override {
    while (!bytes.empty()) {
      if (!fd_.valid()) return IoStatus::kClosed;
      // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
      // A partial send shrinks the span and loops.
      const ssize_t n = send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(IoStatus::kBroken, std::strerror(errno));
      if (const IoStatus st = Await(POLLOUT, deadline); st != IoStatus::kOk) return st;
    }
    return IoStatus::kOk;
  }

  void Close() override { fd_.reset(); }
  void Linger(Deadline deadline) override {
    if (fd_.valid()) LingerSocket(fd_.get(), deadline);
  }
  // Shutting down the read side makes a blocked recv on another thread see end of stream.
  void Interrupt() override { shutdown(fd_.get(), SHUT_RD); }
  std::string LastError() const override { return error_; }
  std::string PeerAddress() const override { return peer_; }

 private:
  IoStatus Await(short events, Deadline deadline) {
    switch (WaitFor(fd_.get(), events, deadline)) {
      case Wait::kReady: return IoStatus::kOk;
      case Wait::kTimedOut: return Fail(IoStatus::kTimedOut, "timed out");
      case Wait::kFailed: return Fail(IoStatus::kBroken, "poll failed");
    }
    return IoStatus::kBroken;
  }
  IoStatus Fail(IoStatus st, std::string why) {
    error_ = std::move(why);
    return st;
  }

  UniqueFd fd_;
  std::string peer_;
  std::string error_;
};

class PlainAcceptor : public Acceptor {
 public:
  bool FirstFlightIsRecord() const override { return false; }
  // There is no handshake: the descriptor is wrapped at once, and the deadline and error go
  // unused.
  std::unique_ptr<Stream> Accept(UniqueFd fd, Deadline, std::string*) override {
    return std::make_unique<PlainStream>(std::move(fd));
  }
};

class PlainConnector : public Connector {
 public:
  std::unique_ptr<Stream> Connect(UniqueFd fd, const std::string&, Deadline, std::string*) override {
    return std::make_unique<PlainStream>(std::move(fd));
  }
};

}  // namespace

std::unique_ptr<Acceptor> NewPlainAcceptor() { return std::make_unique<PlainAcceptor>(); }
std::unique_ptr<Connector> NewPlainConnector() { return std::make_unique<PlainConnector>(); }
std::unique_ptr<Stream> NewPlainStream(UniqueFd fd) { return std::make_unique<PlainStream>(std::move(fd)); }

IoStatus MemoryStream::ReadSome(std::span<std::uint8_t> out, Deadline, std::size_t* got) {
  // End of input, an empty buffer or closed_ all report kClosed.
  if (closed_ || at_ >= input_.size() || out.empty()) return IoStatus::kClosed;
  // A chunk_ of 0 means no limit. With 10 input bytes and chunk_ 4, reads return 4, 4, then 2, and
  // the next one returns kClosed.
  const std::size_t n = std::min({out.size(), chunk_ == 0 ? out.size() : chunk_, input_.size() - at_});
  std::memcpy(out.data(), input_.data() + at_, n);
  at_ += n;
  *got = n;
  return IoStatus::kOk;
}

IoStatus MemoryStream::WriteAll(std::span<const std::uint8_t> bytes, Deadline) {
  if (closed_) return IoStatus::kClosed;
  // Bytes go into written_ when one is set and are otherwise dropped.
  if (written_) written_->insert(written_->end(), bytes.begin(), bytes.end());
  return IoStatus::kOk;
}

}  // namespace vesk::net::testing
