// Names for people: of statuses (the framework stand-in's own first) and of
// the hash types a "Password Hash" value may hold.
#pragma once
#include <cstdint>

namespace vesk::net {

// "server busy", "login failed", ...: the stand-in's network statuses, else
// the method's names (wistra::StatusName).
const char* NetStatusName(std::int32_t status);
// "salted sha1", "crypt", ...; "type N" for a type no method knows.
const char* HashName(std::uint8_t type);

}  // namespace vesk::net
