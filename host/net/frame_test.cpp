// Frames as a peer may send them: every kind round-trips, every prefix of a
// frame is incomplete rather than misread, and every malformed layout is
// refused before anything is taken from it.
#include "host/net/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::net {
namespace {

// Builds a frame by hand, apart from the encoder, with the header length taken from the real
// payload size. This lets tests use kinds outside FrameKind and check the encoder against
// independent bytes.
Bytes Raw(std::uint8_t kind, const Bytes& payload) {
  Bytes b{kind};
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The declared length is separate from the name, so tests can make the two disagree.
Bytes HelloPayload(std::uint32_t version, std::uint16_t length, const std::string& name) {
  return Concat({Le32(version), Bytes{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)},
                 ToBytes(name)});
}

struct RoundTrip {
  const char* name;
  Frame frame;
  Bytes wire;
};

// Cases cover the edges. The longest name is exactly 256 bytes, and the largest message fills the
// frame to 64 KiB. The end status -1642 is written as 0xFFFFF996 in two's complement, and the
// error status -1658 as 0xFFFFF986.
std::vector<RoundTrip> RoundTrips() {
  const std::string longest(kMaxUserName, 'u');
  return {
      {"hello", HelloFrame{1, "alice"}, Raw(1, HelloPayload(1, 5, "alice"))},
      {"hello, longest name", HelloFrame{1, longest}, Raw(1, HelloPayload(1, kMaxUserName, longest))},
      {"hello, other version", HelloFrame{7, "\xc3\xa9t\xc3\xa9"}, Raw(1, HelloPayload(7, 5, "\xc3\xa9t\xc3\xa9"))},
      {"message", MessageFrame{Via::kPlain, Le32s({0xFFFFFFFF, 0})}, Raw(2, Concat({Bytes{0}, Le32s({0xFFFFFFFF, 0})}))},
      {"message, empty", MessageFrame{Via::kPlain, {}}, Raw(2, Bytes{0})},
      {"message, X pair", MessageFrame{Via::kX, ToBytes("pw\0")}, Raw(2, Concat({Bytes{1}, ToBytes("pw\0")}))},
      {"message, largest", MessageFrame{Via::kPlain, Bytes(kMaxMessage, 0x5A)},
       Raw(2, Concat({Bytes{0}, Bytes(kMaxMessage, 0x5A)}))},
      {"end", EndFrame{-1642, -1642, host::SyncResult::kNotRequested}, Raw(3, Concat({Le32s({0xFFFFF996, 0xFFFFF996}), Bytes{0}}))},
      {"end, stored", EndFrame{0, 0, host::SyncResult::kStored}, Raw(3, Concat({Le32s({0, 0}), Bytes{1}}))},
      {"end, failed", EndFrame{0, 0, host::SyncResult::kFailed}, Raw(3, Concat({Le32s({0, 0}), Bytes{2}}))},
      {"error", ErrorFrame{-1658, "busy"}, Raw(4, Concat({Le32(0xFFFFF986), Bytes{4, 0}, ToBytes("busy")}))},
      {"error, no text", ErrorFrame{-1657, ""}, Raw(4, Concat({Le32(0xFFFFF987), Bytes{0, 0}}))},
  };
}

// Compares field by field within the alternative. The index check comes first, so std::get on b
// always finds the same alternative.
bool SameFrame(const Frame& a, const Frame& b) {
  if (a.index() != b.index()) return false;
  if (const auto* h = std::get_if<HelloFrame>(&a)) {
    const auto& g = std::get<HelloFrame>(b);
    return h->version == g.version && h->user == g.user;
  }
  if (const auto* m = std::get_if<MessageFrame>(&a)) {
    const auto& g = std::get<MessageFrame>(b);
    return m->via == g.via && m->bytes == g.bytes;
  }
  if (const auto* e = std::get_if<EndFrame>(&a)) {
    const auto& g = std::get<EndFrame>(b);
    return e->status == g.status && e->outcome == g.outcome && e->sync == g.sync;
  }
  const auto& e = std::get<ErrorFrame>(a);
  const auto& g = std::get<ErrorFrame>(b);
  return e.status == g.status && e.text == g.text;
}

TEST(Frames, EncodeToTheDocumentedBytesAndDecodeBack) {
  for (const RoundTrip& c : RoundTrips()) {
    SCOPED_TRACE(c.name);
    Bytes wire;
    ASSERT_TRUE(Encode(c.frame, &wire));
    EXPECT_EQ(wire, c.wire) << Hex(wire);

    // Followed by the start of the next frame, which must stay unread.
    Bytes stream = Concat({c.wire, Bytes{2, 9}});
    Frame decoded;
    std::size_t consumed = 0;
    ASSERT_EQ(DecodeFrame(stream, &decoded, &consumed), FrameError::kNone);
    EXPECT_EQ(consumed, c.wire.size());
    EXPECT_TRUE(SameFrame(decoded, c.frame));
  }
}

// Prefix lengths run from 0 to one short of the frame. This covers cut headers (under 5 bytes) and
// cut payloads; the sentinel 99 shows *consumed is untouched.
TEST(Frames, EveryPrefixOfAFrameIsIncomplete) {
  for (const RoundTrip& c : RoundTrips()) {
    if (c.wire.size() > 1024) continue;  // the largest message adds nothing but time
    SCOPED_TRACE(c.name);
    for (std::size_t n = 0; n < c.wire.size(); ++n) {
      Frame decoded;
      std::size_t consumed = 99;
      ASSERT_EQ(DecodeFrame(std::span<const std::uint8_t>(c.wire).first(n), &decoded, &consumed),
                FrameError::kIncomplete)
          << "cut at " << n;
      ASSERT_EQ(consumed, 99u) << "nothing is reported consumed";
    }
  }
}

TEST(Frames, RefusesHeadersAndPayloadsThatBreakTheLayout) {
  struct Case {
    const char* name;
    Bytes wire;
    FrameError error;
  };
  const std::string tooLong(kMaxUserName + 1, 'u');
  // In the length cases, FC FF 00 00 is 65532, one past kMaxPayload. In "hello, bytes after the
  // name", length 4 over "alice" leaves 'e' trailing. In "error, text too long", the bytes 1, 1
  // are 257 read low byte first.
  const Case cases[] = {
      {"kind 0", Raw(0, {}), FrameError::kUnknownKind},
      {"kind 5", Raw(5, Bytes{1}), FrameError::kUnknownKind},
      {"kind 0xFF, before its length is looked at", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, FrameError::kUnknownKind},
      {"length one past the limit", Bytes{2, 0xFC, 0xFF, 0, 0}, FrameError::kOversized},
      {"length 4 GiB - 1", Bytes{2, 0xFF, 0xFF, 0xFF, 0xFF}, FrameError::kOversized},
      {"hello, empty payload", Raw(1, {}), FrameError::kMalformed},
      {"hello, no name", Raw(1, HelloPayload(1, 0, "")), FrameError::kMalformed},
      {"hello, name too long", Raw(1, HelloPayload(1, kMaxUserName + 1, tooLong)), FrameError::kMalformed},
      {"hello, name shorter than its length", Raw(1, HelloPayload(1, 6, "alice")), FrameError::kMalformed},
      {"hello, bytes after the name", Raw(1, HelloPayload(1, 4, "alice")), FrameError::kMalformed},
      {"hello, name with a zero byte", Raw(1, HelloPayload(1, 3, std::string("a\0b", 3))), FrameError::kMalformed},
      {"hello, overlong UTF-8", Raw(1, HelloPayload(1, 2, "\xc0\xaf")), FrameError::kMalformed},
      {"hello, a surrogate", Raw(1, HelloPayload(1, 3, "\xed\xa0\x80")), FrameError::kMalformed},
      {"hello, beyond U+10FFFF", Raw(1, HelloPayload(1, 4, "\xf4\x90\x80\x80")), FrameError::kMalformed},
      {"hello, cut sequence", Raw(1, HelloPayload(1, 2, "a\xe2")), FrameError::kMalformed},
      {"message, no pair byte", Raw(2, {}), FrameError::kMalformed},
      {"message, pair 2", Raw(2, Bytes{2, 'x'}), FrameError::kMalformed},
      {"end, 8 bytes", Raw(3, Le32s({0, 0})), FrameError::kMalformed},
      {"end, 10 bytes", Raw(3, Concat({Le32s({0, 0}), Bytes{0, 0}})), FrameError::kMalformed},
      {"end, sync 3", Raw(3, Concat({Le32s({0, 0}), Bytes{3}})), FrameError::kMalformed},
      {"error, text past the payload", Raw(4, Concat({Le32(0), Bytes{5, 0}, ToBytes("busy")})), FrameError::kMalformed},
      {"error, bytes after the text", Raw(4, Concat({Le32(0), Bytes{3, 0}, ToBytes("busy")})), FrameError::kMalformed},
      {"error, text too long", Raw(4, Concat({Le32(0), Bytes{1, 1}, Bytes(257, 'x')})), FrameError::kMalformed},
      {"error, text not UTF-8", Raw(4, Concat({Le32(0), Bytes{1, 0}, Bytes{0xFF}})), FrameError::kMalformed},
  };
  // Each case must fail with its own error and leave the sentinel in *consumed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame decoded;
    std::size_t consumed = 99;
    EXPECT_EQ(DecodeFrame(c.wire, &decoded, &consumed), c.error) << Hex(c.wire);
    EXPECT_EQ(consumed, 99u);
  }
}

TEST(Frames, EncodersRefuseWhatTheDecoderWouldRefuse) {
  Bytes out;
  EXPECT_FALSE(EncodeHello("", &out));
  EXPECT_FALSE(EncodeHello(std::string(kMaxUserName + 1, 'u'), &out));
  EXPECT_FALSE(EncodeMessage(Via::kPlain, Bytes(kMaxMessage + 1, 0), &out));
  EXPECT_TRUE(out.empty()) << "a refused frame appends nothing";

  // An over-long error text is cut before a character, never inside one.
  const std::string text = std::string(kMaxErrorText - 1, 'x') + "\xc3\xa9" + "tail";
  EncodeError(-1658, text, &out);
  Frame decoded;
  std::size_t consumed = 0;
  ASSERT_EQ(DecodeFrame(out, &decoded, &consumed), FrameError::kNone);
  EXPECT_EQ(std::get<ErrorFrame>(decoded).text, std::string(kMaxErrorText - 1, 'x'));
}

}  // namespace
}  // namespace vesk::net
