// The server host: accepts client hosts' connections and runs each one's
// attempts, one after another, with the loaded server module, against the
// records of a directory (PROTOCOL.md).
//
// Shape: a front (front.cpp) and sessions. The front is one event loop that
// watches every listening socket, accepts and limits (a penalised source, a
// source at its cap of connections before a hello, random early drop between
// the soft and the hard limit of such connections: each closed as it is
// accepted, before TLS), and carries each new connection through its TLS
// handshake and its first hello without ever waiting on it: a few fixed
// threads take the steps as the sockets become ready, and a timer ends the
// connections whose deadline passed. So a connection that has not sent a
// whole hello holds no thread and no attempt slot, only its socket and its
// TLS state. Once its hello is whole, the connection is handed to a session
// thread (one with a small fixed stack, kept for the next hand-over a while
// after its session ends), which runs the attempt: every wait for the peer
// bounded, and a whole attempt by the login grace time; one place
// (Session::EndAttempt) that decides how an attempt ends: the outcome,
// MAF_End's check, the end frame or the close, the offence it may be, the log
// line. A connection kept after its attempt goes back to the front, which
// waits for its next hello as it waited for the first, the idle time-out its
// deadline, and hands it to a session again with what its attempts so far
// left it (the failures that --max-auth-tries counts): an idle connection
// holds no thread either.
//
//   vesk::net::Server server(options, *acceptor, entry, directory, log);
//   if (!server.Listen(&error)) ...;
//   for (const auto& a : server.addresses()) std::cout << "listening on " << a << "\n";
//   std::thread loop([&] { server.Run(); });   // or Run() on this thread
//   ...
//   server.Stop();   // from any thread; Run returns when the last attempt is done
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <optional>
#include <random>

#include "host/directory/directory.h"
#include "host/net/decoy.h"
#include "host/net/frame_io.h"
#include "host/net/latency.h"
#include "host/net/source_limits.h"
#include "host/net/stream.h"
#include "host/secrets/keyring.h"
#include "platform/vesk/vesk.h"

namespace vesk::net {

struct ServerOptions {
  std::string listen = "127.0.0.1:0";  // ADDR:PORT; port 0 picks a free one
  std::vector<std::string> alsoListen;  // more addresses, each a listening socket of its own
  // The front's threads that take the handshakes' and hellos' steps.
  unsigned frontThreads = 2;
  unsigned maxAttempts = 64;           // attempts running at once
  unsigned maxConnections = 1024;      // connections open at once; beyond, closed at once
  std::chrono::milliseconds messageTimeout{10000};
  std::chrono::milliseconds idleTimeout{60000};
  // From a hello to the attempt's end, whatever the client trickles: the wait
  // for a slot, the directory's answer and every frame are inside it.
  std::chrono::milliseconds loginGraceTime{30000};
  // Failed logins one connection may carry; after the last, an error frame
  // (too many tries) and the close.
  unsigned maxAuthTries = 6;
  // Connections before their first whole hello, over all sources.
  Startups startups;
  // Per source: caps, penalties, the exempt.
  SourceLimitOptions sources;
  // Each attempt's log line also holds the module's trace lines and one line
  // per frame (direction, kind, pair; never content, nor a message's size).
  bool trace = false;
  // The directory keys the method's password values are sealed under; none
  // (null, or an empty keyring) leaves them in clear. Replaced on a reload.
  std::shared_ptr<wistra::secrets::KeyringHolder> keys;
  // Lockout policy writes waiting for the server's policy writer. A
  // connection whose write finds the queue full waits for room (within its
  // message time-out), then writes itself: a failure is never dropped.
  unsigned lockoutQueue = 256;
  // Session threads left without a connection: each waits this long for the
  // next hand-over before it ends, and at most this many wait at once.
  unsigned spareThreads = 8;
  std::chrono::milliseconds spareThreadWait{5000};
};

// Where the log lines go: one JSON object per line, from any thread.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(const std::string& line) = 0;
};
// The time as every log line gives it: UTC with milliseconds.
std::string LogTime();
// Lines appended to an open descriptor (not closed by the sink).
std::unique_ptr<LogSink> NewFdLog(int fd);
// One line and its newline, whole unless the descriptor fails (then dropped:
// a log that cannot be written must not stop logins). Not locked: a sink
// that shares the descriptor between threads holds its own lock around it.
void WriteLogLine(int fd, const std::string& line);
// Lines appended to a file, made mode 0600 when missing; null with *error.
std::unique_ptr<LogSink> OpenFileLog(const std::string& path, std::string* error);

// What the server has done since it started.
struct Accounting {
  // Attempts, by what the module passed to MAF_End: 0, or any other outcome;
  // and those whose module returned without closing the framework's bracket.
  std::uint64_t attemptsSucceeded = 0;
  std::uint64_t attemptsFailed = 0;
  std::uint64_t attemptsWithoutEnd = 0;
  // Attempts whose MAF_Begin was called and which saw no MAF_End or more than one.
  std::uint64_t endMismatches = 0;
  std::uint64_t unknownUsers = 0;
  std::uint64_t syncsStored = 0;
  std::uint64_t syncsFailed = 0;
  // MAF_Malloc over every attempt, and what its attempt left unfreed.
  std::uint64_t mallocCalls = 0;
  std::uint64_t mallocOutstanding = 0;
  std::uint64_t mallocOutstandingBytes = 0;
  // Connections accepted, and those refused before or instead of an attempt.
  std::uint64_t connections = 0;
  std::uint64_t refusedOverLimit = 0;
  std::uint64_t refusedTls = 0;
  // Connections closed by their peer before it sent a byte (health probes):
  // counted, not logged one by one.
  std::uint64_t closedBeforeAnyByte = 0;
  std::uint64_t refusedBadHello = 0;
  std::uint64_t refusedProtocol = 0;
  std::uint64_t refusedTimedOut = 0;
  std::uint64_t refusedBusy = 0;
  std::uint64_t refusedDirectory = 0;
  std::uint64_t refusedStopping = 0;
  std::uint64_t refusedTooManyTries = 0;
  // Connections closed as they were accepted: the source under a penalty, at
  // its cap of connections before a hello, or dropped by --max-startups.
  std::uint64_t refusedPenalised = 0;
  std::uint64_t refusedSourceStartups = 0;
  std::uint64_t droppedStartups = 0;
  // Penalties begun and ended; sources dropped from a full table.
  std::uint64_t penaltiesBegun = 0;
  std::uint64_t penaltiesEnded = 0;
  std::uint64_t penaltySourcesReplaced = 0;
  // Connections that broke or closed in the middle of a frame between attempts.
  std::uint64_t connectionsBroken = 0;
  // Lockout policy writes queued or under way; those whose connection found
  // the queue full (and waited, or wrote itself); those still queued when
  // stopping ran out of time, never written.
  unsigned lockoutWritesPending = 0;
  std::uint64_t lockoutQueueFull = 0;
  std::uint64_t lockoutWritesDropped = 0;
  // Now and at most.
  unsigned connectionsOpen = 0;
  unsigned attemptsRunning = 0;
  unsigned unauthenticated = 0;  // connections before their first hello
  unsigned idle = 0;             // kept connections waiting for their next hello, without a thread
  // Threads that run sessions: all, and those of them waiting spare for a
  // connection to be handed over; and how many were started in all.
  unsigned sessionThreads = 0;
  unsigned spareThreads = 0;
  std::uint64_t sessionThreadsStarted = 0;
  unsigned penalised = 0;        // sources under a penalty
  unsigned peakConnections = 0;
  unsigned peakAttempts = 0;
  double cpuSeconds = 0;
  // Attempts that reached the module, timed from their hello: to the first
  // frame the server sent in it (a message, or its end frame when it sent
  // none), to its end frame (the verdict), and to the attempt's end (the
  // client's end frame, or the connection closed). An attempt whose frame
  // never went out is missing from the first two.
  LatencyHistogram toFirstFrame;
  LatencyHistogram toVerdict;
  LatencyHistogram attemptTime;

  std::uint64_t attempts() const { return attemptsSucceeded + attemptsFailed + attemptsWithoutEnd; }
};

class Server {
 public:
  // The acceptor, the directory and the log outlive the server; entry is the
  // loaded server module's LSM00000009.
  Server(ServerOptions options, Acceptor& acceptor, Entry entry, directory::Directory& directory, LogSink& log);
  ~Server();  // stops, waits for Run's connections, then for the queued lockout writes (bounded)
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening sockets, every one or none; false with *error.
  bool Listen(std::string* error);
  // The first address listened on, "ADDR:PORT", with the port chosen for port 0.
  std::string address() const { return addresses_.empty() ? std::string() : addresses_.front(); }
  // Every address listened on, in the order of the options.
  const std::vector<std::string>& addresses() const { return addresses_; }
  // Accepts connections until Stop, then lets running attempts finish (each
  // bounded by the message time-out) and returns when every connection has
  // closed.
  void Run();
  // From any thread: stop accepting; connections waiting for a hello are
  // told so and closed, those before it closed.
  void Stop();
  // Writes the accounting line to the log.
  void ReportAccounting();
  // The decoys unknown users are logged in against from now on (null: a
  // random plain password value each time); logged with their kinds.
  void SetDecoys(std::shared_ptr<const Decoys> decoys, const std::string& secret);
  Accounting Stats() const;
  // Waits until `done` holds for the accounting (looked at whenever a
  // connection is accepted or closed); false when the deadline came first.
  bool WaitUntil(const std::function<bool(const Accounting&)>& done, Deadline deadline) const;

  // One connection's whole life on the calling thread, from its first hello
  // (the handshake done) to its close, every wait for a hello on this thread
  // too: for a test or a fuzz target with a stream of its own. The server's
  // own connections go between the front and the session threads instead.
  void Serve(std::unique_ptr<Stream> stream);

 private:
  class Session;
  friend class Session;
  class Front;
  friend class Front;
  class PolicyWriter;

  // What a connection's attempts leave to the next one on it, wherever it
  // waits for that one's hello.
  struct History {
    std::string subject;    // the client certificate's, under mutual TLS
    unsigned failures = 0;  // failed logins on the connection
    unsigned attempts = 0;  // attempts on it that reached the module
  };
  // A connection past its handshake, as the front and the sessions hand it
  // to each other.
  struct Kept {
    std::unique_ptr<FrameConnection> connection;
    int fd = -1;  // its socket, for the front to watch; -1: a stream of a test's own
    std::optional<Source> source;
    std::string peer;
    History history;
  };
  struct Handover {
    Kept kept;
    HelloFrame hello;
  };
  // A connection whose hello is whole (and no longer counted before its
  // hello) goes to a spare session thread, else to a new one; false when no
  // thread could start (the connection is then closed and counted so).
  bool StartSession(Kept kept, HelloFrame hello);
  // A session thread: its hand-over, then those it is given while spare.
  void SessionThread(std::unique_ptr<Handover> job);
  // Runs the hand-over's attempt; the connection is closed and counted so
  // after it unless it went back to the front.
  void RunSession(Handover& job);
  // A kept connection between attempts goes back to the front, to wait for
  // its next hello there; false, and kept untouched, when the server stops
  // or the front cannot take it.
  bool Park(Kept& kept);
  // Once the front is gone: spare session threads end, and this waits for
  // every session thread to end.
  void EndSessionThreads();
  void ConnectionClosed();
  // A kept connection leaves the count of those idle in the front.
  void LeaveIdleKept();
  // What is done with what was read where a hello is due.
  struct HelloVerdict {
    enum Action { kHello, kClose, kDropped, kRefuse } action = kClose;
    std::uint64_t Accounting::*counter = nullptr;  // kRefuse
    std::int32_t status = 0;
    std::string text;
    std::optional<Offence> offence;
  };
  // first: the connection's first hello (never sending it is an offence;
  // idling between attempts is not).
  static HelloVerdict JudgeHello(ReadStatus read, const Frame& frame, FrameKind kind, bool first);
  // A connection that broke inside a frame where a hello was due: nobody is
  // left to tell, so a count and a log line.
  void Dropped(const std::string& peer, const std::string& reason);
  // A failed handshake's count and log line.
  void HandshakeRefused(const std::string& peer, const std::string& reason);
  // A refusal's count and log line, the same wherever the connection is.
  void Refused(std::uint64_t Accounting::*counter, const std::string& peer, std::int32_t status,
               const std::string& text, const std::string& detail = "", const std::string& user = "");
  // Whether a connection just accepted may go on; closed and logged when not.
  bool Admit(const std::optional<Source>& source, const std::string& peer);
  // A connection leaves the count of those before their first hello.
  void LeaveStartup(const std::optional<Source>& source);
  // Attempt slots, the server's and the source's: a wait bounded by the
  // deadline and by Stop.
  bool AcquireSlot(const std::optional<Source>& source, Deadline deadline);
  void ReleaseSlot(const std::optional<Source>& source);
  // One offence of the source (nothing without one), and the penalty it may begin.
  void Offend(const std::optional<Source>& source, Offence offence);
  bool Penalised(const std::optional<Source>& source);
  std::shared_ptr<const Decoys> CurrentDecoys() const;
  // Ends the penalties that are over, each logged; when the next one is due.
  std::optional<Deadline> SweepPenalties();
  // Connections waiting for a hello, for Stop to interrupt.
  bool EnterIdle(Stream* stream);
  void LeaveIdle(Stream* stream);
  void Log(const std::string& line) { log_.Write(line); }
  bool stopping() const;
  void Count(std::uint64_t Accounting::*field);

  ServerOptions options_;
  Acceptor& acceptor_;
  Entry entry_;
  directory::Directory& directory_;
  LogSink& log_;
  std::vector<UniqueFd> listeners_;
  UniqueFd wake_read_, wake_write_;
  std::vector<std::string> addresses_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // a slot freed, a connection closed, or stopping; any accounting
  bool stopping_ = false;
  std::set<Stream*> idle_;
  std::uint64_t attempt_numbers_ = 0;
  Accounting stats_;
  SourceLimits limits_;
  std::shared_ptr<const Decoys> decoys_;
  DecoySeals decoy_seals_;
  std::mt19937_64 drop_random_;
  Front* front_ = nullptr;  // while it runs and takes kept connections back

  // Session threads (counted in stats_): hand-overs are queued only for as
  // many threads as wait spare, so that each queued one has a taker.
  std::condition_variable spare_cv_;  // a hand-over queued, or the pool closed
  std::deque<std::unique_ptr<Handover>> handovers_;
  bool pool_closed_ = false;
  // Last: its thread uses the members above, and ends before they do.
  std::unique_ptr<PolicyWriter> policy_writer_;
};

}  // namespace vesk::net
