// The client host: connects to a server host, and runs the client module's
// attempts with the server's end remote, one after another over the same
// connection while it stays usable (a workstation's long-lived session).
//
//   auto connection = vesk::net::ClientConnection::Open(address, name, *connector, timeout, &error);
//   vesk::net::RemoteLogin r = connection->Login(lcm_entry, "alice", input, false);
//   if (r.success) ...;
//   if (connection->usable()) r = connection->Login(...);   // the next attempt
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/net/frame.h"
#include "host/net/frame_io.h"
#include "host/net/stream.h"
#include "platform/vesk/vesk.h"

namespace vesk::net {

// What the user's host hands the client module.
struct ClientInput {
  std::optional<Bytes> typed;              // attribute 6; absent when nullopt
  std::optional<std::uint32_t> typedType;  // attribute 7's first word; absent when nullopt
};

struct RemoteLogin {
  bool success = false;
  std::int32_t clientStatus = 0;   // what the client entry returned
  std::int32_t clientOutcome = 0;  // what it passed to MAF_End (its status when it never did)
  std::optional<EndFrame> server;      // the server host's end frame
  std::optional<ErrorFrame> refused;   // the server host's error frame
  std::string failure;                 // why the exchange broke off; empty when it did not
  std::vector<TraceLine> trace;        // the client module's trace lines
  std::vector<std::string> frames;     // with trace: one line per frame
};

class ClientConnection {
 public:
  // Connects to address ("HOST:PORT") and completes the stream's handshake,
  // checking the server is serverName (empty: HOST). Null with *error.
  static std::unique_ptr<ClientConnection> Open(const std::string& address, const std::string& serverName,
                                                Connector& connector, std::chrono::milliseconds timeout,
                                                std::string* error);

  // One attempt as `user`: the hello, the client module's entry on this
  // thread, our end frame, the server's end frame. Every wait for the server
  // is bounded by the connection's time-out. afterHello, when given, runs
  // once the hello is out and before the module starts: the server's attempt
  // holds its slot meanwhile (a load generator holds many open at once so).
  RemoteLogin Login(Entry clientEntry, const std::string& user, const ClientInput& input, bool trace,
                    const std::function<void()>& afterHello = nullptr);
  // True while the connection may carry another attempt.
  bool usable() const { return usable_; }

 private:
  ClientConnection(std::unique_ptr<Stream> stream, std::chrono::milliseconds timeout)
      : connection_(std::move(stream)), timeout_(timeout) {}

  FrameConnection connection_;
  std::chrono::milliseconds timeout_;
  bool usable_ = true;
};

}  // namespace vesk::net
