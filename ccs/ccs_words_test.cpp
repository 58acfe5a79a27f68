// What each wrapper hands the service, word for word, against the documented
// operation set. The stand-in does not report arguments, so this test links a
// recording service of its own in its place: every operation notes the
// identifier and the words it received.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ccs/ccs.h"
#include "ccs/wrapper_cases.h"

namespace {

// The last service call seen: the operation's name, the module identifier passed first, and the
// remaining arguments as CCS_Words in their order.
struct Received {
  std::string operation;
  std::uint32_t module = 0;
  std::vector<CCS_Word> words;
};
// Overwritten by every recorded call, so a test clears it before a call and reads it right after.
Received last;
// The identifier the last CCS_Init passed to CCSX_Register; every recorded call's module is
// compared against it.
std::uint32_t registered = 0;

// Every recording operation returns 0, so a non-zero status seen by a test did not come from these
// definitions.
std::int32_t Record(const char* operation, std::uint32_t module, std::vector<CCS_Word> words) {
  last = Received{operation, module, std::move(words)};
  return 0;
}

using ccs::test::AsWord;

}  // namespace

extern "C" {

// Register and Goodbye only accept and do not touch last, so bringing the facade up or down leaves
// the record of the previous call in place.
std::int32_t CCSX_Register(std::uint32_t hModule) {
  registered = hModule;
  return 0;
}
std::int32_t CCSX_Goodbye(std::uint32_t) { return 0; }

// Each definition records its own name, the module and the arguments after it, each passed through
// AsWord into a CCS_Word, in parameter order.
std::int32_t CCSX_CreateContext(std::uint32_t m, std::uint32_t flags, std::uint32_t* context) {
  return Record("CCSX_CreateContext", m, {AsWord(flags), AsWord(context)});
}
std::int32_t CCSX_DestroyContext(std::uint32_t m, std::uint32_t context) {
  return Record("CCSX_DestroyContext", m, {AsWord(context)});
}
std::int32_t CCSX_DestroyObject(std::uint32_t m, std::uint32_t context, std::uint32_t object) {
  return Record("CCSX_DestroyObject", m, {AsWord(context), AsWord(object)});
}
std::int32_t CCSX_InjectKey(std::uint32_t m, std::uint32_t context, const KeyAttribute* keyTemplate,
                            std::uint32_t count, std::uint32_t* key) {
  return Record("CCSX_InjectKey", m, {AsWord(context), AsWord(keyTemplate), AsWord(count), AsWord(key)});
}
std::int32_t CCSX_DataEncryptInit(std::uint32_t m, std::uint32_t context, const AlgorithmSpec* algorithm,
                                  std::uint32_t key) {
  return Record("CCSX_DataEncryptInit", m, {AsWord(context), AsWord(algorithm), AsWord(key)});
}
std::int32_t CCSX_Encrypt(std::uint32_t m, std::uint32_t context, const std::uint8_t* input,
                          std::uint32_t inputLength, std::uint8_t* output, std::uint32_t* outputLength) {
  return Record("CCSX_Encrypt", m,
                {AsWord(context), AsWord(input), AsWord(inputLength), AsWord(output), AsWord(outputLength)});
}
std::int32_t CCSX_DigestInit(std::uint32_t m, std::uint32_t context, const AlgorithmSpec* algorithm) {
  return Record("CCSX_DigestInit", m, {AsWord(context), AsWord(algorithm)});
}
std::int32_t CCSX_Digest(std::uint32_t m, std::uint32_t context, const std::uint8_t* data, std::uint32_t dataLength,
                         std::uint8_t* output, std::uint32_t* outputLength) {
  return Record("CCSX_Digest", m,
                {AsWord(context), AsWord(data), AsWord(dataLength), AsWord(output), AsWord(outputLength)});
}
std::int32_t CCSX_DigestUpdate(std::uint32_t m, std::uint32_t context, const std::uint8_t* data,
                               std::uint32_t dataLength) {
  return Record("CCSX_DigestUpdate", m, {AsWord(context), AsWord(data), AsWord(dataLength)});
}
std::int32_t CCSX_DigestFinal(std::uint32_t m, std::uint32_t context, std::uint8_t* output,
                              std::uint32_t* outputLength) {
  return Record("CCSX_DigestFinal", m, {AsWord(context), AsWord(output), AsWord(outputLength)});
}
// The fourth argument is a uint8_t and is widened with AsWord; the others are already CCS_Words
// and are recorded as received.
std::int32_t SSLX_CalcMAC(std::uint32_t m, CCS_Word w1, CCS_Word w2, CCS_Word w3, std::uint8_t w4, CCS_Word w5,
                          CCS_Word w6, CCS_Word w7) {
  return Record("SSLX_CalcMAC", m, {w1, w2, w3, AsWord(w4), w5, w6, w7});
}
// Every operation in ccs_ops.def gets a definition named familyX_name here, its parameters and
// argument list taken from the CCS_WORDS_ and CCS_ARGS_ macros for its word count, recording the
// same way as those above.
#define CCS_OP(family, name, words)                                           \
  std::int32_t family##X_##name(std::uint32_t m, CCS_WORDS_##words) {         \
    return Record(#family "X_" #name, m, {CCS_ARGS_##words});                 \
  }
#include "ccs/ccs_ops.def"
#undef CCS_OP

}  // extern "C"

namespace {

// The crypto service's operation set as the facade documents it: each wrapper
// and the number of argument words its caller passes. Kept here by hand, apart
// from the operation table the wrappers are built from, so that the two are
// checked against each other.
struct DocumentedWrapper {
  const char* name;
  std::size_t words;
};
// Every name must appear once; the first test reports a repeated entry as listed twice.
constexpr DocumentedWrapper kDocumented[] = {
    // Contexts and objects
    {"CCS_CreateContext", 2}, {"CCS_DestroyContext", 1}, {"CCS_DestroyObject", 2}, {"CCS_FindObjectsInit", 3},
    {"CCS_FindObjects", 3}, {"CCS_GetAttributeValue", 4}, {"CCS_SetAttributeValue", 4},
    // Encryption and decryption
    {"CCS_DataEncryptInit", 3}, {"CCS_Encrypt", 5}, {"CCS_EncryptUpdate", 5}, {"CCS_EncryptFinal", 3},
    {"CCS_EncryptRestart", 2}, {"CCS_DataDecryptInit", 3}, {"CCS_Decrypt", 5}, {"CCS_DecryptUpdate", 5},
    {"CCS_DecryptFinal", 3}, {"CCS_DecryptRestart", 2}, {"CCS_SetNewIV", 3}, {"CCS_Obfuscate", 6},
    {"CCS_DeObfuscate", 6},
    // Digests
    {"CCS_DigestInit", 2}, {"CCS_Digest", 5}, {"CCS_DigestUpdate", 3}, {"CCS_DigestFinal", 3},
    {"CCS_DigestRestart", 1},
    // Signing and verification
    {"CCS_SignInit", 3}, {"CCS_Sign", 5}, {"CCS_SignUpdate", 3}, {"CCS_SignFinal", 3}, {"CCS_SignRestart", 2},
    {"CCS_SignRecoverInit", 3}, {"CCS_SignRecover", 5}, {"CCS_SignRecoverRestart", 2}, {"CCS_VerifyInit", 3},
    {"CCS_Verify", 5}, {"CCS_VerifyUpdate", 3}, {"CCS_VerifyFinal", 3}, {"CCS_VerifyRestart", 2},
    {"CCS_VerifyRecoverInit", 3}, {"CCS_VerifyRecover", 5}, {"CCS_VerifyRecoverRestart", 2},
    // Keys
    {"CCS_GenerateKey", 7}, {"CCS_GenerateKeyPair", 8}, {"CCS_InjectKey", 4}, {"CCS_ExtractKey", 4},
    {"CCS_WrapKey", 8}, {"CCS_UnwrapKey", 5}, {"CCS_UnwrapSessionKey", 4}, {"CCS_LoadBinderySessionKey", 3},
    {"CCS_GetPartitionKey", 5}, {"CCS_GenerateKeyExchangeParameters", 9}, {"CCS_KeyExchangePhase1", 6},
    {"CCS_KeyExchangePhase2", 10},
    // Certificates
    {"CCS_GenerateCertificate", 10}, {"CCS_GenerateCertificateFromNSRequest", 10},
    {"CCS_GenerateCertificateFromRequest", 10}, {"CCS_GetCertificate", 5}, {"CCS_GetLocalCertificate", 5},
    {"CCS_LoadCertificate", 8}, {"CCS_LoadSelfSignedCertificate", 7}, {"CCS_LoadUnverifiedCertificate", 7},
    {"CCS_LoadPFXPrivateKeyWithPassword", 6}, {"CCS_LoadPFXCertificateWithPassword", 8},
    // Password-based encryption
    {"CCS_pbeEncrypt", 7}, {"CCS_pbeDecrypt", 7}, {"CCS_pbeShroudPrivateKey", 6}, {"CCS_pbeUnshroudPrivateKey", 8},
    {"CCS_pbeSign", 7}, {"CCS_pbeVerify", 7},
    // Packet signing
    {"CCS_PacketSignInit", 3}, {"CCS_PacketSign", 6}, {"CCS_PacketReSign", 6}, {"CCS_PacketReplySign", 6},
    // TLS support
    {"SSL_CalcMAC", 7}, {"SSL_ComputeKeys", 3}, {"SSL_DestroySSLKeys", 1}, {"SSL_GenerateClientNonce", 3},
    {"SSL_GenerateServerNonce", 3}, {"SSL_GenerateSessionID", 3}, {"SSL_GetHandshakeHashes", 5},
    {"SSL_PKCS1_PrivateDecrypt", 4}, {"SSL_PKCS1_PublicEncrypt", 3},
    // Information and random numbers
    {"CCS_GetInfo", 3}, {"CCS_GetAlgorithmInfo", 2}, {"CCS_GetAlgorithmList", 2}, {"CCS_GetMoreAlgorithmInfo", 4},
    {"CCS_GetKMStrength", 1}, {"CCS_GetPolicyInfo", 7}, {"CCS_GetRandom", 3},
};

// "CCS_Digest" forwards to "CCSX_Digest", "SSL_CalcMAC" to "SSLX_CalcMAC".
std::string ServiceOf(const std::string& wrapper) {
  // Inserts X before the first underscore, for example CCS_pbeEncrypt becomes CCSX_pbeEncrypt;
  // every listed name has an underscore, since without one substr(npos) would throw
  // std::out_of_range.
  const std::size_t underscore = wrapper.find('_');
  return wrapper.substr(0, underscore) + "X" + wrapper.substr(underscore);
}

// Every documented operation has a wrapper taking its documented number of
// words, and there is no wrapper beyond them.
TEST(WrapperWords, WrappersAreTheDocumentedOperationSet) {
  // Both maps are keyed by service name, so documented and built entries meet on the same key;
  // emplace returns false in second on a duplicate, which is reported.
  std::map<std::string, std::size_t> documented;
  for (const auto& d : kDocumented) {
    EXPECT_TRUE(documented.emplace(ServiceOf(d.name), d.words).second) << "listed twice: " << d.name;
  }
  std::map<std::string, std::size_t> built;
  for (const auto& wrapper : ccs::test::AllWrappers()) {
    EXPECT_TRUE(built.emplace(wrapper.service, wrapper.words).second) << "built twice: " << wrapper.service;
  }
  // Checked in both directions, this loop for documented operations with no wrapper or the wrong
  // word count, the next for wrappers no documented operation accounts for, so the two sets must
  // be equal.
  for (const auto& [service, words] : documented) {
    const auto found = built.find(service);
    if (found == built.end()) {
      ADD_FAILURE() << "no wrapper forwards to " << service;
      continue;
    }
    EXPECT_EQ(found->second, words) << "words of the wrapper forwarding to " << service;
  }
  for (const auto& [service, words] : built) {
    EXPECT_EQ(documented.count(service), 1u) << "a wrapper forwards to " << service << ", not a documented operation";
  }
}

// Distinct words; on a 64-bit build each has its upper half set too, so that a
// word cut to 32 bits on its way through shows.
CCS_Word Word(std::size_t i) {
  // For example i = 0 gives 0x5A010101 and i = 9 gives 0x5A0A0A0A; the multiplier puts i + 1 in
  // each low byte, so the ten words differ. Two 16-bit shifts are used as in FoldAddress, since a
  // single 32-bit shift is undefined when CCS_Word is 32 bits.
  const CCS_Word low = 0x5A000000u | static_cast<CCS_Word>((i + 1) * 0x01010101u & 0x00FFFFFFu);
  if constexpr (sizeof(CCS_Word) > 4) return low | ((low << 16) << 16);
  return low;
}

TEST(WrapperWords, EveryWrapperPassesTheModuleFirstAndTheCallersWordsInOrder) {
  int caller = 0;
  ASSERT_EQ(CCS_Init(&caller), 0);
  CCS_Word words[10];
  for (std::size_t i = 0; i < 10; ++i) words[i] = Word(i);

  for (const auto& wrapper : ccs::test::AllWrappers()) {
    SCOPED_TRACE(wrapper.service);
    // Cleared first so that a wrapper reaching no operation shows as a mismatch rather than
    // matching the previous wrapper's record.
    last = Received{};
    ASSERT_EQ(wrapper.call(words), 0);
    EXPECT_EQ(last.operation, wrapper.service);
    EXPECT_EQ(last.module, registered);
    // The recorded words must equal exactly what carried picks from the ten words, and their count
    // the documented count.
    EXPECT_EQ(last.words, wrapper.carried(words));
    EXPECT_EQ(last.words.size(), wrapper.words);
  }
  CCS_ShutdownAll();
}

TEST(WrapperWords, PassThroughWordsAndAddressesArriveWhole) {
  int caller = 0;
  ASSERT_EQ(CCS_Init(&caller), 0);
  // Ten words, the widest pass-through operation.
  ASSERT_EQ(CCS_KeyExchangePhase2(Word(0), Word(1), Word(2), Word(3), Word(4), Word(5), Word(6), Word(7), Word(8),
                                  Word(9)),
            0);
  ASSERT_EQ(last.words.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(last.words[i], Word(i)) << "word " << i + 1;

  std::uint32_t context = 0;
  // The second word is the address passed in, compared whole, so an address cut to 32 bits on a
  // 64-bit build would show.
  ASSERT_EQ(CCS_CreateContext(0, &context), 0);
  EXPECT_EQ(last.words[1], reinterpret_cast<CCS_Word>(&context));
  CCS_ShutdownAll();
}

TEST(WrapperWords, CalcMacFourthArgumentArrivesAsAnUnsigned8BitValue) {
  int caller = 0;
  ASSERT_EQ(CCS_Init(&caller), 0);
  // 200 is above 127, so converting it through a signed 8-bit value on its way would turn it into
  // a different word; word 4 checks that the argument after it is not shifted.
  ASSERT_EQ(SSL_CalcMAC(1, 2, 3, 200, 5, 6, 7), 0);
  ASSERT_EQ(last.words.size(), 7u);
  EXPECT_EQ(last.words[3], CCS_Word{200});
  EXPECT_EQ(last.words[4], CCS_Word{5});
  CCS_ShutdownAll();
}

}  // namespace
