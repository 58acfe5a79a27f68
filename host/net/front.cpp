// The server's front: every connection from its accept to its first whole
// hello, and every kept connection from the end of one attempt to its next
// hello, without a thread of its own.
//
// One loop (Server::Run's thread) watches the listening sockets, the wake-up
// pipe and every connection before its hello, through one epoll set; it
// accepts and limits, keeps the connections' deadlines in a timer, and hands
// each connection that is ready, or whose deadline came, to a few fixed
// threads that take its next step: a step of the TLS handshake (where the
// handshake's CPU goes), a read of what has come of the hello, the refusal
// that ends it, or the draining of a refused one. No step waits on the peer:
// a step that needs more of it arms the socket again and returns.
//
// A connection is in the epoll set (one-shot) or in a step taker's hands,
// never both; `busy` says which, under the front's lock, so the loop and the
// timer never race a step for the same connection. Only the step taker that
// holds a connection ends it or hands it over.
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <set>
#include <thread>
#include <unordered_map>

#include "host/net/server.h"

namespace vesk::net {

namespace {

using Json = nlohmann::json;

Json Event(const char* event) { return Json{{"time", LogTime()}, {"event", event}}; }
std::string Dump(const Json& line) { return line.dump(-1, ' ', false, Json::error_handler_t::replace); }

constexpr std::uint64_t kWakeKey = 0;
constexpr std::uint64_t kFirstListenerKey = 1;
// Connections' keys start above any listener's.
constexpr std::uint64_t kFirstConnectionKey = std::uint64_t{1} << 32;
// How long a refused connection is drained before the close, so that the
// alert or the error frame it was sent is not overtaken by a reset.
constexpr std::chrono::milliseconds kHandshakeLinger{500};
constexpr std::chrono::milliseconds kRefusalLinger{1000};
// Out of descriptors: the listening sockets rest this long.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
// While stopping, how often the loop looks whether every connection is gone.
constexpr std::chrono::milliseconds kStopPoll{50};

int MillisUntil(Deadline when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

}  // namespace

class Server::Front {
 public:
  explicit Front(Server& server) : server_(server) {}
  ~Front() { Quit(); }
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Until the server stops and every connection of the front has ended or
  // been handed over.
  void Run();
  // A kept connection back from its session, to wait for its next hello;
  // false (kept untouched) when the socket cannot be watched. Called with
  // the server's lock held, which is never taken under the front's.
  bool Adopt(Kept& kept);

 private:
  struct Conn {
    enum class Phase { kHandshake, kHello, kLinger };
    std::uint64_t id = 0;
    int fd = -1;  // owned by `waiting` until the first byte, then by the handshake, then by the stream
    // A connection costs no TLS state until its peer sends something: a
    // silent one is a socket and this struct.
    UniqueFd waiting;
    std::optional<Source> source;
    std::string peer;
    Deadline deadline{};
    Phase phase = Phase::kHandshake;
    std::unique_ptr<Handshake> handshake;
    std::unique_ptr<FrameConnection> connection;
    bool busy = false;     // queued for a step taker, or in one's hands
    bool due = false;      // the deadline came (or the server stops) while busy
    bool startup = true;   // counted among the connections before their hello
    bool idle = false;     // counted among the kept connections idle between attempts
    // Set for a kept connection waiting for its next hello: what its attempts
    // so far leave to the next one.
    std::optional<History> history;
    // Nonzero: the socket wakes the loop only when this much has come (the
    // client's first record, or its header).
    std::uint32_t lowWater = 0;
  };

  bool Arm(int fd, std::uint32_t events, std::uint64_t key, int op);
  void SetListening(bool on);
  void AcceptFrom(int listener);
  void Take(UniqueFd fd, const sockaddr_storage& from, socklen_t length);
  // Loop: a connection's socket is ready, or its deadline came (due).
  void Dispatch(std::uint64_t id, bool due);
  void QueueLocked(Conn& c);
  void Worker();
  void StepHandshake(Conn& c, bool due);
  // Before the handshake starts: false (the socket armed again) while the
  // client's first TLS record is not whole in the socket's buffer.
  bool FirstRecordIn(Conn& c);
  void StepHello(Conn& c, bool due);
  void StepLinger(Conn& c, bool due);
  // Back into the epoll set for the events; or straight back to a step
  // taker when the deadline came meanwhile.
  void Wait(Conn& c, std::uint32_t events);
  void Refuse(Conn& c, const HelloVerdict& verdict);
  void Linger(Conn& c, Deadline until);
  // The connection leaves the count its wait for a hello is in.
  void LeaveStartup(Conn& c);
  std::unique_ptr<Conn> Remove(Conn& c);
  void End(Conn& c);
  void Handoff(Conn& c, HelloFrame hello);
  void SetDeadlineLocked(Conn& c, Deadline deadline);
  // A deadline before the loop's planned wake wakes it (through the pipe).
  void WakeBeforeLocked(Deadline deadline);
  void Quit();

  Server& server_;
  UniqueFd epoll_;
  std::atomic<bool> stopping_{false};
  bool accept_failed_ = false;  // the loop's own: out of descriptors

  std::mutex mu_;
  std::condition_variable cv_;  // work queued, or quitting
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::set<std::pair<Deadline, std::uint64_t>> timers_;
  // When the loop, asleep, wakes at the latest: a connection handed back
  // with an earlier deadline wakes it.
  Deadline wake_by_ = Deadline::max();
  std::deque<std::uint64_t> work_;
  bool quit_ = false;
  std::uint64_t next_id_ = kFirstConnectionKey;
  std::vector<std::thread> threads_;
};

bool Server::Front::Arm(int fd, std::uint32_t events, std::uint64_t key, int op) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  return epoll_ctl(epoll_.get(), op, fd, &ev) == 0;
}

void Server::Front::SetListening(bool on) {
  for (std::size_t i = 0; i < server_.listeners_.size(); ++i) {
    Arm(server_.listeners_[i].get(), on ? std::uint32_t{EPOLLIN} : 0u, kFirstListenerKey + i, EPOLL_CTL_MOD);
  }
}

void Server::Front::Run() {
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) {
    Json line = Event("front failed");
    line["reason"] = std::string("epoll: ") + std::strerror(errno);
    server_.Log(Dump(line));
    return;
  }
  Arm(server_.wake_read_.get(), EPOLLIN, kWakeKey, EPOLL_CTL_ADD);
  for (std::size_t i = 0; i < server_.listeners_.size(); ++i) {
    Arm(server_.listeners_[i].get(), EPOLLIN, kFirstListenerKey + i, EPOLL_CTL_ADD);
  }
  const unsigned takers = std::max(1u, server_.options_.frontThreads);
  for (unsigned i = 0; i < takers; ++i) threads_.emplace_back([this] { Worker(); });
  {
    std::lock_guard<std::mutex> lock(server_.mu_);
    server_.front_ = this;
  }

  std::optional<Deadline> backoffUntil;
  bool stopSeen = false;
  epoll_event events[256];
  for (;;) {
    // Woken when a penalty is due to end, so that its end is logged on time,
    // and when a connection's deadline comes.
    std::optional<Deadline> next = server_.SweepPenalties();
    if (backoffUntil && (!next || *backoffUntil < *next)) next = backoffUntil;
    if (stopSeen && (!next || After(kStopPoll) < *next)) next = After(kStopPoll);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!timers_.empty() && (!next || timers_.begin()->first < *next)) next = timers_.begin()->first;
      wake_by_ = next.value_or(Deadline::max());
    }
    const int n = epoll_wait(epoll_.get(), events, static_cast<int>(std::size(events)), next ? MillisUntil(*next) : -1);
    if (n < 0 && errno != EINTR) {
      Json line = Event("front failed");
      line["reason"] = std::string("epoll_wait: ") + std::strerror(errno);
      server_.Log(Dump(line));
      server_.Stop();
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        char drain[64];
        while (read(server_.wake_read_.get(), drain, sizeof drain) > 0) {
        }
      } else if (key < kFirstConnectionKey) {
        const std::size_t index = key - kFirstListenerKey;
        if (!stopSeen && !backoffUntil && index < server_.listeners_.size()) {
          AcceptFrom(server_.listeners_[index].get());
          if (accept_failed_) {
            accept_failed_ = false;
            // Out of descriptors: let running connections free some first.
            backoffUntil = After(kAcceptBackoff);
            SetListening(false);
          }
        }
      } else {
        Dispatch(key, false);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      const Deadline now = Clock::now();
      while (!timers_.empty() && timers_.begin()->first <= now) {
        const std::uint64_t id = timers_.begin()->second;
        timers_.erase(timers_.begin());
        if (auto it = conns_.find(id); it != conns_.end()) {
          it->second->due = true;
          QueueLocked(*it->second);
        }
      }
    }
    if (backoffUntil && Clock::now() >= *backoffUntil && !stopSeen) {
      backoffUntil.reset();
      SetListening(true);
    }
    if (!stopSeen && server_.stopping()) {
      stopSeen = true;
      stopping_ = true;
      // New connections are the kernel's to refuse from now on.
      server_.listeners_.clear();
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [id, c] : conns_) {
        c->due = true;
        QueueLocked(*c);
      }
    }
    if (stopSeen) {
      std::lock_guard<std::mutex> lock(mu_);
      if (conns_.empty()) break;
    }
  }
  {
    // Sessions take no connection back once the server stops, so none can
    // come after the last one went.
    std::lock_guard<std::mutex> lock(server_.mu_);
    server_.front_ = nullptr;
  }
  Quit();
}

bool Server::Front::Adopt(Kept& kept) {
  auto c = std::make_unique<Conn>();
  c->fd = kept.fd;
  c->source = kept.source;
  c->peer = kept.peer;
  c->phase = Conn::Phase::kHello;
  c->startup = false;  // an idle kept connection is not one before its hello
  c->idle = true;      // counted so by Park
  c->history = kept.history;
  c->deadline = After(server_.options_.idleTimeout);
  std::lock_guard<std::mutex> lock(mu_);
  c->id = next_id_++;
  // The session read what had come already: from here, only the socket
  // brings more.
  if (!Arm(c->fd, EPOLLIN | EPOLLONESHOT, c->id, EPOLL_CTL_ADD)) return false;
  c->connection = std::move(kept.connection);
  timers_.emplace(c->deadline, c->id);
  WakeBeforeLocked(c->deadline);
  conns_.emplace(c->id, std::move(c));
  return true;
}

bool Server::Park(Kept& kept) {
  std::lock_guard<std::mutex> lock(mu_);
  // Once stopping, the front takes nothing back: the session tells the
  // client itself.
  if (stopping_ || front_ == nullptr || kept.fd < 0 || !front_->Adopt(kept)) return false;
  ++stats_.idle;
  cv_.notify_all();
  return true;
}

void Server::Front::Quit() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void Server::Front::AcceptFrom(int listener) {
  for (;;) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    UniqueFd fd(accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        Json line = Event("accept failed");
        line["reason"] = std::strerror(errno);
        server_.Log(Dump(line));
        accept_failed_ = true;
      }
      return;
    }
    Take(std::move(fd), from, length);
  }
}

void Server::Front::Take(UniqueFd fd, const sockaddr_storage& from, socklen_t length) {
  const std::optional<Source> source = AddressOf(reinterpret_cast<const sockaddr*>(&from), length);
  const std::string peer = SocketPeer(fd.get());
  if (!server_.Admit(source, peer)) return;  // closed at once, as fd goes, before TLS
  std::string error;
  const int raw = fd.get();
  if (!PrepareSocket(raw, &error)) {
    server_.LeaveStartup(source);
    server_.HandshakeRefused(peer, error);
    server_.ConnectionClosed();
    return;
  }
  auto c = std::make_unique<Conn>();
  c->fd = raw;
  c->source = source;
  c->peer = peer;
  c->waiting = std::move(fd);
  // The handshake and the first hello share one deadline.
  c->deadline = After(server_.options_.messageTimeout);
  bool armed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    c->id = next_id_++;
    // A TLS client speaks first, so nothing is done before its first byte
    // or its close. Another acceptor's first step (which may need no byte of
    // the peer's at all) is taken at once, and arms the socket for what it needs.
    const bool lazy = server_.acceptor_.FirstFlightIsRecord();
    armed = Arm(raw, lazy ? EPOLLIN | EPOLLONESHOT : EPOLLONESHOT, c->id, EPOLL_CTL_ADD);
    if (armed) {
      timers_.emplace(c->deadline, c->id);
      Conn& ref = *c;
      conns_.emplace(c->id, std::move(c));
      if (!lazy) QueueLocked(ref);
    }
  }
  if (!armed) {
    Json line = Event("refused");
    line["peer"] = peer;
    line["reason"] = std::string("cannot watch the connection: ") + std::strerror(errno);
    server_.Log(Dump(line));
    server_.LeaveStartup(source);
    c.reset();
    server_.ConnectionClosed();
  }
}

void Server::Front::Dispatch(std::uint64_t id, bool due) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (due) it->second->due = true;
  QueueLocked(*it->second);
}

void Server::Front::QueueLocked(Conn& c) {
  if (c.busy) return;
  c.busy = true;
  work_.push_back(c.id);
  cv_.notify_one();
}

void Server::Front::Worker() {
  for (;;) {
    Conn* c = nullptr;
    bool due = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return quit_ || !work_.empty(); });
      if (work_.empty()) break;
      const std::uint64_t id = work_.front();
      work_.pop_front();
      const auto it = conns_.find(id);
      if (it == conns_.end()) continue;
      c = it->second.get();
      due = c->due || stopping_;
    }
    switch (c->phase) {
      case Conn::Phase::kHandshake: StepHandshake(*c, due); break;
      case Conn::Phase::kHello: StepHello(*c, due); break;
      case Conn::Phase::kLinger: StepLinger(*c, due); break;
    }
  }
  // This thread's share of the crypto library's state goes with it.
  OPENSSL_thread_stop();
}

void Server::Front::StepHandshake(Conn& c, bool due) {
  if (due && stopping_) {
    // A handshake that ends without waiting on the peer (one that reads
    // nothing) leaves a connection that can still be told why it closes. One
    // still waiting for a TLS client's first record has nobody to tell.
    std::string error;
    if (!c.handshake && !server_.acceptor_.FirstFlightIsRecord()) {
      c.handshake = server_.acceptor_.Start(std::move(c.waiting), &error);
    }
    if (c.handshake && c.handshake->Continue(&error) == Handshake::Step::kDone) {
      c.connection = std::make_unique<FrameConnection>(c.handshake->Take());
      c.handshake.reset();
      c.phase = Conn::Phase::kHello;
      StepHello(c, true);
      return;
    }
  }
  if (due) {
    LeaveStartup(c);
    if (stopping_) {
      server_.Refused(&Accounting::refusedStopping, c.peer, kStatusMafBusy, "server stopping");
    } else {
      server_.HandshakeRefused(c.peer, "TLS handshake failed: timed out");
      server_.Offend(c.source, Offence::kTls);
    }
    End(c);
    return;
  }
  std::string error;
  if (!c.handshake) {
    if (server_.acceptor_.FirstFlightIsRecord() && !FirstRecordIn(c)) return;
    c.handshake = server_.acceptor_.Start(std::move(c.waiting), &error);
    if (!c.handshake) {
      LeaveStartup(c);
      server_.HandshakeRefused(c.peer, error);
      End(c);
      return;
    }
  }
  switch (c.handshake->Continue(&error)) {
    case Handshake::Step::kWantRead: Wait(c, EPOLLIN); return;
    case Handshake::Step::kWantWrite: Wait(c, EPOLLOUT); return;
    case Handshake::Step::kFailed:
      LeaveStartup(c);
      if (error == kClosedBeforeAnyByte) {
        // A health probe: counted, not logged, no offence.
        server_.Count(&Accounting::closedBeforeAnyByte);
        End(c);
        return;
      }
      server_.HandshakeRefused(c.peer, error);
      server_.Offend(c.source, Offence::kTls);
      // The alert must reach the client before the close, or it learns nothing.
      Linger(c, std::min(c.deadline, After(kHandshakeLinger)));
      return;
    case Handshake::Step::kDone: break;
  }
  c.connection = std::make_unique<FrameConnection>(c.handshake->Take());
  c.handshake.reset();
  c.phase = Conn::Phase::kHello;
  // The hello may have come with the handshake's last flight.
  StepHello(c, false);
}

bool Server::Front::FirstRecordIn(Conn& c) {
  constexpr std::size_t kRecordHeader = 5;
  // The largest record a TLS peer may send; a header announcing more is the
  // handshake's to refuse.
  constexpr std::size_t kMaxRecord = kRecordHeader + 16384 + 2048;
  const auto start = [&] {
    if (c.lowWater != 0) {
      // The handshake's own reads wake on any byte again.
      const int one = 1;
      setsockopt(c.fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    }
    return true;
  };
  std::uint8_t head[kRecordHeader];
  ssize_t n = recv(c.fd, head, sizeof head, MSG_PEEK);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    n = 0;
  } else if (n <= 0) {
    return start();  // closed or broken: the handshake says which
  }
  std::size_t want = kRecordHeader;
  if (n == static_cast<ssize_t>(kRecordHeader)) {
    // Not a handshake record of TLS: refused by the handshake, at once.
    if (head[0] != 0x16 || head[1] != 0x03) return start();
    want += (std::size_t{head[3]} << 8) | head[4];
    if (want > kMaxRecord) return start();
  }
  int available = 0;
  if (ioctl(c.fd, FIONREAD, &available) != 0 || static_cast<std::size_t>(std::max(available, 0)) >= want) {
    return start();
  }
  // Woken at a mark of this much and still short: the peer closed, or the
  // socket broke, part way.
  if (c.lowWater == want) return start();
  const int mark = static_cast<int>(want);
  if (setsockopt(c.fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) != 0) return start();
  c.lowWater = static_cast<std::uint32_t>(want);
  Wait(c, EPOLLIN);
  return false;
}

void Server::Front::StepHello(Conn& c, bool due) {
  Frame frame;
  FrameKind kind = FrameKind::kHello;
  // A deadline already passed: the read takes what has come and never waits.
  const ReadStatus read = due ? ReadStatus::kTimedOut : c.connection->Read(Clock::now(), &frame, &kind);
  if (read == ReadStatus::kTimedOut && !due) {
    Wait(c, EPOLLIN);  // not whole yet; what came is kept
    return;
  }
  LeaveStartup(c);
  if (stopping_) {
    // The client hears why, if it still listens.
    HelloVerdict stop;
    stop.action = HelloVerdict::kRefuse;
    stop.counter = &Accounting::refusedStopping;
    stop.status = kStatusMafBusy;
    stop.text = "server stopping";
    Refuse(c, stop);
    return;
  }
  const HelloVerdict verdict = JudgeHello(read, frame, kind, !c.history);
  switch (verdict.action) {
    case HelloVerdict::kHello: Handoff(c, std::move(std::get<HelloFrame>(frame))); return;
    case HelloVerdict::kClose: End(c); return;
    case HelloVerdict::kDropped:
      server_.Dropped(c.peer, c.connection->LastError());
      End(c);
      return;
    case HelloVerdict::kRefuse: Refuse(c, verdict); return;
  }
}

void Server::Front::StepLinger(Conn& c, bool due) {
  if (due) {
    End(c);
    return;
  }
  std::uint8_t sink[4096];
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = recv(c.fd, sink, sizeof sink, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    End(c);  // the peer closed, or the connection broke: nothing left to drain
    return;
  }
  Wait(c, EPOLLIN);
}

void Server::Front::Wait(Conn& c, std::uint32_t events) {
  std::lock_guard<std::mutex> lock(mu_);
  if (c.due || stopping_ || !Arm(c.fd, events | EPOLLONESHOT, c.id, EPOLL_CTL_MOD)) {
    c.due = true;
    work_.push_back(c.id);  // still busy: straight back to a step taker
    cv_.notify_one();
    return;
  }
  c.busy = false;
}

void Server::Front::Refuse(Conn& c, const HelloVerdict& verdict) {
  server_.Refused(verdict.counter, c.peer, verdict.status, verdict.text);
  // A small frame into a socket whose peer has read all it was sent (a
  // handshake, or an attempt the peer ended): the buffer takes it at once,
  // or the connection is past saving.
  const bool sent = c.connection->SendError(verdict.status, verdict.text, Clock::now());
  if (verdict.offence) server_.Offend(c.source, *verdict.offence);
  if (!sent || stopping_) {
    End(c);
    return;
  }
  // Nothing more goes out (the TLS close too); what the client still sends is
  // drained until it closes, so that the error frame is not lost to a reset.
  c.connection->stream().Linger(Clock::now());
  Linger(c, After(std::min(kRefusalLinger, server_.options_.messageTimeout)));
}

void Server::Front::Linger(Conn& c, Deadline until) {
  shutdown(c.fd, SHUT_WR);
  {
    std::lock_guard<std::mutex> lock(mu_);
    c.phase = Conn::Phase::kLinger;
    SetDeadlineLocked(c, until);
    c.due = false;
  }
  StepLinger(c, stopping_ || Clock::now() >= until);
}

void Server::Front::LeaveStartup(Conn& c) {
  // A kept connection is counted among the idle ones instead, and leaves
  // that count once too.
  if (c.idle) {
    c.idle = false;
    server_.LeaveIdleKept();
  }
  if (!c.startup) return;
  c.startup = false;
  server_.LeaveStartup(c.source);
}

std::unique_ptr<Server::Front::Conn> Server::Front::Remove(Conn& c) {
  std::lock_guard<std::mutex> lock(mu_);
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd, nullptr);
  timers_.erase({c.deadline, c.id});
  const auto it = conns_.find(c.id);
  std::unique_ptr<Conn> gone = std::move(it->second);
  conns_.erase(it);
  return gone;
}

void Server::Front::End(Conn& c) {
  LeaveStartup(c);
  Remove(c).reset();  // closes the socket
  server_.ConnectionClosed();
}

void Server::Front::Handoff(Conn& c, HelloFrame hello) {
  LeaveStartup(c);
  std::unique_ptr<Conn> gone = Remove(c);
  Kept kept;
  kept.fd = gone->fd;
  kept.source = gone->source;
  kept.peer = gone->peer;
  if (gone->history) {
    kept.history = std::move(*gone->history);
  } else {
    kept.history.subject = gone->connection->stream().PeerSubject();
  }
  kept.connection = std::move(gone->connection);
  server_.StartSession(std::move(kept), std::move(hello));
}

void Server::Front::SetDeadlineLocked(Conn& c, Deadline deadline) {
  timers_.erase({c.deadline, c.id});
  c.deadline = deadline;
  timers_.emplace(deadline, c.id);
  WakeBeforeLocked(deadline);
}

void Server::Front::WakeBeforeLocked(Deadline deadline) {
  if (deadline >= wake_by_) return;
  wake_by_ = deadline;
  const char w = 'T';
  [[maybe_unused]] const ssize_t n = write(server_.wake_write_.get(), &w, 1);
}

void Server::Run() {
  for (const std::string& address : addresses_) {
    Json listening = Event("listening");
    listening["address"] = address;
    Log(Dump(listening));
  }
  {
    Front front(*this);
    front.Run();
  }
  listeners_.clear();
  // Sessions under way finish (each within its deadlines); one waiting for
  // its next hello is told the server stops.
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    for (Stream* s : idle_) s->Interrupt();
    cv_.notify_all();
    cv_.wait(lock, [&] { return stats_.connectionsOpen == 0; });
  }
  EndSessionThreads();
}

}  // namespace vesk::net
