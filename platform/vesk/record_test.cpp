// The user's record as a module reads and writes it: attribute names and
// lengths, every source present or absent with the status the test chose, and
// what a sync leaves behind.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "method/status.h"
#include "platform/vesk/vesk.h"

namespace {

using vesk::Attempt;
using vesk::Side;
using wistra::kStatusMafValueTooLong;

// The late-bound calls, looked up as a module would, with all five present.
struct Late {
  // Function pointers found with dlsym, as a module would find them; SetUp asserts that none is
  // null.
  MAF_GetPassword_t get_password;
  MAF_SetPassword_t set_password;
  MAF_GetPELUPwdHash_t get_hash;
};

class VeskRecord : public testing::Test {
 protected:
  // SetUp makes every host call available before the symbols are looked up. TearDown resets the
  // set to none, so the choice does not carry over to other tests.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(vesk::SetHostCalls(vesk::kAllHostCalls, &error)) << error;
    // dlopen(nullptr) gives the program's global symbol scope, so dlsym resolves these names the
    // way a loaded module would.
    void* global = dlopen(nullptr, RTLD_NOW);
    late_.get_password = reinterpret_cast<MAF_GetPassword_t>(dlsym(global, "MAF_GetPassword"));
    late_.set_password = reinterpret_cast<MAF_SetPassword_t>(dlsym(global, "MAF_SetPassword"));
    late_.get_hash = reinterpret_cast<MAF_GetPELUPwdHash_t>(dlsym(global, "MAF_GetPELUPwdHash"));
    ASSERT_TRUE(late_.get_password && late_.set_password && late_.get_hash);
  }
  void TearDown() override { vesk::SetHostCalls(vesk::kNoHostCalls); }

  // a_ is declared before server_, so it is built before its handle is taken.
  Attempt a_;
  mafHandle server_ = a_.Handle(Side::kServer);
  Late late_{};
};

const std::u16string kHash = u"Password Hash";
const std::u16string kFlags = u"Password Flags";

// c_str supplies the terminator that the name reader looks for.
const std::uint16_t* Name(const std::u16string& s) { return reinterpret_cast<const std::uint16_t*>(s.c_str()); }

// The 7-byte value is read at capacities 0 and 6, which are refused, and at 7 and 64, which
// succeed. Four extra 0xEE guard bytes catch any write past the value.
TEST_F(VeskRecord, AttributeLengthsFollowCapacityInLengthOut) {
  const vesk::Bytes value = {4, 'a', 'b', 'c', 'd', 'e', 0};
  a_.SetPasswordHash(value);
  std::uint32_t length = 0;
  ASSERT_EQ(MAF_GetAttribute(server_, 24, Name(kHash), &length, nullptr), 0) << "no buffer asks for the length";
  EXPECT_EQ(length, value.size());

  for (std::uint32_t capacity : {0u, 6u, 7u, 64u}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity);
    std::vector<std::uint8_t> buffer(capacity + 4, 0xEE);
    length = capacity;
    const std::int32_t st = MAF_GetAttribute(server_, 24, Name(kHash), &length, buffer.data());
    EXPECT_EQ(length, value.size());
    // A refused call must report the real length and leave every byte, guards included, untouched.
    if (capacity < value.size()) {
      EXPECT_EQ(st, kStatusMafValueTooLong);
      for (std::uint8_t b : buffer) ASSERT_EQ(b, 0xEE) << "a refused value was written";
    } else {
      EXPECT_EQ(st, 0);
      EXPECT_EQ(vesk::Bytes(buffer.begin(), buffer.begin() + value.size()), value);
      for (std::size_t i = value.size(); i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE);
    }
  }
}

// A difference in case, a missing letter, a trailing space, an empty name, a null name or a wrong
// kind each finds nothing.
TEST_F(VeskRecord, AttributeNamesMatchOnlyTheExactZeroTerminatedString) {
  a_.SetPasswordFlags(22, 0x1234);
  std::uint8_t word[4];
  for (const std::u16string& name : {std::u16string(u"Password flags"), std::u16string(u"Password Flag"),
                                     std::u16string(u"Password Flags "), std::u16string(u"")}) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    std::uint32_t length = 4;
    EXPECT_EQ(MAF_GetAttribute(server_, 22, Name(name), &length, word), wistra::kStatusNoSuchAttribute);
  }
  std::uint32_t length = 4;
  EXPECT_EQ(MAF_GetAttribute(server_, 22, nullptr, &length, word), wistra::kStatusNoSuchAttribute);
  EXPECT_EQ(MAF_GetAttribute(server_, 18, Name(kFlags), &length, word), wistra::kStatusNoSuchAttribute)
      << "kind 18 was not set";

  // An odd address: the name is read byte-wise, not through an aligned load.
  std::vector<std::uint8_t> unaligned(1 + 2 * (kFlags.size() + 1));
  std::memcpy(unaligned.data() + 1, kFlags.c_str(), 2 * (kFlags.size() + 1));
  length = 4;
  ASSERT_EQ(MAF_GetAttribute(server_, 22, reinterpret_cast<const std::uint16_t*>(unaligned.data() + 1), &length, word),
            0);
  // The flag word is read back as four bytes equal to Le32(0x1234).
  EXPECT_EQ(vesk::Bytes(word, word + 4), vesk::Le32(0x1234));
}

// Client-side entries match any name: a null name and "anything" both find them. Kind 6 gives "pw"
// without a terminator; kind 7 gives two 32-bit words, 7 then 0.
TEST_F(VeskRecord, ClientAttributesTakeAnyName) {
  a_.SetTypedPassword("pw");
  a_.SetTypedType(7);
  const mafHandle client = a_.Handle(Side::kClient);
  std::uint8_t b[16];
  std::uint32_t length = sizeof b;
  ASSERT_EQ(MAF_GetAttribute(client, 6, nullptr, &length, b), 0);
  EXPECT_EQ(vesk::Bytes(b, b + length), vesk::ToBytes("pw"));
  length = sizeof b;
  ASSERT_EQ(MAF_GetAttribute(client, 7, Name(u"anything"), &length, b), 0);
  EXPECT_EQ(vesk::Bytes(b, b + length), vesk::Le32s({7, 0}));
}

// A fresh attempt has every source absent, each with its own framework status.
TEST_F(VeskRecord, EverySourceStartsAbsentWithTheFrameworksOwnStatus) {
  std::uint32_t length = 64;
  std::uint8_t b[64];
  std::uint16_t units[32];
  std::uint32_t flags = 0;
  EXPECT_EQ(late_.get_password(server_, &length, units, &flags, 0, 0), wistra::kStatusNoSuchValue);
  length = 64;
  EXPECT_EQ(MAF_GetAttribute(server_, 24, Name(kHash), &length, b), wistra::kStatusNoSuchAttribute);
  length = 64;
  EXPECT_EQ(late_.get_hash(server_, b, &length, b, 0, 0), wistra::kStatusNoHash);
  length = 64;
  EXPECT_EQ(MAF_GetAttribute(a_.Handle(Side::kClient), 6, nullptr, &length, b), wistra::kStatusNoSuchAttribute);
}

// Each listed status is set on every source, and each read must return that exact status.
TEST_F(VeskRecord, EachSourceCanBeAbsentWithAChosenStatus) {
  const std::int32_t statuses[] = {wistra::kStatusNoSuchValue, wistra::kStatusNoSuchAttribute, wistra::kStatusNoHash,
                                   wistra::kStatusNoAccess, wistra::kStatusNoObject, wistra::kStatusNotSupported};
  for (std::int32_t status : statuses) {
    SCOPED_TRACE(testing::Message() << "status " << status);
    Attempt a;
    // The value is set first so that the absent setter is seen to override an earlier value.
    a.SetPasswordValue("present first");
    a.SetPasswordValueAbsent(status);
    a.SetPasswordHashAbsent(status);
    a.SetPasswordFlagsAbsent(22, status);
    a.SetPasswordFlagsAbsent(18, status);
    a.SetGaltHashAbsent(status);
    a.SetTypedPasswordAbsent(status);
    a.SetTypedTypeAbsent(status);
    const mafHandle s = a.Handle(Side::kServer);
    const mafHandle c = a.Handle(Side::kClient);
    std::uint8_t b[64];
    std::uint16_t units[32];
    std::uint32_t length = 32;
    EXPECT_EQ(late_.get_password(s, &length, units, nullptr, 0, 0), status);
    // length is still 32 for the later reads, so they run with a nonzero capacity.
    EXPECT_EQ(length, 32u) << "an absent source leaves the length alone";
    EXPECT_EQ(MAF_GetAttribute(s, 24, Name(kHash), &length, b), status);
    EXPECT_EQ(MAF_GetAttribute(s, 22, Name(kFlags), &length, b), status);
    EXPECT_EQ(MAF_GetAttribute(s, 18, Name(kFlags), &length, b), status);
    EXPECT_EQ(late_.get_hash(s, b, &length, b, 0, 0), status);
    EXPECT_EQ(MAF_GetAttribute(c, 6, nullptr, &length, b), status);
    EXPECT_EQ(MAF_GetAttribute(c, 7, nullptr, &length, b), status);
    EXPECT_FALSE(a.PasswordValue().has_value());
  }
}

// Three characters take one UTF-16 unit each, so the value is 4 units with its terminator, and the
// flag word comes back as set.
TEST_F(VeskRecord, PasswordValueIsUcs2WithItsTerminatorAndFlagWord) {
  ASSERT_TRUE(a_.SetPasswordValue("p\xC3\xA9\xE2\x82\xAC", 0x11));  // p, e acute, euro sign
  std::uint32_t length = 0;
  std::uint32_t flags = 0;
  ASSERT_EQ(late_.get_password(server_, &length, nullptr, &flags, 0, 0), 0) << "no buffer asks for the length";
  EXPECT_EQ(length, 4u) << "three units and the terminator";
  EXPECT_EQ(flags, 0x11u);

  std::uint16_t units[8];
  std::fill(std::begin(units), std::end(units), 0xEEEE);
  // A capacity of 3 is one short, because the terminator counts.
  length = 3;
  EXPECT_EQ(late_.get_password(server_, &length, units, nullptr, 0, 0), kStatusMafValueTooLong);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(units[0], 0xEEEE) << "a refused value was written";
  length = 8;
  ASSERT_EQ(late_.get_password(server_, &length, units, nullptr, 0, 0), 0);
  EXPECT_EQ(length, 4u);
  // The fifth unit keeps 0xEEEE, so nothing is written past the terminator.
  EXPECT_EQ(std::vector<std::uint16_t>(units, units + 5),
            (std::vector<std::uint16_t>{u'p', 0x00E9, 0x20AC, 0, 0xEEEE}));

  EXPECT_FALSE(a_.SetPasswordValue("\xF0\x9F\x98\x80")) << "beyond UCS-2";
  EXPECT_FALSE(a_.SetPasswordValue("\xC3")) << "cut short";
}

// A count of 4 includes the terminator. The stored value is "new", but the call record keeps all 4
// units.
TEST_F(VeskRecord, SetPasswordStoresTheValueAndRecordsTheCall) {
  a_.SetPasswordValueAbsent(wistra::kStatusNoSuchValue);
  const std::uint16_t text[] = {'n', 'e', 'w', 0};
  ASSERT_EQ(late_.set_password(server_, 4, text, 0x18), 0);
  EXPECT_EQ(a_.PasswordValue(), std::optional<std::u16string>(u"new"));
  EXPECT_EQ(a_.PasswordValueFlags(), 0x18u);
  std::uint32_t length = 0;
  EXPECT_EQ(late_.get_password(server_, &length, nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(length, 4u);

  // FailCall makes the second SetPassword call fail. The failure is returned, the value is
  // unchanged, and the call is still recorded.
  a_.FailCall(vesk::Call::kSetPassword, 2, wistra::kStatusNoSuchValue);
  const std::uint16_t other[] = {'x', 0};
  EXPECT_EQ(late_.set_password(server_, 2, other, 0), wistra::kStatusNoSuchValue);
  EXPECT_EQ(a_.PasswordValue(), std::optional<std::u16string>(u"new")) << "a refused store changes nothing";

  const auto calls = a_.SetPasswordCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].units, std::u16string(u"new\0", 4));
  EXPECT_EQ(calls[0].flags, 0x18u);
  EXPECT_EQ(calls[1].status, wistra::kStatusNoSuchValue);
}

// A put replaces the kind-24 entry set before it. The new value is seen through MAF_GetAttribute,
// through the attempt, and in the call log.
TEST_F(VeskRecord, PutAttributeChangesTheRecord) {
  a_.SetPasswordHash(vesk::Bytes{2, 1, 2, 3, 0});
  const vesk::Bytes stored = {1, 's', 'e', 'c'};
  ASSERT_EQ(MAF_PutAttribute(server_, 24, Name(kHash), static_cast<std::uint32_t>(stored.size()), stored.data()), 0);
  std::uint8_t b[16];
  std::uint32_t length = sizeof b;
  ASSERT_EQ(MAF_GetAttribute(server_, 24, Name(kHash), &length, b), 0);
  EXPECT_EQ(vesk::Bytes(b, b + length), stored);
  EXPECT_EQ(a_.Attribute(24, kHash), std::optional<vesk::Bytes>(stored));
  const auto calls = a_.PutAttributeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, 24u);
  EXPECT_EQ(calls[0].name, std::optional<std::u16string>(kHash));
  EXPECT_EQ(calls[0].value, stored);
}

// A host with a store behind the record: the module sees a write succeed only
// when the store took it, and a refused write leaves the record as it was.
TEST_F(VeskRecord, StoreHookDecidesWhatAWriteReturns) {
  std::vector<vesk::StoreRequest> seen;
  std::int32_t answer = 0;
  // The hook records each request and returns whatever answer holds at that moment, so one hook
  // covers both refusal and acceptance.
  a_.SetStoreHook([&](const vesk::StoreRequest& r) {
    seen.push_back(r);
    return answer;
  });
  a_.SetPasswordValue("old");
  a_.SetPasswordHash(vesk::Bytes{2, 1, 2, 3, 0});
  const std::uint16_t text[] = {'n', 'e', 'w', 0, 'x'};
  const vesk::Bytes value = {1, 'n', 'e', 'w'};

  answer = vesk::kStatusMafStoreFailed;
  // The count of 5 includes a unit after the terminator, which the request must not carry.
  EXPECT_EQ(late_.set_password(server_, 5, text, 0x18), vesk::kStatusMafStoreFailed);
  EXPECT_EQ(MAF_PutAttribute(server_, 24, Name(kHash), 4, value.data()), vesk::kStatusMafStoreFailed);
  // After the store refuses, the earlier password and attribute are still there, and the calls are
  // logged with the refusal.
  EXPECT_EQ(a_.PasswordValue(), std::optional<std::u16string>(u"old"));
  EXPECT_EQ(a_.Attribute(24, kHash), std::optional<vesk::Bytes>(vesk::Bytes{2, 1, 2, 3, 0}));
  EXPECT_EQ(a_.SetPasswordCalls().back().status, vesk::kStatusMafStoreFailed);
  EXPECT_EQ(a_.PutAttributeCalls().back().status, vesk::kStatusMafStoreFailed);

  answer = 0;
  EXPECT_EQ(late_.set_password(server_, 5, text, 0x18), 0);
  EXPECT_EQ(MAF_PutAttribute(server_, 24, Name(kHash), 4, value.data()), 0);
  EXPECT_EQ(a_.PasswordValue(), std::optional<std::u16string>(u"new"));
  EXPECT_EQ(a_.Attribute(24, kHash), std::optional<vesk::Bytes>(value));

  // Four requests reached the hook: one SetPassword and one PutAttribute per answer.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].what, vesk::StoreRequest::What::kPasswordValue);
  EXPECT_EQ(seen[0].password, u"new") << "the value up to its terminator";
  EXPECT_EQ(seen[0].flags, 0x18u);
  EXPECT_EQ(seen[1].what, vesk::StoreRequest::What::kAttribute);
  EXPECT_EQ(seen[1].kind, 24u);
  EXPECT_EQ(seen[1].name, std::optional<std::u16string>(kHash));
  EXPECT_EQ(seen[1].value, value);

  // A call refused before the store is asked never reaches it.
  EXPECT_EQ(late_.set_password(server_, 0, text, 0), wistra::kStatusMafBadArgument);
  a_.FailCall(vesk::Call::kPutAttribute, 3, wistra::kStatusNoAccess);
  EXPECT_EQ(MAF_PutAttribute(server_, 24, Name(kHash), 4, value.data()), wistra::kStatusNoAccess);
  EXPECT_EQ(seen.size(), 4u);
}

// The 16-byte hash and 4-byte salt are read in turn: the salt alone, then the length alone, then a
// capacity of 15, which is refused, then a capacity of 20.
TEST_F(VeskRecord, GaltHashGivesSaltAndHashSeparately) {
  const vesk::Bytes hash(16, 0x5A);
  const std::uint8_t salt[4] = {1, 2, 3, 4};
  a_.SetGaltHash(hash, salt);
  std::uint8_t got_salt[4] = {};
  ASSERT_EQ(late_.get_hash(server_, got_salt, nullptr, nullptr, 0, 0), 0) << "the salt alone";
  EXPECT_EQ(vesk::Bytes(got_salt, got_salt + 4), vesk::Bytes(salt, salt + 4));
  std::uint32_t length = 0;
  ASSERT_EQ(late_.get_hash(server_, nullptr, &length, nullptr, 0, 0), 0) << "the length alone";
  EXPECT_EQ(length, 16u);
  std::uint8_t b[20];
  std::fill(std::begin(b), std::end(b), 0xEE);
  length = 15;
  EXPECT_EQ(late_.get_hash(server_, nullptr, &length, b, 0, 0), kStatusMafValueTooLong);
  EXPECT_EQ(length, 16u);
  // A refused read writes nothing to the buffer.
  EXPECT_EQ(b[0], 0xEE);
  length = 20;
  ASSERT_EQ(late_.get_hash(server_, nullptr, &length, b, 0, 0), 0);
  EXPECT_EQ(vesk::Bytes(b, b + length), hash);
  // Only 16 bytes are copied into the 20-byte buffer, so b[16] keeps its fill.
  EXPECT_EQ(b[16], 0xEE);
}

}  // namespace
