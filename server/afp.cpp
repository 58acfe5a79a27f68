/*
 * Checks an AFP random-number answer on the server side. doAFPCompare rejects a missing password
 * or a malformed answer, decodes the answer bytes into a record and picks the one-way or two-way
 * key rule. CompareWithKey then builds a DES key, encrypts the server random and compares the
 * result with the client proof; for a two-way exchange it also encrypts the client random as the
 * server proof. The record is encoded back into the caller's buffer only after a match, and trace
 * lines mark the start, the exchange kind and the returned status.
 */
#include "server/afp.h"

#include <cstring>

#include "ccs/ccs.h"
#include "ccs/ccsrec.h"
#include "ccs/keytemplates.h"
#include "ccs/scoped.h"
#include "method/answer_records.h"
#include "method/maftrace.h"
#include "method/status.h"
#include "osa/secure.h"

namespace {

constexpr char kAfpStart[] = "PWD LSM: doAFPCompare";
constexpr char kAfpRandNum[] = "PWD LSM: doAFPCompare Random Number Exchange.";
constexpr char kAfpTwoWay[] = "PWD LSM: doAFPCompare Two-Way Random Number Exchange.";
constexpr char kAfpUnsupported[] = "PWD LSM: doAFPCompare unsupported AFP UAM: %d";
constexpr char kAfpReturning[] = "PWD LSM: doAFPCompare returning %d";

// The check proper, from the password key on. matched is set only when the
// client proof is right and the server proof has been written into the record.
std::int32_t CompareWithKey(const std::uint8_t* key, wistra::AfpAnswer* record, bool* matched, bool* noContext) {
  osa::SecretBuffer<ccs::kDesBlockSize> result;
  osa::SecretBuffer<ccs::kDesBlockSize> serverProof;

  ccs::ScopedContext context;
  // noContext lets the caller tell a failed context creation apart from the later crypto failures.
  std::int32_t status = context.Create();
  if (status != 0) {
    *noContext = true;
    return status;
  }
  KeyAttribute keyTemplate[ccs::kKeyTemplateEntries];
  ccs::BuildDesKeyTemplate(ccs::kAfpKeyTemplate, key, keyTemplate);
  ccs::ScopedKey desKey(context);
  status = desKey.Inject(keyTemplate, ccs::kKeyTemplateEntries);
  if (status != 0) return status;

  const std::uint8_t iv[ccs::kDesBlockSize] = {};
  ParamBlock block;
  // A zero IV over the single block being encrypted.
  const AlgorithmSpec des = ccs::AlgorithmWithParameter(ccs::ALG_DES, &block, ccs::ATTR_IV, iv, sizeof(iv));
  status = CCS_DataEncryptInit(context.get(), &des, desKey.get());
  if (status != 0) return status;

  std::uint32_t length = ccs::kDesBlockSize;
  status = CCS_Encrypt(context.get(), record->serverRandom, wistra::AfpAnswer::kBlockSize, result.data(), &length);
  if (status != 0) return status;
  // A short block would leave part of the comparison to bytes the service never wrote.
  if (length != ccs::kDesBlockSize) return 0;
  if (!osa::ConstantTimeEqual(result.span(), record->clientProof)) return 0;

  // Only a two-way exchange makes a server proof, from the client random under the same key.
  if (record->uam == wistra::AfpAnswer::kUamTwoWayRandNum) {
    length = ccs::kDesBlockSize;
    status = CCS_Encrypt(context.get(), record->clientRandom, wistra::AfpAnswer::kBlockSize, serverProof.data(),
                         &length);
    // The record keeps what the client sent unless a whole proof was made.
    if (status != 0 || length != ccs::kDesBlockSize) return status;
  }
  // For a one-way exchange nothing was encrypted into serverProof, so the record gets the buffer's
  // initial bytes; the tests expect eight zeros there.
  std::memcpy(record->serverProof, serverProof.data(), wistra::AfpAnswer::kBlockSize);
  *matched = true;
  return 0;
}

}  // namespace

std::int32_t doAFPCompare(mafHandle handle, const std::uint8_t* password, std::int32_t passwordLength,
                          std::uint8_t* answer, std::uint32_t answerLength) {
  bool matched = false;
  std::int32_t status = 0;
  Trace(handle, kAfpStart);

  // A null answer becomes an empty span, which fails decoding as a malformed answer.
  const std::span<std::uint8_t> bytes(answer, answer != nullptr ? answerLength : 0);
  wistra::AfpAnswer record;
  if (password == nullptr || passwordLength <= 0 || !wistra::DecodeAfpAnswer(bytes, &record)) {
    status = wistra::kStatusLoginFailed;
  } else if (record.uam == wistra::AfpAnswer::kUamRandNum) {
    Trace(handle, kAfpRandNum);
  } else if (record.uam == wistra::AfpAnswer::kUamTwoWayRandNum) {
    Trace(handle, kAfpTwoWay);
  } else {
    TracePrintf(handle, kAfpUnsupported, static_cast<int>(record.uam));
    status = wistra::kStatusLoginFailed;
  }

  if (status == 0) {
    osa::SecretBuffer<ccs::kDesKeySize> key;
    // At most kDesKeySize bytes of the password count; a longer password is cut, and a shorter one
    // leaves the rest of the key as the buffer began.
    const std::size_t used = passwordLength < static_cast<std::int32_t>(ccs::kDesKeySize)
                                 ? static_cast<std::size_t>(passwordLength)
                                 : ccs::kDesKeySize;
    std::memcpy(key.data(), password, used);
    if (record.uam == wistra::AfpAnswer::kUamTwoWayRandNum) {
      // The two-way rule shifts each key byte left by one bit, e.g. 's' (0x73) becomes 0xE6 and
      // 0xFF becomes 0xFE.
      for (std::size_t i = 0; i < ccs::kDesKeySize; ++i) key[i] = static_cast<std::uint8_t>(key[i] << 1);
    }
    bool noContext = false;
    status = CompareWithKey(key.data(), &record, &matched, &noContext);
    // Without a context the check ends here, with no closing line.
    if (noContext) return status;
    // On a mismatch or a crypto failure the caller's answer bytes are left exactly as sent.
    if (matched) wistra::EncodeAfpAnswer(record, bytes);
  }

  // A crypto failure's own status passes through; only a clean mismatch becomes
  // kStatusLoginFailed.
  if (!matched && status == 0) status = wistra::kStatusLoginFailed;
  TracePrintf(handle, kAfpReturning, status);
  return status;
}
