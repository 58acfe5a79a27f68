/*
 * Builds the shared test pieces: module entries loaded once per process, a thread-safe in-memory
 * log, a server run on its own thread for the life of a RunningServer, a raw frame client, and a
 * helper that logs many users in at once. RunningServer declares log_ before server_, so the log
 * exists when the server is given it and is destroyed after the server.
 */
#include "host/net/testing/net_fixture.h"

#include <gtest/gtest.h>

#include <latch>

#include <nlohmann/json.hpp>

#include "method/status.h"
#include "platform/tarn/tarn_host.h"
#include "host/net/testing/plain_stream.h"
#include "tests/support/modules.h"

namespace vesk::net::testing {

const LoadedModules& Modules() {
  // A function-local static initialises once, even under concurrent callers. A load failure is
  // reported only the first time, and every later call gets the same null entries.
  static const LoadedModules loaded = [] {
    LoadedModules m;
    // The server module opens the token broker as it loads: a key drawn at
    // random, as a host without a key file has.
    TarnHost_SetBrokerKeyFile(nullptr);
    std::string error;
    // Kept for the whole process: threads of a test may still be leaving
    // module code when statics are torn down.
    static wistra::test::ModulePair* pair = wistra::test::ModulePair::Load(
        wistra::test::ServerModulePath(), wistra::test::ClientModulePath(), &error).release();
    if (pair == nullptr) {
      ADD_FAILURE() << error;
      return m;
    }
    m.server = pair->server();
    m.client = pair->client();
    return m;
  }();
  return loaded;
}

// ---- MemoryLog ---------------------------------------------------------------------------

void MemoryLog::Write(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(line);
}

std::vector<std::string> MemoryLog::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<std::string> MemoryLog::Events(const std::string& event) const {
  std::vector<std::string> out;
  for (const std::string& line : Lines()) {
    // Parsing without exceptions marks text that is not valid JSON as discarded, so such lines are
    // skipped.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("event", "") == event) out.push_back(line);
  }
  return out;
}

// ---- RunningServer ------------------------------------------------------------------------

namespace {
ServerOptions ExemptingTheTestsOwnAddress(ServerOptions options) {
  if (options.sources.exempt.empty()) {
    Source local;
    std::string error;
    ParseBlock("127.0.0.1", &local, &error);
    options.sources.exempt.push_back(local);
  }
  return options;
}
}  // namespace

RunningServer::RunningServer(ServerOptions options, Acceptor& acceptor, Entry entry, directory::Directory& directory)
    : server_(ExemptingTheTestsOwnAddress(std::move(options)), acceptor, entry, directory, log_) {
  std::string error;
  // If listening fails, no thread starts and address() stays empty, so the destructor skips the
  // join.
  if (!server_.Listen(&error)) {
    ADD_FAILURE() << "the server cannot listen: " << error;
    return;
  }
  address_ = server_.address();
  thread_ = std::thread([this] { server_.Run(); });
}

RunningServer::~RunningServer() {
  // Stop comes before the join, so the server thread is asked to end before anything waits for it.
  server_.Stop();
  if (thread_.joinable()) thread_.join();
}

Accounting RunningServer::Settled(std::uint64_t accepted) {
  EXPECT_TRUE(server_.WaitUntil(
      [&](const Accounting& a) {
        // Counting refusals with accepted connections lets a test pass the number it dialled even
        // when some were turned away. On timeout the failure is recorded and the accounting is
        // still returned.
        return a.connections + a.refusedOverLimit >= accepted && a.connectionsOpen == 0 &&
               a.lockoutWritesPending == 0;
      },
      After(std::chrono::seconds(30))))
      << "a connection's thread, or a lockout write, did not come back";
  return server_.Stats();
}

bool RunningServer::WaitOpen(unsigned n) {
  return server_.WaitUntil([&](const Accounting& a) { return a.connectionsOpen == n; },
                           After(std::chrono::seconds(30)));
}

// ---- RawClient ----------------------------------------------------------------------------

RawClient::RawClient(const std::string& address, const std::string& from) {
  HostPort where;
  std::string error;
  // An address that does not parse leaves the client invalid with no test failure, while a failed
  // connect is reported.
  if (!ParseHostPort(address, &where, &error)) return;
  UniqueFd fd = ConnectTo(where, After(std::chrono::seconds(10)), &error, from);
  if (!fd.valid()) {
    ADD_FAILURE() << error;
    return;
  }
  connection_ = std::make_unique<FrameConnection>(NewPlainStream(std::move(fd)));
}

void RawClient::SendBytes(std::span<const std::uint8_t> bytes) {
  // Without a connection the bytes are dropped, and the write's status is never passed back.
  if (connection_) connection_->stream().WriteAll(bytes, After(std::chrono::seconds(10)));
}

void RawClient::SendFrame(const Frame& frame) {
  Bytes bytes;
  // ASSERT_TRUE returns only from this function, so a frame that fails to encode sends nothing and
  // the caller goes on.
  ASSERT_TRUE(Encode(frame, &bytes));
  SendBytes(bytes);
}

std::optional<Frame> RawClient::ReadFrame(std::chrono::milliseconds wait) {
  if (!connection_) return std::nullopt;
  Frame f;
  if (connection_->Read(After(wait), &f) != ReadStatus::kFrame) return std::nullopt;
  return f;
}

std::vector<Frame> RawClient::ReadUntilClose(std::chrono::milliseconds wait, bool* closed) {
  std::vector<Frame> frames;
  *closed = false;
  if (!connection_) return frames;
  const Deadline deadline = After(wait);
  // Reads at most 64 frames, all under one deadline. A timeout leaves *closed false; a close or a
  // broken stream sets it.
  for (int i = 0; i < 64; ++i) {
    Frame f;
    const ReadStatus st = connection_->Read(deadline, &f);
    if (st == ReadStatus::kFrame) {
      frames.push_back(std::move(f));
      continue;
    }
    *closed = st == ReadStatus::kClosed || st == ReadStatus::kBroken;
    break;
  }
  return frames;
}

void AddManyUsers(MemoryDirectory& directory, unsigned count) {
  for (unsigned i = 0; i < count; ++i) directory.Set("user" + std::to_string(i), PlainRecord("pw-" + std::to_string(i)));
}

ManyResult LoginManyAtOnce(const std::string& address, Connector& connector, unsigned count) {
  std::mutex mu;
  ManyResult result;
  // Each thread waits on the latch until all count threads arrive, so the logins start together.
  std::latch start(static_cast<std::ptrdiff_t>(count));
  std::vector<std::thread> clients;
  for (unsigned i = 0; i < count; ++i) {
    clients.emplace_back([&, i] {
      // With count 4, user1 types "pw-1?" and user3 types "pw-3?", while user0 and user2 type
      // their passwords exactly.
      const bool wrong = i % 2 == 1;
      start.arrive_and_wait();
      std::string error;
      RemoteLogin r;
      auto c = ClientConnection::Open(address, "", connector, std::chrono::seconds(60), &error);
      if (c) {
        ClientInput in;
        in.typed = ToBytes("pw-" + std::to_string(i) + (wrong ? "?" : ""));
        r = c->Login(Modules().client, "user" + std::to_string(i), in, false);
      } else {
        r.failure = error;
      }
      // A wrong password counts as right only when the server gave a failed-login outcome and the
      // client saw no success.
      const bool right = wrong ? (r.server && r.server->outcome == wistra::kStatusLoginFailed && !r.success)
                               : r.success;
      std::lock_guard<std::mutex> lock(mu);
      if (right) {
        ++result.right;
      } else if (result.failures.size() < 5) {
        result.failures.push_back("user" + std::to_string(i) + ": " +
                                  (r.failure.empty() ? "wrong verdict" : r.failure));
      }
    });
  }
  for (auto& t : clients) t.join();
  return result;
}

Bytes OpeningMessage() { return Le32s({0xFFFFFFFFu, 0}); }
Bytes VersionMessage() { return Le32(1); }

}  // namespace vesk::net::testing
