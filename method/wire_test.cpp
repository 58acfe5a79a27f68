#include "method/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/hex.h"
#include "tests/support/reference.h"

namespace wistra {
namespace {

using reference::Bytes;

using test::Hex;

Bytes Words(std::initializer_list<std::uint32_t> words) { return reference::Le32s(words); }

TEST(WireEncoding, RecordsByteForByte) {
  std::uint8_t buf[128];
  EXPECT_EQ(Hex(std::span(buf, EncodeOpeningMessage(buf))), "ffffffff00000000");
  EXPECT_EQ(Hex(std::span(buf, EncodeWord(PROTOCOL_VERSION, buf))), "01000000");
  EXPECT_EQ(Hex(std::span(buf, EncodePwdInfo({1, PWDINFO_SYNC_PASSWORD | PWDINFO_UPPERCASE_HASH, HASH_SALTED_SHA1,
                                                16},
                                               buf))),
            "01000000060000000800000010000000");
  EXPECT_EQ(Hex(std::span(buf, EncodePwdInfo({-1636, 0, 1, 0}, buf))), "9cf9ffff000000000100000000000000");
  EXPECT_EQ(Hex(std::span(buf, EncodeAnswerHeader({HASH_CRYPT, ANSWER_PASSWORD_CHANGE | ANSWER_MULTI_HASHES}, buf))),
            "0400000003000000");
  // Too small an output gives 0, never a partial record.
  EXPECT_EQ(EncodePwdInfo({}, std::span(buf, 15)), 0u);
}

TEST(WireParsing, ShortAndLongHeaders) {
  struct Case {
    Bytes message;
    bool opening;
    std::int32_t answerType;
    std::uint32_t answerFlags;
  };
  const Case cases[] = {
      {{}, false, 0, 0},
      {{0xFF}, false, 0xFF, 0},
      {{0xFF, 0xFF, 0xFF}, false, 0xFFFFFF, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF}, true, -1, 0},
      {Words({0xFFFFFFFF, 7, 9}), true, -1, 7},  // marker whatever follows
      {Words({8}), false, 8, 0},                  // 4-byte header: flags 0
      {{8, 0, 0, 0, 3}, false, 8, 3},             // 5 bytes: the flags byte that is there
      {Words({8, 3}), false, 8, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.message));
    EXPECT_EQ(IsOpeningMessage(c.message), c.opening);
    const answerHeader h = DecodeAnswerHeader(c.message);
    EXPECT_EQ(h.answerType, c.answerType);
    EXPECT_EQ(h.answerFlags, c.answerFlags);
  }
}

TEST(WireParsing, PwdInfoFromShortReplyPadsWithZero) {
  const Bytes full = Words({1, 6, 8, 16});
  const wire_pwdInfo a = DecodePwdInfo(full);
  EXPECT_EQ(a.status, 1);
  EXPECT_EQ(a.flags, 6u);
  EXPECT_EQ(a.hashId, 8);
  EXPECT_EQ(a.extraLen, 16u);
  const wire_pwdInfo b = DecodePwdInfo(std::span(full).first(9));
  EXPECT_EQ(b.status, 1);
  EXPECT_EQ(b.flags, 6u);
  EXPECT_EQ(b.hashId, 8);
  EXPECT_EQ(b.extraLen, 0u);
  EXPECT_EQ(DecodePwdInfo({}).status, 0);
}

}  // namespace
}  // namespace wistra
