/*
 * A fingerprint is 16 random salt bytes in hex, a colon, then the hex SHA-256 of that salt text
 * and each value, length first, in sorted order. NewFingerprint makes one. FingerprintMatches
 * splits at the first colon, rehashes the given values under the stored salt and compares the two
 * digests in constant time. When OpenSSL fails, making yields an empty string and matching yields
 * false.
 */
#include "host/directory/fingerprint.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace vesk::directory {

namespace {

constexpr std::size_t kSaltSize = 16;

// Two lowercase digits per byte, high nibble first: 0x3c gives "3c", so 16 salt bytes give 32
// characters.
std::string Hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// SHA-256 over the salt and the values in sorted order, each with its length,
// so that no two lists of values run together into one.
std::string Digest(std::vector<std::string> values, const std::string& salt) {
  std::sort(values.begin(), values.end());
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool good = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(context, salt.data(), salt.size()) == 1;
  for (const std::string& v : values) {
    // An eight-byte length in native byte order before each value keeps {"ab","c"} apart from
    // {"a","bc"}; duplicates stay, so {"a","a"} differs from {"a"}.
    const std::uint64_t size64 = v.size();
    good = good && EVP_DigestUpdate(context, &size64, sizeof size64) == 1 &&
           EVP_DigestUpdate(context, v.data(), v.size()) == 1;
  }
  good = good && EVP_DigestFinal_ex(context, digest.data(), &size) == 1;
  EVP_MD_CTX_free(context);
  // Zeroes the sorted copies before they are freed.
  for (std::string& v : values) explicit_bzero(v.data(), v.size());
  return good ? Hex(digest.data(), size) : std::string();
}

}  // namespace

std::string NewFingerprint(const std::vector<std::string>& values) {
  std::array<std::uint8_t, kSaltSize> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return {};
  const std::string saltHex = Hex(salt.data(), salt.size());
  const std::string digest = Digest(values, saltHex);
  return digest.empty() ? std::string() : saltHex + ":" + digest;
}

bool FingerprintMatches(const std::string& fingerprint, const std::vector<std::string>& values) {
  const std::size_t colon = fingerprint.find(':');
  if (colon == std::string::npos) return false;
  const std::string digest = Digest(values, fingerprint.substr(0, colon));
  const std::string_view stored = std::string_view(fingerprint).substr(colon + 1);
  // The length check comes first because CRYPTO_memcmp compares a fixed count.
  return !digest.empty() && digest.size() == stored.size() &&
         CRYPTO_memcmp(digest.data(), stored.data(), digest.size()) == 0;
}

}  // namespace vesk::directory
