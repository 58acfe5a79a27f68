// Workers that reach a server host through the client host library, over its
// TLS streams: logins (a new connection each, or one kept connection per
// worker carrying attempt after attempt), bare TLS handshakes for the floor,
// and silent connections that never send a hello, for the fault tests.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/load/load.h"
#include "host/net/client.h"
#include "host/net/stream.h"
#include "platform/vesk/vesk.h"

namespace vesk::load {

struct NetOptions {
  std::string address;      // HOST:PORT of the server host
  std::string server_name;  // the name its certificate must carry; empty: HOST
  // Connect and handshake, each wait for a frame, and a held login's wait.
  std::chrono::milliseconds timeout{10000};
};

// The client module's input for one login, made from the password it types:
// the password itself, or an answer built from it. Called on the workers'
// threads, from many at once; an exception fails that login by its text.
using InputMaker = std::function<net::ClientInput(const std::string& password)>;
net::ClientInput TypedInput(const std::string& password);

// Held closed, it keeps every login waiting after its hello, so that the
// server's attempts hold their slots at once; opened, it lets them all go.
class Gate {
 public:
  void Open();
  // True when the gate opened before the deadline.
  bool Wait(net::Deadline deadline);

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// The users whose synced password a server host acknowledged as stored,
// appended one name a line as each acknowledgement comes, so that the file is
// whole up to the last one even when the server dies in the middle of a run.
class SyncLog {
 public:
  // Truncates or makes the file (mode 0600). Null with *error.
  static std::unique_ptr<SyncLog> Create(const std::string& path, std::string* error);
  ~SyncLog();
  SyncLog(const SyncLog&) = delete;
  SyncLog& operator=(const SyncLog&) = delete;
  // False when the line could not be written whole.
  bool Add(const std::string& user);

 private:
  explicit SyncLog(int fd) : fd_(fd) {}
  std::mutex mutex_;
  int fd_;
};

struct LoginWorkerOptions {
  NetOptions net;
  bool reuse = false;  // one connection per worker, while the server keeps it usable
  Entry client_entry = nullptr;
  InputMaker input = TypedInput;
  Gate* hold = nullptr;      // when set: each login waits after its hello until it opens
  SyncLog* syncs = nullptr;  // when set: every acknowledged sync is written to it
};

// The connector is shared by every worker and outlives the run. Each factory
// returns null with *error for options it cannot use.
WorkerFactory LoginWorkers(const LoginWorkerOptions& options, std::shared_ptr<net::Connector> connector,
                           std::string* error);
// Connects, completes the TLS handshake and closes: accepted when the
// handshake completed.
WorkerFactory HandshakeWorkers(const NetOptions& options, std::shared_ptr<net::Connector> connector,
                               std::string* error);
// Connects, completes the TLS handshake and sends nothing: accepted when the
// server closes the connection with a time-out error frame before the
// worker's own time-out; the latency is how long it stayed open.
WorkerFactory SilentWorkers(const NetOptions& options, std::shared_ptr<net::Connector> connector,
                            std::string* error);

// The verdict of one attempt as the client host saw it.
Outcome JudgeRemote(const net::RemoteLogin& login);

}  // namespace vesk::load
