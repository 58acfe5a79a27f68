#include "host/net/frame_io.h"

#include <algorithm>
#include <cstring>

#include "osa/secure.h"

namespace vesk::net {

namespace {

// Small frames are the rule; the buffer grows for a large one and shrinks back.
constexpr std::size_t kBaseBuffer = 4096;
// How long a refusing host waits for the peer to take its error frame and go.
constexpr std::chrono::milliseconds kLinger{1000};

}  // namespace

const char* ReadStatusText(ReadStatus status) {
  switch (status) {
    case ReadStatus::kFrame: return "frame";
    case ReadStatus::kClosed: return "connection closed by the peer";
    case ReadStatus::kTimedOut: return "timed out";
    case ReadStatus::kBroken: return "connection broken";
    case ReadStatus::kUnknownKind: return FrameErrorText(FrameError::kUnknownKind);
    case ReadStatus::kOversized: return FrameErrorText(FrameError::kOversized);
    case ReadStatus::kMalformed: return FrameErrorText(FrameError::kMalformed);
  }
  return "?";
}

bool IsProtocolError(ReadStatus status) {
  return status == ReadStatus::kUnknownKind || status == ReadStatus::kOversized || status == ReadStatus::kMalformed;
}

// The buffer starts empty: thousands of connections may wait for their hello,
// and one holds only what has arrived of it.
FrameConnection::FrameConnection(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

FrameConnection::~FrameConnection() {
  osa::Wipe(buffer_);
  stream_->Close();
}

ReadStatus FrameConnection::Read(Deadline deadline, Frame* out, FrameKind* kind) {
  for (;;) {
    FrameHeader header;
    const FrameError e = DecodeHeader(std::span<const std::uint8_t>(buffer_.data(), have_), &header);
    if (e == FrameError::kUnknownKind) return Fail(ReadStatus::kUnknownKind);
    if (e == FrameError::kOversized) return Fail(ReadStatus::kOversized);
    const std::size_t need = e == FrameError::kNone ? kFrameHeaderSize + header.length : kFrameHeaderSize;
    if (e == FrameError::kNone && have_ >= need) {
      if (kind) *kind = header.kind;
      const FrameError p =
          DecodePayload(header.kind, std::span<const std::uint8_t>(buffer_.data() + kFrameHeaderSize, header.length), out);
      // Take the frame out; what follows it (the next frame's start) stays.
      std::memmove(buffer_.data(), buffer_.data() + need, have_ - need);
      osa::Wipe(buffer_.data() + (have_ - need), need);
      have_ -= need;
      if (buffer_.size() > kBaseBuffer && have_ <= kBaseBuffer) {
        Bytes small(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(kBaseBuffer));
        osa::Wipe(buffer_);
        buffer_.swap(small);
      }
      if (p != FrameError::kNone) return Fail(ReadStatus::kMalformed);
      return ReadStatus::kFrame;
    }
    if (buffer_.size() < need) {
      // Grown by hand, so that what the old buffer held is wiped, not freed as is.
      Bytes bigger(std::max(need, std::min(buffer_.size() * 2, kBaseBuffer)));
      std::copy(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(have_), bigger.begin());
      osa::Wipe(buffer_);
      buffer_.swap(bigger);
    }
    std::size_t got = 0;
    const IoStatus st =
        stream_->ReadSome(std::span<std::uint8_t>(buffer_.data() + have_, buffer_.size() - have_), deadline, &got);
    if (st == IoStatus::kOk) {
      have_ += got;
      continue;
    }
    error_ = stream_->LastError();
    if (error_.empty()) error_ = IoStatusText(st);
    if (st == IoStatus::kTimedOut) return ReadStatus::kTimedOut;
    // A close between frames is the peer's way to end; inside one it is not.
    if (st == IoStatus::kClosed && have_ == 0) return ReadStatus::kClosed;
    if (st == IoStatus::kClosed) error_ = "connection closed inside a frame";
    return ReadStatus::kBroken;
  }
}

ReadStatus FrameConnection::Fail(ReadStatus status) {
  error_ = ReadStatusText(status);
  return status;
}

IoStatus FrameConnection::Write(Bytes& frame, Deadline deadline) {
  const IoStatus st = stream_->WriteAll(frame, deadline);
  osa::Wipe(frame);
  if (st != IoStatus::kOk) {
    error_ = stream_->LastError();
    if (error_.empty()) error_ = IoStatusText(st);
  }
  return st;
}

bool FrameConnection::SendError(std::int32_t status, std::string_view text, Deadline deadline) {
  Bytes frame;
  EncodeError(status, text, &frame);
  return Write(frame, deadline) == IoStatus::kOk;
}

void FrameConnection::Refuse(std::int32_t status, std::string_view text, Deadline deadline) {
  if (SendError(status, text, deadline)) {
    // The peer may still be sending what its module wrote; the error frame
    // must reach it before the close does.
    stream_->Linger(std::min(deadline, After(kLinger)));
  }
  stream_->Close();
}

std::string FrameConnection::LastError() const { return error_; }

}  // namespace vesk::net
