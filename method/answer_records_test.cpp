/*
 * Checks that each answer record survives a decode and an encode byte for byte and that short
 * input is refused. It also checks that fields sit at their named offsets, that VeskPeluAnswer's
 * lengths are bounded, and that the multi-hash encoder and walk follow their rules. Counting fills
 * the input so every byte shows its own offset. Codec wraps each record type's decoder and encoder
 * in one round-trip function, so a single loop covers all six.
 */
#include "method/answer_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/hex.h"
#include "tests/support/reference.h"

namespace wistra {
namespace {

using reference::Bytes;

using test::Hex;

// Packs values as consecutive little-endian 32-bit words, the form of the multi-hash count, upcase
// and length fields.
Bytes Words(std::initializer_list<std::uint32_t> words) { return reference::Le32s(words); }

// n bytes start, start + 1, ... (mod 256): every byte of a record tells where it came from.
Bytes Counting(std::size_t n, std::uint8_t start = 1) {
  Bytes b(n);
  // With start 1, the byte at offset k holds k + 1, so a misplaced field shows up as the wrong run
  // of values.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

// One record type: decode the start of some bytes and encode what was decoded.
struct Codec {
  const char* name;
  std::size_t size;
  std::function<bool(std::span<const std::uint8_t> in, Bytes* out)> roundTrip;
};

template <typename Record>
Codec MakeCodec(const char* name, std::size_t size, bool (*decode)(std::span<const std::uint8_t>, Record*),
                std::size_t (*encode)(const Record&, std::span<std::uint8_t>)) {
  return {name, size, [=](std::span<const std::uint8_t> in, Bytes* out) {
            Record r;
            if (!decode(in, &r)) return false;
            // 64 spare bytes of 0xEE give the encoder room, then out is cut to the encoder's
            // count. An encoder that writes too few or too many bytes fails the comparison, and a
            // count of 0 leaves out empty.
            out->assign(size + 64, 0xEE);
            out->resize(encode(r, *out));
            return true;
          }};
}

std::vector<Codec> Codecs() {
  return {
      MakeCodec<chapAnswer>("CHAP", 76, DecodeChapAnswer, EncodeChapAnswer),
      MakeCodec<CifsAnswer>("CIFS", 32, DecodeCifsAnswer, EncodeCifsAnswer),
      MakeCodec<MsChapAnswer>("MS-CHAP", 91, DecodeMsChapAnswer, EncodeMsChapAnswer),
      MakeCodec<AfpAnswer>("AFP", 36, DecodeAfpAnswer, EncodeAfpAnswer),
      MakeCodec<HedraPivoAnswer>("Hedra Pivo head", 12, DecodeHedraPivoAnswer, EncodeHedraPivoAnswer),
      MakeCodec<VeskPeluAnswer>("Vesk Pelu", 124, DecodeVeskPeluAnswer, EncodeVeskPeluAnswer),
  };
}

TEST(AnswerRecords, EveryByteSurvivesADecodeAndAnEncodeAndShortRecordsAreRefused) {
  for (const Codec& c : Codecs()) {
    SCOPED_TRACE(c.name);
    // Hedra Pivo gets only its 12-byte head, so its encrypted view is empty and the encode writes
    // back exactly 12 bytes.
    const Bytes record = Counting(c.size);
    Bytes out;
    ASSERT_TRUE(c.roundTrip(record, &out));
    EXPECT_EQ(Hex(out), Hex(record));
    // One byte short fails every decoder: CHAP by its exact-size test, the others because a read
    // runs out (Hedra's encryptedLength has only 3 bytes left).
    EXPECT_FALSE(c.roundTrip(std::span(record).first(c.size - 1), &out));
    EXPECT_FALSE(c.roundTrip({}, &out));
  }
}

TEST(AnswerRecords, FieldsLieWhereTheExchangePutsThem) {
  const Bytes bytes = Counting(124);
  const auto at = [&](std::size_t offset, std::size_t n) { return Hex(std::span(bytes).subspan(offset, n)); };
  const auto hex = [](std::span<const std::uint8_t> b) { return Hex(b); };

  CifsAnswer cifs;
  ASSERT_TRUE(DecodeCifsAnswer(bytes, &cifs));
  EXPECT_EQ(hex(cifs.challenge), at(0, 8));
  EXPECT_EQ(hex(cifs.response), at(8, 24));

  MsChapAnswer ms;
  ASSERT_TRUE(DecodeMsChapAnswer(bytes, &ms));
  EXPECT_EQ(hex(ms.challenge), at(0, 8));
  EXPECT_EQ(hex(ms.lmResponse), at(16, 24));
  EXPECT_EQ(hex(ms.ntResponse), at(40, 24));
  EXPECT_EQ(hex(ms.lmHashHead), at(64, 8));
  EXPECT_EQ(hex(ms.ntHash), at(72, 16));
  EXPECT_EQ(ms.challengeLength, bytes[88]);
  EXPECT_EQ(ms.flags, bytes[89]);

  AfpAnswer afp;
  ASSERT_TRUE(DecodeAfpAnswer(bytes, &afp));
  // Bytes 01 02 at offsets 0 and 1 read little-endian as 0x0201.
  EXPECT_EQ(afp.uam, 0x0201);
  EXPECT_EQ(hex(afp.serverRandom), at(4, 8));
  EXPECT_EQ(hex(afp.clientProof), at(12, 8));
  EXPECT_EQ(hex(afp.clientRandom), at(20, 8));
  EXPECT_EQ(hex(afp.serverProof), at(28, 8));

  HedraPivoAnswer hedra;
  ASSERT_TRUE(DecodeHedraPivoAnswer(bytes, &hedra));
  EXPECT_EQ(hex(hedra.keyReference), at(0, 4));
  EXPECT_EQ(hex(hedra.salt), at(4, 4));
  // Offsets 8 to 11 hold 9, 10, 11, 12, which read little-endian as 0x0C0B0A09. The same rule
  // gives 0x08070605 at offset 4 and 0x302F2E2D at offset 44 below.
  EXPECT_EQ(hedra.encryptedLength, 0x0C0B0A09u);
  EXPECT_EQ(hedra.encrypted.data(), bytes.data() + 12);  // a view of the rest, not a copy
  EXPECT_EQ(hedra.encrypted.size(), bytes.size() - 12);

  VeskPeluAnswer pelu;
  ASSERT_TRUE(DecodeVeskPeluAnswer(bytes, &pelu));
  EXPECT_EQ(hex(pelu.salt), at(0, 4));
  EXPECT_EQ(pelu.expectedLength, 0x08070605);
  EXPECT_EQ(hex(pelu.expectedDigest), at(8, 36));
  EXPECT_EQ(pelu.dataALength, 0x302F2E2D);
  EXPECT_EQ(hex(pelu.dataA), at(48, 36));
  EXPECT_EQ(pelu.dataBLength, 0x58575655);
  EXPECT_EQ(hex(pelu.dataB), at(88, 36));
}

TEST(AnswerRecords, VeskPeluLengthsMustDescribeTheirOwnFields) {
  // The bounds are 0 and 36 inclusive, and the extreme values must not wrap into range.
  struct Case {
    std::int32_t expected, dataA, dataB;
    bool fit;
  } const cases[] = {
      {20, 5, 7, true}, {0, 0, 0, true}, {36, 36, 36, true}, {37, 0, 0, false},
      {0, -1, 0, false}, {0, 0, 0x7FFFFFFF, false}, {INT32_MIN, 0, 0, false},
  };
  for (const Case& c : cases) {
    VeskPeluAnswer pelu;
    pelu.expectedLength = c.expected;
    pelu.dataALength = c.dataA;
    pelu.dataBLength = c.dataB;
    EXPECT_EQ(pelu.LengthsFit(), c.fit) << c.expected << " " << c.dataA << " " << c.dataB;
    if (c.fit) {
      EXPECT_EQ(pelu.Expected().size(), static_cast<std::size_t>(c.expected));
      EXPECT_EQ(pelu.DataB().data(), pelu.dataB);
    }
  }
}

TEST(AnswerRecords, MultiHashAnswerByteForByte) {
  std::uint8_t buf[64];
  const std::uint8_t plain[] = {0xAA, 0xBB};
  const std::uint8_t upper[] = {0xCC};
  // Count 2, upcase 0, length 2, AA BB, upcase 1, length 1, CC: 23 bytes in all, so 22 bytes of
  // room gives 0.
  EXPECT_EQ(Hex(std::span(buf, EncodeMultiHashAnswer(plain, upper, buf))),
            "02000000" "00000000" "02000000" "aabb" "01000000" "01000000" "cc");
  EXPECT_EQ(MultiHashAnswerSize(2, 1), 23u);
  EXPECT_EQ(EncodeMultiHashAnswer(plain, upper, std::span(buf, 22)), 0u);
}

TEST(AnswerRecords, ChapAnswerRoundTripsAtItsOffsets) {
  chapAnswer a;
  a.id = 0x42;
  a.challenge[0] = 0x11;
  a.challenge[31] = 0x1F;
  a.challengeLen = 16;
  a.response[0] = 0x22;
  a.responseLen = 16;
  std::uint8_t buf[chapAnswer::kSize];
  ASSERT_EQ(EncodeChapAnswer(a, buf), chapAnswer::kSize);
  EXPECT_EQ(buf[0], 0x42);
  EXPECT_EQ(buf[4], 0x11);
  EXPECT_EQ(buf[35], 0x1F);
  // challengeLen 16 is little-endian, so its low byte lands at offset 36.
  EXPECT_EQ(buf[36], 16);
  EXPECT_EQ(buf[40], 0x22);
  EXPECT_EQ(buf[72], 16);
  chapAnswer b;
  ASSERT_TRUE(DecodeChapAnswer(buf, &b));
  EXPECT_EQ(b.id, 0x42);
  EXPECT_EQ(b.challengeLen, 16u);
  EXPECT_EQ(b.response[0], 0x22);
  // Both 75 and 77 bytes fail, because CHAP accepts exactly 76.
  for (std::size_t n : {std::size_t{0}, std::size_t{75}}) EXPECT_FALSE(DecodeChapAnswer(std::span(buf, n), &b));
  std::uint8_t longer[77] = {};
  EXPECT_FALSE(DecodeChapAnswer(longer, &b));
}

// Each entry the walk verifies, and the verdict it returns.
struct WalkCase {
  const char* name;
  Bytes message;
  Bytes matching;  // the entry bytes that verify as a match
  int verdict;
  // The upcase of every entry handed to verify, in order; entries passed over or never reached are
  // absent.
  std::vector<std::uint32_t> seenUpcase;
};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MultiHashWalk, FollowsTheRules) {
  const Bytes good = {0xAB, 0xCD};
  // In "length runs past the end", the walk reads upcase 0 and length 50, cannot take 50 bytes,
  // then stops with only 2 bytes left. In "oversized first entry", it passes over the 0xFFFFFFF0
  // entry, finds 10 bytes left and reads upcase 1. In "empty entry", exactly 9 bytes follow the
  // count, so length 0 gives an empty span that matches.
  const WalkCase cases[] = {
      {"four bytes or fewer", Words({2}), good, 0, {}},
      {"count 0", Cat({Words({0, 0, 2}), good}), good, 0, {}},
      {"first entry matches", Cat({Words({2, 0, 2}), good, Words({1, 2}), {1, 1}}), good, 1, {0}},
      {"second matches after first fails", Cat({Words({2, 0, 2}), {9, 9}, Words({1, 2}), good}), good, 1, {0, 1}},
      {"count stops the walk", Cat({Words({1, 0, 2}), {9, 9}, Words({1, 2}), good}), good, 0, {0}},
      {"length runs past the end", Cat({Words({2, 0, 50}), good}), good, 0, {}},
      {"oversized first entry passed over, second read after its head",
       Cat({Words({2, 0, 0xFFFFFFF0}), Words({1, 2}), good}), good, 1, {1}},
      {"fewer than 9 bytes left", Cat({Words({2, 0, 0})}), good, 0, {}},
      {"eight-byte entry with no bytes ends the walk", Cat({Words({5, 0, 0})}), {}, 0, {}},
      {"huge count with nothing after", Cat({Words({0xFFFFFFFF}), {1, 2, 3}}), good, 0, {}},
      {"empty entry with one byte after it", Cat({Words({2, 7, 0}), {0xAB}}), {}, 1, {7}},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> seen;
    // A match returns 1, which ends the walk at once; c.message is const, so the read-only
    // overload is chosen.
    const int verdict = WalkMultiHashAnswer(c.message, [&](std::uint32_t upcase, std::span<const std::uint8_t> b) {
      seen.push_back(upcase);
      return Bytes(b.begin(), b.end()) == c.matching ? 1 : 0;
    });
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(seen, c.seenUpcase);
  }
}


// The walk hands out views into the message itself, writable when it is.
TEST(MultiHashWalk, EntriesAreViewsIntoAWritableMessage) {
  // The count is at 0, entry 0's head at 4 with its bytes at 12 and 13, and entry 1's head at 14
  // with its bytes at 22 and 23.
  Bytes message = Cat({Words({2, 0, 2}), {9, 9}, Words({1, 2}), {7, 7}});
  const auto mark = [](std::uint32_t upcase, std::span<std::uint8_t> b) {
    b[0] = static_cast<std::uint8_t>(0xA0 + upcase);
    // Returning 0 keeps the walk going, so both entries get marked.
    return 0;
  };
  const int verdict = WalkMultiHashAnswer(std::span<std::uint8_t>(message), mark);
  EXPECT_EQ(verdict, 0);
  EXPECT_EQ(message[12], 0xA0);
  EXPECT_EQ(message[22], 0xA1);
}

}  // namespace
}  // namespace wistra
