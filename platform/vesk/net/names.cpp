/*
 * Turns status codes and hash-type bytes into short names for people. The network statuses are
 * checked first, and every other code is handed to wistra::StatusName.
 */
#include "platform/vesk/net/names.h"

#include "method/status.h"
#include "platform/vesk/vesk.h"

namespace vesk::net {

const char* NetStatusName(std::int32_t status) {
  switch (status) {
    case kStatusMafWrongPair: return "message of the other pair";
    case kStatusMafTimedOut: return "timed out";
    case kStatusMafConnectionLost: return "connection lost";
    case kStatusMafProtocol: return "protocol error";
    case kStatusMafBusy: return "server busy";
    case kStatusMafBadHello: return "bad hello";
    case kStatusMafDirectoryUnavailable: return "directory unavailable";
    case kStatusMafStoreFailed: return "store failed";
    // Any code outside the network set falls through to the method's own names.
    default: return wistra::StatusName(status);
  }
}

const char* HashName(std::uint8_t type) {
  static const char* const kNames[] = {"type 0", "plain",  "sha1",      "md5",         "crypt", "chap",     "mschap",
                                       "cifs",   "salted sha1", "hedra pivo", "afp", "vesk pelu", "galt"};
  // The table holds 13 names, so types 0 to 12 index it, with 12 giving "galt", and 13 or more
  // give "unknown type".
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "unknown type";
}

}  // namespace vesk::net
