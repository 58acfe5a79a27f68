// What the service frees holds no secret: the password or key schedule it
// was handed.
#include <nettle/des.h>

#include "platform/tarn/test_support.h"
#include "tests/support/freed_memory.h"

namespace tarn::test {
namespace {

using namespace wistra;
using wistra::test::FreedHolding;

// Short enough to stay whole in a hash's pending block.
constexpr std::uint8_t kPassword[] = {'Z', 'q', '7', '!', 'h', 'u', 'n', 't', 'e', 'r', '2'};

// Fixture for the tests below; it adds nothing to ServiceTest, whose module_ and context_ these
// tests drive directly.
class WipeTest : public ServiceTest {};

// Each algorithm is checked twice. A digest finished with CCSX_Digest on the fixture's context
// must leave no copy of the password in freed memory. A digest fed the password with Update and
// then dropped by destroying its context must leave none either. The test requires FreedHolding to
// report 0 for the run of its lambda.
TEST_F(WipeTest, FinishedAndAbandonedDigestsLeaveNoPasswordBehind) {
  const Bytes cryptSalt = FromText("ab");
  const Bytes galtSalt = FromHex("01020304");
  // The crypt and Galt cases carry their salt as an attribute of the algorithm spec; the unsalted
  // hashes take none.
  struct Case {
    const char* name;
    Algorithm algorithm;
  } cases[] = {
      {"MD4", Algorithm(ccs::ALG_MD4)},
      {"MD5", Algorithm(ccs::ALG_MD5)},
      {"SHA-1", Algorithm(ccs::ALG_SHA1)},
      {"LM", Algorithm(ccs::ALG_LMHASH)},
      {"crypt", Algorithm(ccs::ALG_CRYPT, ccs::ATTR_SALT, cryptSalt)},
      {"Galt", Algorithm(ccs::ALG_GALT_HASH, ccs::ATTR_SALT, galtSalt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // length starts at the buffer's size and is passed by address, so the call can report how much
    // it wrote.
    std::uint8_t out[32];
    std::uint32_t length = sizeof out;
    ASSERT_EQ(CCSX_DigestInit(module_, context_, &c.algorithm.spec), kStatusOk);
    EXPECT_EQ(FreedHolding(kPassword,
                           [&] {
                             EXPECT_EQ(CCSX_Digest(module_, context_, kPassword, sizeof kPassword, out, &length),
                                       kStatusOk);
                           }),
              0);

    // A fresh context keeps the unfinished digest apart from context_, which the first half has
    // already used and the next case reuses.
    std::uint32_t context = 0;
    ASSERT_EQ(CCSX_CreateContext(module_, 0, &context), kStatusOk);
    ASSERT_EQ(CCSX_DigestInit(module_, context, &c.algorithm.spec), kStatusOk);
    ASSERT_EQ(CCSX_DigestUpdate(module_, context, kPassword, sizeof kPassword), kStatusOk);
    EXPECT_EQ(FreedHolding(kPassword,
                           [&] { EXPECT_EQ(CCSX_DestroyContext(module_, context), kStatusOk); }),
              0);
  }
}

// The schedule is computed here with nettle from the same 8 key bytes. The search can find the
// service's copy only if the service stores it in nettle's des_ctx layout.
TEST_F(WipeTest, DestroyedKeysAndEncryptionsLeaveNoKeySchedule) {
  const Bytes key = FromHex("0123456789abcdef");
  des_ctx schedule;
  des_set_key(&schedule, key.data());
  // The count of 6 passed to CCSX_InjectKey below must match this array's length.
  const KeyAttribute entries[6] = {
      {ccs::ATTR_KEY_VALUE, reinterpret_cast<std::uintptr_t>(key.data()), 8, 0},
      {ccs::ATTR_KEY_BITS, 1, ccs::kKeyBitsDes, 0},
      {ccs::ATTR_ALGORITHM, reinterpret_cast<std::uintptr_t>(ccs::ALG_DES), sizeof ccs::ALG_DES, 0},
      {ccs::ATTR_KEY_FLAGS, 1, ccs::kKeyFlagsPlain, 0},
      {ccs::ATTR_TYPE_7, 1, ccs::kType7Value, 0},
      {ccs::ATTR_TYPE_21, 1, ccs::kType21Value, 0},
  };
  const Bytes iv(8, 0);
  const Algorithm des(ccs::ALG_DES, ccs::ATTR_IV, iv);
  std::uint32_t object = 0;
  ASSERT_EQ(CCSX_InjectKey(module_, context_, entries, 6, &object), kStatusOk);
  // Starting an encryption gives context_ a use of the key before it is destroyed. Destroying the
  // object is checked first, then destroying the context, which still holds the encryption.
  ASSERT_EQ(CCSX_DataEncryptInit(module_, context_, &des.spec, object), kStatusOk);
  EXPECT_EQ(FreedHolding({reinterpret_cast<const std::uint8_t*>(&schedule), sizeof schedule},
                         [&] { EXPECT_EQ(CCSX_DestroyObject(module_, context_, object), kStatusOk); }),
            0);
  EXPECT_EQ(FreedHolding({reinterpret_cast<const std::uint8_t*>(&schedule), sizeof schedule},
                         [&] { EXPECT_EQ(CCSX_DestroyContext(module_, context_), kStatusOk); }),
            0);
}

}  // namespace
}  // namespace tarn::test
