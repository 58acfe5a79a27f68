// Answer records as the client's host hands them over, made from a password:
// laid out with the method's own record definitions (method/answer_records.h,
// whose byte positions the method's tests check against the exchange), filled
// with digests and responses from the independent primitives of reference.h.
// Also the encoded digests that carry such records as text.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "ccs/ccsx.h"
#include "tests/support/hex.h"

namespace wistra::test {

// --- Records -----------------------------------------------------------------------

// A CHAP record with every field as given.
Bytes ChapAnswer(std::uint8_t id, std::span<const std::uint8_t> challenge, std::uint32_t challengeLen,
                 std::span<const std::uint8_t> response, std::uint32_t responseLen);
// The CHAP record a peer that knows password sends: MD5(id ‖ password ‖ challenge).
Bytes ChapAnswerFor(std::string_view password, std::uint8_t id, std::span<const std::uint8_t> challenge);
// The MS-CHAP record of the NT variant: the 8-byte challenge and the NT response
// to it, challenge length 8, every other byte zero.
Bytes MsChapAnswerFor(std::string_view password, std::span<const std::uint8_t> challenge8);
// The CIFS record: the 8-byte challenge and the response made with the NT hash.
Bytes CifsAnswerFor(std::string_view password, std::span<const std::uint8_t> challenge8);
// The AFP record of method uam (2, or 3 for the two-way exchange, whose key
// bytes are shifted): the server random, the client's proof of it, the client
// random (zeros when none is given) and a server proof of zeros.
Bytes AfpAnswerFor(std::string_view password, std::uint16_t uam, std::span<const std::uint8_t> serverRandom8,
                   std::span<const std::uint8_t> clientRandom8 = {});
// The Vesk Pelu record: expectedDigest = SHA-1(passwordDigest ‖ dataB ‖ dataA),
// passwordDigest being SHA-1 of the password or its Galt hash under salt.
Bytes VeskPeluAnswerFor(std::span<const std::uint8_t> passwordDigest, std::span<const std::uint8_t> salt4,
                        std::span<const std::uint8_t> dataA, std::span<const std::uint8_t> dataB);
// The Hedra Pivo record: key reference, salt, the encrypted digest's length, and
// the encrypted digest.
Bytes HedraPivoAnswer(std::span<const std::uint8_t> keyReference4, std::span<const std::uint8_t> salt4,
                      std::span<const std::uint8_t> encrypted);
// The Hedra Pivo record another front end of the client's host makes through
// broker (an open handle of its own, sharing the broker's key): the broker's
// encryption of the password's Galt hash under salt. Empty when the broker
// refuses.
Bytes HedraPivoAnswerFor(CCS_Word broker, std::string_view password, std::span<const std::uint8_t> keyReference4,
                         std::span<const std::uint8_t> salt4);

// --- Encoded digests ---------------------------------------------------------------

// The marker, the type byte, then text.
Bytes EncodedDigest(std::uint8_t type, std::span<const std::uint8_t> text);
// A record as two hexadecimal digits per byte (types 7, 9 and 10).
Bytes HexEncodedDigest(std::uint8_t type, std::span<const std::uint8_t> record, HexCase letters = HexCase::kUpper);
// Bytes as the type 11 text carries them: a zero byte or 0xF3 becomes 0xF3 and
// the byte plus one.
Bytes F3Escaped(std::span<const std::uint8_t> raw);
// A Vesk Pelu record (its 124 bytes) as type 11 text: the salt and the three
// length words, then the valid bytes of each field.
Bytes VeskPeluEncodedDigest(std::span<const std::uint8_t> record);

}  // namespace wistra::test
