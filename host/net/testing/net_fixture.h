// What the server host's tests share: the two real modules loaded once, a
// directory in memory, a log kept in memory, a server on a free loopback port
// run on its own thread and stopped on every exit path, and a client that
// speaks raw frames for the hostile cases.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/directory/directory.h"
#include "host/net/client.h"
#include "host/net/frame_io.h"
#include "host/net/server.h"
#include "host/net/testing/memory_directory.h"
#include "platform/vesk/vesk.h"

namespace vesk::net::testing {

// The built pwdlsm.so and pwdlcm.so (tests/support/modules.h), loaded once
// per process and kept. Null entries (with a test failure) when they do not load.
struct LoadedModules {
  Entry server = nullptr;
  Entry client = nullptr;
};
const LoadedModules& Modules();

class MemoryLog : public LogSink {
 public:
  void Write(const std::string& line) override;
  std::vector<std::string> Lines() const;
  // The lines whose "event" is `event`.
  std::vector<std::string> Events(const std::string& event) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A server listening on 127.0.0.1, port 0, running until this goes. Unless
// the options name exempt sources of their own, 127.0.0.1 is exempt from the
// per-source caps and penalties, so that a test's many clients and its wrong
// passwords from that address are served as they come; the cases about
// sources come from other loopback addresses (RawClient's `from`).
class RunningServer {
 public:
  RunningServer(ServerOptions options, Acceptor& acceptor, Entry entry, directory::Directory& directory);
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  Server& server() { return server_; }
  const std::string& address() const { return address_; }
  MemoryLog& log() { return log_; }
  // Waits (bounded) until at least `accepted` connections were accepted in
  // all and every one has ended, and every lockout write they queued is
  // done, then the accounting.
  Accounting Settled(std::uint64_t accepted = 0);
  // Waits (bounded) until exactly n connections are open.
  bool WaitOpen(unsigned n);

 private:
  MemoryLog log_;
  Server server_;
  std::string address_;
  std::thread thread_;
};

// A client host that writes whatever bytes a test gives it.
class RawClient {
 public:
  // Connected over the plain test transport, from the local address `from`
  // when given; valid() tells.
  explicit RawClient(const std::string& address, const std::string& from = "");
  bool valid() const { return connection_ != nullptr; }
  void SendBytes(std::span<const std::uint8_t> bytes);
  void SendFrame(const Frame& frame);
  // Every frame the server sends until it closes, or until the deadline;
  // *closed says which.
  std::vector<Frame> ReadUntilClose(std::chrono::milliseconds wait, bool* closed);
  // The next frame (or nullopt when none came whole within wait).
  std::optional<Frame> ReadFrame(std::chrono::milliseconds wait);
  void Close() { connection_.reset(); }

 private:
  std::unique_ptr<FrameConnection> connection_;
};

// `count` client hosts, each on its own thread with its own connection, log
// in at once (released together): user i is "user<i>" with password
// "pw-<i>", and every odd one types a wrong password. Returns how many
// verdicts were right (a success for a right password, a failed login for a
// wrong one), and the first few failures in words.
struct ManyResult {
  unsigned right = 0;
  std::vector<std::string> failures;
};
void AddManyUsers(MemoryDirectory& directory, unsigned count);
ManyResult LoginManyAtOnce(const std::string& address, Connector& connector, unsigned count);

// The messages of a current-form exchange, as the client module sends them.
Bytes OpeningMessage();
Bytes VersionMessage();

}  // namespace vesk::net::testing
