#include "client/password_hash.h"

#include <cctype>

#include "ccs/ccs.h"
#include "ccs/scoped.h"
#include "method/bytes.h"
#include "method/status.h"
#include "method/wire.h"
#include "osa/secure.h"

namespace wistra {
namespace {

// Hands the service a real address for an empty input, so that no null pointer
// reaches a copy of zero bytes.
const std::uint8_t* OrEmpty(const std::uint8_t* p) {
  static const std::uint8_t kNothing = 0;
  return p != nullptr ? p : &kNothing;
}

bool ArgumentsPresent(std::uint32_t extraLength, const std::uint8_t* extra, const std::uint8_t* password,
                      std::uint32_t passwordLength, const std::uint8_t* out, const std::uint32_t* outLength,
                      const std::int32_t* answerType) {
  return out != nullptr && outLength != nullptr && answerType != nullptr && (password != nullptr || passwordLength == 0) &&
         (extra != nullptr || extraLength == 0);
}

// The digest of input, followed by more when there is more, in a context of
// its own, destroyed on every path. The two parts go to the service one after
// the other, never joined in a buffer, so that no password is too long for one.
std::int32_t DigestOf(const AlgorithmSpec& algorithm, std::span<const std::uint8_t> input,
                      std::span<const std::uint8_t> more, std::uint8_t* out, std::uint32_t* outLength) {
  ccs::ScopedContext context;
  if (const std::int32_t rc = context.Create(); rc != kStatusOk) return rc;
  if (const std::int32_t rc = CCS_DigestInit(context.get(), &algorithm); rc != kStatusOk) return rc;
  const auto length = [](std::span<const std::uint8_t> b) { return static_cast<std::uint32_t>(b.size()); };
  if (more.empty()) return CCS_Digest(context.get(), OrEmpty(input.data()), length(input), out, outLength);
  if (const std::int32_t rc = CCS_DigestUpdate(context.get(), OrEmpty(input.data()), length(input)); rc != kStatusOk) {
    return rc;
  }
  if (const std::int32_t rc = CCS_DigestUpdate(context.get(), more.data(), length(more)); rc != kStatusOk) return rc;
  return CCS_DigestFinal(context.get(), out, outLength);
}

}  // namespace

std::int32_t hashPassword(std::int32_t hashId, std::uint32_t extraLength, const std::uint8_t* extra,
                          const std::uint8_t* password, std::uint32_t passwordLength, std::uint8_t* out,
                          std::uint32_t* outLength, std::int32_t* answerType) {
  if (hashId != HASH_SHA1 && hashId != HASH_MD5 && hashId != HASH_CRYPT && hashId != HASH_SALTED_SHA1) {
    return kStatusNotSupported;
  }
  if (!ArgumentsPresent(extraLength, extra, password, passwordLength, out, outLength, answerType)) {
    return kStatusBadArgument;
  }

  const std::span<const std::uint8_t> typed(password, passwordLength);
  switch (hashId) {
    case HASH_SHA1:
      *answerType = HASH_SHA1;
      return DigestOf(ccs::PlainAlgorithm(ccs::ALG_SHA1), typed, {}, out, outLength);
    case HASH_MD5:
      *answerType = HASH_MD5;
      return DigestOf(ccs::PlainAlgorithm(ccs::ALG_MD5), typed, {}, out, outLength);
    case HASH_CRYPT: {
      if (extraLength < ccs::kCryptSaltSize) return kStatusBadArgument;
      *answerType = HASH_CRYPT;
      ParamBlock block;
      const AlgorithmSpec crypt = ccs::AlgorithmWithParameter(ccs::ALG_CRYPT, &block, ccs::ATTR_SALT, extra,
                                                             static_cast<std::uint32_t>(ccs::kCryptSaltSize));
      return DigestOf(crypt, typed, {}, out, outLength);
    }
    default:  // HASH_SALTED_SHA1
      *answerType = HASH_SALTED_SHA1;
      return DigestOf(ccs::PlainAlgorithm(ccs::ALG_SHA1), typed, std::span<const std::uint8_t>(extra, extraLength), out,
                      outLength);
  }
}

std::int32_t rimoGALTHashPassword(std::uint32_t extraLength, const std::uint8_t* extra, const std::uint8_t* password,
                                  std::uint32_t passwordLength, std::uint8_t* out, std::uint32_t* outLength,
                                  std::int32_t* answerType) {
  if (!ArgumentsPresent(extraLength, extra, password, passwordLength, out, outLength, answerType)) {
    return kStatusBadArgument;
  }
  // Without its salt the Galt hash cannot be made, and the challenge behind the
  // salt would be taken from before the extra data.
  if (extraLength < ccs::kGaltSaltSize) return kStatusBadArgument;
  const std::span<const std::uint8_t> challenge = std::span(extra, extraLength).subspan(ccs::kGaltSaltSize);

  // Holds the password's Galt hash: as secret as the password itself.
  osa::SecretBuffer<kHashWorkBufferSize> work;
  std::uint32_t innerLength = kHashWorkBufferSize;
  *answerType = HASH_GALT;

  ccs::ScopedContext context;
  if (const std::int32_t rc = context.Create(); rc != kStatusOk) return rc;
  ParamBlock block;
  const AlgorithmSpec galt = ccs::AlgorithmWithParameter(ccs::ALG_GALT_HASH, &block, ccs::ATTR_SALT, extra,
                                                         static_cast<std::uint32_t>(ccs::kGaltSaltSize));
  if (const std::int32_t rc = CCS_DigestInit(context.get(), &galt); rc != kStatusOk) return rc;
  if (const std::int32_t rc = CCS_Digest(context.get(), OrEmpty(password), passwordLength, work.data(), &innerLength);
      rc != kStatusOk) {
    return rc;
  }
  if (innerLength > kHashWorkBufferSize) return kStatusBadArgument;
  // The Galt hash, then the challenge behind it.
  ByteWriter joined(work.span());
  if (!joined.Skip(innerLength) || !joined.PutBytes(challenge)) return kStatusBadArgument;

  const AlgorithmSpec sha1 = ccs::PlainAlgorithm(ccs::ALG_SHA1);
  if (const std::int32_t rc = CCS_DigestInit(context.get(), &sha1); rc != kStatusOk) return rc;
  return CCS_Digest(context.get(), work.data(), static_cast<std::uint32_t>(joined.size()), out, outLength);
}

void my_strupr(char* text) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

}  // namespace wistra
