// The answer records that travel behind an answerHeader, one definition for
// both modules: the client builds them from an encoded digest or passes them
// on, the server's checks read them. Each layout is its size and named offsets;
// every record is decoded and encoded through the bounded reader and writer,
// and a decode followed by an encode gives back every byte, unread ones too.
// Integers are little-endian (words, and the AFP method a 16-bit one).
//
// A record holds what the client's host made from the password (responses,
// proofs, digests) and, after some checks, the password's own hashes: each
// record type wipes itself when it goes out of scope.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "method/bytes.h"
#include "osa/secure.h"

namespace wistra {

// --- CHAP (76 bytes) -------------------------------------------------------------

struct chapAnswer {
  static constexpr std::size_t kSize = 76;
  static constexpr std::size_t kIdOffset = 0;
  static constexpr std::size_t kUnreadOffset = 1;
  static constexpr std::size_t kUnreadSize = 3;
  static constexpr std::size_t kChallengeOffset = 4;
  static constexpr std::size_t kChallengeLenOffset = 36;
  static constexpr std::size_t kResponseOffset = 40;
  static constexpr std::size_t kResponseLenOffset = 72;
  static constexpr std::size_t kMaxField = 32;

  std::uint8_t id = 0;
  std::uint8_t unread[kUnreadSize] = {};
  std::uint8_t challenge[kMaxField] = {};
  std::uint32_t challengeLen = 0;
  std::uint8_t response[kMaxField] = {};
  std::uint32_t responseLen = 0;

  ~chapAnswer() { osa::Wipe(this, sizeof *this); }
};

// --- CIFS (32 bytes) -------------------------------------------------------------

struct CifsAnswer {
  static constexpr std::size_t kSize = 32;
  static constexpr std::size_t kChallengeOffset = 0;
  static constexpr std::size_t kChallengeSize = 8;
  static constexpr std::size_t kResponseOffset = 8;
  static constexpr std::size_t kResponseSize = 24;

  std::uint8_t challenge[kChallengeSize] = {};
  std::uint8_t response[kResponseSize] = {};

  ~CifsAnswer() { osa::Wipe(this, sizeof *this); }
};

// --- MS-CHAP (91 bytes) ----------------------------------------------------------

struct MsChapAnswer {
  static constexpr std::size_t kSize = 91;
  static constexpr std::size_t kChallengeOffset = 0;
  static constexpr std::size_t kChallengeSize = 8;
  static constexpr std::size_t kChallengeUnreadOffset = 8;  // the rest of the challenge area
  static constexpr std::size_t kChallengeUnreadSize = 8;
  static constexpr std::size_t kLmResponseOffset = 16;
  static constexpr std::size_t kNtResponseOffset = 40;
  static constexpr std::size_t kResponseSize = 24;
  static constexpr std::size_t kLmHashHeadOffset = 64;
  static constexpr std::size_t kLmHashHeadSize = 8;
  static constexpr std::size_t kNtHashOffset = 72;
  static constexpr std::size_t kNtHashSize = 16;
  static constexpr std::size_t kChallengeLengthOffset = 88;
  static constexpr std::size_t kFlagsOffset = 89;
  static constexpr std::size_t kUnreadOffset = 90;
  static constexpr std::uint8_t kFlagUseNt = 0x01;  // the NT response is the one to check

  std::uint8_t challenge[kChallengeSize] = {};
  std::uint8_t challengeUnread[kChallengeUnreadSize] = {};
  std::uint8_t lmResponse[kResponseSize] = {};
  std::uint8_t ntResponse[kResponseSize] = {};
  std::uint8_t lmHashHead[kLmHashHeadSize] = {};  // written by the server on a match
  std::uint8_t ntHash[kNtHashSize] = {};          // written by the server on a match
  std::uint8_t challengeLength = 0;
  std::uint8_t flags = 0;
  std::uint8_t unread = 0;

  ~MsChapAnswer() { osa::Wipe(this, sizeof *this); }
};

// --- AFP (36 bytes) --------------------------------------------------------------

struct AfpAnswer {
  static constexpr std::size_t kSize = 36;
  static constexpr std::size_t kUamOffset = 0;
  static constexpr std::size_t kUnreadOffset = 2;
  static constexpr std::size_t kUnreadSize = 2;
  static constexpr std::size_t kServerRandomOffset = 4;
  static constexpr std::size_t kClientProofOffset = 12;
  static constexpr std::size_t kClientRandomOffset = 20;
  static constexpr std::size_t kServerProofOffset = 28;
  static constexpr std::size_t kBlockSize = 8;
  static constexpr std::uint16_t kUamRandNum = 2;
  static constexpr std::uint16_t kUamTwoWayRandNum = 3;

  std::uint16_t uam = 0;
  std::uint8_t unread[kUnreadSize] = {};
  std::uint8_t serverRandom[kBlockSize] = {};
  std::uint8_t clientProof[kBlockSize] = {};
  std::uint8_t clientRandom[kBlockSize] = {};
  std::uint8_t serverProof[kBlockSize] = {};  // written by the server on a match

  ~AfpAnswer() { osa::Wipe(this, sizeof *this); }
};

// --- Hedra Pivo (12-byte head, then the encrypted digest) ------------------------

struct HedraPivoAnswer {
  static constexpr std::size_t kHeadSize = 12;
  static constexpr std::size_t kKeyReferenceOffset = 0;
  static constexpr std::size_t kKeyReferenceSize = 4;
  static constexpr std::size_t kSaltOffset = 4;
  static constexpr std::size_t kSaltSize = 4;
  static constexpr std::size_t kEncryptedLengthOffset = 8;
  static constexpr std::size_t kEncryptedOffset = 12;

  std::uint8_t keyReference[kKeyReferenceSize] = {};
  std::uint8_t salt[kSaltSize] = {};
  std::uint32_t encryptedLength = 0;  // what the head says; the server does not read it
  // The encrypted digest: a view of everything behind the head, which the
  // broker reads by its own length header.
  std::span<const std::uint8_t> encrypted;

  ~HedraPivoAnswer() { osa::Wipe(this, sizeof *this); }
};

// --- Vesk Pelu (124 bytes) -------------------------------------------------------

struct VeskPeluAnswer {
  static constexpr std::size_t kSize = 124;
  static constexpr std::size_t kFieldSize = 36;  // each byte field
  static constexpr std::size_t kSaltOffset = 0;
  static constexpr std::size_t kSaltSize = 4;
  static constexpr std::size_t kExpectedLengthOffset = 4;
  static constexpr std::size_t kExpectedOffset = 8;
  static constexpr std::size_t kDataALengthOffset = 44;
  static constexpr std::size_t kDataAOffset = 48;
  static constexpr std::size_t kDataBLengthOffset = 84;
  static constexpr std::size_t kDataBOffset = 88;

  std::uint8_t salt[kSaltSize] = {};
  std::int32_t expectedLength = 0;
  std::uint8_t expectedDigest[kFieldSize] = {};
  std::int32_t dataALength = 0;
  std::uint8_t dataA[kFieldSize] = {};
  std::int32_t dataBLength = 0;
  std::uint8_t dataB[kFieldSize] = {};

  // True when every length field describes a part of its own 36-byte field.
  bool LengthsFit() const;
  // The valid bytes of each field; only when LengthsFit().
  std::span<const std::uint8_t> Expected() const { return Field(expectedDigest, expectedLength); }
  std::span<const std::uint8_t> DataA() const { return Field(dataA, dataALength); }
  std::span<const std::uint8_t> DataB() const { return Field(dataB, dataBLength); }

  ~VeskPeluAnswer() { osa::Wipe(this, sizeof *this); }

 private:
  static std::span<const std::uint8_t> Field(const std::uint8_t (&field)[kFieldSize], std::int32_t length) {
    return std::span<const std::uint8_t>(field).first(static_cast<std::size_t>(length));
  }
};

// --- Multi-hash answer: count, then per entry upcase, length and the bytes -------

inline constexpr std::size_t kMultiHashCountSize = 4;
inline constexpr std::size_t kMultiHashEntryHeaderSize = 8;  // upcase, length
// The size of the two-entry answer the client sends.
constexpr std::size_t MultiHashAnswerSize(std::size_t plainLength, std::size_t upperLength) {
  return kMultiHashCountSize + 2 * kMultiHashEntryHeaderSize + plainLength + upperLength;
}

// --- Encoding ---------------------------------------------------------------------
// Each writes the record's exact bytes at the start of out and returns the count
// written, or 0 when out is too small (nothing useful is left in out then).

std::size_t EncodeChapAnswer(const chapAnswer& answer, std::span<std::uint8_t> out);
std::size_t EncodeCifsAnswer(const CifsAnswer& answer, std::span<std::uint8_t> out);
std::size_t EncodeMsChapAnswer(const MsChapAnswer& answer, std::span<std::uint8_t> out);
std::size_t EncodeAfpAnswer(const AfpAnswer& answer, std::span<std::uint8_t> out);
// The head, then the encrypted digest as the record's view holds it.
std::size_t EncodeHedraPivoAnswer(const HedraPivoAnswer& answer, std::span<std::uint8_t> out);
std::size_t EncodeVeskPeluAnswer(const VeskPeluAnswer& answer, std::span<std::uint8_t> out);
// A two-entry multiHashAnswer: upcase 0 with plain, then upcase 1 with upper.
std::size_t EncodeMultiHashAnswer(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> upper,
                                  std::span<std::uint8_t> out);

// --- Decoding ---------------------------------------------------------------------
// Each reads the record from the start of answer: false when answer is too
// short to hold it (nothing useful is left in *out then). Bytes behind the
// record are not read, except where said.

// Only a message of exactly chapAnswer::kSize bytes.
bool DecodeChapAnswer(std::span<const std::uint8_t> answer, chapAnswer* out);
bool DecodeCifsAnswer(std::span<const std::uint8_t> answer, CifsAnswer* out);
bool DecodeMsChapAnswer(std::span<const std::uint8_t> answer, MsChapAnswer* out);
bool DecodeAfpAnswer(std::span<const std::uint8_t> answer, AfpAnswer* out);
// The head, and a view of everything behind it as the encrypted digest.
bool DecodeHedraPivoAnswer(std::span<const std::uint8_t> answer, HedraPivoAnswer* out);
bool DecodeVeskPeluAnswer(std::span<const std::uint8_t> answer, VeskPeluAnswer* out);

namespace answer_records_detail {
template <typename Byte, typename Verify>
int WalkMultiHash(std::span<Byte> message, Verify& verify) {
  if (message.size() <= kMultiHashCountSize) return 0;
  BasicByteReader<Byte> r(message);
  std::uint32_t count = 0;
  r.ReadU32(&count);
  std::uint32_t taken = 0;
  while (!r.empty() && taken < count) {
    if (r.remaining() < kMultiHashEntryHeaderSize + 1) break;  // the position would never move again
    std::uint32_t upcase = 0, length = 0;
    r.ReadU32(&upcase);
    r.ReadU32(&length);
    ++taken;
    std::span<Byte> bytes;
    if (!r.ReadBytes(length, &bytes)) continue;
    if (const int verdict = verify(upcase, bytes); verdict != 0) return verdict;
  }
  return 0;
}
}  // namespace answer_records_detail

// Walks a multiHashAnswer and returns the first entry verdict that is non-zero,
// or 0. verify(upcase, bytes) returns the verdict of one entry; bytes is a view
// into message, writable when message is. The walk: a message of 4 bytes or
// fewer gives 0; after the count, an entry needs at least 9 bytes left (else
// the walk ends), and an entry whose length runs past the end is passed over
// with the walk going on after its 8-byte head.
template <typename Verify>
int WalkMultiHashAnswer(std::span<const std::uint8_t> message, Verify&& verify) {
  return answer_records_detail::WalkMultiHash(message, verify);
}
template <typename Verify>
int WalkMultiHashAnswer(std::span<std::uint8_t> message, Verify&& verify) {
  return answer_records_detail::WalkMultiHash(message, verify);
}

}  // namespace wistra
