// The far end of one attempt, reached over a frame connection: the local
// module's writes become message frames, its reads take the peer's next
// message frame within the message time-out, and the peer's end frame makes
// every later read fail at once. Both hosts use it; only what counts as out of
// turn differs (PROTOCOL.md, "Turns").
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/net/frame_io.h"

namespace vesk::net {

// Whether the connection can carry on, and if not, why.
enum class LinkState {
  kOpen,
  kTimedOut,     // the peer sent nothing in time, or a write could not go out in time
  kClosed,       // the peer closed or the connection broke
  kProtocol,     // the peer broke the protocol; it is owed an error frame
  kPeerRefused,  // the peer sent an error frame
};

class ConnectionEnd : public RemoteEnd {
 public:
  ConnectionEnd(FrameConnection& connection, std::chrono::milliseconds timeout)
      : connection_(connection), timeout_(timeout) {}

  std::int32_t Send(Via via, std::span<const std::uint8_t> bytes) override;
  std::int32_t Receive(Message* out) override;

  // After the local module returned: sends our end frame, then waits (within
  // one message time-out) for the peer's, discarding its messages. True when
  // the connection may carry the next attempt.
  bool Finish(const EndFrame& ours);

  LinkState state() const { return state_; }
  // For people and the log: why the link is not open.
  const std::string& reason() const { return reason_; }
  const std::optional<EndFrame>& peerEnd() const { return peer_end_; }
  const std::optional<ErrorFrame>& peerError() const { return peer_error_; }

  // A deadline for the whole attempt (the server's login grace time): every
  // wait ends by it, whatever the message time-out leaves.
  void SetDeadline(Deadline deadline) { deadline_ = deadline; }

  // When our first frame of the attempt went out whole (a message, or the
  // end frame when there was none), and when our end frame did: what the
  // server's latency histograms are made of. Unset until then.
  const std::optional<Clock::time_point>& firstFrameOut() const { return first_out_; }
  const std::optional<Clock::time_point>& endFrameOut() const { return end_out_; }

  // When set, one line per frame in or out: direction, kind, pair. Never
  // content, nor a message's size (a synced password's length would show).
  std::vector<std::string>* frameTrace = nullptr;

 private:
  // Takes one frame read during the attempt; the status a read returns.
  std::int32_t Take(ReadStatus read, Frame& frame, Message* out);
  std::int32_t Lose(LinkState state, std::string reason);
  std::int32_t StatusOfState() const;
  // The message time-out from now, cut to the attempt's deadline.
  Deadline Next() const;
  std::int32_t TimedOut(const char* what);
  void TraceFrame(const char* direction, const Frame& frame);
  void TraceMessage(const char* direction, Via via, std::size_t size);

  FrameConnection& connection_;
  std::chrono::milliseconds timeout_;
  Deadline deadline_ = Deadline::max();
  LinkState state_ = LinkState::kOpen;
  std::string reason_;
  std::optional<EndFrame> peer_end_;
  std::optional<ErrorFrame> peer_error_;
  std::optional<Clock::time_point> first_out_, end_out_;
};

}  // namespace vesk::net
