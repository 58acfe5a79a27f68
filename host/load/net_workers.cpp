#include "host/load/net_workers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "method/status.h"
#include "host/net/frame_io.h"

namespace vesk::load {

namespace {

Outcome CannotConnect(const std::string& error) { return Outcome::Broken("cannot connect: " + error); }

// Hands each new worker the next of the sources, in turn.
class Sources {
 public:
  explicit Sources(std::vector<std::string> sources) : sources_(std::move(sources)) {}
  std::string Next() {
    if (sources_.empty()) return "";
    return sources_[next_.fetch_add(1, std::memory_order_relaxed) % sources_.size()];
  }

 private:
  std::vector<std::string> sources_;
  std::atomic<std::size_t> next_{0};
};

class LoginWorker : public Worker {
 public:
  LoginWorker(std::shared_ptr<const LoginWorkerOptions> options, std::shared_ptr<net::Connector> connector,
              std::string from)
      : options_(std::move(options)), connector_(std::move(connector)), from_(std::move(from)) {}

  Outcome Login(const Credential& user, bool) override {
    // Made before connecting, so that an input that cannot be made costs the
    // server nothing.
    const net::ClientInput input = options_->input(user.password);
    if (!connection_ || !connection_->usable()) {
      std::string error;
      connection_ = net::ClientConnection::Open(options_->net.address, options_->net.server_name, *connector_,
                                                options_->net.timeout, &error, {}, from_);
      if (!connection_) return CannotConnect(error);
    }
    std::function<void()> hold;
    if (options_->hold != nullptr) {
      hold = [this] { options_->hold->Wait(net::After(options_->net.timeout)); };
    }
    const net::RemoteLogin r = connection_->Login(options_->client_entry, user.name, input, false, hold);
    if (!options_->reuse) connection_.reset();
    if (options_->syncs != nullptr && r.server && r.server->sync == host::SyncResult::kStored &&
        !options_->syncs->Add(user.name)) {
      return Outcome::Broken("acknowledged sync not recorded");
    }
    return JudgeRemote(r);
  }

 private:
  std::shared_ptr<const LoginWorkerOptions> options_;
  std::shared_ptr<net::Connector> connector_;
  std::string from_;
  std::unique_ptr<net::ClientConnection> connection_;
};

class HandshakeWorker : public Worker {
 public:
  HandshakeWorker(std::shared_ptr<const NetOptions> options, std::shared_ptr<net::Connector> connector,
                  std::string from)
      : options_(std::move(options)), connector_(std::move(connector)), from_(std::move(from)) {}

  Outcome Login(const Credential&, bool) override {
    std::string error;
    // Closed at once, saying goodbye without waiting for the server's.
    if (!net::ClientConnection::Open(options_->address, options_->server_name, *connector_, options_->timeout, &error,
                                     {}, from_)) {
      return CannotConnect(error);
    }
    return Outcome::Accepted();
  }

 private:
  std::shared_ptr<const NetOptions> options_;
  std::shared_ptr<net::Connector> connector_;
  std::string from_;
};

class SilentWorker : public Worker {
 public:
  SilentWorker(std::shared_ptr<const NetOptions> options, std::shared_ptr<net::Connector> connector,
               std::string from)
      : options_(std::move(options)), connector_(std::move(connector)), from_(std::move(from)) {}

  Outcome Login(const Credential&, bool) override {
    const net::Deadline deadline = net::After(options_->timeout);
    std::string error;
    net::HostPort where;
    if (!net::ParseHostPort(options_->address, &where, &error)) return CannotConnect(error);
    net::UniqueFd fd = net::ConnectTo(where, deadline, &error, from_);
    if (!fd.valid()) return CannotConnect(error);
    auto stream = connector_->Connect(std::move(fd), options_->server_name.empty() ? where.host : options_->server_name,
                                      deadline, &error);
    if (!stream) return CannotConnect(error);
    net::FrameConnection connection(std::move(stream));
    net::Frame frame;
    switch (connection.Read(deadline, &frame)) {
      case net::ReadStatus::kFrame:
        break;
      case net::ReadStatus::kTimedOut:
        return Outcome::Broken("still open at the client's time-out");
      case net::ReadStatus::kClosed:
        return Outcome::Broken("closed without an error frame");
      default:
        return Outcome::Broken("connection lost: " + connection.LastError());
    }
    const auto* refusal = std::get_if<net::ErrorFrame>(&frame);
    if (refusal == nullptr) return Outcome::Broken("a frame other than an error frame");
    if (refusal->status != kStatusMafTimedOut) return Outcome::Broken(wistra::StatusName(refusal->status));
    return Outcome::Accepted();
  }

 private:
  std::shared_ptr<const NetOptions> options_;
  std::shared_ptr<net::Connector> connector_;
  std::string from_;
};

// A TLS 1.3 client hello as a real client sends it first, made without a
// socket: the bytes a trickling client sends one at a time.
Bytes ClientHelloBytes() {
  Bytes out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return out;
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* wire = BIO_new(BIO_s_mem());
  if (ssl != nullptr && in != nullptr && wire != nullptr) {
    SSL_set_bio(ssl, in, wire);  // the SSL owns both now
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);  // wants the server's answer, which never comes
    char* data = nullptr;
    const long n = BIO_get_mem_data(wire, &data);
    if (n > 0) out.assign(data, data + n);
  } else {
    BIO_free(in);
    BIO_free(wire);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

// Waits up to `wait` for the server to close the connection, reading and
// dropping what it sends meanwhile; true when it closed (or reset).
bool ClosedWithin(int fd, net::Deadline until) {
  for (int reads = 0; reads < 1024; ++reads) {
    if (net::WaitFor(fd, POLLIN, until) != net::Wait::kReady) return net::Clock::now() < until;
    std::uint8_t sink[512];
    const ssize_t n = recv(fd, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
  }
  return false;
}

class HostileWorker : public Worker {
 public:
  HostileWorker(std::shared_ptr<const HostileOptions> options, std::shared_ptr<net::Connector> connector,
                std::string from)
      : options_(std::move(options)), connector_(std::move(connector)), from_(std::move(from)) {}

  Outcome Login(const Credential&, bool) override {
    const NetOptions& net = options_->net;
    const net::Deadline deadline = net::After(net.timeout);
    std::string error;
    net::HostPort where;
    if (!net::ParseHostPort(net.address, &where, &error)) return CannotConnect(error);
    net::UniqueFd fd = net::ConnectTo(where, deadline, &error, from_);
    if (!fd.valid()) return CannotConnect(error);
    switch (options_->hostility) {
      case Hostility::kSilentTcp:
        return ClosedWithin(fd.get(), deadline) ? Outcome::Accepted() : StillOpen();
      case Hostility::kTrickleHandshake: {
        static const Bytes hello = ClientHelloBytes();
        if (hello.empty()) return Outcome::Broken("cannot make a client hello");
        for (std::uint8_t b : hello) {
          if (send(fd.get(), &b, 1, MSG_NOSIGNAL) != 1) return Outcome::Accepted();  // the server closed it
          if (ClosedWithin(fd.get(), std::min(deadline, net::After(options_->interval)))) return Outcome::Accepted();
          if (net::Clock::now() >= deadline) return StillOpen();
        }
        return ClosedWithin(fd.get(), deadline) ? Outcome::Accepted() : StillOpen();
      }
      case Hostility::kTrickleAttempt: {
        auto stream = connector_->Connect(std::move(fd), net.server_name.empty() ? where.host : net.server_name,
                                          deadline, &error);
        if (!stream) return Outcome::Accepted();  // refused at the handshake: what a limit may do
        // The opening of an exchange, a frame per interval, each well within
        // any message time-out; the whole as slow as the interval makes it.
        std::vector<Bytes> frames(6);
        net::EncodeHello(options_->user, &frames[0]);
        net::EncodeMessage(Via::kPlain, Le32s({0xFFFFFFFFu, 0}), &frames[1]);
        net::EncodeMessage(Via::kPlain, Le32(1), &frames[2]);
        net::EncodeMessage(Via::kPlain, Le32s({8, 0}), &frames[3]);
        net::EncodeMessage(Via::kPlain, Bytes(20, 0x11), &frames[4]);
        net::EncodeEnd(net::EndFrame{}, &frames[5]);
        net::FrameConnection connection(std::move(stream));
        for (Bytes& f : frames) {
          if (connection.Write(f, deadline) != net::IoStatus::kOk) return Outcome::Accepted();
          // Whatever the server sends, until it closes or the interval is up.
          const net::Deadline next = std::min(deadline, net::After(options_->interval));
          for (int i = 0; i < 64; ++i) {
            net::Frame in;
            const net::ReadStatus st = connection.Read(next, &in);
            if (st == net::ReadStatus::kTimedOut) break;
            if (st != net::ReadStatus::kFrame || std::holds_alternative<net::ErrorFrame>(in)) return Outcome::Accepted();
          }
          if (net::Clock::now() >= deadline) return StillOpen();
        }
        return Outcome::Broken("the attempt ended in time: nothing was held");
      }
    }
    return Outcome::Broken("?");
  }

 private:
  static Outcome StillOpen() { return Outcome::Broken("still open at the client's time-out"); }

  std::shared_ptr<const HostileOptions> options_;
  std::shared_ptr<net::Connector> connector_;
  std::string from_;
};

bool Checked(const NetOptions& options, const net::Connector* connector, std::string* error) {
  net::HostPort where;
  if (!net::ParseHostPort(options.address, &where, error)) return false;
  if (connector == nullptr) {
    *error = "no TLS connector";
    return false;
  }
  if (options.timeout <= std::chrono::milliseconds(0)) {
    *error = "the time-out must be above 0";
    return false;
  }
  return true;
}

}  // namespace

net::ClientInput TypedInput(const std::string& password) {
  net::ClientInput input;
  input.typed = Bytes(password.begin(), password.end());
  return input;
}

void Gate::Open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  opened_.notify_all();
}

bool Gate::Wait(net::Deadline deadline) {
  std::unique_lock lock(mutex_);
  return opened_.wait_until(lock, deadline, [this] { return open_; });
}

std::unique_ptr<SyncLog> SyncLog::Create(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<SyncLog>(new SyncLog(fd));
}

SyncLog::~SyncLog() { close(fd_); }

bool SyncLog::Add(const std::string& user) {
  const std::string line = user + "\n";
  std::lock_guard lock(mutex_);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Outcome JudgeRemote(const net::RemoteLogin& r) {
  if (r.server) {
    // The verdict is what the server module passed to MAF_End.
    const net::EndFrame& end = *r.server;
    if (end.status == 0 && end.outcome == 0) {
      // The server let the user in; a client module that disagrees is a fault
      // of ours, never a verdict.
      if (r.clientStatus != 0) return Outcome::Broken(std::string("client module: ") + wistra::StatusName(r.clientStatus));
      return Outcome::Accepted();
    }
    if (end.outcome == wistra::kStatusLoginFailed) return Outcome::Refused();
    return Outcome::Broken(wistra::StatusName(end.outcome != 0 ? end.outcome : end.status));
  }
  // No verdict came: the server refused the connection (busy, a time-out, ...)
  // or it broke.
  if (r.refused) return Outcome::Broken(wistra::StatusName(r.refused->status));
  return Outcome::Broken("connection lost: " + (r.failure.empty() ? std::string("no end frame") : r.failure));
}

WorkerFactory LoginWorkers(const LoginWorkerOptions& options, std::shared_ptr<net::Connector> connector,
                           std::string* error) {
  if (!Checked(options.net, connector.get(), error)) return nullptr;
  if (options.client_entry == nullptr || !options.input) {
    *error = "no client module to log in with";
    return nullptr;
  }
  auto kept = std::make_shared<const LoginWorkerOptions>(options);
  auto sources = std::make_shared<Sources>(options.net.sources);
  return [kept, connector, sources] { return std::make_unique<LoginWorker>(kept, connector, sources->Next()); };
}

WorkerFactory HandshakeWorkers(const NetOptions& options, std::shared_ptr<net::Connector> connector,
                               std::string* error) {
  if (!Checked(options, connector.get(), error)) return nullptr;
  auto kept = std::make_shared<const NetOptions>(options);
  auto sources = std::make_shared<Sources>(options.sources);
  return [kept, connector, sources] { return std::make_unique<HandshakeWorker>(kept, connector, sources->Next()); };
}

WorkerFactory SilentWorkers(const NetOptions& options, std::shared_ptr<net::Connector> connector,
                            std::string* error) {
  if (!Checked(options, connector.get(), error)) return nullptr;
  auto kept = std::make_shared<const NetOptions>(options);
  auto sources = std::make_shared<Sources>(options.sources);
  return [kept, connector, sources] { return std::make_unique<SilentWorker>(kept, connector, sources->Next()); };
}

WorkerFactory HostileWorkers(const HostileOptions& options, std::shared_ptr<net::Connector> connector,
                             std::string* error) {
  if (!Checked(options.net, connector.get(), error)) return nullptr;
  if (options.interval <= std::chrono::milliseconds(0)) {
    *error = "the interval must be above 0";
    return nullptr;
  }
  auto kept = std::make_shared<const HostileOptions>(options);
  auto sources = std::make_shared<Sources>(options.net.sources);
  return [kept, connector, sources] { return std::make_unique<HostileWorker>(kept, connector, sources->Next()); };
}

bool ParseSources(const std::string& text, std::vector<std::string>* out, std::string* error) {
  const auto plus = text.find('+');
  const std::string first = text.substr(0, plus);
  in_addr a{};
  if (inet_pton(AF_INET, first.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) {
    *error = "not an address in 127.0.0.0/8: \"" + first + "\"";
    return false;
  }
  unsigned long count = 1;
  if (plus != std::string::npos) {
    const std::string digits = text.substr(plus + 1);
    char* end = nullptr;
    count = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || count < 1 || count > 65536) {
      *error = "not ADDR+COUNT with a COUNT from 1 to 65536: \"" + text + "\"";
      return false;
    }
  }
  const std::uint32_t base = ntohl(a.s_addr);
  if (((base + count - 1) >> 24) != 127) {
    *error = "\"" + text + "\" runs past 127.255.255.255";
    return false;
  }
  out->clear();
  for (unsigned long i = 0; i < count; ++i) {
    in_addr next{htonl(base + static_cast<std::uint32_t>(i))};
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &next, buf, sizeof buf);
    out->push_back(buf);
  }
  return true;
}

}  // namespace vesk::load
