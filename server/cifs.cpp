/*
 * Checks a CIFS challenge answer against a password by rebuilding its 24-byte DES response.
 * cifsStyleX encrypts the 8-byte challenge under a key built from 7 bytes of a padded hash, and
 * xP24 runs it over three consecutive slices to fill 24 bytes. doCIFSCompare decodes the 32-byte
 * answer into challenge and response, then tries the NT hash and the LAN Manager hash in turn,
 * each feeding xP24. It compares the result with the client's response in constant time, and every
 * decision ends in a trace line.
 */
#include "server/cifs.h"

#include <cstring>

#include "ccs/ccs.h"
#include "ccs/ccsrec.h"
#include "ccs/keytemplates.h"
#include "ccs/scoped.h"
#include "method/answer_records.h"
#include "method/maftrace.h"
#include "method/status.h"
#include "osa/secure.h"
#include "server/lanman.h"

namespace {

constexpr char kInjectFailed[] = "PWD LSM: cifsStyleX CCS_InjectKey desKey0 ERROR = %d";
constexpr char kEncryptInitFailed[] = "PWD LSM: cifsStyleX CCS_DataEncryptInit desKey0 ERROR = %d";
constexpr char kEncryptFailed[] = "PWD LSM: cifsStyleX CCS_Encrypt desKey0 ERROR = %d";
constexpr char kEncryptBadLength[] = "PWD LSM: cifsStyleX CCS_Encrypt bad length = %d";

constexpr char kTryingMd4[] = "PWD LSM: doCIFSCompare trying MD4";
constexpr char kNtHashFailed[] = "PWD LSM: doCIFSCompare computeNTHash failed %d";
constexpr char kXp24Failed[] = "PWD LSM: doCIFSCompare xP24 failed %d";
constexpr char kMd4Matched[] = "PWD LSM: doCIFSCompare MD4 matched";
constexpr char kMd4NoMatch[] = "PWD LSM: doCIFSCompare MD4 did not match";
constexpr char kTryingLanman[] = "PWD LSM: doCIFSCompare trying LanMan";
constexpr char kLanmanHashFailed[] = "PWD LSM: doCIFSCompare computeLanmanHash failed %d";
constexpr char kLanmanMatched[] = "PWD LSM: doCIFSCompare LanMan matched";
constexpr char kLanmanNoMatch[] = "PWD LSM: doCIFSCompare LanMan did not match";
constexpr char kCifsReturning[] = "PWD LSM: doCIFSCompare returning %d";

// A CIFS answer carries either the NT response or the LAN Manager one: each is
// tried in turn, with its own hash and its own trace lines.
struct CifsTry {
  const char* trying;
  std::int32_t (*hash)(mafHandle, const std::uint8_t*, std::int32_t, std::uint8_t*, std::uint32_t*);
  const char* hashFailed;
  const char* matched;
  const char* noMatch;
};
// NT comes first. Because the loop stops at the first match, the LanMan pass runs only when the NT
// pass fails or misses.
constexpr CifsTry kCifsTries[] = {
    {kTryingMd4, computeNTHash, kNtHashFailed, kMd4Matched, kMd4NoMatch},
    {kTryingLanman, computeLanmanHash, kLanmanHashFailed, kLanmanMatched, kLanmanNoMatch},
};

// Each DES key comes from seven bytes of the padded hash, so three slices span 3 × 7 = 21 bytes,
// which is kPaddedHashSize.
constexpr std::size_t kSliceSize = 7;
// The encryption's output buffer is larger than one block, so that a service
// that reports more than a block is caught by the length check, not by an overrun.
constexpr std::uint32_t kCipherCapacity = 16;

}  // namespace

// Each call creates and releases its own crypto context and key, so one block costs one context.
// out is written only when the whole encryption succeeds.
std::int32_t cifsStyleX(mafHandle handle, const std::uint8_t* challenge, std::uint8_t* out, const std::uint8_t* slice) {
  // Every copy of key material and data lives in a SecretBuffer rather than on the caller's
  // memory, so the crypto service works only on these local copies.
  osa::SecretBuffer<ccs::kDesKeySize> key;
  osa::SecretBuffer<kSliceSize> sliceCopy;
  osa::SecretBuffer<kCipherCapacity> cipher;
  osa::SecretBuffer<ccs::kDesBlockSize> challengeCopy;

  // The scoped context and key are released on every return path. A failed Create returns without
  // a trace line, as the failure test expects.
  ccs::ScopedContext context;
  std::int32_t status = context.Create();
  if (status != 0) return status;

  std::memcpy(sliceCopy.data(), slice, kSliceSize);
  // str_to_key fills the DES key buffer from the seven slice bytes. The key template is then built
  // from that buffer.
  str_to_key(sliceCopy.data(), key.data());

  KeyAttribute keyTemplate[ccs::kKeyTemplateEntries];
  ccs::BuildDesKeyTemplate(ccs::kCifsKeyTemplate, key.data(), keyTemplate);
  ccs::ScopedKey desKey(context);
  status = desKey.Inject(keyTemplate, ccs::kKeyTemplateEntries);
  if (status != 0) {
    TracePrintf(handle, kInjectFailed, status);
    return status;
  }

  std::memcpy(challengeCopy.data(), challenge, ccs::kDesBlockSize);
  // In/out length. It goes in as 16, and the service must bring it back as exactly one 8-byte
  // block.
  std::uint32_t cipherLength = kCipherCapacity;
  // A zero IV, so the single 8-byte block is encrypted on its own.
  const std::uint8_t iv[ccs::kDesBlockSize] = {};
  ParamBlock block;
  const AlgorithmSpec des = ccs::AlgorithmWithParameter(ccs::ALG_DES, &block, ccs::ATTR_IV, iv, sizeof(iv));

  status = CCS_DataEncryptInit(context.get(), &des, desKey.get());
  if (status != 0) {
    TracePrintf(handle, kEncryptInitFailed, status);
  } else {
    status = CCS_Encrypt(context.get(), challengeCopy.data(), ccs::kDesBlockSize, cipher.data(), &cipherLength);
    if (status != 0) {
      TracePrintf(handle, kEncryptFailed, status);
    } else if (cipherLength != ccs::kDesBlockSize) {
      status = wistra::kStatusBadLength;
      TracePrintf(handle, kEncryptBadLength, static_cast<int>(cipherLength));
    }
  }
  // Only a clean 8-byte result reaches out. After any failure the caller's bytes stay as they
  // were, which the tests check with a 0xAA fill.
  if (status == 0) std::memcpy(out, cipher.data(), ccs::kDesBlockSize);
  return status;
}

// Block k uses the slice at 7k and writes to 8k: slices 0, 7 and 14 land at 0, 8 and 16. The first
// failing block ends the loop, so later blocks are never made.
std::int32_t xP24(mafHandle handle, const std::uint8_t* paddedHash, const std::uint8_t* challenge, std::uint8_t* out) {
  for (std::size_t block = 0; block < 3; ++block) {
    const std::int32_t status =
        cifsStyleX(handle, challenge, out + block * ccs::kDesBlockSize, paddedHash + block * kSliceSize);
    if (status != 0) return status;
  }
  return 0;
}

std::int32_t doCIFSCompare(mafHandle handle, const std::uint8_t* password, std::int32_t passwordLength,
                           const std::uint8_t* answer, std::uint32_t answerLength) {
  // A short answer would have the response read from beyond what the client sent.
  wistra::CifsAnswer record;
  // A null answer is decoded as empty, so it is refused like a short one. Bytes past the first 32
  // are not used.
  if (!wistra::DecodeCifsAnswer(std::span<const std::uint8_t>(answer, answer != nullptr ? answerLength : 0),
                                &record)) {
    TracePrintf(handle, kCifsReturning, wistra::kStatusLoginFailed);
    return wistra::kStatusLoginFailed;
  }

  bool matched = false;
  osa::SecretBuffer<kPaddedHashSize> paddedHash;
  osa::SecretBuffer<wistra::CifsAnswer::kResponseSize> response;
  // In/out length for the hash functions, starting at the padded size of 21.
  std::uint32_t hashLength = kPaddedHashSize;

  std::int32_t status = 0;
  for (const CifsTry& attempt : kCifsTries) {
    Trace(handle, attempt.trying);
    // Both buffers are wiped at the start of each pass, so a pass that fails part-way never
    // compares bytes left by the previous pass.
    osa::Wipe(paddedHash.data(), paddedHash.size());
    osa::Wipe(response.data(), response.size());
    status = attempt.hash(handle, password, passwordLength, paddedHash.data(), &hashLength);
    if (status != 0) {
      TracePrintf(handle, attempt.hashFailed, status);
      // The failure status is kept, but the next pass overwrites it. A failing NT hash therefore
      // does not stop the LanMan try.
      continue;
    }
    status = xP24(handle, paddedHash.data(), record.challenge, response.data());
    if (status != 0) {
      TracePrintf(handle, kXp24Failed, status);
    } else if (osa::ConstantTimeEqual(response.span(), record.response)) {
      matched = true;
      Trace(handle, attempt.matched);
      break;
    } else {
      Trace(handle, attempt.noMatch);
    }
  }

  // After the loop, status is that of the last pass run. If both passes ran without error and
  // missed, the result becomes the login failure.
  if (!matched && status == 0) status = wistra::kStatusLoginFailed;
  TracePrintf(handle, kCifsReturning, status);
  return status;
}
