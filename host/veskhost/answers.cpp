/*
 * Builds answer records of each AnswerKind from a typed password. BuildAnswer dispatches to one
 * builder per kind. Each builder takes or checks a challenge through ChallengeOf, computes the
 * response with Nettle's MD4, MD5, SHA-1 or DES, and encodes the record through Encoded. Hashes,
 * keys and contexts are cleared with explicit_bzero once used. The Hedra Pivo kind also passes its
 * Galt digest through BrokerEncrypt, which opens the token broker, asks for the needed size, fills
 * the output and closes the broker.
 */
#include "host/veskhost/answers.h"

#include <nettle/des.h>
#include <nettle/md4.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <string.h>

#include <cctype>

#include "ccs/ccsx.h"
#include "method/answer_records.h"
#include "method/status.h"
#include "method/wire.h"
#include "platform/tarn/tarn_host.h"
#include "host/veskhost/cli.h"

namespace veskhost {

namespace {

constexpr std::size_t kChapChallengeSize = 16;  // what a dial-in server commonly sends
constexpr std::size_t kBlock = 8;               // DES block: MS-CHAP and CIFS challenges, AFP randoms
// Vesk Pelu uses this size both for its default data and for the random dataB it always generates.
constexpr std::size_t kPeluDataSize = 16;
// LmHash cuts or zero-pads passwords to this length, which it then splits into two 7-byte DES
// keys.
constexpr std::size_t kLmPasswordSize = 14;

struct Named {
  const char* name;
  AnswerKind kind;
};
// Both lookups scan this table linearly and take the first match; a kind absent here prints as
// "?".
constexpr Named kNames[] = {{"chap", AnswerKind::kChap},         {"mschap-nt", AnswerKind::kMsChapNt},
                            {"mschap-lm", AnswerKind::kMsChapLm}, {"cifs-nt", AnswerKind::kCifsNt},
                            {"cifs-lm", AnswerKind::kCifsLm},     {"afp", AnswerKind::kAfp},
                            {"afp2", AnswerKind::kAfp2},          {"vesk-pelu", AnswerKind::kVeskPelu},
                            {"hedra-pivo", AnswerKind::kHedraPivo}};

// Allocates size bytes, lets encode write into them, then shrinks to the length encode returns, so
// variable records such as Hedra Pivo end at their exact length.
template <typename Record, typename Encode>
Bytes Encoded(const Record& record, std::size_t size, Encode encode) {
  Bytes out(size);
  out.resize(encode(record, out));
  return out;
}

// The challenge given, or a random one of `size` bytes; `lo`..`hi` the sizes taken.
Bytes ChallengeOf(const std::optional<Bytes>& given, std::size_t size, std::size_t lo, std::size_t hi,
                  const char* what) {
  // With no challenge given, a random one of the default size is used. A given one must be lo..hi
  // bytes; the error shows "8" when lo equals hi and "1 to N" otherwise.
  if (!given) return RandomBytes(size);
  if (given->size() < lo || given->size() > hi) {
    const std::string range = lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi);
    throw Usage{std::string("--challenge: ") + what + " is " + range + " bytes, not " + std::to_string(given->size())};
  }
  return *given;
}

// MD4 of the password in UTF-16LE: the NT hash. Only characters the server's
// conversion takes (up to three UTF-8 bytes) can be hashed.
Bytes NtHash(const std::string& password) {
  Bytes units;
  // Decodes UTF-8 by its lead byte into 1-, 2- or 3-byte sequences. 4-byte leads and stray
  // continuation bytes throw. For example, é (C3 A9) gives cp = 0x03<<6 | 0x29 = 0xE9.
  for (std::size_t i = 0; i < password.size();) {
    const auto b = static_cast<unsigned char>(password[i]);
    std::uint32_t cp = 0;
    std::size_t n = 0;
    if (b < 0x80) cp = b, n = 1;
    else if ((b & 0xE0) == 0xC0) cp = b & 0x1F, n = 2;
    else if ((b & 0xF0) == 0xE0) cp = b & 0x0F, n = 3;
    else throw Usage{"--answer: the NT hash takes characters of up to three UTF-8 bytes; the password has another"};
    // A sequence cut off at the end of the password.
    if (i + n > password.size()) throw Usage{"--answer: the password is not UTF-8"};
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(password[i + k]);
      if ((c & 0xC0) != 0x80) throw Usage{"--answer: the password is not UTF-8"};
      cp = cp << 6 | (c & 0x3F);
    }
    // Each code point becomes one UTF-16LE unit, low byte first, e.g. 0xE9 becomes E9 00; the
    // three-byte limit keeps cp at or below 0xFFFF, so two bytes always hold it.
    units.push_back(static_cast<std::uint8_t>(cp & 0xFF));
    units.push_back(static_cast<std::uint8_t>(cp >> 8));
    i += n;
  }
  md4_ctx ctx;
  md4_init(&ctx);
  md4_update(&ctx, units.size(), units.data());
  Bytes hash(MD4_DIGEST_SIZE);
  md4_digest(&ctx, hash.size(), hash.data());
  explicit_bzero(&ctx, sizeof ctx);
  explicit_bzero(units.data(), units.size());
  return hash;
}

// DES of one block under the key whose top seven bits per byte come from 7 bytes.
void DesSeven(const std::uint8_t* seven, const std::uint8_t* in, std::uint8_t* out) {
  // Spreads the 56 bits of seven bytes over eight key bytes, seven bits at the top of each. For
  // example, seven[0]=0xFF and seven[1]=0x00 give key[0]=0xFE and key[1]=0x80. The low bit of each
  // byte is the parity bit.
  std::uint8_t key[8] = {
      static_cast<std::uint8_t>(seven[0] & 0xFE),
      static_cast<std::uint8_t>((seven[0] << 7) | (seven[1] >> 1)),
      static_cast<std::uint8_t>((seven[1] << 6) | (seven[2] >> 2)),
      static_cast<std::uint8_t>((seven[2] << 5) | (seven[3] >> 3)),
      static_cast<std::uint8_t>((seven[3] << 4) | (seven[4] >> 4)),
      static_cast<std::uint8_t>((seven[4] << 3) | (seven[5] >> 5)),
      static_cast<std::uint8_t>((seven[5] << 2) | (seven[6] >> 6)),
      static_cast<std::uint8_t>(seven[6] << 1),
  };
  des_ctx ctx;
  des_set_key(&ctx, key);  // weak keys encrypt all the same; parity is ignored
  des_encrypt(&ctx, kBlock, out, in);
  explicit_bzero(&ctx, sizeof ctx);
  explicit_bzero(key, sizeof key);
}

// The LAN Manager hash: the upper-cased password cut or padded to 14 bytes,
// each half the DES key of the published constant.
Bytes LmHash(const std::string& password) {
  // std::toupper upper-cases by the current C locale one byte at a time; bytes past 14 are dropped
  // and short passwords stay zero-filled.
  std::uint8_t padded[kLmPasswordSize] = {};
  for (std::size_t i = 0; i < password.size() && i < kLmPasswordSize; ++i) {
    padded[i] = static_cast<std::uint8_t>(std::toupper(static_cast<unsigned char>(password[i])));
  }
  static constexpr std::uint8_t kConstant[kBlock] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
  Bytes hash(16);
  // Each 7-byte half keys DES over the same constant, and the two 8-byte blocks form the 16-byte
  // hash.
  DesSeven(padded, kConstant, hash.data());
  DesSeven(padded + 7, kConstant, hash.data() + kBlock);
  explicit_bzero(padded, sizeof padded);
  return hash;
}

// The 24-byte response to an 8-byte challenge from a 16-byte hash.
void Response(const Bytes& hash16, const Bytes& challenge, std::uint8_t* out) {
  // Zero-pads the 16-byte hash to 21 bytes, three 7-byte DES keys. Each key encrypts the 8-byte
  // challenge into its own slice of out, so out must hold 24 bytes.
  std::uint8_t padded[21] = {};
  std::copy(hash16.begin(), hash16.end(), padded);
  for (int i = 0; i < 3; ++i) DesSeven(padded + 7 * i, challenge.data(), out + kBlock * i);
  explicit_bzero(padded, sizeof padded);
}

// Digests the parts as if concatenated, in the order given.
Bytes Sha1(std::initializer_list<std::span<const std::uint8_t>> parts) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  for (auto p : parts) sha1_update(&ctx, p.size(), p.data());
  Bytes d(SHA1_DIGEST_SIZE);
  sha1_digest(&ctx, d.size(), d.data());
  explicit_bzero(&ctx, sizeof ctx);
  return d;
}

// The response is MD5 over a random one-byte id, the password and the challenge, in that order;
// the default challenge is 16 bytes.
BuiltAnswer Chap(const std::string& password, const std::optional<Bytes>& given) {
  BuiltAnswer out{static_cast<std::uint32_t>(wistra::HASH_CHAP), {}, {}};
  out.challenge = ChallengeOf(given, kChapChallengeSize, 1, wistra::chapAnswer::kMaxField, "a CHAP challenge");
  wistra::chapAnswer a;
  a.id = RandomBytes(1)[0];
  std::copy(out.challenge.begin(), out.challenge.end(), a.challenge);
  a.challengeLen = static_cast<std::uint32_t>(out.challenge.size());
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, 1, &a.id);
  md5_update(&ctx, password.size(), BytesOf(password));
  md5_update(&ctx, out.challenge.size(), out.challenge.data());
  md5_digest(&ctx, MD5_DIGEST_SIZE, a.response);
  explicit_bzero(&ctx, sizeof ctx);
  a.responseLen = MD5_DIGEST_SIZE;
  out.record = Encoded(a, wistra::chapAnswer::kSize, wistra::EncodeChapAnswer);
  return out;
}

BuiltAnswer MsChap(const std::string& password, const std::optional<Bytes>& given, bool nt) {
  BuiltAnswer out{static_cast<std::uint32_t>(wistra::HASH_MSCHAP), {}, {}};
  out.challenge = ChallengeOf(given, kBlock, kBlock, kBlock, "an MS-CHAP challenge");
  wistra::MsChapAnswer a;
  std::copy(out.challenge.begin(), out.challenge.end(), a.challenge);
  a.challengeLength = kBlock;
  // Only the NT form sets the flag, and the response goes into ntResponse or lmResponse to match,
  // leaving the other field as constructed.
  a.flags = nt ? wistra::MsChapAnswer::kFlagUseNt : 0;
  Bytes hash = nt ? NtHash(password) : LmHash(password);
  Response(hash, out.challenge, nt ? a.ntResponse : a.lmResponse);
  explicit_bzero(hash.data(), hash.size());
  out.record = Encoded(a, wistra::MsChapAnswer::kSize, wistra::EncodeMsChapAnswer);
  return out;
}

// The same DES response as MS-CHAP, but written to a single response field with no flag.
BuiltAnswer Cifs(const std::string& password, const std::optional<Bytes>& given, bool nt) {
  BuiltAnswer out{static_cast<std::uint32_t>(wistra::HASH_CIFS), {}, {}};
  out.challenge = ChallengeOf(given, kBlock, kBlock, kBlock, "a CIFS challenge");
  wistra::CifsAnswer a;
  std::copy(out.challenge.begin(), out.challenge.end(), a.challenge);
  Bytes hash = nt ? NtHash(password) : LmHash(password);
  Response(hash, out.challenge, a.response);
  explicit_bzero(hash.data(), hash.size());
  out.record = Encoded(a, wistra::CifsAnswer::kSize, wistra::EncodeCifsAnswer);
  return out;
}

// Encrypts the 8-byte server random under a key made from the password, writing the result to
// clientProof.
BuiltAnswer Afp(const std::string& password, const std::optional<Bytes>& given, bool twoWay) {
  BuiltAnswer out{static_cast<std::uint32_t>(wistra::HASH_AFP), {}, {}};
  out.challenge = ChallengeOf(given, kBlock, kBlock, kBlock, "an AFP server random");
  wistra::AfpAnswer a;
  a.uam = twoWay ? wistra::AfpAnswer::kUamTwoWayRandNum : wistra::AfpAnswer::kUamRandNum;
  std::copy(out.challenge.begin(), out.challenge.end(), a.serverRandom);
  // The key is the password's first 8 bytes, zero-padded; the two-way
  // exchange shifts each byte left by one.
  std::uint8_t key[kBlock] = {};
  for (std::size_t i = 0; i < password.size() && i < kBlock; ++i) {
    // In the two-way form the shift drops each byte's top bit: 'a' (0x61) becomes 0xC2.
    key[i] = static_cast<std::uint8_t>(twoWay ? password[i] << 1 : password[i]);
  }
  des_ctx ctx;
  des_set_key(&ctx, key);
  des_encrypt(&ctx, kBlock, a.clientProof, a.serverRandom);
  explicit_bzero(&ctx, sizeof ctx);
  explicit_bzero(key, sizeof key);
  // Only the two-way form carries a client random, made fresh here after the proof is computed.
  if (twoWay) {
    const Bytes clientRandom = RandomBytes(kBlock);
    std::copy(clientRandom.begin(), clientRandom.end(), a.clientRandom);
  }
  out.record = Encoded(a, wistra::AfpAnswer::kSize, wistra::EncodeAfpAnswer);
  return out;
}

// The given data may be 0 up to kFieldSize bytes; without it, 16 random bytes are used. dataB and
// the 4-byte salt are always random, and the salt does not enter the digest.
BuiltAnswer VeskPelu(const std::string& password, const std::optional<Bytes>& given) {
  BuiltAnswer out{static_cast<std::uint32_t>(wistra::HASH_VESK_PELU), {}, {}};
  out.challenge = ChallengeOf(given, kPeluDataSize, 0, wistra::VeskPeluAnswer::kFieldSize, "Vesk Pelu data");
  const Bytes dataB = RandomBytes(kPeluDataSize);
  const Bytes salt = RandomBytes(4);
  wistra::VeskPeluAnswer a;
  std::copy(salt.begin(), salt.end(), a.salt);
  std::copy(out.challenge.begin(), out.challenge.end(), a.dataA);
  a.dataALength = static_cast<std::int32_t>(out.challenge.size());
  std::copy(dataB.begin(), dataB.end(), a.dataB);
  a.dataBLength = static_cast<std::int32_t>(dataB.size());
  // SHA-1(SHA-1(password) ‖ dataB ‖ dataA), the digest's first form.
  Bytes inner = Sha1({std::span<const std::uint8_t>(BytesOf(password), password.size())});
  const Bytes expected = Sha1({inner, dataB, out.challenge});
  // The inner digest of the password is cleared once the outer digest no longer needs it.
  explicit_bzero(inner.data(), inner.size());
  std::copy(expected.begin(), expected.end(), a.expectedDigest);
  a.expectedLength = static_cast<std::int32_t>(expected.size());
  out.record = Encoded(a, wistra::VeskPeluAnswer::kSize, wistra::EncodeVeskPeluAnswer);
  return out;
}

BuiltAnswer HedraPivo(const std::string& password, const std::optional<Bytes>& given,
                      const std::optional<std::string>& brokerKeyFile) {
  // Checked before any random bytes are drawn or the salt is checked.
  if (!brokerKeyFile) throw Usage{"--answer hedra-pivo: needs --broker-key, the key the token broker encrypts under"};
  BuiltAnswer out{static_cast<std::uint32_t>(wistra::HASH_HEDRA_PIVO), {}, {}};
  // The salt must be exactly kGaltSaltSize bytes; by default it is random.
  out.challenge = ChallengeOf(given, tarn::kGaltSaltSize, tarn::kGaltSaltSize, tarn::kGaltSaltSize, "a Galt salt");
  const Bytes keyRef = RandomBytes(wistra::HedraPivoAnswer::kKeyReferenceSize);
  Bytes galt(tarn::kGaltHashSize);
  TarnHost_GaltHash(out.challenge.data(), BytesOf(password), static_cast<std::uint32_t>(password.size()), galt.data());
  Bytes encrypted;
  std::string error;
  const bool ok = BrokerEncrypt(*brokerKeyFile, galt, keyRef, &encrypted, &error);
  // The Galt digest is cleared whether or not the broker succeeded. A broker failure is thrown as
  // EnvironmentFailure, not Usage.
  explicit_bzero(galt.data(), galt.size());
  if (!ok) throw EnvironmentFailure{error};
  wistra::HedraPivoAnswer a;
  std::copy(keyRef.begin(), keyRef.end(), a.keyReference);
  std::copy(out.challenge.begin(), out.challenge.end(), a.salt);
  a.encryptedLength = static_cast<std::uint32_t>(encrypted.size());
  a.encrypted = encrypted;
  // The record's length is its fixed head plus however many bytes the broker returned.
  out.record = Encoded(a, wistra::HedraPivoAnswer::kHeadSize + encrypted.size(), wistra::EncodeHedraPivoAnswer);
  return out;
}

}  // namespace

std::optional<AnswerKind> AnswerKindNamed(const std::string& name) {
  for (const Named& n : kNames) {
    if (name == n.name) return n.kind;
  }
  return std::nullopt;
}

const char* AnswerKindName(AnswerKind kind) {
  for (const Named& n : kNames) {
    if (kind == n.kind) return n.name;
  }
  return "?";
}

// The switch has a case for each enumerator; the throw is reached only for a value outside them.
BuiltAnswer BuildAnswer(AnswerKind kind, const std::string& password, const std::optional<Bytes>& challenge,
                        const std::optional<std::string>& brokerKeyFile) {
  switch (kind) {
    case AnswerKind::kChap: return Chap(password, challenge);
    case AnswerKind::kMsChapNt: return MsChap(password, challenge, true);
    case AnswerKind::kMsChapLm: return MsChap(password, challenge, false);
    case AnswerKind::kCifsNt: return Cifs(password, challenge, true);
    case AnswerKind::kCifsLm: return Cifs(password, challenge, false);
    case AnswerKind::kAfp: return Afp(password, challenge, false);
    case AnswerKind::kAfp2: return Afp(password, challenge, true);
    case AnswerKind::kVeskPelu: return VeskPelu(password, challenge);
    case AnswerKind::kHedraPivo: return HedraPivo(password, challenge, brokerKeyFile);
  }
  throw Usage{"--answer: unknown kind"};
}

bool BrokerEncrypt(const std::string& keyFile, const Bytes& hash, const Bytes& keyRef, Bytes* out,
                   std::string* error) {
  // The key file name is handed over before the broker is opened.
  if (TarnHost_SetBrokerKeyFile(keyFile.c_str()) != 0) {
    *error = "broker key file name too long";
    return false;
  }
  // Static, so the handle's address stays the same between calls.
  static int brokerHandle;  // only its address is used, as the modules do
  const CCS_Word handle = reinterpret_cast<CCS_Word>(&brokerHandle);
  if (ATBX_OpenATB(handle) == 0) {
    *error = "the token broker did not open with key file " + keyFile;
    return false;
  }
  std::uint32_t needed = 0;
  // The first call passes a zero-size buffer only to learn the needed size in needed.
  std::int32_t rc = ATX_EncryptWithSecretKey(handle, static_cast<std::uint32_t>(hash.size()), hash.data(),
                                             static_cast<std::uint32_t>(keyRef.size()), keyRef.data(), 0, &needed,
                                             nullptr);
  // Only success or buffer-too-small leads to a second call, which fills a buffer of the reported
  // size; out is then trimmed to what that call reports. Any other status leaves out untouched.
  if (rc == 0 || rc == wistra::kStatusBufferTooSmall) {
    out->assign(needed, 0);
    rc = ATX_EncryptWithSecretKey(handle, static_cast<std::uint32_t>(hash.size()), hash.data(),
                                  static_cast<std::uint32_t>(keyRef.size()), keyRef.data(), needed, &needed,
                                  out->data());
    out->resize(needed);
  }
  // Reached on every path after a successful open, so the broker is closed whether encryption
  // worked or not.
  ATBX_CloseATB(handle);
  if (rc != 0) *error = "the token broker refused to encrypt: status " + std::to_string(rc);
  return rc == 0;
}

}  // namespace veskhost
