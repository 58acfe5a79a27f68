/*
 * Builds the answer records and encoded digests the tests hand to the client. Each ...For function
 * computes its digest or response with the reference primitives, places the pieces into a method
 * record through Fill, and serializes it with the method's encoder through Encoded. Encoded
 * digests wrap such bytes behind the marker and a type byte, as hex text or, for Vesk Pelu, as
 * F3-escaped fields. Misuse of any helper ends the program instead of returning a partial record.
 */
#include "tests/support/answers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "method/answer_records.h"
#include "method/wire.h"
#include "tests/support/reference.h"

namespace wistra::test {
namespace {

constexpr std::uint8_t kMarker[] = {0xFF, 0xFE, 0xFE, 0xFF};

[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "test answers: %s\n", what);
  std::abort();
}

// Copies bytes into a record field of exactly their size.
template <std::size_t N>
void Fill(std::uint8_t (&field)[N], std::span<const std::uint8_t> bytes) {
  // Fewer bytes than N fill only the front of the field; more would overrun it, so they end the
  // program.
  if (bytes.size() > N) Misuse("more bytes than the record field holds");
  std::copy(bytes.begin(), bytes.end(), field);
}

// Runs the encoder over a buffer of exactly size bytes and aborts unless it reports writing all of
// them, so each record comes back at its full length.
template <typename Record>
Bytes Encoded(const Record& record, std::size_t (*encode)(const Record&, std::span<std::uint8_t>),
              std::size_t size) {
  Bytes out(size);
  if (encode(record, out) != size) Misuse("a record did not encode");
  return out;
}

}  // namespace

Bytes ChapAnswer(std::uint8_t id, std::span<const std::uint8_t> challenge, std::uint32_t challengeLen,
                 std::span<const std::uint8_t> response, std::uint32_t responseLen) {
  chapAnswer chap;
  chap.id = id;
  Fill(chap.challenge, challenge);
  chap.challengeLen = challengeLen;
  Fill(chap.response, response);
  chap.responseLen = responseLen;
  return Encoded(chap, EncodeChapAnswer, chapAnswer::kSize);
}

Bytes ChapAnswerFor(std::string_view password, std::uint8_t id, std::span<const std::uint8_t> challenge) {
  // With id 9 and a 16-byte challenge, the hash input is the id byte, the password's bytes, then
  // the 16 challenge bytes; the response is the 16-byte MD5.
  const Bytes response = reference::Md5(reference::Join({Bytes{id}, reference::Of(password), challenge}));
  return ChapAnswer(id, challenge, static_cast<std::uint32_t>(challenge.size()), response,
                    static_cast<std::uint32_t>(response.size()));
}

Bytes MsChapAnswerFor(std::string_view password, std::span<const std::uint8_t> challenge8) {
  MsChapAnswer ms;
  Fill(ms.challenge, challenge8);
  Fill(ms.ntResponse, reference::DesResponse(reference::NtHash(password), challenge8));
  ms.challengeLength = 8;
  ms.flags = MsChapAnswer::kFlagUseNt;
  return Encoded(ms, EncodeMsChapAnswer, MsChapAnswer::kSize);
}

Bytes CifsAnswerFor(std::string_view password, std::span<const std::uint8_t> challenge8) {
  CifsAnswer cifs;
  Fill(cifs.challenge, challenge8);
  Fill(cifs.response, reference::DesResponse(reference::NtHash(password), challenge8));
  return Encoded(cifs, EncodeCifsAnswer, CifsAnswer::kSize);
}

Bytes AfpAnswerFor(std::string_view password, std::uint16_t uam, std::span<const std::uint8_t> serverRandom8,
                   std::span<const std::uint8_t> clientRandom8) {
  std::uint8_t key[8] = {};
  // The DES key is the password's first eight bytes, zero-padded, so characters past the eighth
  // change nothing.
  std::copy_n(password.begin(), std::min<std::size_t>(sizeof key, password.size()), key);
  if (uam == AfpAnswer::kUamTwoWayRandNum) {
    // For the two-way exchange each key byte is shifted left one bit, dropping its top bit; 'P'
    // (0x50) becomes 0xA0.
    for (std::uint8_t& k : key) k = static_cast<std::uint8_t>(k << 1);
  }
  AfpAnswer afp;
  afp.uam = uam;
  Fill(afp.serverRandom, serverRandom8);
  Fill(afp.clientProof, reference::DesBlock(key, serverRandom8));
  Fill(afp.clientRandom, clientRandom8);
  return Encoded(afp, EncodeAfpAnswer, AfpAnswer::kSize);
}

Bytes VeskPeluAnswerFor(std::span<const std::uint8_t> passwordDigest, std::span<const std::uint8_t> salt4,
                        std::span<const std::uint8_t> dataA, std::span<const std::uint8_t> dataB) {
  // The digest takes dataB before dataA, the reverse of the order they are passed in.
  const Bytes expected = reference::Sha1(reference::Join({passwordDigest, dataB, dataA}));
  VeskPeluAnswer pelu;
  Fill(pelu.salt, salt4);
  pelu.expectedLength = static_cast<std::int32_t>(expected.size());
  Fill(pelu.expectedDigest, expected);
  pelu.dataALength = static_cast<std::int32_t>(dataA.size());
  Fill(pelu.dataA, dataA);
  pelu.dataBLength = static_cast<std::int32_t>(dataB.size());
  Fill(pelu.dataB, dataB);
  return Encoded(pelu, EncodeVeskPeluAnswer, VeskPeluAnswer::kSize);
}

Bytes HedraPivoAnswer(std::span<const std::uint8_t> keyReference4, std::span<const std::uint8_t> salt4,
                      std::span<const std::uint8_t> encrypted) {
  wistra::HedraPivoAnswer hedra;
  Fill(hedra.keyReference, keyReference4);
  Fill(hedra.salt, salt4);
  hedra.encryptedLength = static_cast<std::uint32_t>(encrypted.size());
  hedra.encrypted = encrypted;
  return Encoded(hedra, EncodeHedraPivoAnswer, wistra::HedraPivoAnswer::kHeadSize + encrypted.size());
}

Bytes HedraPivoAnswerFor(CCS_Word broker, std::string_view password, std::span<const std::uint8_t> keyReference4,
                         std::span<const std::uint8_t> salt4) {
  const Bytes galt = reference::Galt(salt4, password);
  std::uint32_t length = 0;
  // The first call passes no buffer and zero capacity and serves only for the length it writes;
  // the second encrypts into a buffer of that length.
  ATX_EncryptWithSecretKey(broker, static_cast<std::uint32_t>(galt.size()), galt.data(),
                           static_cast<std::uint32_t>(keyReference4.size()), keyReference4.data(), 0, &length, nullptr);
  Bytes encrypted(length);
  if (ATX_EncryptWithSecretKey(broker, static_cast<std::uint32_t>(galt.size()), galt.data(),
                               static_cast<std::uint32_t>(keyReference4.size()), keyReference4.data(), length, &length,
                               encrypted.data()) != 0) {
    return {};
  }
  // The second call may report fewer bytes than the first, so the buffer is trimmed to match.
  encrypted.resize(length);
  return HedraPivoAnswer(keyReference4, salt4, encrypted);
}

Bytes EncodedDigest(std::uint8_t type, std::span<const std::uint8_t> text) {
  return reference::Join({kMarker, Bytes{type}, text});
}

Bytes HexEncodedDigest(std::uint8_t type, std::span<const std::uint8_t> record, HexCase letters) {
  return EncodedDigest(type, reference::Of(Hex(record, letters)));
}

Bytes F3Escaped(std::span<const std::uint8_t> raw) {
  Bytes out;
  for (const std::uint8_t b : raw) {
    // Only zero and 0xF3 are escaped: 0x00 becomes F3 01 and 0xF3 becomes F3 F4, so the output
    // holds no zero byte and every 0xF3 starts a pair.
    if (b == 0 || b == 0xF3) {
      out.push_back(0xF3);
      out.push_back(static_cast<std::uint8_t>(b + 1));
    } else {
      out.push_back(b);
    }
  }
  return out;
}

Bytes VeskPeluEncodedDigest(std::span<const std::uint8_t> record) {
  VeskPeluAnswer pelu;
  if (!DecodeVeskPeluAnswer(record, &pelu) || !pelu.LengthsFit()) Misuse("not a Vesk Pelu record");
  // The 16-byte head is the salt at offset 0, then the expected, dataA and dataB lengths as
  // little-endian 32-bit words at offsets 4, 8 and 12.
  Bytes head(16);
  std::copy(std::begin(pelu.salt), std::end(pelu.salt), head.begin());
  reference::PutLe32(head, 4, static_cast<std::uint32_t>(pelu.expectedLength));
  reference::PutLe32(head, 8, static_cast<std::uint32_t>(pelu.dataALength));
  reference::PutLe32(head, 12, static_cast<std::uint32_t>(pelu.dataBLength));
  return EncodedDigest(static_cast<std::uint8_t>(HASH_VESK_PELU),
                       F3Escaped(reference::Join({head, pelu.Expected(), pelu.DataA(), pelu.DataB()})));
}

}  // namespace wistra::test
