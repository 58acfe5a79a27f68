/*
 * Encodes and decodes the channel's frames. Each frame is a 5-byte header (a kind byte, then the
 * payload length as a little-endian 32-bit number) followed by a payload whose layout depends on
 * the kind. DecodeFrame first checks the header with DecodeHeader, then takes exactly the
 * announced number of bytes and hands them to DecodePayload. DecodePayload sends them to one
 * decoder per kind; each reads through a ByteReader and refuses bytes left over. The encoders
 * build the same layouts with PutHeader and the little-endian Put helpers, so every encoded frame
 * decodes back to itself.
 */
#include "host/net/frame.h"

#include "method/bytes.h"

namespace vesk::net {

namespace {

using wistra::ByteReader;

// Accepts only the four FrameKind values. Kind 0 and every value from 5 up are reported as
// kUnknownKind.
bool KnownKind(std::uint8_t kind) { return kind >= 1 && kind <= 4; }

// Layout: u32 version, u16 name length, then the name. A length of 0 or above 256 is refused
// before any name bytes are read. ReadBytes fails when fewer bytes remain than announced, and
// r.empty() refuses trailing bytes. Any version number is accepted here; the tests decode version
// 7.
FrameError DecodeHello(ByteReader r, Frame* out) {
  HelloFrame hello;
  std::uint16_t length = 0;
  std::span<const std::uint8_t> name;
  if (!r.ReadU32(&hello.version) || !r.ReadU16(&length) || length == 0 || length > kMaxUserName ||
      !r.ReadBytes(length, &name) || !r.empty()) {
    return FrameError::kMalformed;
  }
  hello.user.assign(name.begin(), name.end());
  // The name is checked after it is copied, and on refusal *out is left as it was. Both a zero
  // byte and invalid UTF-8 are refused.
  if (!IsUtf8(hello.user) || hello.user.find('\0') != std::string::npos) return FrameError::kMalformed;
  *out = std::move(hello);
  return FrameError::kNone;
}

// The pair byte is 0 for kPlain and 1 for kX; any other value is malformed. Everything after it is
// the message, which may be empty, so no trailing check applies. The header limit already bounds
// the message to kMaxMessage.
FrameError DecodeMessage(ByteReader r, Frame* out) {
  std::uint8_t pair = 0;
  if (!r.ReadU8(&pair) || pair > 1) return FrameError::kMalformed;
  MessageFrame m;
  m.via = pair == 1 ? Via::kX : Via::kPlain;
  m.bytes.assign(r.rest().begin(), r.rest().end());
  *out = std::move(m);
  return FrameError::kNone;
}

// Takes 4 + 4 + 1 = 9 bytes, which is kEndPayloadSize. The sync byte must be 0 to 2 before it is
// cast; the tests map these to kNotRequested, kStored and kFailed.
FrameError DecodeEnd(ByteReader r, Frame* out) {
  EndFrame end;
  std::uint8_t sync = 0;
  if (!r.ReadI32(&end.status) || !r.ReadI32(&end.outcome) || !r.ReadU8(&sync) || sync > 2 || !r.empty()) {
    return FrameError::kMalformed;
  }
  end.sync = static_cast<host::SyncResult::Result>(sync);
  *out = end;
  return FrameError::kNone;
}

// Layout: i32 status, u16 text length of at most 256, then the text. An empty text is allowed, and
// unlike the hello name, zero bytes in the text are not refused.
FrameError DecodeError(ByteReader r, Frame* out) {
  ErrorFrame error;
  std::uint16_t length = 0;
  std::span<const std::uint8_t> text;
  if (!r.ReadI32(&error.status) || !r.ReadU16(&length) || length > kMaxErrorText || !r.ReadBytes(length, &text) ||
      !r.empty()) {
    return FrameError::kMalformed;
  }
  error.text.assign(text.begin(), text.end());
  if (!IsUtf8(error.text)) return FrameError::kMalformed;
  *out = std::move(error);
  return FrameError::kNone;
}

// Writes the kind, then the length low byte first. For example, EncodeHello("alice") gives length
// 6 + 5 = 11, so the header is 1, 11, 0, 0, 0. Callers keep the length within kMaxPayload before
// the cast to 32 bits.
void PutHeader(FrameKind kind, std::size_t length, Bytes* out) {
  const auto n = static_cast<std::uint32_t>(length);
  out->push_back(static_cast<std::uint8_t>(kind));
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}
// Low byte first, matching what the decoders read.
void PutU16(std::uint16_t v, Bytes* out) {
  out->push_back(static_cast<std::uint8_t>(v));
  out->push_back(static_cast<std::uint8_t>(v >> 8));
}
void PutU32(std::uint32_t v, Bytes* out) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Copies the raw bytes only; the caller writes the length field itself.
void PutText(std::string_view text, Bytes* out) { out->insert(out->end(), text.begin(), text.end()); }

}  // namespace

// The final return covers a value that matches no enumerator.
const char* FrameErrorText(FrameError error) {
  switch (error) {
    case FrameError::kNone: return "no error";
    case FrameError::kIncomplete: return "incomplete frame";
    case FrameError::kUnknownKind: return "unknown frame kind";
    case FrameError::kOversized: return "frame longer than the limit";
    case FrameError::kMalformed: return "malformed frame";
  }
  return "frame error";
}

const char* KindName(FrameKind kind) {
  switch (kind) {
    case FrameKind::kHello: return "hello";
    case FrameKind::kMessage: return "message";
    case FrameKind::kEnd: return "end";
    case FrameKind::kError: return "error";
  }
  return "unknown";
}

// Runs the full code-point decoder and keeps only its verdict; the decoded points are thrown away.
bool IsUtf8(std::string_view text) {
  std::u32string ignored;
  return CodePointsFromUtf8(text, &ignored);
}

// The kind is checked before the length, so five 0xFF bytes report kUnknownKind, not kOversized.
// The limit is kMaxPayload (65531); bytes 2, FC, FF, 0, 0 announce 65532 and are refused. Fewer
// than 5 bytes give kIncomplete, and *out is written only on success.
FrameError DecodeHeader(std::span<const std::uint8_t> bytes, FrameHeader* out) {
  ByteReader r(bytes);
  std::uint8_t kind = 0;
  std::uint32_t length = 0;
  if (!r.ReadU8(&kind) || !r.ReadU32(&length)) return FrameError::kIncomplete;
  if (!KnownKind(kind)) return FrameError::kUnknownKind;
  if (length > kMaxPayload) return FrameError::kOversized;
  out->kind = static_cast<FrameKind>(kind);
  out->length = length;
  return FrameError::kNone;
}

FrameError DecodePayload(FrameKind kind, std::span<const std::uint8_t> payload, Frame* out) {
  ByteReader r(payload);
  switch (kind) {
    case FrameKind::kHello: return DecodeHello(r, out);
    case FrameKind::kMessage: return DecodeMessage(r, out);
    case FrameKind::kEnd: return DecodeEnd(r, out);
    case FrameKind::kError: return DecodeError(r, out);
  }
  return FrameError::kUnknownKind;
}

// Header errors win over everything else. The subspan is in range because a successful header
// means at least 5 bytes are present. A payload still arriving is reported as kIncomplete before
// its layout is checked, and *consumed is written only on success.
FrameError DecodeFrame(std::span<const std::uint8_t> bytes, Frame* out, std::size_t* consumed) {
  FrameHeader header;
  if (const FrameError e = DecodeHeader(bytes, &header); e != FrameError::kNone) return e;
  ByteReader r(bytes.subspan(kFrameHeaderSize));
  std::span<const std::uint8_t> payload;
  if (!r.ReadBytes(header.length, &payload)) return FrameError::kIncomplete;
  if (const FrameError e = DecodePayload(header.kind, payload, out); e != FrameError::kNone) return e;
  *consumed = kFrameHeaderSize + header.length;
  return FrameError::kNone;
}

// 6 = 4 bytes of version + 2 bytes of length. The limit check comes before any append, so a
// refused name leaves *out unchanged.
bool EncodeHello(std::string_view user, Bytes* out, std::uint32_t version) {
  if (user.empty() || user.size() > kMaxUserName) return false;
  PutHeader(FrameKind::kHello, 6 + user.size(), out);
  PutU32(version, out);
  PutU16(static_cast<std::uint16_t>(user.size()), out);
  PutText(user, out);
  return true;
}

// The 1 is the pair byte, so a message of at most kMaxMessage keeps the payload within
// kMaxPayload.
bool EncodeMessage(Via via, std::span<const std::uint8_t> message, Bytes* out) {
  if (message.size() > kMaxMessage) return false;
  PutHeader(FrameKind::kMessage, 1 + message.size(), out);
  out->push_back(via == Via::kX ? 1 : 0);
  out->insert(out->end(), message.begin(), message.end());
  return true;
}

// Signed values go out as two's complement, for example -1642 becomes 0xFFFFF996.
void EncodeEnd(const EndFrame& end, Bytes* out) {
  PutHeader(FrameKind::kEnd, kEndPayloadSize, out);
  PutU32(static_cast<std::uint32_t>(end.status), out);
  PutU32(static_cast<std::uint32_t>(end.outcome), out);
  out->push_back(static_cast<std::uint8_t>(end.sync));
}

void EncodeError(std::int32_t status, std::string_view text, Bytes* out) {
  if (text.size() > kMaxErrorText) {
    std::size_t cut = kMaxErrorText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  PutHeader(FrameKind::kError, 6 + text.size(), out);
  PutU32(static_cast<std::uint32_t>(status), out);
  PutU16(static_cast<std::uint16_t>(text.size()), out);
  PutText(text, out);
}

// Dispatches on the variant's alternative. ErrorFrame is the only alternative left by the end, so
// std::get cannot fail there.
bool Encode(const Frame& frame, Bytes* out) {
  if (const auto* h = std::get_if<HelloFrame>(&frame)) return EncodeHello(h->user, out, h->version);
  if (const auto* m = std::get_if<MessageFrame>(&frame)) return EncodeMessage(m->via, m->bytes, out);
  if (const auto* e = std::get_if<EndFrame>(&frame)) {
    EncodeEnd(*e, out);
    return true;
  }
  const auto& err = std::get<ErrorFrame>(frame);
  EncodeError(err.status, err.text, out);
  return true;
}

}  // namespace vesk::net
