// Whole frames over a stream: one read returns one frame or says why none
// came, within one deadline for the whole frame. A header that announces an
// unknown kind or more than the limit is refused before its payload is read.
#pragma once
#include <memory>
#include <string>

#include "host/net/frame.h"
#include "host/net/stream.h"

namespace vesk::net {

enum class ReadStatus {
  kFrame,
  kClosed,       // the peer closed between frames
  kTimedOut,     // no whole frame by the deadline
  kBroken,       // the stream failed, or closed inside a frame
  kUnknownKind,  // the peer broke the protocol: see FrameError
  kOversized,
  kMalformed,
};
// For people: "timed out", "frame longer than the limit", ...
const char* ReadStatusText(ReadStatus status);
// True for the statuses that mean the peer broke the protocol.
bool IsProtocolError(ReadStatus status);

class FrameConnection {
 public:
  explicit FrameConnection(std::unique_ptr<Stream> stream);
  ~FrameConnection();  // wipes what it buffered; the stream closes with it

  // The next frame, whole, before the deadline. *kind (when given) is the
  // header's kind for kFrame and kMalformed.
  ReadStatus Read(Deadline deadline, Frame* out, FrameKind* kind = nullptr);
  // Sends one encoded frame before the deadline; the bytes are wiped after.
  IoStatus Write(Bytes& frame, Deadline deadline);
  // Sends an error frame (bounded by the deadline) and closes.
  void Refuse(std::int32_t status, std::string_view text, Deadline deadline);
  // Sends an error frame (bounded by the deadline), and nothing after it;
  // false when it could not go out. The caller lingers and closes.
  bool SendError(std::int32_t status, std::string_view text, Deadline deadline);
  void Close() { stream_->Close(); }
  // For people: why the last read or write failed.
  std::string LastError() const;

  Stream& stream() { return *stream_; }

 private:
  ReadStatus Fail(ReadStatus status);

  std::unique_ptr<Stream> stream_;
  Bytes buffer_;
  std::size_t have_ = 0;
  std::string error_;
};

}  // namespace vesk::net
