// The frames of the channel between a client host and a server host
// (PROTOCOL.md beside this file): encoding, and bounded decoding of bytes that
// come from the network. Every decoder checks a length against what is left
// before it takes anything, and refuses trailing bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "host/attempt/sync_result.h"
#include "platform/vesk/vesk.h"

namespace vesk::net {

inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::size_t kMaxFrameSize = 64 * 1024;  // header included
inline constexpr std::size_t kMaxPayload = kMaxFrameSize - kFrameHeaderSize;
inline constexpr std::size_t kMaxMessage = kMaxPayload - 1;  // a message frame's pair byte
inline constexpr std::size_t kMaxUserName = 256;
inline constexpr std::size_t kMaxErrorText = 256;
inline constexpr std::size_t kEndPayloadSize = 9;

enum class FrameKind : std::uint8_t { kHello = 1, kMessage = 2, kEnd = 3, kError = 4 };

struct HelloFrame {
  std::uint32_t version = kProtocolVersion;
  std::string user;  // UTF-8, 1 to kMaxUserName bytes, no zero byte
};
struct MessageFrame {
  Via via = Via::kPlain;
  Bytes bytes;
};
struct EndFrame {
  std::int32_t status = 0;
  std::int32_t outcome = 0;  // the MAF_End outcome; the status when MAF_End was never called
  host::SyncResult::Result sync = host::SyncResult::kNotRequested;
};
struct ErrorFrame {
  std::int32_t status = 0;
  std::string text;
};
using Frame = std::variant<HelloFrame, MessageFrame, EndFrame, ErrorFrame>;

enum class FrameError {
  kNone,
  kIncomplete,   // more bytes are needed
  kUnknownKind,  // the header names no kind of this protocol
  kOversized,    // the header announces more than kMaxPayload
  kMalformed,    // the payload does not fit its kind's layout
};
const char* FrameErrorText(FrameError error);

struct FrameHeader {
  FrameKind kind = FrameKind::kHello;
  std::uint32_t length = 0;  // of the payload
};

// The header at the front of `bytes`: kIncomplete while fewer than
// kFrameHeaderSize bytes are there; the kind and the length are checked from
// the header alone.
FrameError DecodeHeader(std::span<const std::uint8_t> bytes, FrameHeader* out);
// A payload of the given kind, whole (nothing may follow its fields).
FrameError DecodePayload(FrameKind kind, std::span<const std::uint8_t> payload, Frame* out);
// The whole frame at the front of `bytes`; *consumed is its size on kNone.
FrameError DecodeFrame(std::span<const std::uint8_t> bytes, Frame* out, std::size_t* consumed);

// Each encoder appends one whole frame to *out and returns true, or appends
// nothing and returns false when a field is beyond its limit.
bool EncodeHello(std::string_view user, Bytes* out, std::uint32_t version = kProtocolVersion);
bool EncodeMessage(Via via, std::span<const std::uint8_t> message, Bytes* out);
void EncodeEnd(const EndFrame& end, Bytes* out);
// A text longer than kMaxErrorText is cut at a character boundary: errors are
// our own sentences, and a shortened one still tells more than none.
void EncodeError(std::int32_t status, std::string_view text, Bytes* out);
bool Encode(const Frame& frame, Bytes* out);

// True for well-formed UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view text);
// "hello", "message", "end", "error".
const char* KindName(FrameKind kind);

}  // namespace vesk::net
