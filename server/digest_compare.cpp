/*
 * Holds three password checks that rebuild a digest from a secret and compare it with a client
 * answer. doHEDRA_PIVOCompare takes the salted Galt hash of the password, has the broker encrypt
 * it through atbTestHashValidity, and lets the broker compare that with the client's value.
 * doVESKPELUCompare tries SHA-1 of SHA-1(password) or of the Galt hash, chained with two data
 * fields. doRimoGALTCompare hashes a stored hash with a challenge. Each one checks the answer's
 * bounds and the argument sizes before creating any context, and each ends with a returning trace
 * of its status.
 */
#include "server/digest_compare.h"

#include <cstring>

#include "ccs/atb.h"
#include "ccs/ccs.h"
#include "ccs/ccsrec.h"
#include "ccs/ccsx.h"
#include "ccs/scoped.h"
#include "method/answer_records.h"
#include "method/bytes.h"
#include "method/maf_buffer.h"
#include "method/maftrace.h"
#include "method/status.h"
#include "osa/secure.h"
#include "server/generate_hash.h"

namespace {

constexpr char kHedraStarting[] = "PWD LSM: doHEDRA_PIVOCompare starting";
constexpr char kHedraDigestFailed[] = "PWD LSM doHEDRA_PIVOCompare: CCS_Digest failed %d";
constexpr char kHedraReturning[] = "PWD LSM: doHEDRA_PIVOCompare: returning=%d";

constexpr char kVeskPeluStart[] = "PWD LSM: doVESKPELUCompare";
constexpr char kVeskPeluMatched[] = "PWD LSM: doVESKPELUCompare matched";
constexpr char kVeskPeluFirstFailed[] = "PWD LSM: doVESKPELUCompare first compare failed";
constexpr char kVeskPeluFailed[] = "PWD LSM: doVESKPELUCompare compare failed";
constexpr char kVeskPeluReturning[] = "PWD LSM: doVESKPELUCompare returning %d";

constexpr char kGaltStart[] = "PWD LSM: doRimoGALTCompare";
constexpr char kGaltReturning[] = "PWD LSM: doRimoGALTCompare returning %d";

// The digest buffer has 24 bytes, but only the first 16 are handed to the broker.
constexpr std::size_t kHedraDigestCapacity = 24;
// The broker receives 16 bytes of digest and the 4 bytes of the key reference.
constexpr std::uint32_t kBrokerFirstLength = 16;
constexpr std::uint32_t kBrokerSecondLength = 4;
// Status returned when the broker's output buffer cannot be allocated.
constexpr std::int32_t kStatusBrokerNoMemory = -150;
constexpr std::size_t kGaltDigestCapacity = 100;

// A negative length or a missing password would reach the service as a huge read.
bool PasswordUsable(const std::uint8_t* password, std::int32_t passwordLength) {
  // A null password is accepted only with length 0, and any negative length is refused.
  return passwordLength >= 0 && (password != nullptr || passwordLength == 0);
}

// A record is read only when each length field describes its own 36-byte
// field, so that no digest reaches into the next field or past the record.
bool ReadVeskPelu(const std::uint8_t* answer, std::uint32_t answerLength, wistra::VeskPeluAnswer* record) {
  return answer != nullptr &&
         wistra::DecodeVeskPeluAnswer(std::span<const std::uint8_t>(answer, answerLength), record) &&
         record->LengthsFit();
}

}  // namespace

std::int32_t atbTestHashValidity(const std::uint8_t* digest, std::uint32_t keyReference,
                                 const std::uint8_t* clientEncrypted, std::int32_t* compareResult) {
  std::uint32_t outputLength = 0;
  // The key reference goes to the broker as its four bytes in memory order.
  const auto* reference = reinterpret_cast<const std::uint8_t*>(&keyReference);
  // Sizing call: zero capacity and no output, so that only outputLength is filled. Both 0 and
  // "buffer too small" count as success here.
  std::int32_t status =
      ATEncryptWithSecretKey(kBrokerFirstLength, digest, kBrokerSecondLength, reference, 0, &outputLength, nullptr);
  if (status != 0 && status != wistra::kStatusBufferTooSmall) return status;

  // The buffer takes exactly the size the first call reported.
  wistra::MafBuffer buffer(outputLength);
  if (!buffer.ok()) return kStatusBrokerNoMemory;

  // The same inputs again, now into the buffer, and outputLength is refreshed.
  status = ATEncryptWithSecretKey(kBrokerFirstLength, digest, kBrokerSecondLength, reference, buffer.size(),
                                  &outputLength, buffer.data());
  if (status == 0) {
    // The compare reads the value by its own length header; one that does not
    // fit the buffer cannot be ours, and is not read.
    if (ccs::EncryptedValueSize(buffer.data(), buffer.size()) == 0) {
      *compareResult = -1;
    } else {
      *compareResult = ATCompareSecretKeyEncrypted(buffer.data(), clientEncrypted);
    }
  }
  // *compareResult is written only on success, so callers must preset it. doHEDRA_PIVOCompare
  // presets -1.
  return status;
}

std::int32_t doHEDRA_PIVOCompare(mafHandle handle, const std::uint8_t* password, std::int32_t passwordLength,
                                 const std::uint8_t* answer, std::uint32_t answerLength) {
  std::int32_t status = 0;
  bool matched = false;
  osa::SecretBuffer<kHedraDigestCapacity> digest;
  std::uint32_t digestLength = kHedraDigestCapacity;
  // The opening trace is written before any check, so every path shows it.
  TracePrintf(handle, "%s", kHedraStarting);

  wistra::HedraPivoAnswer record;
  // The broker's compare reads the client's value by its own header, so the
  // value must be whole within what the client sent before it is handed over.
  if (!wistra::DecodeHedraPivoAnswer(std::span<const std::uint8_t>(answer, answer != nullptr ? answerLength : 0),
                                     &record) ||
      ccs::EncryptedValueSize(record.encrypted.data(), record.encrypted.size()) == 0) {
    // A malformed answer or a partial encrypted value is refused before the password is looked at
    // or a context exists. That is why a bad answer gives -1642 even when the password is also
    // unusable.
    status = wistra::kStatusLoginFailed;
  } else if (!PasswordUsable(password, passwordLength)) {
    status = wistra::kStatusBadArgument;
  } else {
    std::uint32_t keyReference = 0;
    // Copied byte by byte from the record into an aligned integer.
    std::memcpy(&keyReference, record.keyReference, sizeof(keyReference));
    ccs::ScopedContext context;
    status = context.Create();
    if (status == 0) {
      ParamBlock block;
      // The salt from the answer becomes a parameter of the Galt hash.
      const AlgorithmSpec galt = ccs::AlgorithmWithParameter(ccs::ALG_GALT_HASH, &block, ccs::ATTR_SALT, record.salt,
                                                             sizeof(record.salt));
      status = CCS_DigestInit(context.get(), &galt);
      if (status == 0) {
        // The cast cannot wrap, because PasswordUsable has already refused negative lengths.
        status = CCS_Digest(context.get(), password, static_cast<std::uint32_t>(passwordLength), digest.data(),
                            &digestLength);
        if (status != 0) {
          TracePrintf(handle, kHedraDigestFailed, status);
        } else {
          std::int32_t compareResult = -1;
          status = atbTestHashValidity(digest.data(), keyReference, record.encrypted.data(), &compareResult);
          // A match needs both a clean broker call and a zero comparison result.
          matched = status == 0 && compareResult == 0;
        }
      }
      // The context is released before the digest is wiped and the result traced.
      context.Reset();
    }
  }

  // The digest is wiped on every path, including those that never filled it.
  osa::Wipe(digest.data(), digest.size());
  if (!matched && status == 0) status = wistra::kStatusLoginFailed;
  TracePrintf(handle, kHedraReturning, status);
  return status;
}

std::int32_t doVESKPELUCompare(mafHandle handle, const std::uint8_t* password, std::int32_t passwordLength,
                               const std::uint8_t* answer, std::uint32_t answerLength) {
  std::int32_t status = 0;
  Trace(handle, kVeskPeluStart);
  wistra::VeskPeluAnswer f;
  if (!ReadVeskPelu(answer, answerLength, &f)) {
    status = wistra::kStatusLoginFailed;
  } else if (!PasswordUsable(password, passwordLength)) {
    status = wistra::kStatusBadArgument;
  } else {
    osa::SecretBuffer<wistra::VeskPeluAnswer::kFieldSize> inner;
    osa::SecretBuffer<wistra::VeskPeluAnswer::kFieldSize> outer;
    // Not reset between attempts: the second runs with the lengths the first left.
    std::uint32_t innerLength = wistra::VeskPeluAnswer::kFieldSize;
    std::uint32_t outerLength = wistra::VeskPeluAnswer::kFieldSize;
    ccs::ScopedContext context;
    status = context.Create();
    if (status == 0) {
      // Not const, because a first miss replaces it with the salted Galt hash.
      AlgorithmSpec innerSpec = ccs::PlainAlgorithm(ccs::ALG_SHA1);
      const AlgorithmSpec outerSpec = ccs::PlainAlgorithm(ccs::ALG_SHA1);
      ParamBlock block;
      bool firstAttempt = true;
      const std::uint32_t ctx = context.get();
      // At most two rounds. A match breaks with status 0, a second miss sets the login failure
      // that ends the loop, and any crypto error breaks at once without a second round.
      while (status == 0) {
        status = CCS_DigestInit(ctx, &innerSpec);
        if (status == 0)
          status = CCS_Digest(ctx, password, static_cast<std::uint32_t>(passwordLength), inner.data(), &innerLength);
        if (status == 0) status = CCS_DigestInit(ctx, &outerSpec);
        if (status == 0) status = CCS_DigestUpdate(ctx, inner.data(), innerLength);
        // The outer hash takes dataB before dataA. The test with the order swapped expects a miss.
        for (const std::span<const std::uint8_t> data : {f.DataB(), f.DataA()}) {
          if (status == 0) status = CCS_DigestUpdate(ctx, data.data(), static_cast<std::uint32_t>(data.size()));
        }
        if (status == 0) status = CCS_DigestFinal(ctx, outer.data(), &outerLength);
        if (status != 0) break;

        // The length check keeps first() inside the buffer. An expected field whose length differs
        // from the digest does not match, as the 16-byte case shows.
        if (outerLength <= outer.size() && osa::ConstantTimeEqual(f.Expected(), outer.span().first(outerLength))) {
          Trace(handle, kVeskPeluMatched);
          break;
        }
        if (firstAttempt) {
          Trace(handle, kVeskPeluFirstFailed);
          // The second round hashes the password with the record's salt, instead of plain SHA-1.
          innerSpec = ccs::AlgorithmWithParameter(ccs::ALG_GALT_HASH, &block, ccs::ATTR_SALT, f.salt, sizeof(f.salt));
          firstAttempt = false;
        } else {
          Trace(handle, kVeskPeluFailed);
          status = wistra::kStatusLoginFailed;
        }
      }
      context.Reset();
    }
  }
  TracePrintf(handle, kVeskPeluReturning, status);
  return status;
}

std::int32_t doRimoGALTCompare(mafHandle handle, const std::uint8_t* storedHash, std::uint32_t storedLength,
                               const std::uint8_t* answer, std::uint32_t answerLength, const std::uint8_t* extra,
                               std::uint32_t extraLength) {
  std::int32_t status = 0;
  osa::SecretBuffer<kGaltDigestCapacity> digest;
  std::uint32_t digestLength = kGaltDigestCapacity;
  osa::SecretBuffer<kGaltInputMax> input;
  Trace(handle, kGaltStart);

  // The work buffer bounds what may be digested; extra must at least hold its salt.
  if ((storedHash == nullptr && storedLength != 0) || extra == nullptr || extraLength < kGaltExtraSaltSize ||
      storedLength > kGaltInputMax || extraLength - kGaltExtraSaltSize > kGaltInputMax - storedLength) {
    status = wistra::kStatusBadArgument;
  } else {
    // The stored hash, then the challenge after the 4 salt bytes, written into the 112-byte work
    // buffer. The salt itself is never digested.
    wistra::ByteWriter writer(input.span());
    writer.PutBytes(std::span<const std::uint8_t>(storedHash, storedLength));
    writer.PutBytes(std::span<const std::uint8_t>(extra + kGaltExtraSaltSize, extraLength - kGaltExtraSaltSize));
    const AlgorithmSpec sha1 = ccs::PlainAlgorithm(ccs::ALG_SHA1);
    status = generateHash(&sha1, input.data(), static_cast<std::uint32_t>(writer.size()), digest.data(), &digestLength);
    // The answer must have exactly the digest's length before the constant-time comparison.
    if (status == 0 &&
        (answer == nullptr || digestLength != answerLength ||
         !osa::ConstantTimeEqual(digest.span().first(digestLength), std::span<const std::uint8_t>(answer, answerLength)))) {
      status = wistra::kStatusLoginFailed;
    }
  }
  TracePrintf(handle, kGaltReturning, status);
  return status;
}
