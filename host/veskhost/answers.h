// Direct-form answers built from a typed password, the way the front ends a
// client's host holds make them (a dial-in server's CHAP exchange, a Windows
// network's NT and LAN Manager responses, an AFP login, the token broker's
// encrypted Galt digest), so that a person need not build the records by hand.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "host/veskhost/hex.h"

namespace veskhost {

enum class AnswerKind { kChap, kMsChapNt, kMsChapLm, kCifsNt, kCifsLm, kAfp, kAfp2, kVeskPelu, kHedraPivo };
inline constexpr const char* kAnswerKinds =
    "chap, mschap-nt, mschap-lm, cifs-nt, cifs-lm, afp, afp2 (two-way), vesk-pelu, hedra-pivo (with --broker-key)";
std::optional<AnswerKind> AnswerKindNamed(const std::string& name);
const char* AnswerKindName(AnswerKind kind);

struct BuiltAnswer {
  std::uint32_t type = 0;  // the answerType it travels under
  Bytes record;            // attribute 6
  Bytes challenge;         // what it answers: the challenge, server random, data or salt
};

// The record for `password`. `challenge` replaces the random one (CHAP: 1 to
// 32 bytes; MS-CHAP, CIFS, AFP: 8; Vesk Pelu: its data, up to 36; Hedra Pivo:
// the Galt salt, 4). Hedra Pivo needs the broker's key file. Throws Usage.
BuiltAnswer BuildAnswer(AnswerKind kind, const std::string& password, const std::optional<Bytes>& challenge,
                        const std::optional<std::string>& brokerKeyFile);

// The token broker's encryption of hash ‖ keyRef under the key in keyFile, as
// another front end would make the encrypted digest of a client's answer.
bool BrokerEncrypt(const std::string& keyFile, const Bytes& hash, const Bytes& keyRef, Bytes* out,
                   std::string* error);

}  // namespace veskhost
