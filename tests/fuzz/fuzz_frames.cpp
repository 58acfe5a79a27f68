// The frame decoder fed any bytes, whole and through a stream that hands them
// over in pieces. Oracles: a decoded frame encodes back to exactly the bytes
// it came from (the layout has one form), nothing is claimed past the input,
// and the stream reader finds the same frames, in the same order, as the
// decoder run over the whole input, however the bytes are cut.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/net/frame.h"
#include "host/net/frame_io.h"
#include "host/net/testing/plain_stream.h"

namespace {

using vesk::Bytes;
using namespace vesk::net;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_frames: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte cuts the stream's reads; the rest is what a peer sent.
  const std::size_t chunk = data[0] % 17;
  const std::span<const std::uint8_t> input(data + 1, size - 1);

  // The decoder over the whole input, frame after frame.
  std::vector<Frame> frames;
  FrameError last = FrameError::kNone;
  std::size_t at = 0;
  while (at < input.size()) {
    Frame f;
    std::size_t consumed = 0;
    last = DecodeFrame(input.subspan(at), &f, &consumed);
    if (last != FrameError::kNone) break;
    if (consumed < kFrameHeaderSize || consumed > input.size() - at) Fail("a frame claimed bytes it did not have");
    Bytes again;
    if (!Encode(f, &again)) Fail("a decoded frame does not encode");
    if (again.size() != consumed || !std::equal(again.begin(), again.end(), input.begin() + at)) {
      Fail("a decoded frame encodes to other bytes");
    }
    frames.push_back(std::move(f));
    at += consumed;
  }

  // The same bytes through the stream reader, in pieces.
  FrameConnection connection(
      std::make_unique<vesk::net::testing::MemoryStream>(Bytes(input.begin(), input.end()), chunk));
  for (std::size_t i = 0;; ++i) {
    Frame f;
    FrameKind kind;
    const ReadStatus st = connection.Read(After(std::chrono::seconds(1)), &f, &kind);
    if (st != ReadStatus::kFrame) {
      if (i != frames.size()) Fail("the stream reader stopped before the decoder did");
      const bool agrees = (last == FrameError::kNone && st == ReadStatus::kClosed) ||
                          (last == FrameError::kIncomplete && st == ReadStatus::kBroken) ||
                          (last == FrameError::kUnknownKind && st == ReadStatus::kUnknownKind) ||
                          (last == FrameError::kOversized && st == ReadStatus::kOversized) ||
                          (last == FrameError::kMalformed && st == ReadStatus::kMalformed);
      if (!agrees) Fail("the stream reader ended unlike the decoder");
      break;
    }
    if (i >= frames.size()) Fail("the stream reader found a frame the decoder did not");
    Bytes a, b;
    Encode(f, &a);
    Encode(frames[i], &b);
    if (a != b) Fail("the stream reader found another frame than the decoder");
  }
  return 0;
}
