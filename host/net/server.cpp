#include "host/net/server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>

#include "method/bytes.h"
#include "method/status.h"
#include "host/attempt/directory_attempt.h"
#include "host/attempt/record_secrets.h"
#include "host/attempt/sync_proof.h"
#include "host/net/connection_end.h"
#include "host/net/frame_io.h"
#include "host/net/names.h"
#include "method/wire.h"

namespace vesk::net {

namespace {

using Json = nlohmann::json;

// A connection's thread runs the TLS handshake and the server module; neither
// needs much stack. The sanitizers' own frames need far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kConnectionStack = 8u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kConnectionStack = 8u << 20;
#else
constexpr std::size_t kConnectionStack = 256u << 10;
#endif
#else
constexpr std::size_t kConnectionStack = 256u << 10;
#endif

constexpr char kUnknownUser[] = "unknown user";

std::string Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &t);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ts.tv_nsec / 1000000) % 1000);
  return std::string(date) + millis;
}

Json Event(const char* event) { return Json{{"time", Now()}, {"event", event}}; }

// One log line. Every text in it is ours or checked UTF-8; anything else is
// replaced rather than lost with the line.
std::string Dump(const Json& line) { return line.dump(-1, ' ', false, Json::error_handler_t::replace); }

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class FdLog : public LogSink {
 public:
  explicit FdLog(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdLog() override {
    if (owned_) close(fd_);
  }
  void Write(const std::string& line) override {
    std::string out = line + "\n";
    std::lock_guard<std::mutex> lock(mu_);
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a log that cannot be written must not stop logins
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  std::mutex mu_;
  int fd_;
  bool owned_;
};

// Starts fn on a detached thread with the given stack size.
bool StartThread(std::size_t stack, std::function<void()> fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* heap = new std::function<void()>(std::move(fn));
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
        (*f)();
        return nullptr;
      },
      heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete heap;
  return rc == 0;
}

// What an unknown user is logged in against: a plain password nobody can
// know, so the client is asked for what a known user with a stored plain
// password is asked for, and fails as a wrong password fails.
directory::UserRecord Decoy() {
  std::uint8_t random[16];
  std::size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = getrandom(random + got, sizeof random - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    // Only a kernel without the call fails otherwise; a guessable decoy would
    // let anyone in as a user nobody has, so the host must not go on.
    else if (errno != EINTR) std::abort();
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string password;
  for (std::uint8_t b : random) {
    password += kDigits[b >> 4];
    password += kDigits[b & 15];
  }
  explicit_bzero(random, sizeof random);
  directory::UserRecord r;
  r.password = std::move(password);
  return r;
}

// What the record offers the module first, by kind: never a value.
// What the record offers the module, for the log; a digest value of the wrong
// length is named damaged, since the module fails it as it would a mismatch.
std::string StoredKind(const directory::UserRecord& r) {
  if (r.password) return "password value";
  if (r.passwordHash && !r.passwordHash->empty()) {
    const std::uint8_t type = (*r.passwordHash)[0];
    std::string kind = std::string("password hash ") + HashName(type);
    // The type byte, the digest, one trailing byte.
    const std::size_t whole = type == wistra::HASH_SHA1 ? 22 : type == wistra::HASH_MD5 ? 18 : 0;
    if (whole != 0 && r.passwordHash->size() != whole) {
      kind += " (damaged: " + std::to_string(r.passwordHash->size()) + " bytes where a whole value has " +
              std::to_string(whole) + ")";
    }
    return kind;
  }
  if (r.galtHash) return "galt hash";
  return "nothing";
}

const char* SyncName(host::SyncResult::Result s) {
  switch (s) {
    case host::SyncResult::kNotRequested: return "not requested";
    case host::SyncResult::kStored: return "stored";
    case host::SyncResult::kFailed: return "failed";
  }
  return "?";
}

// The form and answer type of an attempt, from the client's first messages
// (as the server module tells them apart), for the log.
struct Exchange {
  unsigned messages = 0;
  std::optional<std::string> form;
  std::optional<std::int32_t> answerType;

  void Take(const MessageFrame& m) {
    if (m.via != Via::kPlain) return;
    const auto word = static_cast<std::int32_t>(wistra::LoadU32Padded(m.bytes));
    if (messages == 0 && !m.bytes.empty()) {
      const bool current = m.bytes.size() >= 4 && word == -1;
      form = current ? "current" : "direct";
      if (!current) answerType = word;
    } else if (messages == 2 && form == std::string("current") && !m.bytes.empty()) {
      answerType = word;
    }
    ++messages;
  }
};

}  // namespace

std::unique_ptr<LogSink> NewFdLog(int fd) { return std::make_unique<FdLog>(fd, false); }

std::unique_ptr<LogSink> OpenFileLog(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open the log " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<FdLog>(fd, true);
}

// ---- One connection ----------------------------------------------------------------

class Server::Session {
 public:
  Session(Server& server, std::unique_ptr<Stream> stream)
      : server_(server), connection_(std::move(stream)), peer_(connection_.stream().PeerAddress()) {}

  // Attempt after attempt until the client closes, breaks a rule or idles out.
  void Run(Deadline helloDeadline) {
    for (bool first = true;; first = false) {
      HelloFrame hello;
      if (!AwaitHello(helloDeadline, first, &hello)) return;
      if (!StartAttempt(hello)) return;
      helloDeadline = After(server_.options_.idleTimeout);
    }
  }

 private:
  const ServerOptions& options() const { return server_.options_; }

  // Refuses the connection: an error frame, a count, a log line, the close.
  void Refuse(std::uint64_t Accounting::*counter, std::int32_t status, const std::string& text,
              const std::string& detail = "", const std::string& user = "") {
    server_.Count(counter);
    Json line = Event("refused");
    line["peer"] = peer_;
    if (!user.empty()) line["user"] = user;
    line["status"] = status;
    line["reason"] = text;
    if (!detail.empty()) line["detail"] = detail;
    server_.Log(Dump(line));
    connection_.Refuse(status, text, After(options().messageTimeout));
  }

  bool AwaitHello(Deadline deadline, bool first, HelloFrame* out) {
    Stream* stream = &connection_.stream();
    if (!server_.EnterIdle(stream)) {
      Refuse(&Accounting::refusedStopping, kStatusMafBusy, "server stopping");
      return false;
    }
    Frame frame;
    FrameKind kind = FrameKind::kHello;
    const ReadStatus read = connection_.Read(deadline, &frame, &kind);
    server_.LeaveIdle(stream);
    if (read != ReadStatus::kFrame && server_.stopping()) {
      // Stop ended the wait: the client hears why, if it still listens.
      Refuse(&Accounting::refusedStopping, kStatusMafBusy, "server stopping");
      return false;
    }
    switch (read) {
      case ReadStatus::kFrame: break;
      case ReadStatus::kClosed:
        connection_.Close();  // the client is done
        return false;
      case ReadStatus::kTimedOut:
        Refuse(&Accounting::refusedTimedOut, kStatusMafTimedOut,
               first ? "no hello within the message time-out" : "idle time-out");
        return false;
      case ReadStatus::kBroken: {
        // The client went away inside a frame: nobody is left to tell.
        server_.Count(&Accounting::connectionsBroken);
        Json line = Event("dropped");
        line["peer"] = peer_;
        line["reason"] = connection_.LastError();
        server_.Log(Dump(line));
        connection_.Close();
        return false;
      }
      case ReadStatus::kMalformed:
        if (kind == FrameKind::kHello) {
          Refuse(&Accounting::refusedBadHello, kStatusMafBadHello,
                 "bad hello: a protocol version and a user name of 1 to 256 bytes of UTF-8 were expected");
          return false;
        }
        [[fallthrough]];
      default:
        Refuse(&Accounting::refusedProtocol, kStatusMafProtocol, ReadStatusText(read));
        return false;
    }
    if (std::holds_alternative<ErrorFrame>(frame)) {
      connection_.Close();  // the client gave up; nothing is owed to it
      return false;
    }
    auto* hello = std::get_if<HelloFrame>(&frame);
    if (hello == nullptr) {
      const char* what = std::holds_alternative<MessageFrame>(frame) ? "a message" : "an end";
      Refuse(&Accounting::refusedProtocol, kStatusMafProtocol,
             std::string(what) + " frame out of turn: a hello was expected");
      return false;
    }
    if (hello->version != kProtocolVersion) {
      Refuse(&Accounting::refusedBadHello, kStatusMafBadHello,
             "bad hello: protocol version " + std::to_string(hello->version) + " is not spoken here (1 is)");
      return false;
    }
    *out = std::move(*hello);
    return true;
  }

  bool StartAttempt(const HelloFrame& hello) {
    if (!server_.AcquireSlot(After(options().messageTimeout))) {
      if (server_.stopping()) {
        Refuse(&Accounting::refusedStopping, kStatusMafBusy, "server stopping", "", hello.user);
      } else {
        Refuse(&Accounting::refusedBusy, kStatusMafBusy, "server busy: no attempt slot came free in time", "",
               hello.user);
      }
      return false;
    }
    struct SlotGuard {
      Server& s;
      ~SlotGuard() { s.ReleaseSlot(); }
    } slot{server_};

    directory::UserRecord record;
    const directory::Status got = server_.directory_.Get(hello.user, &record);
    if (got.result == directory::Result::kUnavailable || got.result == directory::Result::kFailed) {
      Refuse(&Accounting::refusedDirectory, kStatusMafDirectoryUnavailable, "directory unavailable", got.message,
             hello.user);
      return false;
    }
    const bool unknown = got.result == directory::Result::kNoSuchUser;
    // The keys this attempt started with serve it to its end, a reload or not.
    const std::shared_ptr<const wistra::secrets::Keyring> keys = options().keys ? options().keys->Get() : nullptr;
    if (unknown) {
      server_.Count(&Accounting::unknownUsers);
      record = Decoy();
    } else if (std::string why; !host::OpenRecord(keys.get(), hello.user, record, &why)) {
      // The client hears no more than of any directory failure; the log names the key.
      Refuse(&Accounting::refusedDirectory, kStatusMafDirectoryUnavailable, "directory unavailable", why, hello.user);
      return false;
    }
    return RunAttempt(hello.user, record, unknown, keys);
  }

  // Runs the module against the record, with the client's end remote.
  bool RunAttempt(const std::string& user, const directory::UserRecord& record, bool unknown,
                  const std::shared_ptr<const wistra::secrets::Keyring>& keys) {
    const auto started = Clock::now();
    std::uint64_t number;
    {
      std::lock_guard<std::mutex> lock(server_.mu_);
      number = ++server_.attempt_numbers_;
    }
    Attempt attempt;
    host::LoadRecord(attempt, record);
    attempt.SetTraceEnabled(options().trace);
    host::SyncResult::Result sync = host::SyncResult::kNotRequested;
    auto storeError = std::make_shared<std::string>();
    // Nothing is ever stored for a user the directory does not hold.
    const StoreHook store = unknown ? StoreHook([storeError](const StoreRequest&) {
      *storeError = kUnknownUser;
      return kStatusMafStoreFailed;
    })
                                    : host::ProvenSyncHook(record, CurrentHostCalls(),
                                                           host::DirectoryStoreHook(server_.directory_, user,
                                                                                    record.passwordFlag, storeError,
                                                                                    keys),
                                                           storeError);
    attempt.SetStoreHook(host::NotingSync(store, &sync));
    auto end = std::make_shared<ConnectionEnd>(connection_, options().messageTimeout);
    Exchange exchange;
    end->onMessage = [&exchange](const MessageFrame& m) { exchange.Take(m); };
    std::vector<std::string> frames;
    if (options().trace) end->frameTrace = &frames;
    attempt.ConnectRemote(Side::kClient, end);

    std::int32_t status;
    {
      Attempt::ThreadScope scope(attempt);
      status = server_.entry_(attempt.Handle(Side::kServer));
    }
    attempt.EndSide(Side::kServer);
    return EndAttempt(attempt, *end, status, sync, [&](Json& line) {
      line["attempt"] = number;
      line["user"] = user;
      line["stored"] = unknown ? kUnknownUser : StoredKind(record);
      line["form"] = exchange.form ? Json(*exchange.form) : Json(nullptr);
      line["answer_type"] = exchange.answerType ? Json(*exchange.answerType) : Json(nullptr);
      if (!storeError->empty()) line["store_error"] = *storeError;
      line["duration_ms"] =
          std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      if (options().trace) {
        Json trace = Json::array();
        for (const std::string& t : attempt.TraceLines(Side::kServer)) trace.push_back(t);
        line["trace"] = trace;
        line["frames"] = frames;
      }
    });
  }

  // The one place an attempt ends: the bracket checked, the end frame sent (or
  // the connection refused or closed), the accounting and the log line.
  bool EndAttempt(const Attempt& attempt, ConnectionEnd& end, std::int32_t status, host::SyncResult::Result sync,
                  const std::function<void(Json&)>& describe) {
    const std::vector<std::int32_t> outcomes = attempt.EndOutcomes(Side::kServer);
    const bool begun = attempt.BeginCount(Side::kServer) > 0;
    const std::int32_t outcome = outcomes.empty() ? status : outcomes.back();
    const bool kept = end.Finish(EndFrame{status, outcome, sync});
    if (!kept) {
      if (end.state() == LinkState::kTimedOut) {
        connection_.Refuse(kStatusMafTimedOut, "time-out: " + end.reason(), After(options().messageTimeout));
      } else if (end.state() == LinkState::kProtocol) {
        connection_.Refuse(kStatusMafProtocol, end.reason(), After(options().messageTimeout));
      } else {
        connection_.Close();
      }
    }
    const Allocations allocs = attempt.Allocs();
    {
      std::lock_guard<std::mutex> lock(server_.mu_);
      Accounting& a = server_.stats_;
      if (outcomes.empty()) {
        ++a.attemptsWithoutEnd;
      } else if (outcome == 0) {
        ++a.attemptsSucceeded;
      } else {
        ++a.attemptsFailed;
      }
      if (begun && outcomes.size() != 1) ++a.endMismatches;
      if (sync == host::SyncResult::kStored) ++a.syncsStored;
      if (sync == host::SyncResult::kFailed) ++a.syncsFailed;
      a.mallocCalls += allocs.calls;
      a.mallocOutstanding += allocs.outstanding;
      a.mallocOutstandingBytes += allocs.outstanding_bytes;
    }
    Json line = Event("attempt");
    line["peer"] = peer_;
    describe(line);
    line["status"] = status;
    line["status_name"] = wistra::StatusName(status);
    line["outcome"] = outcome;
    line["login"] = outcome == 0 && status == 0 && !outcomes.empty() ? "success" : "failure";
    line["sync"] = SyncName(sync);
    if (!kept) line["connection"] = end.reason().empty() ? "closed" : end.reason();
    if (allocs.outstanding != 0) line["unfreed_allocations"] = allocs.outstanding;
    server_.Log(Dump(line));
    return kept;
  }

  Server& server_;
  FrameConnection connection_;
  std::string peer_;
};

// ---- The server ---------------------------------------------------------------------

Server::Server(ServerOptions options, Acceptor& acceptor, Entry entry, directory::Directory& directory, LogSink& log)
    : options_(std::move(options)), acceptor_(acceptor), entry_(entry), directory_(directory), log_(log) {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
  }
}

Server::~Server() {
  Stop();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return stats_.connectionsOpen == 0; });
}

bool Server::Listen(std::string* error) {
  HostPort where;
  if (!ParseHostPort(options_.listen, &where, error)) return false;
  if (!wake_read_.valid()) {
    *error = "cannot make the server's wake-up pipe";
    return false;
  }
  std::uint16_t port = 0;
  listener_ = net::Listen(where, &port, error);
  if (!listener_.valid()) return false;
  address_ = FormatHostPort(where.host, port);
  return true;
}

void Server::Run() {
  Json listening = Event("listening");
  listening["address"] = address_;
  Log(Dump(listening));
  bool backoff = false;
  while (listener_.valid()) {
    pollfd fds[2] = {{wake_read_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    const int rc = poll(fds, backoff ? 1 : 2, backoff ? 100 : -1);
    backoff = false;
    if (rc < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      char drain[64];
      while (read(wake_read_.get(), drain, sizeof drain) > 0) {
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) break;
    }
    if (fds[1].revents == 0) continue;
    for (;;) {
      UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd.valid()) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: let running connections free some first.
          Json line = Event("accept failed");
          line["reason"] = std::strerror(errno);
          Log(Dump(line));
          backoff = true;
        }
        break;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stats_.connectionsOpen >= options_.maxConnections) {
          ++stats_.refusedOverLimit;
          cv_.notify_all();
          continue;  // closed at once, as fd goes
        }
        ++stats_.connections;
        ++stats_.connectionsOpen;
        stats_.peakConnections = std::max(stats_.peakConnections, stats_.connectionsOpen);
        cv_.notify_all();
      }
      if (!StartConnectionThread(std::move(fd))) {
        Json line = Event("thread failed");
        line["reason"] = std::strerror(errno);
        Log(Dump(line));
        ConnectionClosed();
      }
    }
  }
  listener_.reset();
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  for (Stream* s : idle_) s->Interrupt();
  cv_.notify_all();
  cv_.wait(lock, [&] { return stats_.connectionsOpen == 0; });
}

bool Server::StartConnectionThread(UniqueFd fd) {
  const int raw = fd.release();
  const Deadline first = After(options_.messageTimeout);
  const bool started = StartThread(kConnectionStack, [this, raw, first] {
    ServeSocket(UniqueFd(raw), first);
    ConnectionClosed();
  });
  if (!started) close(raw);
  return started;
}

void Server::ConnectionClosed() {
  std::lock_guard<std::mutex> lock(mu_);
  --stats_.connectionsOpen;
  cv_.notify_all();
}

void Server::ServeSocket(UniqueFd fd, Deadline firstDeadline) {
  std::string error;
  if (!PrepareSocket(fd.get(), &error)) return;
  const std::string peer = SocketPeer(fd.get());
  // The handshake and the first hello share one deadline.
  std::unique_ptr<Stream> stream = acceptor_.Accept(std::move(fd), firstDeadline, &error);
  if (!stream) {
    Count(&Accounting::refusedTls);
    Json line = Event("refused");
    line["peer"] = peer;
    line["reason"] = error;
    Log(Dump(line));
    return;
  }
  ServeFrom(std::move(stream), firstDeadline);
}

void Server::Serve(std::unique_ptr<Stream> stream) { ServeFrom(std::move(stream), After(options_.messageTimeout)); }

void Server::ServeFrom(std::unique_ptr<Stream> stream, Deadline firstDeadline) {
  Session session(*this, std::move(stream));
  session.Run(firstDeadline);
}

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (Stream* s : idle_) s->Interrupt();
    cv_.notify_all();
  }
  if (wake_write_.valid()) {
    const char c = 'S';
    [[maybe_unused]] const ssize_t n = write(wake_write_.get(), &c, 1);
  }
}

bool Server::AcquireSlot(Deadline deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  const bool free = cv_.wait_until(lock, deadline, [&] {
    return stopping_ || stats_.attemptsRunning < options_.maxAttempts;
  });
  if (!free || stopping_) return false;
  ++stats_.attemptsRunning;
  stats_.peakAttempts = std::max(stats_.peakAttempts, stats_.attemptsRunning);
  return true;
}

void Server::ReleaseSlot() {
  std::lock_guard<std::mutex> lock(mu_);
  --stats_.attemptsRunning;
  cv_.notify_all();
}

bool Server::EnterIdle(Stream* stream) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return false;
  idle_.insert(stream);
  return true;
}

void Server::LeaveIdle(Stream* stream) {
  std::lock_guard<std::mutex> lock(mu_);
  idle_.erase(stream);
}

void Server::Count(std::uint64_t Accounting::*field) {
  std::lock_guard<std::mutex> lock(mu_);
  ++(stats_.*field);
}

Accounting Server::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  Accounting a = stats_;
  a.cpuSeconds = CpuSeconds();
  return a;
}

void Server::ReportAccounting() {
  const Accounting a = Stats();
  Json line = Event("accounting");
  line["attempts"] = {{"succeeded", a.attemptsSucceeded},   {"failed", a.attemptsFailed},
                      {"without_end", a.attemptsWithoutEnd}, {"end_mismatches", a.endMismatches},
                      {"unknown_user", a.unknownUsers},      {"running", a.attemptsRunning},
                      {"peak", a.peakAttempts}};
  line["syncs"] = {{"stored", a.syncsStored}, {"failed", a.syncsFailed}};
  line["allocations"] = {{"calls", a.mallocCalls},
                         {"outstanding", a.mallocOutstanding},
                         {"outstanding_bytes", a.mallocOutstandingBytes}};
  line["connections"] = {{"accepted", a.connections},
                         {"open", a.connectionsOpen},
                         {"peak", a.peakConnections},
                         {"refused",
                          {{"over_limit", a.refusedOverLimit},
                           {"tls", a.refusedTls},
                           {"bad_hello", a.refusedBadHello},
                           {"protocol", a.refusedProtocol},
                           {"timed_out", a.refusedTimedOut},
                           {"busy", a.refusedBusy},
                           {"directory_unavailable", a.refusedDirectory},
                           {"stopping", a.refusedStopping}}},
                         {"broken", a.connectionsBroken}};
  line["cpu_seconds"] = a.cpuSeconds;
  Log(Dump(line));
}

bool Server::WaitUntil(const std::function<bool(const Accounting&)>& done, Deadline deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return done(stats_); });
}

bool Server::stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

}  // namespace vesk::net
