// The password sources of the real pwdlsm.so, driven through the framework
// stand-in's statuses: what the record offers the client, what a login is
// then checked against, and what a synced password is stored as.
#include <dlfcn.h>

#include <array>
#include <functional>

#include "method/status.h"
#include "platform/tarn/tarn_control.h"
#include "server/lsm_test_env.h"

namespace lsm_test {
namespace {

using namespace wistra;

constexpr std::string_view kPassword = "pass word";
// The salt every Galt case hands to the framework; a Galt offer's first four extra bytes must
// equal it.
const std::array<std::uint8_t, 4> kGaltSalt = {0x11, 0x22, 0x33, 0x44};

class PasswordStoreTest : public LsmTest {
 protected:
  // Runs one session only as far as the offer. The client opens and reads the record and extra
  // data, then ends. The server thread is joined before returning, so every server call of the
  // attempt has finished when the caller inspects it.
  Offer OfferFor(vesk::Attempt& attempt) {
    Offer offer;
    Session run(*this, attempt);
    EXPECT_TRUE(Open(run.client, &offer));
    run.client.End();
    run.server.Join();
    return offer;
  }
};

struct SourceCase {
  const char* name;
  std::function<void(vesk::Attempt&)> prepare;
  std::int32_t status;  // the record's
  std::int32_t hashId;
  std::uint32_t flags;
  // The extra data sent, when it is not a fresh random challenge.
  std::optional<Bytes> extra;
  std::uint32_t extraLen;
};

// n three-byte characters.
std::string Euros(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\xE2\x82\xAC";
  return out;
}

// The salted SHA-1 data layout the store reads: the digest of password followed by salt, then the
// salt itself, so 36 bytes for a 16-byte salt.
Bytes SaltedSha1(std::string_view password, std::span<const std::uint8_t> salt) {
  return Join({Sha1(Join({Of(password), salt})), salt});
}

TEST_F(PasswordStoreTest, RecordComesFromTheFirstSourceThatHasSomething) {
  const Bytes salt16 = Of("0123456789abcdef");
  const Bytes crypt = CryptWithZero(kPassword, "ab");
  // Drops the trailing zero from CryptWithZero's result, so the stored text starts with the two
  // salt characters "ab" that the record must carry as extra data.
  const std::string cryptText(crypt.begin(), crypt.end() - 1);
  // A password value that is refused rather than absent, so a Galt hash found later carries
  // PWDINFO_SYNC_PASSWORD.
  const auto valueRefused = [](vesk::Attempt& a) { a.SetPasswordValueAbsent(kStatusNotSupported); };
  const auto galt = [](vesk::Attempt& a) { a.SetGaltHash(Galt(kGaltSalt, kPassword), kGaltSalt); };
  const std::vector<SourceCase> cases = {
      {"password value with its flag",
       [](vesk::Attempt& a) { a.SetPasswordValue(std::string(kPassword), 1); a.SetPasswordHash(StoredText(2, "x")); },
       1, HASH_SALTED_SHA1, PWDINFO_PASSWORD_FLAG, std::nullopt, 16},
      {"flags of both kinds", [](vesk::Attempt& a) {
         a.SetPasswordValue(std::string(kPassword));
         // Both flag kinds are ORed into the record, so the expected word 0x10C combines the two
         // values set here.
         a.SetPasswordFlags(22, 0x100 | PWDINFO_UPPERCASE_HASH);
         a.SetPasswordFlags(18, 0x8);
       }, 1, HASH_SALTED_SHA1, 0x10C, std::nullopt, 16},
      {"refused, stored type 1", [&](vesk::Attempt& a) { valueRefused(a); a.SetPasswordHash(StoredText(1, kPassword)); },
       1, HASH_SALTED_SHA1, 0, std::nullopt, 16},
      {"refused, stored type 2",
       [&](vesk::Attempt& a) { valueRefused(a); a.SetPasswordHash(StoredValue(2, Sha1(Of(kPassword)))); }, 1,
       HASH_SHA1, PWDINFO_SYNC_PASSWORD, Bytes{}, 0},
      {"refused, stored type 3",
       [&](vesk::Attempt& a) { valueRefused(a); a.SetPasswordHash(StoredValue(3, Md5(Of(kPassword)))); }, 1,
       HASH_MD5, PWDINFO_SYNC_PASSWORD, Bytes{}, 0},
      {"refused, stored type 4",
       [&](vesk::Attempt& a) { valueRefused(a); a.SetPasswordHash(StoredText(4, cryptText)); }, 1, HASH_CRYPT,
       PWDINFO_SYNC_PASSWORD, Of("ab"), 2},
      {"refused, stored type 4 without a whole salt",
       [&](vesk::Attempt& a) { valueRefused(a); a.SetPasswordHash(StoredText(4, "a")); }, 1, HASH_CRYPT,
       PWDINFO_SYNC_PASSWORD, Bytes{}, 0},
      {"refused, stored type 8 without salt (22 bytes)",
       [&](vesk::Attempt& a) { valueRefused(a); a.SetPasswordHash(StoredValue(8, Sha1(Of(kPassword)))); }, 1,
       HASH_SALTED_SHA1, PWDINFO_SYNC_PASSWORD, Bytes{}, 0},
      {"refused, stored type 8 with a 16-byte salt (38 bytes)",
       [&](vesk::Attempt& a) { valueRefused(a); a.SetPasswordHash(StoredValue(8, SaltedSha1(kPassword, salt16))); },
       1, HASH_SALTED_SHA1, PWDINFO_SYNC_PASSWORD, salt16, 16},
      {"refused, stored type 9, opaque data",
       [&](vesk::Attempt& a) { valueRefused(a); a.SetPasswordHash(StoredValue(9, Of("opaque"))); }, 1,
       HASH_HEDRA_PIVO, PWDINFO_SYNC_PASSWORD, Bytes{}, 0},
      {"refused, no stored hash, Galt hash", [&](vesk::Attempt& a) {
         valueRefused(a);
         // The refusal was kStatusNotSupported, not kStatusNoSuchValue, so the Galt hash found
         // here sets the sync flag. The extra data is the four salt bytes plus a 16-byte random
         // challenge, 20 in all.
         a.SetPasswordHashAbsent(kStatusNoHash);
         galt(a);
       }, 1, HASH_GALT, PWDINFO_SYNC_PASSWORD, std::nullopt, 20},
      {"no value, no stored hash, Galt hash", [&](vesk::Attempt& a) {
         a.SetPasswordValueAbsent(kStatusNoSuchValue);
         // An absent value rather than a refused one: the same Galt hash comes with flags 0.
         a.SetPasswordHashAbsent(kStatusNoHash);
         galt(a);
       }, 1, HASH_GALT, 0, std::nullopt, 20},
      {"value says no hash: straight to the Galt hash", [&](vesk::Attempt& a) {
         // kStatusNoHash is not a no-value status, so the stored text is never read. It is a
         // no-stored-hash status, so the Galt source answers, with flags 0 since no stored hash
         // was tried.
         a.SetPasswordValueAbsent(kStatusNoHash);
         a.SetPasswordHash(StoredText(1, kPassword));
         galt(a);
       }, 1, HASH_GALT, 0, std::nullopt, 20},
      {"a status outside the sets stops the search", [&](vesk::Attempt& a) {
         // A status in neither set ends the search at once. The record carries -7100 itself, and
         // neither the stored text nor the Galt hash is consulted.
         a.SetPasswordValueAbsent(-7100);
         a.SetPasswordHash(StoredText(1, kPassword));
         galt(a);
       }, -7100, HASH_SALTED_SHA1, 0, Bytes{}, 16},
      {"nothing anywhere", [](vesk::Attempt& a) { a.SetPasswordValueAbsent(-603); a.SetPasswordHashAbsent(-602); },
       kStatusNoHash, HASH_SALTED_SHA1, 0, Bytes{}, 16},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh attempt per case, so sources set up for one case cannot answer for the next.
    vesk::Attempt attempt;
    c.prepare(attempt);
    const Offer offer = OfferFor(attempt);
    EXPECT_EQ(offer.record.status, c.status);
    EXPECT_EQ(offer.record.hashId, c.hashId);
    EXPECT_EQ(offer.record.flags, c.flags);
    EXPECT_EQ(offer.record.extraLen, c.extraLen);
    // Cases with a fixed expected extra compare it byte for byte. A Galt offer's random tail is
    // checked only for its length, with the salt first.
    if (c.extra) {
      EXPECT_EQ(offer.extra, *c.extra);
    } else if (c.hashId == HASH_GALT) {
      ASSERT_EQ(offer.extra.size(), 20u);
      EXPECT_EQ(Bytes(offer.extra.begin(), offer.extra.begin() + 4), Bytes(kGaltSalt.begin(), kGaltSalt.end()));
    }
    // Every buffer the server took must be freed, whichever source answered and however the search
    // ended.
    EXPECT_EQ(attempt.Allocs().outstanding, 0u);
  }
}

// A Galt challenge that could not be drawn is neither offered nor checked.
TEST_F(PasswordStoreTest, UndrawnGaltChallengeEndsTheAttempt) {
  const std::int32_t kDrawFailed = -7200;
  // The direct form answers without reading the offer, the current form reads it first; neither
  // may succeed.
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct form" : "current form");
    vesk::Attempt attempt;
    attempt.SetPasswordValueAbsent(kStatusNoSuchValue);
    attempt.SetPasswordHashAbsent(kStatusNoHash);
    const Bytes hash = Galt(kGaltSalt, kPassword);
    attempt.SetGaltHash(hash, kGaltSalt);
    // Only the next random draw fails, the one that makes the Galt challenge.
    ASSERT_EQ(TarnControl_FailNext("ATX_GetRandom", kDrawFailed, 1), 0);
    Session run(*this, attempt);
    if (direct) {
      // What an answer to a challenge of zero bytes would be.
      Answer(run.client, HASH_GALT, 0, Sha1(Join({hash, Bytes(16)})));
      // The wiped challenge must not be accepted: an answer built for it is rejected, though the
      // server still ends normally.
      EXPECT_EQ(Verdict(run.client), 0u);
      EXPECT_EQ(run.server.Join(), 0);
    } else {
      Offer offer;
      ASSERT_TRUE(Open(run.client, &offer));
      // The draw's status becomes the record's. extraLen stays 0 because the wiped salt and
      // challenge are never offered.
      EXPECT_EQ(offer.record.status, kDrawFailed);
      EXPECT_EQ(offer.record.hashId, HASH_GALT);
      EXPECT_EQ(offer.record.extraLen, 0u);
      // After the failed offer the server sends nothing more and ends with the draw's status.
      EXPECT_TRUE(vesk::ExpectNoMore(run.client));
      EXPECT_EQ(run.server.Join(), kDrawFailed);
    }
  }
}

// The stored secret each source yields, seen through a plain-password login.
TEST_F(PasswordStoreTest, EachSourceIsCheckedAgainstWhatItHolds) {
  struct Case {
    const char* name;
    std::function<void(vesk::Attempt&)> prepare;
    bool matches;
  };
  // A status the search treats as no password value, so the stored value is read next.
  const auto refused = [](vesk::Attempt& a) { a.SetPasswordValueAbsent(-603); };
  const std::vector<Case> cases = {
      {"password value", [](vesk::Attempt& a) { a.SetPasswordValue(std::string(kPassword)); }, true},
      {"stored text", [&](vesk::Attempt& a) { refused(a); a.SetPasswordHash(StoredText(1, kPassword)); }, true},
      {"stored text of another password",
       [&](vesk::Attempt& a) { refused(a); a.SetPasswordHash(StoredText(1, "pass words")); }, false},
      {"stored text with its zero and more",
       [&](vesk::Attempt& a) { refused(a); a.SetPasswordHash(Join({StoredText(1, kPassword), Of(std::string("\0zz", 3))})); },
       true},
      {"empty stored value", [&](vesk::Attempt& a) { refused(a); a.SetPasswordHash(Bytes{}); }, false},
      {"value says no hash, though a stored text exists", [](vesk::Attempt& a) {
         // kStatusNoHash from the value skips the stored text, so even the right password fails.
         a.SetPasswordValueAbsent(kStatusNoHash);
         a.SetPasswordHash(StoredText(1, kPassword));
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::Attempt attempt;
    c.prepare(attempt);
    // The verdict is expected to be 1 on a match and 0 otherwise.
    EXPECT_EQ(DirectVerdict(attempt, HASH_PLAIN, Of(kPassword)), c.matches ? 1u : 0u);
  }
}

// Secrets beyond the working buffers are refused whole, never cut into a
// shorter secret that a shorter answer would match.
TEST_F(PasswordStoreTest, SecretsBeyondTheBuffersAreRefusedNotCut) {
  struct Case {
    const char* name;
    std::string password;
    bool asValue;  // password value, else stored text
    bool matches;
  };
  // 170 three-byte characters are 510 bytes of UTF-8 and fit with their zero; 171 are 513 bytes
  // and must be refused.
  const std::string euros170 = Euros(170), euros171 = Euros(171);
  // 511 characters plus terminator fill the 512 UCS-2 units; 512 do not. Stored text of 511 bytes
  // plus its type byte is a 512-byte value, exactly kMaxStoredValue; 512 bytes of text overflow
  // it.
  const std::vector<Case> cases = {
      {"value of 511 characters", std::string(511, 'p'), true, true},
      {"value of 512 characters", std::string(512, 'p'), true, false},
      {"value of 170 three-byte characters", euros170, true, true},
      {"value of 171 three-byte characters (513 bytes)", euros171, true, false},
      {"stored text of 510 bytes", std::string(510, 's'), false, true},
      {"stored text of 511 bytes (a value of 512)", std::string(511, 's'), false, true},
      {"stored text of 512 bytes", std::string(512, 's'), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case runs with the whole answer. A case that must not match also runs with its answer
    // 3 bytes short, which would match if the secret had been silently cut.
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}}) {
      SCOPED_TRACE(cut);
      if (cut != 0 && c.matches) continue;
      vesk::Attempt attempt;
      if (c.asValue) {
        ASSERT_TRUE(attempt.SetPasswordValue(c.password));
      } else {
        attempt.SetPasswordValueAbsent(kStatusNoSuchValue);
        attempt.SetPasswordHash(StoredText(1, c.password));
      }
      // Whole, and cut short by a few bytes (what a silent cut would leave).
      const Bytes answer = Of(std::string_view(c.password).substr(0, c.password.size() - cut));
      EXPECT_EQ(DirectVerdict(attempt, HASH_PLAIN, answer), c.matches ? 1u : 0u);
    }
  }
}

// The sync step's store: through the framework, or, when the framework has no
// password value, as a stored plain text.
TEST_F(PasswordStoreTest, SyncedPasswordGoesWhereTheFrameworkKeepsIt) {
  struct Case {
    const char* name;
    vesk::HostCallSet calls;
    std::string password;
    std::int32_t setPasswordStatus;  // injected; 0 for none
    bool viaFramework;
    bool asAttribute;
  };
  // Euros(341) is 1023 bytes, so type byte plus text fill the 1024-byte fallback buffer exactly.
  // Euros(342) is 1026 bytes and is refused, though its 342 characters fit the UCS-2 buffer. 512
  // characters are refused before anything is stored.
  const std::vector<Case> cases = {
      {"framework stores it", vesk::kAllHostCalls, "new one", 0, true, false},
      {"framework has no value (-1697)", vesk::kAllHostCalls, "new one", kStatusNoSuchValue, false, true},
      {"host lacks MAF_SetPassword", vesk::kAllHostCalls & ~vesk::kSetPassword, "new one", 0, false, true},
      {"511 characters", vesk::kAllHostCalls, std::string(511, 'n'), 0, true, false},
      {"512 characters refused", vesk::kAllHostCalls, std::string(512, 'n'), 0, false, false},
      {"fallback of 1023 bytes", vesk::kAllHostCalls & ~vesk::kSetPassword, Euros(341), 0, false, true},
      {"fallback of 1026 bytes refused", vesk::kAllHostCalls & ~vesk::kSetPassword, Euros(342), 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reloads the module with its own host call set, so a missing MAF_SetPassword
    // applies only to that case.
    Reload(c.calls);
    vesk::Attempt attempt;
    // With no password value, the login is checked against this stored MD5 hash, which the right
    // MD5 answer passes.
    attempt.SetPasswordValueAbsent(kStatusNoSuchValue);
    attempt.SetPasswordHash(StoredValue(HASH_MD5, Md5(Of(kPassword))));
    if (c.setPasswordStatus != 0) attempt.FailCall(vesk::Call::kSetPassword, 1, c.setPasswordStatus);
    {
      Session run(*this, attempt);
      Offer offer;
      ASSERT_TRUE(Open(run.client, &offer));
      // A correct MD5 answer flagged ANSWER_PASSWORD_CHANGE; after the verdict the client sends
      // the new password with its zero.
      Answer(run.client, HASH_MD5, ANSWER_PASSWORD_CHANGE, Md5(Of(kPassword)));
      ASSERT_EQ(Verdict(run.client), 1u);
      run.client.SendX(Join({Of(c.password), Bytes{0}}));
      // The server acknowledges with 1 when the password was stored somewhere and 0 when it was
      // refused.
      EXPECT_TRUE(vesk::ExpectMessage(run.client, vesk::Le32(c.viaFramework || c.asAttribute ? 1 : 0)));
      EXPECT_EQ(run.server.Join(), 0);
    }
    const std::optional<std::u16string> value = attempt.PasswordValue();
    if (c.viaFramework) {
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(*value, std::u16string(c.password.begin(), c.password.end()));
    } else {
      EXPECT_FALSE(value.has_value());
    }
    // When the attribute path was not taken, the original MD5 value must be left as it was,
    // refused passwords included.
    const std::optional<Bytes> stored = attempt.Attribute(24, u"Password Hash");
    if (c.asAttribute) {
      EXPECT_EQ(stored, StoredText(HASH_PLAIN, c.password));
    } else {
      EXPECT_EQ(stored, StoredValue(HASH_MD5, Md5(Of(kPassword))));
    }
  }
}

// A failed lookup is never retried, even when the host gains the call later;
// a fresh load looks again.
TEST_F(PasswordStoreTest, FailedLookupIsNotRetried) {
  // Loads the module without MAF_GetPassword, so the server's lookup of that call fails.
  Reload(vesk::kAllHostCalls & ~vesk::kGetPassword);
  const auto prepare = [](vesk::Attempt& a) {
    a.SetPasswordValue(std::string(kPassword));
    a.SetPasswordHash(StoredValue(HASH_SHA1, Sha1(Of("stored only"))));
  };
  {
    vesk::Attempt attempt;
    prepare(attempt);
    // Without the value, the stored SHA-1 hash answers.
    EXPECT_EQ(OfferFor(attempt).record.hashId, HASH_SHA1);
  }
  // Makes the call available process-wide after the lookup has already failed.
  void* late = dlopen(vesk::HostCallLibraryPath(vesk::kGetPassword).c_str(), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(late, nullptr) << dlerror();
  {
    vesk::Attempt attempt;
    prepare(attempt);
    EXPECT_EQ(OfferFor(attempt).record.hashId, HASH_SHA1);
    // The server never calls it: the failed lookup stays in force for the loaded module.
    EXPECT_EQ(attempt.CallCount(vesk::Call::kGetPassword, Side::kServer), 0u);
  }
  dlclose(late);
  // A fresh load looks the call up again and finds the value, which now answers first.
  Reload(vesk::kAllHostCalls);
  vesk::Attempt attempt;
  prepare(attempt);
  EXPECT_EQ(OfferFor(attempt).record.hashId, HASH_SALTED_SHA1);
}

}  // namespace
}  // namespace lsm_test
