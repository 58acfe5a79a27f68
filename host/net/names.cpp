/*
 * Maps a hash type byte to a readable name by indexing a fixed table; any byte past its end gets
 * one fallback string.
 */
#include "host/net/names.h"

namespace vesk::net {

const char* HashName(std::uint8_t type) {
  static const char* const kNames[] = {"type 0", "plain",  "sha1",      "md5",         "crypt", "chap",     "mschap",
                                       "cifs",   "salted sha1", "hedra pivo", "afp", "vesk pelu", "galt"};
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "unknown type";
}

}  // namespace vesk::net
