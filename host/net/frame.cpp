#include "host/net/frame.h"

#include "method/bytes.h"

namespace vesk::net {

namespace {

using wistra::ByteReader;
using wistra::ByteWriter;

bool KnownKind(std::uint8_t kind) { return kind >= 1 && kind <= 4; }

FrameError DecodeHello(ByteReader r, Frame* out) {
  HelloFrame hello;
  std::uint16_t length = 0;
  std::span<const std::uint8_t> name;
  if (!r.ReadU32(&hello.version) || !r.ReadU16(&length) || length == 0 || length > kMaxUserName ||
      !r.ReadBytes(length, &name) || !r.empty()) {
    return FrameError::kMalformed;
  }
  hello.user.assign(name.begin(), name.end());
  if (!IsUtf8(hello.user) || hello.user.find('\0') != std::string::npos) return FrameError::kMalformed;
  *out = std::move(hello);
  return FrameError::kNone;
}

FrameError DecodeMessage(ByteReader r, Frame* out) {
  std::uint8_t pair = 0;
  if (!r.ReadU8(&pair) || pair > 1) return FrameError::kMalformed;
  MessageFrame m;
  m.via = pair == 1 ? Via::kX : Via::kPlain;
  m.bytes.assign(r.rest().begin(), r.rest().end());
  *out = std::move(m);
  return FrameError::kNone;
}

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

// Appends a frame of kind with a payload of `length` bytes to out, the payload
// written by fill through a bounded writer; out is left as it was unless the
// payload filled exactly what its header says.
template <typename Fill>
bool AppendFrame(FrameKind kind, std::size_t length, Bytes* out, Fill fill) {
  const std::size_t start = out->size();
  out->resize(start + kFrameHeaderSize + length);
  ByteWriter w(std::span<std::uint8_t>(*out).subspan(start));
  w.PutU8(static_cast<std::uint8_t>(kind));
  w.PutU32(static_cast<std::uint32_t>(length));
  fill(w);
  if (w.ok() && w.size() == kFrameHeaderSize + length) return true;
  out->resize(start);
  return false;
}

std::span<const std::uint8_t> BytesOfText(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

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

bool IsUtf8(std::string_view text) {
  std::u32string ignored;
  return CodePointsFromUtf8(text, &ignored);
}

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

bool EncodeHello(std::string_view user, Bytes* out, std::uint32_t version) {
  if (user.empty() || user.size() > kMaxUserName) return false;
  return AppendFrame(FrameKind::kHello, kHelloHeadSize + user.size(), out, [&](ByteWriter& w) {
    w.PutU32(version);
    w.PutU16(static_cast<std::uint16_t>(user.size()));
    w.PutBytes(BytesOfText(user));
  });
}

bool EncodeMessage(Via via, std::span<const std::uint8_t> message, Bytes* out) {
  if (message.size() > kMaxMessage) return false;
  return AppendFrame(FrameKind::kMessage, kMessageHeadSize + message.size(), out, [&](ByteWriter& w) {
    w.PutU8(via == Via::kX ? 1 : 0);
    w.PutBytes(message);
  });
}

void EncodeEnd(const EndFrame& end, Bytes* out) {
  AppendFrame(FrameKind::kEnd, kEndPayloadSize, out, [&](ByteWriter& w) {
    w.PutI32(end.status);
    w.PutI32(end.outcome);
    w.PutU8(static_cast<std::uint8_t>(end.sync));
  });
}

void EncodeError(std::int32_t status, std::string_view text, Bytes* out) {
  if (text.size() > kMaxErrorText) {
    std::size_t cut = kMaxErrorText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  AppendFrame(FrameKind::kError, kErrorHeadSize + text.size(), out, [&](ByteWriter& w) {
    w.PutI32(status);
    w.PutU16(static_cast<std::uint16_t>(text.size()));
    w.PutBytes(BytesOfText(text));
  });
}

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
