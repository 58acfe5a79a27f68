#include "method/wire.h"

namespace wistra {

std::size_t EncodeOpeningMessage(std::span<std::uint8_t> out) {
  ByteWriter w(out);
  w.PutU32(PROTOCOL_MARKER);
  w.PutU32(0);
  return w.ok() ? w.size() : 0;
}

std::size_t EncodeWord(std::uint32_t word, std::span<std::uint8_t> out) {
  ByteWriter w(out);
  return w.PutU32(word) ? w.size() : 0;
}

std::size_t EncodePwdInfo(const wire_pwdInfo& info, std::span<std::uint8_t> out) {
  ByteWriter w(out);
  w.PutI32(info.status);
  w.PutU32(info.flags);
  w.PutI32(info.hashId);
  w.PutU32(info.extraLen);
  return w.ok() ? w.size() : 0;
}

std::size_t EncodeAnswerHeader(const answerHeader& header, std::span<std::uint8_t> out) {
  ByteWriter w(out);
  w.PutI32(header.answerType);
  w.PutU32(header.answerFlags);
  return w.ok() ? w.size() : 0;
}

bool IsOpeningMessage(std::span<const std::uint8_t> message) {
  return LoadU32Padded(message) == PROTOCOL_MARKER;
}

wire_pwdInfo DecodePwdInfo(std::span<const std::uint8_t> message) {
  std::uint8_t padded[kPwdInfoSize] = {};
  const std::size_t n = message.size() < kPwdInfoSize ? message.size() : kPwdInfoSize;
  if (n != 0) std::memcpy(padded, message.data(), n);
  ByteReader r(padded, sizeof padded);
  wire_pwdInfo info;
  r.ReadI32(&info.status);
  r.ReadU32(&info.flags);
  r.ReadI32(&info.hashId);
  r.ReadU32(&info.extraLen);
  return info;
}

answerHeader DecodeAnswerHeader(std::span<const std::uint8_t> message) {
  answerHeader h;
  h.answerType = static_cast<std::int32_t>(LoadU32Padded(message));
  if (message.size() > 4) h.answerFlags = LoadU32Padded(message.subspan(4));
  return h;
}

}  // namespace wistra
