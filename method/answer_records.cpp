/*
 * Encodes and decodes the fixed-layout answer records and the two-entry multi-hash answer, field
 * by field, through ByteWriter and ByteReader. Each encoder puts the fields in layout order and
 * returns the byte count through Written. Each decoder reads the fields back in the same order and
 * stops at the first read that fails. The static_asserts tie that call order to the header's
 * offsets, so a moved put or read, or a changed size, stops the build instead of shifting every
 * later field.
 */
#include "method/answer_records.h"

namespace wistra {
namespace {

// The order of the reads and puts below is the layout; these say it is the one
// the offsets name.
static_assert(chapAnswer::kUnreadOffset + chapAnswer::kUnreadSize == chapAnswer::kChallengeOffset);
static_assert(chapAnswer::kChallengeOffset + chapAnswer::kMaxField == chapAnswer::kChallengeLenOffset);
// Each "+ 4" is the width of one 32-bit word as PutU32/ReadU32 or PutI32/ReadI32 move it. The "+
// 1" checks below stand for single-byte fields, and the "+ 2" for the 16-bit AFP uam.
static_assert(chapAnswer::kChallengeLenOffset + 4 == chapAnswer::kResponseOffset);
static_assert(chapAnswer::kResponseOffset + chapAnswer::kMaxField == chapAnswer::kResponseLenOffset);
static_assert(chapAnswer::kResponseLenOffset + 4 == chapAnswer::kSize);

static_assert(CifsAnswer::kChallengeOffset + CifsAnswer::kChallengeSize == CifsAnswer::kResponseOffset);
static_assert(CifsAnswer::kResponseOffset + CifsAnswer::kResponseSize == CifsAnswer::kSize);

static_assert(MsChapAnswer::kChallengeOffset + MsChapAnswer::kChallengeSize == MsChapAnswer::kChallengeUnreadOffset);
static_assert(MsChapAnswer::kChallengeUnreadOffset + MsChapAnswer::kChallengeUnreadSize ==
              MsChapAnswer::kLmResponseOffset);
static_assert(MsChapAnswer::kLmResponseOffset + MsChapAnswer::kResponseSize == MsChapAnswer::kNtResponseOffset);
static_assert(MsChapAnswer::kNtResponseOffset + MsChapAnswer::kResponseSize == MsChapAnswer::kLmHashHeadOffset);
static_assert(MsChapAnswer::kLmHashHeadOffset + MsChapAnswer::kLmHashHeadSize == MsChapAnswer::kNtHashOffset);
static_assert(MsChapAnswer::kNtHashOffset + MsChapAnswer::kNtHashSize == MsChapAnswer::kChallengeLengthOffset);
static_assert(MsChapAnswer::kChallengeLengthOffset + 1 == MsChapAnswer::kFlagsOffset);
static_assert(MsChapAnswer::kFlagsOffset + 1 == MsChapAnswer::kUnreadOffset);
static_assert(MsChapAnswer::kUnreadOffset + 1 == MsChapAnswer::kSize);

static_assert(AfpAnswer::kUamOffset + 2 == AfpAnswer::kUnreadOffset);
static_assert(AfpAnswer::kUnreadOffset + AfpAnswer::kUnreadSize == AfpAnswer::kServerRandomOffset);
static_assert(AfpAnswer::kServerRandomOffset + AfpAnswer::kBlockSize == AfpAnswer::kClientProofOffset);
static_assert(AfpAnswer::kClientProofOffset + AfpAnswer::kBlockSize == AfpAnswer::kClientRandomOffset);
static_assert(AfpAnswer::kClientRandomOffset + AfpAnswer::kBlockSize == AfpAnswer::kServerProofOffset);
static_assert(AfpAnswer::kServerProofOffset + AfpAnswer::kBlockSize == AfpAnswer::kSize);

static_assert(HedraPivoAnswer::kKeyReferenceOffset + HedraPivoAnswer::kKeyReferenceSize ==
              HedraPivoAnswer::kSaltOffset);
static_assert(HedraPivoAnswer::kSaltOffset + HedraPivoAnswer::kSaltSize == HedraPivoAnswer::kEncryptedLengthOffset);
static_assert(HedraPivoAnswer::kEncryptedLengthOffset + 4 == HedraPivoAnswer::kEncryptedOffset);
// Hedra Pivo has no kSize: the chain ends at the head, because the encrypted part behind it is as
// long as its view.
static_assert(HedraPivoAnswer::kEncryptedOffset == HedraPivoAnswer::kHeadSize);

static_assert(VeskPeluAnswer::kSaltOffset + VeskPeluAnswer::kSaltSize == VeskPeluAnswer::kExpectedLengthOffset);
static_assert(VeskPeluAnswer::kExpectedLengthOffset + 4 == VeskPeluAnswer::kExpectedOffset);
static_assert(VeskPeluAnswer::kExpectedOffset + VeskPeluAnswer::kFieldSize == VeskPeluAnswer::kDataALengthOffset);
static_assert(VeskPeluAnswer::kDataALengthOffset + 4 == VeskPeluAnswer::kDataAOffset);
static_assert(VeskPeluAnswer::kDataAOffset + VeskPeluAnswer::kFieldSize == VeskPeluAnswer::kDataBLengthOffset);
static_assert(VeskPeluAnswer::kDataBLengthOffset + 4 == VeskPeluAnswer::kDataBOffset);
static_assert(VeskPeluAnswer::kDataBOffset + VeskPeluAnswer::kFieldSize == VeskPeluAnswer::kSize);

// A writer that failed anywhere gives 0, not a partial count, so a non-zero result always means a
// complete record.
std::size_t Written(const ByteWriter& w) { return w.ok() ? w.size() : 0; }

// Accepts 0 through 36 inclusive: 36 fits, while 37, -1 and INT32_MIN do not. The sign test comes
// first, so a negative length never reaches the size_t cast in Field.
bool FieldFits(std::int32_t length) {
  return length >= 0 && length <= static_cast<std::int32_t>(VeskPeluAnswer::kFieldSize);
}

}  // namespace

// Check this before Expected, DataA or DataB, since decoding stores the three lengths as read and
// Field cuts its span by them directly.
bool VeskPeluAnswer::LengthsFit() const {
  return FieldFits(expectedLength) && FieldFits(dataALength) && FieldFits(dataBLength);
}

// The unread bytes are put back as decoded, so a decode followed by an encode keeps them.
std::size_t EncodeChapAnswer(const chapAnswer& a, std::span<std::uint8_t> out) {
  ByteWriter w(out);
  w.PutU8(a.id);
  w.PutBytes(a.unread);
  w.PutBytes(a.challenge);
  w.PutU32(a.challengeLen);
  w.PutBytes(a.response);
  w.PutU32(a.responseLen);
  return Written(w);
}

std::size_t EncodeCifsAnswer(const CifsAnswer& a, std::span<std::uint8_t> out) {
  ByteWriter w(out);
  w.PutBytes(a.challenge);
  w.PutBytes(a.response);
  return Written(w);
}

std::size_t EncodeMsChapAnswer(const MsChapAnswer& a, std::span<std::uint8_t> out) {
  ByteWriter w(out);
  w.PutBytes(a.challenge);
  w.PutBytes(a.challengeUnread);
  w.PutBytes(a.lmResponse);
  w.PutBytes(a.ntResponse);
  w.PutBytes(a.lmHashHead);
  w.PutBytes(a.ntHash);
  w.PutU8(a.challengeLength);
  w.PutU8(a.flags);
  w.PutU8(a.unread);
  return Written(w);
}

// uam goes out as a little-endian 16-bit word: 0x0201 becomes the bytes 01 02.
std::size_t EncodeAfpAnswer(const AfpAnswer& a, std::span<std::uint8_t> out) {
  ByteWriter w(out);
  w.PutU16(a.uam);
  w.PutBytes(a.unread);
  w.PutBytes(a.serverRandom);
  w.PutBytes(a.clientProof);
  w.PutBytes(a.clientRandom);
  w.PutBytes(a.serverProof);
  return Written(w);
}

// The encrypted view is written whole, so the count is 12 plus encrypted.size(). encryptedLength
// is written as stored and never compared with that size.
std::size_t EncodeHedraPivoAnswer(const HedraPivoAnswer& a, std::span<std::uint8_t> out) {
  ByteWriter w(out);
  w.PutBytes(a.keyReference);
  w.PutBytes(a.salt);
  w.PutU32(a.encryptedLength);
  w.PutBytes(a.encrypted);
  return Written(w);
}

std::size_t EncodeVeskPeluAnswer(const VeskPeluAnswer& a, std::span<std::uint8_t> out) {
  ByteWriter w(out);
  w.PutBytes(a.salt);
  w.PutI32(a.expectedLength);
  w.PutBytes(a.expectedDigest);
  w.PutI32(a.dataALength);
  w.PutBytes(a.dataA);
  w.PutI32(a.dataBLength);
  w.PutBytes(a.dataB);
  return Written(w);
}

// Count 2, then upcase 0, plain's length and plain, then upcase 1, upper's length and upper. With
// a 2-byte plain and a 1-byte upper that is 4 + 8 + 2 + 8 + 1 = 23 bytes, as
// MultiHashAnswerSize(2, 1) gives; a 22-byte out yields 0.
std::size_t EncodeMultiHashAnswer(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> upper,
                                  std::span<std::uint8_t> out) {
  ByteWriter w(out);
  w.PutU32(2);
  w.PutU32(0);
  w.PutU32(static_cast<std::uint32_t>(plain.size()));
  w.PutBytes(plain);
  w.PutU32(1);
  w.PutU32(static_cast<std::uint32_t>(upper.size()));
  w.PutBytes(upper);
  return Written(w);
}

// The size test comes first, so an answer of any other length, shorter or longer, fails before any
// field is read into *out.
bool DecodeChapAnswer(std::span<const std::uint8_t> answer, chapAnswer* out) {
  ByteReader r(answer);
  return answer.size() == chapAnswer::kSize && r.ReadU8(&out->id) && r.CopyBytes(out->unread) &&
         r.CopyBytes(out->challenge) && r.ReadU32(&out->challengeLen) && r.CopyBytes(out->response) &&
         r.ReadU32(&out->responseLen) && r.empty();
}

// Unlike CHAP, bytes behind the record are ignored here and in the MS-CHAP, AFP and Vesk Pelu
// decoders. A read that fails partway leaves the fields before it filled.
bool DecodeCifsAnswer(std::span<const std::uint8_t> answer, CifsAnswer* out) {
  ByteReader r(answer);
  return r.CopyBytes(out->challenge) && r.CopyBytes(out->response);
}

bool DecodeMsChapAnswer(std::span<const std::uint8_t> answer, MsChapAnswer* out) {
  ByteReader r(answer);
  return r.CopyBytes(out->challenge) && r.CopyBytes(out->challengeUnread) && r.CopyBytes(out->lmResponse) &&
         r.CopyBytes(out->ntResponse) && r.CopyBytes(out->lmHashHead) && r.CopyBytes(out->ntHash) &&
         r.ReadU8(&out->challengeLength) && r.ReadU8(&out->flags) && r.ReadU8(&out->unread);
}

bool DecodeAfpAnswer(std::span<const std::uint8_t> answer, AfpAnswer* out) {
  ByteReader r(answer);
  return r.ReadU16(&out->uam) && r.CopyBytes(out->unread) && r.CopyBytes(out->serverRandom) &&
         r.CopyBytes(out->clientProof) && r.CopyBytes(out->clientRandom) && r.CopyBytes(out->serverProof);
}

// encrypted is a view into answer, so answer must stay alive while it is used. The view is empty
// when answer is exactly the 12-byte head.
bool DecodeHedraPivoAnswer(std::span<const std::uint8_t> answer, HedraPivoAnswer* out) {
  ByteReader r(answer);
  if (!r.CopyBytes(out->keyReference) || !r.CopyBytes(out->salt) || !r.ReadU32(&out->encryptedLength)) return false;
  out->encrypted = r.rest();
  return true;
}

bool DecodeVeskPeluAnswer(std::span<const std::uint8_t> answer, VeskPeluAnswer* out) {
  ByteReader r(answer);
  return r.CopyBytes(out->salt) && r.ReadI32(&out->expectedLength) && r.CopyBytes(out->expectedDigest) &&
         r.ReadI32(&out->dataALength) && r.CopyBytes(out->dataA) && r.ReadI32(&out->dataBLength) &&
         r.CopyBytes(out->dataB);
}

}  // namespace wistra
