// The client-server exchange: constants, messages and their byte layouts. The
// answer records that follow an answerHeader are in method/answer_records.h,
// which comes with this header.
// Every message is built and parsed through ByteReader/ByteWriter; layouts are
// the named offsets and sizes below.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "method/answer_records.h"
#include "method/bytes.h"
#include "method/password_hash.h"

namespace wistra {

inline constexpr std::uint32_t PROTOCOL_MARKER = 0xFFFFFFFFu;
inline constexpr std::uint32_t PROTOCOL_VERSION = 1;

// The HASH_* numbering (a stored value's type byte, the hash asked for and the
// answer's type) is in method/password_hash.h.

// wire_pwdInfo flags.
inline constexpr std::uint32_t PWDINFO_PASSWORD_FLAG = 0x1;
inline constexpr std::uint32_t PWDINFO_SYNC_PASSWORD = 0x2;
inline constexpr std::uint32_t PWDINFO_UPPERCASE_HASH = 0x4;
inline constexpr std::uint32_t PWDINFO_SET_MASK = 0x18;

// answerHeader flags.
inline constexpr std::uint32_t ANSWER_PASSWORD_CHANGE = 0x1;
inline constexpr std::uint32_t ANSWER_MULTI_HASHES = 0x2;

// Sizes fixed by the exchange.
inline constexpr std::size_t kOpeningMessageSize = 8;
inline constexpr std::size_t kVersionMessageSize = 4;
inline constexpr std::size_t kPwdInfoSize = 16;
inline constexpr std::size_t kAnswerHeaderSize = 8;
inline constexpr std::size_t kWordMessageSize = 4;  // verdict, sync result
inline constexpr std::size_t kMaxExtraData = 128;
inline constexpr std::size_t kServerMessageBufferSize = 16384;

struct wire_pwdInfo {
  std::int32_t status = 0;  // 1: proceed; otherwise a (negative) status that ends the exchange
  std::uint32_t flags = 0;
  std::int32_t hashId = 0;
  std::uint32_t extraLen = 0;
};

struct answerHeader {
  std::int32_t answerType = 0;
  std::uint32_t answerFlags = 0;
};

// --- Building -------------------------------------------------------------------
// Each writes the record's exact bytes into out and returns the count written,
// or 0 when out is too small (nothing useful is left in out then).

std::size_t EncodeOpeningMessage(std::span<std::uint8_t> out);
std::size_t EncodeWord(std::uint32_t word, std::span<std::uint8_t> out);  // version, verdict, sync result
std::size_t EncodePwdInfo(const wire_pwdInfo& info, std::span<std::uint8_t> out);
std::size_t EncodeAnswerHeader(const answerHeader& header, std::span<std::uint8_t> out);

// --- Parsing --------------------------------------------------------------------

// True when the message's first word is PROTOCOL_MARKER; missing bytes of a
// 1-3 byte message read as zero, so such a message is never the marker.
bool IsOpeningMessage(std::span<const std::uint8_t> message);
// A wire_pwdInfo from a reply of any length: the bytes that are there fill the
// record in order and the rest reads as zero.
wire_pwdInfo DecodePwdInfo(std::span<const std::uint8_t> message);
// answerType from the first word (missing bytes zero); answerFlags only when the
// message is longer than 4 bytes (again missing bytes zero), else 0.
answerHeader DecodeAnswerHeader(std::span<const std::uint8_t> message);

}  // namespace wistra
