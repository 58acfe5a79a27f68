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
#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <system_error>
#include <thread>
#include <functional>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "method/bytes.h"
#include "method/password_hash.h"
#include "method/status.h"
#include "host/attempt/directory_attempt.h"
#include "host/attempt/attempt_shape.h"
#include "host/attempt/record_secrets.h"
#include "host/attempt/sync_proof.h"
#include "host/directory/lockout.h"
#include "host/net/connection_end.h"
#include "host/net/frame_io.h"
#include "osa/secure.h"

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
// How long a session waits on a kept connection before it gives it back to
// the front: a bound on the thread, far below any client's time-out.
constexpr auto kParkAfter = std::chrono::milliseconds(5);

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

}  // namespace

void WriteLogLine(int fd, const std::string& line) {
  const std::string out = line + "\n";
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log that cannot be written must not stop logins
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

namespace {

class FdLog : public LogSink {
 public:
  explicit FdLog(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdLog() override {
    if (owned_) close(fd_);
  }
  void Write(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mu_);
    WriteLogLine(fd_, line);
  }

 private:
  std::mutex mu_;
  int fd_;
  bool owned_;
};

// Starts fn on a detached thread with the given stack size: 0, or the
// error number (pthread's functions return it rather than set errno).
int StartThread(std::size_t stack, std::function<void()> fn) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return rc;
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
  return rc;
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
  osa::Wipe(random, sizeof random);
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
    const char* name = wistra::HashName(type);
    std::string kind = "password hash " + (name != nullptr ? std::string(name) : "of type " + std::to_string(type));
    const std::size_t whole = type == wistra::HASH_SHA1   ? wistra::Sha1HashValue::kSize
                              : type == wistra::HASH_MD5 ? wistra::Md5HashValue::kSize
                                                         : 0;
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

}  // namespace

std::string LogTime() { return Now(); }

std::unique_ptr<LogSink> NewFdLog(int fd) { return std::make_unique<FdLog>(fd, false); }

std::unique_ptr<LogSink> OpenFileLog(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open the log " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<FdLog>(fd, true);
}

// ---- The lockout policy's writes -----------------------------------------------------

// How a login ended reaches the directory's lockout policy here, off the
// connection's thread: the connection reads its next hello at once, so the
// time to it says nothing of what the directory had to write (a known user's
// failure is a write, an unknown user's is not). One thread takes the writes
// in the order they came, so a user's failure and the success after it land
// as they happened. A full queue makes the submitting connection wait for
// room and, at its deadline, write itself: a failure dropped would weaken the
// lockout, and a stranger able to fill the queue could get guesses uncounted.
class Server::PolicyWriter {
 public:
  struct Job {
    bool success = false;
    // Only what the stores read: which record, its name, what Get found of
    // the lock. The record's secrets are not queued.
    directory::UserRecord read;
    std::string peer;
    std::string user;
  };

  PolicyWriter(Server& server, std::size_t capacity) : server_(server), capacity_(std::max<std::size_t>(capacity, 1)) {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error& e) {
      // Without its thread every write is done by its connection, as before.
      Json line = Event("lockout");
      line["error"] = std::string("no thread for the lockout writes, each done by its connection: ") + e.what();
      server_.Log(Dump(line));
    }
  }
  ~PolicyWriter() { Finish(After(std::chrono::seconds(0))); }

  static Job JobFor(bool success, const directory::UserRecord& record, const std::string& peer,
                    const std::string& user) {
    Job job;
    job.success = success;
    job.read.identity = record.identity;
    job.read.name = record.name;
    job.read.locked = record.locked;
    job.read.failuresRecorded = record.failuresRecorded;
    job.peer = peer;
    job.user = user;
    return job;
  }

  void Submit(Job job, Deadline deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!thread_.joinable() || finishing_) {
      lock.unlock();
      Write(job);
      return;
    }
    if (queue_.size() >= capacity_) {
      // Told before the wait, so that a directory too slow for the logins
      // shows in the log while it lasts.
      {
        Json line = Event("lockout");
        line["peer"] = job.peer;
        line["queue"] = "full: the connection waits for room";
        server_.Log(Dump(line));
        server_.Count(&Accounting::lockoutQueueFull);
      }
      const bool room =
          room_.wait_until(lock, deadline, [&] { return queue_.size() < capacity_ || finishing_; }) && !finishing_;
      if (!room) {
        lock.unlock();
        Json line = Event("lockout");
        line["peer"] = job.peer;
        line["queue"] = "still full at the connection's time-out: written by the connection";
        server_.Log(Dump(line));
        Write(job);
        return;
      }
    }
    queue_.push_back(std::move(job));
    Pending(+1);
    work_.notify_one();
  }

  // Lets the queued writes run until the deadline, then drops what is left
  // (logged and counted) and ends the thread once its write under way (bounded
  // by the store's own wait limit) returns.
  void Finish(Deadline deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!thread_.joinable()) return;
    finishing_ = true;
    room_.notify_all();
    work_.notify_all();
    idle_.wait_until(lock, deadline, [&] { return queue_.empty(); });
    const std::size_t dropped = queue_.size();
    queue_.clear();
    stop_ = true;
    work_.notify_all();
    lock.unlock();
    if (dropped > 0) {
      Json line = Event("lockout");
      line["error"] = "stopping: lockout writes still queued were not written";
      line["dropped"] = dropped;
      server_.Log(Dump(line));
      std::lock_guard<std::mutex> stats(server_.mu_);
      server_.stats_.lockoutWritesDropped += dropped;
      server_.stats_.lockoutWritesPending -= static_cast<unsigned>(dropped);
      server_.cv_.notify_all();
    }
    thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stop_
      Job job = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();
      lock.unlock();
      Write(job);
      Pending(-1);
      lock.lock();
      if (queue_.empty()) idle_.notify_all();
    }
  }

  void Write(const Job& job) {
    const directory::Status told =
        job.success ? server_.directory_.RecordSuccess(job.read) : server_.directory_.RecordFailure(job.read);
    if (told.ok()) return;
    Json line = Event("lockout");
    line["peer"] = job.peer;
    line["user"] = job.read.name.empty() ? job.user : job.read.name;
    line["login"] = job.success ? "success" : "failure";
    line["error"] = told.message;
    server_.Log(Dump(line));
  }

  void Pending(int change) {
    std::lock_guard<std::mutex> lock(server_.mu_);
    server_.stats_.lockoutWritesPending += change;
    server_.cv_.notify_all();
  }

  Server& server_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable work_, room_, idle_;
  std::deque<Job> queue_;
  bool finishing_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// ---- One connection ----------------------------------------------------------------

class Server::Session {
 public:
  // A connection from source (none for a stream of a test's own), which the
  // server counts among those before their first hello when startupCounted;
  // the connection's history goes on from what its earlier attempts left.
  Session(Server& server, Kept kept, bool startupCounted)
      : server_(server),
        owned_(std::move(kept.connection)),
        connection_(*owned_),
        fd_(kept.fd),
        peer_(std::move(kept.peer)),
        subject_(std::move(kept.history.subject)),
        source_(std::move(kept.source)),
        startup_(startupCounted),
        failures_(kept.history.failures),
        attemptsHere_(kept.history.attempts) {}
  ~Session() { LeaveStartup(); }

  // Attempt after attempt until the client closes, breaks a rule or idles
  // out; from a first hello already read (by the front) when one is given.
  // True when the connection went back to the front to wait for its next
  // hello there, still open: no longer this session's.
  bool Run(Deadline helloDeadline, std::optional<HelloFrame> first = std::nullopt) {
    for (bool isFirst = true;; isFirst = false) {
      HelloFrame hello;
      Next next = Next::kHello;
      if (first) {
        hello = std::move(*first);
        first.reset();
      } else {
        next = AwaitHello(helloDeadline, isFirst, &hello);
      }
      LeaveStartup();
      if (next == Next::kParked) return true;
      if (next == Next::kEnded) return false;
      if (!StartAttempt(hello)) return false;
      helloDeadline = After(server_.options_.idleTimeout);
    }
  }

 private:
  const ServerOptions& options() const { return server_.options_; }

  void LeaveStartup() {
    if (!startup_) return;
    startup_ = false;
    server_.LeaveStartup(source_);
  }

  // Refuses the connection: an error frame, a count, a log line, the close;
  // and the offence it is, if any, held against the source.
  void Refuse(std::uint64_t Accounting::*counter, std::int32_t status, const std::string& text,
              const std::string& detail = "", const std::string& user = "",
              std::optional<Offence> offence = std::nullopt) {
    server_.Refused(counter, peer_, status, text, detail, user);
    connection_.Refuse(status, text, After(options().messageTimeout));
    if (offence) server_.Offend(source_, *offence);
  }

  enum class Next { kHello, kEnded, kParked };

  // The next hello. Between two attempts of a connection the front watches,
  // only what has come already is read here: the connection waits for the
  // rest in the front, without this thread (kParked), unless the front
  // cannot take it; then, and for a stream of a test's own, here.
  Next AwaitHello(Deadline deadline, bool first, HelloFrame* out) {
    Frame frame;
    FrameKind kind = FrameKind::kHello;
    ReadStatus read = ReadStatus::kTimedOut;
    if (!first && fd_ >= 0) {
      // The front wakes on the socket, so what the stream already holds (a
      // hello that came on the heels of the last end frame) is taken here;
      // and what comes within a moment, most often the close of a client
      // that makes a connection per login, which would otherwise cost the
      // trip to the front and back for nothing.
      read = connection_.Read(After(kParkAfter), &frame, &kind);
      if (read == ReadStatus::kTimedOut && Park()) return Next::kParked;
    }
    if (read == ReadStatus::kTimedOut) {
      Stream* stream = &connection_.stream();
      if (!server_.EnterIdle(stream)) {
        Refuse(&Accounting::refusedStopping, kStatusMafBusy, "server stopping");
        return Next::kEnded;
      }
      read = connection_.Read(deadline, &frame, &kind);
      server_.LeaveIdle(stream);
    }
    if (read != ReadStatus::kFrame && server_.stopping()) {
      // Stop ended the wait: the client hears why, if it still listens.
      Refuse(&Accounting::refusedStopping, kStatusMafBusy, "server stopping");
      return Next::kEnded;
    }
    const HelloVerdict verdict = JudgeHello(read, frame, kind, first);
    switch (verdict.action) {
      case HelloVerdict::kHello: *out = std::move(std::get<HelloFrame>(frame)); return Next::kHello;
      case HelloVerdict::kClose: connection_.Close(); return Next::kEnded;
      case HelloVerdict::kDropped:
        server_.Dropped(peer_, connection_.LastError());
        connection_.Close();
        return Next::kEnded;
      case HelloVerdict::kRefuse:
        Refuse(verdict.counter, verdict.status, verdict.text, "", "", verdict.offence);
        return Next::kEnded;
    }
    return Next::kEnded;
  }

  // The connection, and what its attempts leave to the next, to the front.
  bool Park() {
    Kept kept;
    kept.connection = std::move(owned_);
    kept.fd = fd_;
    kept.source = source_;
    kept.peer = peer_;
    kept.history = History{subject_, failures_, attemptsHere_};
    if (server_.Park(kept)) return true;
    owned_ = std::move(kept.connection);  // the same object connection_ refers to
    return false;
  }

  bool StartAttempt(const HelloFrame& hello) {
    // A penalty begun while this connection was open reaches it here: no
    // further attempt of the source starts until the penalty ends.
    if (server_.Penalised(source_)) {
      Refuse(&Accounting::refusedPenalised, kStatusMafSourceRefused,
             "refused for a while: too many failures from this address", "", hello.user);
      return false;
    }
    // The login grace time runs from the hello: the slot, the directory and
    // every frame of the attempt are inside it.
    const Deadline grace = After(options().loginGraceTime);
    if (!server_.AcquireSlot(source_, std::min(grace, After(options().messageTimeout)))) {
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
      const std::optional<Source>& source;
      ~SlotGuard() { s.ReleaseSlot(source); }
    } slot{server_, source_};

    directory::UserRecord record;
    const directory::Status got = server_.directory_.Get(hello.user, &record);
    if (got.result == directory::Result::kUnavailable || got.result == directory::Result::kFailed) {
      Refuse(&Accounting::refusedDirectory, kStatusMafDirectoryUnavailable, "directory unavailable", got.message,
             hello.user);
      return false;
    }
    if (Clock::now() >= grace) {
      Refuse(&Accounting::refusedTimedOut, kStatusMafTimedOut,
             "the directory answered after the login grace time was over", "", hello.user);
      return false;
    }
    const bool unknown = got.result == directory::Result::kNoSuchUser;
    // Every attempt draws its name's decoy, known or not, so that an unknown
    // user's attempt does no work a known user's skips.
    const std::shared_ptr<const Decoys> decoys = server_.CurrentDecoys();
    const RecordKind* decoyKind = nullptr;
    directory::UserRecord decoy = decoys ? decoys->For(hello.user, &decoyKind) : Decoy();
    // The keys this attempt started with serve it to its end, a reload or not.
    const std::shared_ptr<const wistra::secrets::Keyring> keys = options().keys ? options().keys->Get() : nullptr;
    if (unknown) {
      server_.Count(&Accounting::unknownUsers);
      // A known user's sealed values are opened here; the decoy's stand-ins
      // are too, so that the key's work does not tell the two apart.
      directory::UserRecord standIns = server_.decoy_seals_.StandIns(decoy, keys);
      std::string ignored;
      host::OpenRecord(keys.get(), hello.user, standIns, &ignored);
      record = std::move(decoy);
    } else if (std::string why; !host::OpenRecord(keys.get(), hello.user, record, &why)) {
      // The client hears no more than of any directory failure; the log names the key.
      Refuse(&Accounting::refusedDirectory, kStatusMafDirectoryUnavailable, "directory unavailable", why, hello.user);
      return false;
    }
    // A locked account's attempt is a wrong password's: the record as it is,
    // its secrets random, so that the client sees no sign of the lock.
    if (!unknown && !record.locked.empty()) directory::lockout::ReplaceSecrets(record);
    return RunAttempt(hello.user, record,
                      unknown ? std::optional<std::string>(decoyKind ? decoyKind->Name() : "random password value")
                              : std::nullopt,
                      grace, keys, unknown ? got.message : std::string());
  }

  // Runs the module against the record, with the client's end remote.
  // decoy: for an unknown user, the kind of the decoy it runs against.
  bool RunAttempt(const std::string& user, const directory::UserRecord& record,
                  const std::optional<std::string>& decoy, Deadline grace,
                  const std::shared_ptr<const wistra::secrets::Keyring>& keys, const std::string& whyUnknown) {
    const bool unknown = decoy.has_value();
    const auto started = Clock::now();
    // The grace time runs from the hello; so do the attempt's latencies.
    helloAt_ = grace - options().loginGraceTime;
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
                                                           host::DirectoryStoreHook(server_.directory_, user, record,
                                                                                    storeError, keys),
                                                           storeError);
    attempt.SetStoreHook(host::NotingSync(store, &sync));
    auto end = std::make_shared<ConnectionEnd>(connection_, options().messageTimeout);
    end->SetDeadline(grace);
    // What the log tells of the attempt's form and answer type is learned
    // where the messages reach the module, never in the frames.
    host::AttemptShape exchange;
    std::vector<std::string> frames;
    if (options().trace) end->frameTrace = &frames;
    attempt.ConnectRemote(Side::kClient, std::make_shared<host::ShapedEnd>(end, &exchange));

    std::int32_t status;
    {
      Attempt::ThreadScope scope(attempt);
      status = server_.entry_(attempt.Handle(Side::kServer));
    }
    attempt.EndSide(Side::kServer);
    const bool kept = EndAttempt(attempt, *end, status, sync, [&](Json& line) {
      line["attempt"] = number;
      line["on_connection"] = ++attemptsHere_;
      if (!subject_.empty()) line["client_subject"] = subject_;
      // The directory's own name for the user (an entry's uid), so that one
      // person is one name in the log whatever spelling was typed.
      line["user"] = unknown || record.name.empty() ? user : record.name;
      line["typed"] = user;
      line["stored"] = unknown ? kUnknownUser : StoredKind(record);
      if (decoy) line["decoy"] = *decoy;
      // The directory's word on an unknown name (no entry; an entry holding
      // only a password form the method cannot check), for the operator only.
      if (!whyUnknown.empty()) line["detail"] = whyUnknown;
      if (!record.locked.empty()) line["reason"] = record.locked;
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
    TellLockoutPolicy(attempt, status, user, record);
    return kept;
  }

  // The directory's lockout policy hears how a login ended, once its verdict
  // is out, from the server's policy writer: neither the verdict nor this
  // connection's next hello waits for the directory. An unknown user's decoy
  // (no identity) goes the same way, and costs the directory a known user's
  // search.
  void TellLockoutPolicy(const Attempt& attempt, std::int32_t status, const std::string& user,
                         const directory::UserRecord& record) {
    const std::vector<std::int32_t> outcomes = attempt.EndOutcomes(Side::kServer);
    const std::int32_t outcome = outcomes.empty() ? status : outcomes.back();
    const bool success = outcome == 0 && status == 0 && !outcomes.empty();
    if (!success && outcome != wistra::kStatusLoginFailed) return;
    server_.policy_writer_->Submit(PolicyWriter::JobFor(success, record, peer_, user),
                                   After(options().messageTimeout));
  }

  // The one place an attempt ends: the bracket checked, the end frame sent (or
  // the connection refused or closed), the accounting and the log line.
  bool EndAttempt(const Attempt& attempt, ConnectionEnd& end, std::int32_t status, host::SyncResult::Result sync,
                  const std::function<void(Json&)>& describe) {
    const std::vector<std::int32_t> outcomes = attempt.EndOutcomes(Side::kServer);
    const bool begun = attempt.BeginCount(Side::kServer) > 0;
    const std::int32_t outcome = outcomes.empty() ? status : outcomes.back();
    bool kept = end.Finish(EndFrame{status, outcome, sync});
    std::string closed = end.reason().empty() ? "closed" : end.reason();
    std::optional<Offence> offence;
    if (!kept) {
      if (end.state() == LinkState::kTimedOut) {
        connection_.Refuse(kStatusMafTimedOut, "time-out: " + end.reason(), After(options().messageTimeout));
        offence = Offence::kTimedOut;
      } else if (end.state() == LinkState::kProtocol) {
        connection_.Refuse(kStatusMafProtocol, end.reason(), After(options().messageTimeout));
        offence = Offence::kProtocol;
      } else {
        connection_.Close();
      }
    }
    const bool failedLogin = outcome == wistra::kStatusLoginFailed;
    if (failedLogin) {
      offence = Offence::kFailedLogin;
      ++failures_;
    }
    if (kept && failedLogin && failures_ >= options().maxAuthTries) {
      // The verdict went out with the end frame; then the connection goes.
      server_.Count(&Accounting::refusedTooManyTries);
      closed = "too many failed logins on one connection";
      connection_.Refuse(kStatusMafTooManyTries, closed, After(options().messageTimeout));
      kept = false;
    }
    const Allocations allocs = attempt.Allocs();
    const Clock::time_point ended = Clock::now();
    {
      std::lock_guard<std::mutex> lock(server_.mu_);
      Accounting& a = server_.stats_;
      if (end.firstFrameOut()) a.toFirstFrame.Observe(*end.firstFrameOut() - helloAt_);
      if (end.endFrameOut()) a.toVerdict.Observe(*end.endFrameOut() - helloAt_);
      a.attemptTime.Observe(ended - helloAt_);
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
    if (!kept) line["connection"] = closed;
    if (allocs.outstanding != 0) line["unfreed_allocations"] = allocs.outstanding;
    server_.Log(Dump(line));
    if (offence) server_.Offend(source_, *offence);
    return kept;
  }

  Server& server_;
  std::unique_ptr<FrameConnection> owned_;
  FrameConnection& connection_;
  const int fd_;  // the socket the front watches; -1: none, every wait is here
  std::string peer_;
  std::string subject_;  // the client certificate's, under mutual TLS
  std::optional<Source> source_;
  bool startup_;
  unsigned failures_;      // failed logins on this connection
  unsigned attemptsHere_;  // attempts on this connection that reached the module
  Clock::time_point helloAt_{};  // the running attempt's hello
};

// ---- The server ---------------------------------------------------------------------

Server::Server(ServerOptions options, Acceptor& acceptor, Entry entry, directory::Directory& directory, LogSink& log)
    : options_(std::move(options)),
      acceptor_(acceptor),
      entry_(entry),
      directory_(directory),
      log_(log),
      limits_(options_.sources),
      drop_random_(std::random_device{}()),
      policy_writer_(std::make_unique<PolicyWriter>(*this, options_.lockoutQueue)) {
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
  lock.unlock();
  EndSessionThreads();
  // No connection is left to add a write: the queued ones get a message
  // time-out to reach the directory.
  policy_writer_->Finish(After(options_.messageTimeout));
}

bool Server::Listen(std::string* error) {
  if (!wake_read_.valid()) {
    *error = "cannot make the server's wake-up pipe";
    return false;
  }
  std::vector<std::string> wanted{options_.listen};
  wanted.insert(wanted.end(), options_.alsoListen.begin(), options_.alsoListen.end());
  std::vector<UniqueFd> listeners;
  std::vector<std::string> addresses;
  for (const std::string& text : wanted) {
    HostPort where;
    std::string why;
    if (!ParseHostPort(text, &where, &why)) {
      *error = why;
      return false;
    }
    std::uint16_t port = 0;
    UniqueFd fd = net::Listen(where, &port, &why);
    if (!fd.valid()) {
      *error = text + ": " + why;
      return false;
    }
    const std::string address = FormatHostPort(where.host, port);
    if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) {
      *error = text + ": listed twice";
      return false;
    }
    listeners.push_back(std::move(fd));
    addresses.push_back(address);
  }
  listeners_ = std::move(listeners);
  addresses_ = std::move(addresses);
  return true;
}

bool Server::Admit(const std::optional<Source>& source, const std::string& peer) {
  const char* refusal = nullptr;
  std::string detail;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Deadline now = Clock::now();
    const std::optional<Source> block = source ? std::optional<Source>(limits_.BlockOf(*source)) : std::nullopt;
    std::optional<Deadline> until;
    if (source && !limits_.Exempt(*source)) until = limits_.RefusedUntil(*block, now);
    if (stats_.connectionsOpen >= options_.maxConnections) {
      ++stats_.refusedOverLimit;
      refusal = "connection limit reached";
    } else if (until) {
      ++stats_.refusedPenalised;
      refusal = "source under a penalty";
      detail = std::to_string(std::chrono::ceil<std::chrono::seconds>(*until - now).count()) + " s left";
    } else if (DropStartup(options_.startups, stats_.unauthenticated,
                           std::uniform_real_distribution<double>(0, 100)(drop_random_))) {
      ++stats_.droppedStartups;
      refusal = "too many connections before their hello (--max-startups)";
      detail = std::to_string(stats_.unauthenticated) + " open";
    } else if (source && !limits_.TakeStartup(*source)) {
      ++stats_.refusedSourceStartups;
      refusal = "the source is at its cap of connections before their hello";
    } else {
      ++stats_.connections;
      ++stats_.connectionsOpen;
      ++stats_.unauthenticated;
      stats_.peakConnections = std::max(stats_.peakConnections, stats_.connectionsOpen);
    }
    cv_.notify_all();
  }
  if (refusal == nullptr) return true;
  // Closed before TLS: a refused source costs no handshake, and what it
  // learns is only that the connection closed.
  Json line = Event("refused");
  line["peer"] = peer;
  line["reason"] = refusal;
  if (source) line["source"] = limits_.BlockOf(*source).Text();
  if (!detail.empty()) line["detail"] = detail;
  Log(Dump(line));
  return false;
}

void Server::LeaveStartup(const std::optional<Source>& source) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stats_.unauthenticated > 0) --stats_.unauthenticated;
  if (source) limits_.ReleaseStartup(*source);
  cv_.notify_all();
}

void Server::Offend(const std::optional<Source>& source, Offence offence) {
  if (!source) return;
  std::optional<PenaltyEvent> begun;
  bool replaced = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    begun = limits_.Offend(*source, offence, Clock::now(), &replaced);
    if (replaced) ++stats_.penaltySourcesReplaced;
    stats_.penalised = static_cast<unsigned>(limits_.penalised());
  }
  if (replaced) {
    Json line = Event("penalty table full");
    line["detail"] = "the source that would be forgotten first was dropped for a new one";
    Log(Dump(line));
  }
  if (begun) {
    Json line = Event("penalty");
    line["source"] = begun->source.Text();
    line["seconds"] = std::chrono::duration<double>(begun->length).count();
    line["penalties"] = begun->penalties;
    line["offence"] = OffenceName(begun->offence);
    Log(Dump(line));
    // Counted once logged, so that whoever waits for the count finds the line.
    Count(&Accounting::penaltiesBegun);
  }
}

bool Server::Penalised(const std::optional<Source>& source) {
  if (!source) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return !limits_.Exempt(*source) && limits_.RefusedUntil(limits_.BlockOf(*source), Clock::now()).has_value();
}

std::optional<Deadline> Server::SweepPenalties() {
  std::vector<PenaltyEvent> ended;
  std::optional<Deadline> next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended = limits_.Sweep(Clock::now());
    stats_.penalised = static_cast<unsigned>(limits_.penalised());
    next = limits_.NextSweep();
  }
  for (const PenaltyEvent& e : ended) {
    Json line = Event("penalty ended");
    line["source"] = e.source.Text();
    line["penalties"] = e.penalties;
    Log(Dump(line));
    Count(&Accounting::penaltiesEnded);
  }
  return next;
}

bool Server::StartSession(Kept kept, HelloFrame hello) {
  auto job = std::make_unique<Handover>(Handover{std::move(kept), std::move(hello)});
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pool_closed_ && stats_.spareThreads > handovers_.size()) {
      handovers_.push_back(std::move(job));
      spare_cv_.notify_one();
      return true;
    }
    ++stats_.sessionThreads;
    ++stats_.sessionThreadsStarted;
  }
  // Held in a shared box so that a thread that cannot start leaves the
  // connection here, to be closed with it.
  auto box = std::make_shared<std::unique_ptr<Handover>>(std::move(job));
  const int rc = StartThread(kConnectionStack, [this, box] { SessionThread(std::move(*box)); });
  if (rc == 0) return true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    --stats_.sessionThreads;
    --stats_.sessionThreadsStarted;
    cv_.notify_all();
  }
  Json line = Event("thread failed");
  line["reason"] = std::strerror(rc);
  Log(Dump(line));
  box->reset();
  ConnectionClosed();
  return false;
}

void Server::SessionThread(std::unique_ptr<Handover> job) {
  // A thread made and unmade per connection cost a login more CPU than its
  // attempt did: so a thread whose session ended waits a while for the next.
  while (job) {
    RunSession(*job);
    job.reset();
    std::unique_lock<std::mutex> lock(mu_);
    if (pool_closed_ || stats_.spareThreads >= options_.spareThreads) break;
    ++stats_.spareThreads;
    cv_.notify_all();
    spare_cv_.wait_until(lock, After(options_.spareThreadWait), [&] { return !handovers_.empty() || pool_closed_; });
    --stats_.spareThreads;
    if (!handovers_.empty()) {
      job = std::move(handovers_.front());
      handovers_.pop_front();
    }
  }
  // The crypto library's state of this thread (its error queue) goes now,
  // not when the detached thread finishes: once the thread is counted gone,
  // the server may be destroyed and the process end before that.
  OPENSSL_thread_stop();
  std::lock_guard<std::mutex> lock(mu_);
  --stats_.sessionThreads;
  cv_.notify_all();
}

void Server::RunSession(Handover& job) {
  bool parked;
  {
    Session session(*this, std::move(job.kept), false);
    // The handshake and the first hello shared one deadline, and the hello
    // is here: the next one is an idle connection's.
    parked = session.Run(After(options_.idleTimeout), std::move(job.hello));
  }
  if (!parked) ConnectionClosed();
}

void Server::EndSessionThreads() {
  std::unique_lock<std::mutex> lock(mu_);
  pool_closed_ = true;
  spare_cv_.notify_all();
  cv_.wait(lock, [&] { return stats_.sessionThreads == 0; });
}

void Server::ConnectionClosed() {
  std::lock_guard<std::mutex> lock(mu_);
  --stats_.connectionsOpen;
  cv_.notify_all();
}

void Server::LeaveIdleKept() {
  std::lock_guard<std::mutex> lock(mu_);
  --stats_.idle;
  cv_.notify_all();
}

Server::HelloVerdict Server::JudgeHello(ReadStatus read, const Frame& frame, FrameKind kind, bool first) {
  HelloVerdict v;
  const auto refuse = [&](std::uint64_t Accounting::*counter, std::int32_t status, std::string text,
                          std::optional<Offence> offence) {
    v.action = HelloVerdict::kRefuse;
    v.counter = counter;
    v.status = status;
    v.text = std::move(text);
    v.offence = offence;
    return v;
  };
  switch (read) {
    case ReadStatus::kFrame: break;
    case ReadStatus::kClosed: v.action = HelloVerdict::kClose; return v;  // the client is done
    case ReadStatus::kTimedOut:
      // Idling between attempts is a kept connection's right; never sending
      // a first hello is what holding connections open looks like.
      return refuse(&Accounting::refusedTimedOut, kStatusMafTimedOut,
                    first ? "no hello within the message time-out" : "idle time-out",
                    first ? std::optional<Offence>(Offence::kTimedOut) : std::nullopt);
    case ReadStatus::kBroken: v.action = HelloVerdict::kDropped; return v;
    case ReadStatus::kMalformed:
      if (kind == FrameKind::kHello) {
        return refuse(&Accounting::refusedBadHello, kStatusMafBadHello,
                      "bad hello: a protocol version and a user name of 1 to 256 bytes of UTF-8 were expected",
                      Offence::kBadHello);
      }
      [[fallthrough]];
    default: return refuse(&Accounting::refusedProtocol, kStatusMafProtocol, ReadStatusText(read), Offence::kProtocol);
  }
  if (std::holds_alternative<ErrorFrame>(frame)) {
    v.action = HelloVerdict::kClose;  // the client gave up; nothing is owed to it
    return v;
  }
  const auto* hello = std::get_if<HelloFrame>(&frame);
  if (hello == nullptr) {
    const char* what = std::holds_alternative<MessageFrame>(frame) ? "a message" : "an end";
    return refuse(&Accounting::refusedProtocol, kStatusMafProtocol,
                  std::string(what) + " frame out of turn: a hello was expected", Offence::kProtocol);
  }
  if (hello->version != kProtocolVersion) {
    return refuse(&Accounting::refusedBadHello, kStatusMafBadHello,
                  "bad hello: protocol version " + std::to_string(hello->version) + " is not spoken here (1 is)",
                  Offence::kBadHello);
  }
  v.action = HelloVerdict::kHello;
  return v;
}

void Server::Dropped(const std::string& peer, const std::string& reason) {
  Count(&Accounting::connectionsBroken);
  Json line = Event("dropped");
  line["peer"] = peer;
  line["reason"] = reason;
  Log(Dump(line));
}

void Server::HandshakeRefused(const std::string& peer, const std::string& reason) {
  Json line = Event("refused");
  line["peer"] = peer;
  line["reason"] = reason;
  Log(Dump(line));
  Count(&Accounting::refusedTls);
}

void Server::Refused(std::uint64_t Accounting::*counter, const std::string& peer, std::int32_t status,
                     const std::string& text, const std::string& detail, const std::string& user) {
  Json line = Event("refused");
  line["peer"] = peer;
  if (!user.empty()) line["user"] = user;
  line["status"] = status;
  line["reason"] = text;
  if (!detail.empty()) line["detail"] = detail;
  Log(Dump(line));
  // Counted once logged, so that whoever waits for the count finds the line.
  Count(counter);
}

void Server::Serve(std::unique_ptr<Stream> stream) {
  Kept kept;
  kept.peer = stream->PeerAddress();
  kept.history.subject = stream->PeerSubject();
  kept.connection = std::make_unique<FrameConnection>(std::move(stream));
  Session session(*this, std::move(kept), false);
  session.Run(After(options_.messageTimeout));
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

bool Server::AcquireSlot(const std::optional<Source>& source, Deadline deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // A source at its cap waits for one of its own attempts to end, never
  // taking a slot another source could use meanwhile.
  const bool free = cv_.wait_until(lock, deadline, [&] {
    return stopping_ || (stats_.attemptsRunning < options_.maxAttempts &&
                         (!source || limits_.Exempt(*source) ||
                          limits_.Attempts(*source) < limits_.options().maxAttempts));
  });
  if (!free || stopping_) return false;
  if (source) limits_.TakeAttempt(*source);
  ++stats_.attemptsRunning;
  stats_.peakAttempts = std::max(stats_.peakAttempts, stats_.attemptsRunning);
  return true;
}

void Server::ReleaseSlot(const std::optional<Source>& source) {
  std::lock_guard<std::mutex> lock(mu_);
  --stats_.attemptsRunning;
  if (source) limits_.ReleaseAttempt(*source);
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
  cv_.notify_all();
}

Accounting Server::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  Accounting a = stats_;
  a.cpuSeconds = CpuSeconds();
  return a;
}

void Server::SetDecoys(std::shared_ptr<const Decoys> decoys, const std::string& secret) {
  Json line = Event("decoys");
  Json kinds = Json::array();
  if (decoys) {
    for (const auto& [kind, count] : decoys->kinds()) kinds.push_back({{"kind", kind.Name()}, {"records", count}});
  }
  line["kinds"] = kinds;
  line["secret"] = secret;
  {
    std::lock_guard<std::mutex> lock(mu_);
    decoys_ = std::move(decoys);
  }
  Log(Dump(line));
}

std::shared_ptr<const Decoys> Server::CurrentDecoys() const {
  std::lock_guard<std::mutex> lock(mu_);
  return decoys_;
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
                           {"closed_before_any_byte", a.closedBeforeAnyByte},
                           {"bad_hello", a.refusedBadHello},
                           {"protocol", a.refusedProtocol},
                           {"timed_out", a.refusedTimedOut},
                           {"busy", a.refusedBusy},
                           {"directory_unavailable", a.refusedDirectory},
                           {"stopping", a.refusedStopping},
                           {"too_many_tries", a.refusedTooManyTries},
                           {"penalised", a.refusedPenalised},
                           {"source_startups", a.refusedSourceStartups},
                           {"startups_dropped", a.droppedStartups}}},
                         {"unauthenticated", a.unauthenticated},
                         {"idle", a.idle},
                         {"broken", a.connectionsBroken}};
  line["lockout_writes"] = {{"pending", a.lockoutWritesPending},
                            {"queue_full", a.lockoutQueueFull},
                            {"dropped_at_stop", a.lockoutWritesDropped}};
  line["penalties"] = {{"begun", a.penaltiesBegun},
                       {"ended", a.penaltiesEnded},
                       {"active", a.penalised},
                       {"sources_replaced", a.penaltySourcesReplaced}};
  line["session_threads"] = {
      {"now", a.sessionThreads}, {"spare", a.spareThreads}, {"started", a.sessionThreadsStarted}};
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
