// Names for people of the hash types a "Password Hash" value may hold (a
// status's name is wistra::StatusName).
#pragma once
#include <cstdint>

namespace vesk::net {

// "salted sha1", "crypt", ...; "type N" for a type no method knows.
const char* HashName(std::uint8_t type);

}  // namespace vesk::net
