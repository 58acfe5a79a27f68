/*
 * Lets a synced plain password through to the store only when it proves itself against the secret
 * the attempt was checked against. ProvenSyncHook keeps a copy of the record read at the start and
 * takes the plain password out of each sync write. SyncRefusal then picks the first source the
 * module would read: the password value, then the "Password Hash" value (checked by its type
 * byte), then the Galt hash through the crypto host. An empty answer lets the write through to the
 * wrapped store; any reason sets *failure and the write is answered with kStatusMafStoreFailed.
 * Comparisons go through Same, and digests and password copies are wiped once used.
 */
#include "host/attempt/sync_proof.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <span>

#include "method/wire.h"
#include "platform/tarn/tarn_host.h"
#include "host/attempt/directory_attempt.h"

namespace vesk::host {
namespace {

using ByteSpan = std::span<const std::uint8_t>;

// These are the SHA-1 and MD5 digest lengths, and a traditional crypt text of 13 characters whose
// first two are the salt.
constexpr std::size_t kSha1Size = 20;
constexpr std::size_t kMd5Size = 16;
constexpr std::size_t kCryptTextSize = 13;
constexpr std::size_t kCryptSaltSize = 2;
// Traditional crypt reads no further into a password.
constexpr std::size_t kCryptPasswordLimit = 8;

ByteSpan BytesOf(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// Constant time for equal lengths; a length says nothing the stored layout
// does not.
bool Same(ByteSpan a, ByteSpan b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

// The bytes before the first zero: how the server reads a plain or crypt text.
ByteSpan TextOf(ByteSpan data) {
  // With no zero byte the whole span is the text, so "abc\0xyz" reads as "abc" and "abc" stays
  // "abc".
  return data.first(static_cast<std::size_t>(std::find(data.begin(), data.end(), 0) - data.begin()));
}

// digest(first ‖ second) against `expected`, in constant time.
bool DigestMatches(const EVP_MD* md, ByteSpan first, ByteSpan second, ByteSpan expected) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // A context that cannot be made, or any failing step, leaves made false and so gives no match;
  // the free is still reached in either case.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool made = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, first.data(), first.size()) == 1 &&
                    EVP_DigestUpdate(ctx, second.data(), second.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest.data(), &length) == 1;
  EVP_MD_CTX_free(ctx);
  const bool matches = made && Same(ByteSpan(digest.data(), length), expected);
  // The whole buffer is cleared, not just the length that was used, so that no digest bytes are
  // left on the stack.
  OPENSSL_cleanse(digest.data(), digest.size());
  return matches;
}

std::string CryptRefusal(ByteSpan text, std::string_view password) {
  // The length check comes first and guarantees that the two salt bytes read below exist.
  if (text.size() != kCryptTextSize) return "the stored crypt text is damaged";
  // Eight matching characters would pass crypt, but storing the longer password would keep more
  // than was proven, so it is refused outright.
  if (password.size() > kCryptPasswordLimit) {
    return "a crypt text proves only a password's first 8 characters; the synced one is longer, so the user keeps "
           "the crypt value";
  }
  const std::string pw(password);
  const std::string salt(reinterpret_cast<const char*>(text.data()), kCryptSaltSize);
  crypt_data data{};
  // A null result, or one that starts with '*', counts as no match rather than as an error of its
  // own.
  const char* made = crypt_rn(pw.c_str(), salt.c_str(), &data, sizeof data);
  const bool matches = made != nullptr && made[0] != '*' && Same(BytesOf(made), text);
  explicit_bzero(&data, sizeof data);
  // The temporary copy of the password is wiped along with crypt's working state.
  explicit_bzero(const_cast<char*>(pw.data()), pw.size());
  return matches ? std::string() : "the synced password does not match the stored crypt text";
}

std::string PasswordHashRefusal(ByteSpan value, std::string_view password) {
  const ByteSpan pw = BytesOf(password);
  // This is the value without its type byte; SyncRefusal only calls this for a non-empty value, so
  // the subspan is in range.
  const ByteSpan data = value.subspan(1);
  const auto digestRefusal = [&](const EVP_MD* md, std::size_t size, const char* name) -> std::string {
    // Unsalted values hold a type byte, the digest and one trailing byte, so SHA-1 takes exactly
    // 22 bytes and MD5 exactly 18.
    if (value.size() != 1 + size + 1) return std::string("the stored ") + name + " value is damaged";
    if (!DigestMatches(md, pw, {}, data.first(size))) {
      return std::string("the synced password does not match the stored ") + name + " digest";
    }
    return {};
  };
  switch (value[0]) {
    case wistra::HASH_PLAIN:
      // Only the text up to the first zero is compared, and it must equal the password byte for
      // byte.
      return Same(TextOf(data), pw) ? std::string() : "the synced password is not the stored plain password";
    case wistra::HASH_SHA1:
      return digestRefusal(EVP_sha1(), kSha1Size, "SHA-1");
    case wistra::HASH_MD5:
      return digestRefusal(EVP_md5(), kMd5Size, "MD5");
    case wistra::HASH_SALTED_SHA1: {
      // The digest, the salt, one trailing byte.
      if (value.size() < 1 + kSha1Size + 1) return "the stored salted SHA-1 value is damaged";
      const ByteSpan salt = data.subspan(kSha1Size, data.size() - kSha1Size - 1);
      if (!DigestMatches(EVP_sha1(), pw, salt, data.first(kSha1Size))) {
        return "the synced password does not match the stored salted SHA-1 digest";
      }
      return {};
    }
    case wistra::HASH_CRYPT:
      // The crypt text is read up to its first zero, so a zero-padded value still gives the 13
      // characters that CryptRefusal expects.
      return CryptRefusal(TextOf(data), password);
    default:
      return "the stored \"Password Hash\" of type " + std::to_string(value[0]) + " cannot prove a password";
  }
}

std::string GaltRefusal(const directory::Bytes& hash, const directory::Bytes& salt, std::string_view password) {
  // The sizes are checked before any call, so the crypto host never reads a short salt or compares
  // a short hash.
  if (salt.size() != tarn::kGaltSaltSize || hash.size() != tarn::kGaltHashSize) return "the stored Galt hash is damaged";
  std::array<std::uint8_t, tarn::kGaltHashSize> made{};
  // A nonzero return from the host call counts as no match.
  const bool matches = TarnHost_GaltHash(salt.data(), BytesOf(password).data(),
                                         static_cast<std::uint32_t>(password.size()), made.data()) == 0 &&
                       Same(made, hash);
  explicit_bzero(made.data(), made.size());
  return matches ? std::string() : "the synced password does not match the stored Galt hash";
}

// The plain password a sync carries, or nullopt for a write that is not one
// the server module makes for a sync.
std::optional<std::string> SyncedPassword(const StoreRequest& request) {
  if (request.what == StoreRequest::What::kPasswordValue) return Utf8FromUnits(request.password);
  // A hash write of any type other than plain carries no password to check, and ProvenSyncHook
  // refuses it.
  if (request.value.empty() || request.value[0] != wistra::HASH_PLAIN) return std::nullopt;
  const ByteSpan text = TextOf(ByteSpan(request.value).subspan(1));
  return std::string(text.begin(), text.end());
}

}  // namespace

// Each source is tried only as the server module would read it: the password value only when the
// host offers kGetPassword, the Galt hash only with kGetPELUPwdHash, and an empty "Password Hash"
// is passed over.
std::string SyncRefusal(const directory::UserRecord& record, HostCallSet calls, std::string_view password) {
  // The sources in the server module's order, as far as this host offers them.
  if (record.password && (calls & kGetPassword) != 0) {
    // When the password value is present and offered, it decides alone, and any mismatch is
    // refused without falling back to the hashes.
    return Same(BytesOf(*record.password), BytesOf(password)) ? std::string()
                                                               : "the synced password is not the password value";
  }
  if (record.passwordHash && !record.passwordHash->empty()) return PasswordHashRefusal(*record.passwordHash, password);
  if (record.galtHash && record.galtSalt && (calls & kGetPELUPwdHash) != 0) {
    return GaltRefusal(*record.galtHash, *record.galtSalt, password);
  }
  return "nothing is stored that the synced password could prove itself against";
}

StoreHook ProvenSyncHook(directory::UserRecord record, HostCallSet calls, StoreHook store,
                         std::shared_ptr<std::string> failure) {
  // The record is held once, shared and read-only, by every copy of the hook, and its destructor
  // wipes the secrets when the last copy goes.
  auto kept = std::make_shared<const directory::UserRecord>(std::move(record));
  return [kept, calls, store = std::move(store), failure](const StoreRequest& request) -> std::int32_t {
    if (IsSyncWrite(request)) {
      std::optional<std::string> password = SyncedPassword(request);
      std::string why = password ? SyncRefusal(*kept, calls, *password)
                                 : std::string("a \"Password Hash\" write that is no plain password");
      // The extracted password is wiped before the verdict is acted on, whether it is a refusal or
      // a pass.
      if (password && !password->empty()) explicit_bzero(password->data(), password->size());
      if (!why.empty()) {
        *failure = "sync refused: " + why;
        return kStatusMafStoreFailed;
      }
    }
    // Writes that are not syncs, and proven syncs, go on to the store; with no store the write is
    // accepted as 0.
    return store ? store(request) : 0;
  };
}

}  // namespace vesk::host
