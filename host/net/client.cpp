/*
 * Opens a client connection by parsing HOST:PORT, connecting a socket and handing it to the
 * connector for the stream handshake, all under one deadline. It then runs login attempts over
 * that connection one at a time. Each Login sends a hello and runs the client entry on this thread
 * against a fresh ConnectionEnd that stands for the server. It then exchanges end frames and
 * clears usable_ when the link cannot carry another attempt; after that, every Login returns a
 * failure at once.
 */
#include "host/net/client.h"

#include "host/net/connection_end.h"

namespace vesk::net {

std::unique_ptr<ClientConnection> ClientConnection::Open(const std::string& address, const std::string& serverName,
                                                         Connector& connector, std::chrono::milliseconds timeout,
                                                         std::string* error) {
  HostPort where;
  if (!ParseHostPort(address, &where, error)) return nullptr;
  // One deadline covers both the connect and the handshake, so timeout bounds Open as a whole
  // rather than each step.
  const Deadline deadline = After(timeout);
  UniqueFd fd = ConnectTo(where, deadline, error);
  if (!fd.valid()) return nullptr;
  // An empty serverName falls back to the host part of address for the server check.
  std::unique_ptr<Stream> stream = connector.Connect(std::move(fd), serverName.empty() ? where.host : serverName,
                                                     deadline, error);
  if (!stream) return nullptr;
  return std::unique_ptr<ClientConnection>(new ClientConnection(std::move(stream), timeout));
}

RemoteLogin ClientConnection::Login(Entry clientEntry, const std::string& user, const ClientInput& input,
                                    bool trace, const std::function<void()>& afterHello) {
  RemoteLogin r;
  // Once usable_ is false nothing more is written; success stays false and only failure is set.
  if (!usable_) {
    r.failure = "the connection cannot carry another attempt";
    return r;
  }
  // Checked here so that the user hears what is wrong with the name, rather
  // than the server's "bad hello".
  Bytes hello;
  if (!IsUtf8(user) || user.find('\0') != std::string::npos || !EncodeHello(user, &hello)) {
    r.failure = "the user name must be 1 to 256 bytes of UTF-8 without a zero byte";
    return r;
  }
  // A failed hello write marks the connection unusable, so every later Login returns at the check
  // above.
  if (connection_.Write(hello, After(timeout_)) != IoStatus::kOk) {
    usable_ = false;
    r.failure = "cannot send the hello: " + connection_.LastError();
    return r;
  }
  if (afterHello) afterHello();

  Attempt attempt;
  if (input.typed) attempt.SetTypedPassword(std::span<const std::uint8_t>(*input.typed));
  if (input.typedType) attempt.SetTypedType(*input.typedType);
  attempt.SetTraceEnabled(trace);
  // A new end for each attempt, so its state and the peer's frames start fresh each Login while it
  // shares connection_ by reference; it is also handed to the attempt through ConnectRemote.
  auto end = std::make_shared<ConnectionEnd>(connection_, timeout_);
  if (trace) end->frameTrace = &r.frames;
  attempt.ConnectRemote(Side::kServer, end);
  {
    Attempt::ThreadScope scope(attempt);
    r.clientStatus = clientEntry(attempt.Handle(Side::kClient));
  }
  attempt.EndSide(Side::kClient);
  const std::vector<std::int32_t> outcomes = attempt.EndOutcomes(Side::kClient);
  // The last outcome the module passed to its end is reported; when it passed none, its return
  // status is used, e.g. an entry that returns 5 without ending gives clientOutcome 5.
  r.clientOutcome = outcomes.empty() ? r.clientStatus : outcomes.back();

  // Finish sends our end frame and drains the server's messages until its end frame arrives; the
  // client never requests a sync. The result decides whether another attempt may follow.
  usable_ = end->Finish(EndFrame{r.clientStatus, r.clientOutcome, host::SyncResult::kNotRequested});
  r.server = end->peerEnd();
  r.refused = end->peerError();
  if (!usable_) {
    r.failure = end->reason();
    // Only a protocol break owes the server an error frame; time-outs, closes and refusals just
    // close the connection.
    if (end->state() == LinkState::kProtocol) {
      connection_.Refuse(kStatusMafProtocol, end->reason(), After(timeout_));
    } else {
      connection_.Close();
    }
  }
  // All three must be zero: the client's status and the server's status and outcome. With no
  // server end frame this is false.
  r.success = r.clientStatus == 0 && r.server && r.server->status == 0 && r.server->outcome == 0;
  r.trace = attempt.Trace();
  return r;
}

}  // namespace vesk::net
