/*
 * Makes the workers that reach a server host and the verdict logic they share. Each factory checks
 * its options (Checked, plus a client module and input maker for logins), copies them once into a
 * shared const block and returns a lambda that gives each thread its own worker holding that block
 * and the shared connector. A login worker runs an attempt through the client host and turns the
 * RemoteLogin it gets into an Outcome through JudgeRemote; the handshake and silent workers only
 * open connections. Gate and SyncLog are shared by all workers and guard their state with a mutex.
 */
#include "host/load/net_workers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "method/status.h"
#include "host/net/frame_io.h"

namespace vesk::load {

namespace {

Outcome CannotConnect(const std::string& error) { return Outcome::Broken("cannot connect: " + error); }

class LoginWorker : public Worker {
 public:
  LoginWorker(std::shared_ptr<const LoginWorkerOptions> options, std::shared_ptr<net::Connector> connector)
      : options_(std::move(options)), connector_(std::move(connector)) {}

  Outcome Login(const Credential& user, bool) override {
    // Made before connecting, so that an input that cannot be made costs the
    // server nothing.
    const net::ClientInput input = options_->input(user.password);
    // A connection is opened on the first login, after a login without reuse dropped it, or when
    // the kept one reports itself unusable; a failed open ends the login as Broken without any
    // attempt.
    if (!connection_ || !connection_->usable()) {
      std::string error;
      connection_ = net::ClientConnection::Open(options_->net.address, options_->net.server_name, *connector_,
                                                options_->net.timeout, &error);
      if (!connection_) return CannotConnect(error);
    }
    std::function<void()> hold;
    if (options_->hold != nullptr) {
      // With no gate the hold stays empty; with one, each login waits at most the network time-out
      // for it to open, and goes on either way, since the result of Wait is not looked at.
      hold = [this] { options_->hold->Wait(net::After(options_->net.timeout)); };
    }
    const net::RemoteLogin r = connection_->Login(options_->client_entry, user.name, input, false, hold);
    // Without reuse every login costs a connection of its own; with reuse the connection is kept
    // even after a failed login, and usable() decides at the next one.
    if (!options_->reuse) connection_.reset();
    // Only an end frame that reports a stored sync is logged; when the line cannot be written the
    // login counts as Broken, so a sync the server acknowledged can never pass as a right verdict
    // while missing from the log.
    if (options_->syncs != nullptr && r.server && r.server->sync == host::SyncResult::kStored &&
        !options_->syncs->Add(user.name)) {
      return Outcome::Broken("acknowledged sync not recorded");
    }
    return JudgeRemote(r);
  }

 private:
  std::shared_ptr<const LoginWorkerOptions> options_;
  std::shared_ptr<net::Connector> connector_;
  std::unique_ptr<net::ClientConnection> connection_;
};

class HandshakeWorker : public Worker {
 public:
  HandshakeWorker(std::shared_ptr<const NetOptions> options, std::shared_ptr<net::Connector> connector)
      : options_(std::move(options)), connector_(std::move(connector)) {}

  Outcome Login(const Credential&, bool) override {
    std::string error;
    // Closed at once, saying goodbye without waiting for the server's.
    if (!net::ClientConnection::Open(options_->address, options_->server_name, *connector_, options_->timeout, &error)) {
      return CannotConnect(error);
    }
    return Outcome::Accepted();
  }

 private:
  std::shared_ptr<const NetOptions> options_;
  std::shared_ptr<net::Connector> connector_;
};

class SilentWorker : public Worker {
 public:
  SilentWorker(std::shared_ptr<const NetOptions> options, std::shared_ptr<net::Connector> connector)
      : options_(std::move(options)), connector_(std::move(connector)) {}

  Outcome Login(const Credential&, bool) override {
    // One deadline covers the parse, the connect, the handshake and the wait for the server's
    // frame, so the login lasts at most the time-out in all.
    const net::Deadline deadline = net::After(options_->timeout);
    std::string error;
    net::HostPort where;
    if (!net::ParseHostPort(options_->address, &where, &error)) return CannotConnect(error);
    net::UniqueFd fd = net::ConnectTo(where, deadline, &error);
    if (!fd.valid()) return CannotConnect(error);
    auto stream = connector_->Connect(std::move(fd), options_->server_name.empty() ? where.host : options_->server_name,
                                      deadline, &error);
    if (!stream) return CannotConnect(error);
    net::FrameConnection connection(std::move(stream));
    net::Frame frame;
    // Sending nothing, the worker only waits for the server: an error frame carrying
    // kStatusMafTimedOut is the one Accepted ending, and every other ending is Broken under its
    // own name.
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
};

// Shared by the three factories; error must point somewhere, since it is written without a check.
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
  // The predicate is checked first, so a gate already open returns true even past the deadline;
  // nothing ever closes a gate again.
  return opened_.wait_until(lock, deadline, [this] { return open_; });
}

std::unique_ptr<SyncLog> SyncLog::Create(const std::string& path, std::string* error) {
  // O_APPEND with one whole line per locked write keeps lines from several workers whole; O_TRUNC
  // starts each run empty, and 0600 applies only when the file is made.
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
  // Partial writes are resumed and EINTR retried; any other error or a zero write returns false,
  // perhaps after part of the line reached the file.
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
    // The server's end frame is judged first: both fields 0 accept, the login-failed outcome
    // refuses even when status says the same, and anything else is named by the outcome if set,
    // else by the status; so EndFrame{kStatusMafStoreFailed, 0} becomes Broken "store failed".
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
  // Copied once: every worker reads the same const options, so the InputMaker inside is called
  // from many threads at once.
  auto kept = std::make_shared<const LoginWorkerOptions>(options);
  return [kept, connector] { return std::make_unique<LoginWorker>(kept, connector); };
}

WorkerFactory HandshakeWorkers(const NetOptions& options, std::shared_ptr<net::Connector> connector,
                               std::string* error) {
  if (!Checked(options, connector.get(), error)) return nullptr;
  auto kept = std::make_shared<const NetOptions>(options);
  return [kept, connector] { return std::make_unique<HandshakeWorker>(kept, connector); };
}

WorkerFactory SilentWorkers(const NetOptions& options, std::shared_ptr<net::Connector> connector,
                            std::string* error) {
  if (!Checked(options, connector.get(), error)) return nullptr;
  auto kept = std::make_shared<const NetOptions>(options);
  return [kept, connector] { return std::make_unique<SilentWorker>(kept, connector); };
}

}  // namespace vesk::load
