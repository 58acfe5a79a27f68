/*
 * Carries one attempt's messages to and from the peer over a FrameConnection. Send encodes and
 * writes message frames; Receive reads the next frame, and Take sorts it into a message, the
 * peer's end, its error, or a protocol break. Every failure goes through Lose, which records a
 * state and reason; after that, Send and Receive only return the status that state maps to. Once
 * the local module returns, Finish writes our end frame and drains frames until the peer's end
 * frame arrives. Every wait uses Next, the message time-out cut to the attempt's deadline.
 */
#include "host/net/connection_end.h"

#include <algorithm>
#include <cstring>

#include "method/status.h"
#include "osa/secure.h"

namespace vesk::net {

using wistra::kStatusMafPeerGone;

std::int32_t ConnectionEnd::Send(Via via, std::span<const std::uint8_t> bytes) {
  if (state_ != LinkState::kOpen) return StatusOfState();
  // As in one process: a message to an end that has gone is dropped.
  if (peer_end_) return 0;
  Bytes frame;
  if (!EncodeMessage(via, bytes, &frame)) return wistra::kStatusMafMessageTooLong;
  TraceMessage("out", via, bytes.size());
  const IoStatus st = connection_.Write(frame, Next());
  if (st == IoStatus::kTimedOut) return TimedOut("a message could not be sent in time");
  if (st != IoStatus::kOk) return Lose(LinkState::kClosed, connection_.LastError());
  if (!first_out_) first_out_ = Clock::now();
  return 0;
}

std::int32_t ConnectionEnd::Receive(Message* out) {
  // Checked before the state, so once the peer has ended every read returns kStatusMafPeerGone at
  // once.
  if (peer_end_) return kStatusMafPeerGone;
  if (state_ != LinkState::kOpen) return StatusOfState();
  Frame frame;
  const ReadStatus read = connection_.Read(Next(), &frame);
  return Take(read, frame, out);
}

std::int32_t ConnectionEnd::Take(ReadStatus read, Frame& frame, Message* out) {
  switch (read) {
    case ReadStatus::kFrame: break;
    case ReadStatus::kTimedOut: return TimedOut("no whole frame within the message time-out");
    case ReadStatus::kClosed:
    case ReadStatus::kBroken: return Lose(LinkState::kClosed, connection_.LastError());
    // Every other read status means the peer broke the protocol, which owes it an error frame.
    default: return Lose(LinkState::kProtocol, ReadStatusText(read));
  }
  TraceFrame("in", frame);
  if (auto* m = std::get_if<MessageFrame>(&frame)) {
    out->bytes = std::move(m->bytes);
    out->via = m->via;
    return 0;
  }
  if (const auto* e = std::get_if<EndFrame>(&frame)) {
    // Kept so that later reads fail at once and the loop in Finish stops.
    peer_end_ = *e;
    return kStatusMafPeerGone;
  }
  if (auto* e = std::get_if<ErrorFrame>(&frame)) {
    peer_error_ = std::move(*e);
    return Lose(LinkState::kPeerRefused, "refused by the peer: " + peer_error_->text);
  }
  // Hellos open attempts; none is due inside one.
  return Lose(LinkState::kProtocol, "a hello out of turn");
}

bool ConnectionEnd::Finish(const EndFrame& ours) {
  // If the link already failed, no end frame goes out and the connection is not reused.
  if (state_ != LinkState::kOpen) return false;
  Bytes frame;
  EncodeEnd(ours, &frame);
  TraceFrame("out", EndFrame(ours));
  if (connection_.Write(frame, Next()) != IoStatus::kOk) {
    Lose(LinkState::kClosed, connection_.LastError());
    return false;
  }
  end_out_ = Clock::now();
  if (!first_out_) first_out_ = end_out_;
  // Whatever the peer's module still sends is of no use now; its end frame
  // closes the attempt. One deadline for all of it.
  const Deadline deadline = Next();
  while (!peer_end_) {
    Frame in;
    const ReadStatus read = connection_.Read(deadline, &in);
    Message discarded;
    const std::int32_t st = Take(read, in, &discarded);
    // Discarded message bytes are wiped because a message may carry a synced password.
    osa::Wipe(discarded.bytes);
    // Any read failure ends the wait; kStatusMafPeerGone means the end frame arrived and the loop
    // condition stops it.
    if (st != 0 && st != kStatusMafPeerGone) return false;
  }
  return true;
}

// The earlier of the two: a 30 s time-out with 10 s of the attempt's deadline left waits 10 s.
Deadline ConnectionEnd::Next() const { return std::min(After(timeout_), deadline_); }

std::int32_t ConnectionEnd::TimedOut(const char* what) {
  // Past the attempt deadline, the reason names the grace time rather than the message time-out.
  if (Clock::now() >= deadline_) return Lose(LinkState::kTimedOut, "the attempt outlasted the login grace time");
  return Lose(LinkState::kTimedOut, what);
}

// Overwrites any earlier state and reason; the returned status comes from the new state.
std::int32_t ConnectionEnd::Lose(LinkState state, std::string reason) {
  state_ = state;
  reason_ = std::move(reason);
  return StatusOfState();
}

std::int32_t ConnectionEnd::StatusOfState() const {
  switch (state_) {
    case LinkState::kOpen: return 0;
    case LinkState::kTimedOut: return kStatusMafTimedOut;
    case LinkState::kClosed: return kStatusMafConnectionLost;
    case LinkState::kProtocol: return kStatusMafProtocol;
    case LinkState::kPeerRefused:
      // The peer names its reason; a status that would read as success is not one.
      return peer_error_ && peer_error_->status < 0 ? peer_error_->status : kStatusMafConnectionLost;
  }
  // Reached only if state_ holds a value outside the enum.
  return kStatusMafConnectionLost;
}

void ConnectionEnd::TraceMessage(const char* direction, Via via, std::size_t size) {
  if (!frameTrace) return;
  // No size: a message that carries a synced password would tell its length.
  (void)size;
  frameTrace->push_back(std::string(direction) + (via == Via::kX ? " message X" : " message plain"));
}

void ConnectionEnd::TraceFrame(const char* direction, const Frame& frame) {
  if (!frameTrace) return;
  if (const auto* m = std::get_if<MessageFrame>(&frame)) return TraceMessage(direction, m->via, m->bytes.size());
  std::string line = std::string(direction) + " ";
  if (const auto* e = std::get_if<EndFrame>(&frame)) {
    // The sync result is written as its integer value.
    line += "end status " + std::to_string(e->status) + " outcome " + std::to_string(e->outcome) + " sync " +
            std::to_string(static_cast<int>(e->sync));
  } else if (const auto* e = std::get_if<ErrorFrame>(&frame)) {
    line += "error " + std::to_string(e->status);
  } else {
    line += "hello";
  }
  frameTrace->push_back(std::move(line));
}

}  // namespace vesk::net
