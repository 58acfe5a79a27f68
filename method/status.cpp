#include "method/status.h"

#include "method/maf.h"

namespace wistra {

const char* StatusName(std::int32_t status) {
  switch (status) {
    case kStatusOk: return "success";
    // The method's own.
    case kStatusNoMemory: return "no memory";
    case kStatusNotSupported: return "not supported";
    case kStatusLoginFailed: return "login failed";
    case kStatusBadArgument: return "bad argument";
    case kStatusValueTooLong: return "value too long";
    case kStatusRecordStatusZero: return "server record status 0";
    case kStatusEmptyAnswerHeader: return "empty answer header";
    case kStatusBadFirstDigit: return "first character not a digit or letter";
    case kStatusBadSecondDigit: return "second character not a digit or letter";
    // The framework's, and its stand-in's own.
    case kStatusNoSuchValue: return "no password value";
    case kStatusNoSuchAttribute: return "no such attribute";
    case kStatusNoHash: return "no Galt hash";
    case kStatusNoAccess: return "no access";
    case kStatusNoObject: return "no such object";
    case kStatusMafMessageTooLong: return "message too long";
    case kStatusMafValueTooLong: return "value does not fit";
    case kStatusMafPeerGone: return "peer ended";
    case kStatusMafBadHandle: return "no such attempt";
    case kStatusMafBadArgument: return "missing length or buffer";
    case kStatusMafStoreFailed: return "store failed";
    case kStatusMafWrongPair: return "message of the other pair";
    case kStatusMafTimedOut: return "timed out";
    case kStatusMafConnectionLost: return "connection lost";
    case kStatusMafProtocol: return "protocol error";
    case kStatusMafBusy: return "server busy";
    case kStatusMafBadHello: return "bad hello";
    case kStatusMafDirectoryUnavailable: return "directory unavailable";
    case kStatusMafTooManyTries: return "too many tries";
    case kStatusMafSourceRefused: return "source refused";
    // The facade's and the crypto service's.
    case kStatusStartupAlreadyUp: return "already up";
    case kStatusFacadeDown: return "crypto facade down";
    case kStatusInvalidArgument: return "invalid argument";
    case kStatusFacadeNoMemory: return "crypto facade out of memory";
    case kStatusBadLength: return "bad length";
    case kStatusCcsNotSupported: return "crypto operation not offered";
    case kStatusCcsBadHandle: return "no such crypto context or object";
    case kStatusCcsBadRecord: return "malformed crypto record";
    case kStatusCcsUnknownAlgorithm: return "unknown algorithm";
    case kStatusCcsOutputTooSmall: return "crypto output buffer too small";
    case kStatusCcsNotInitialized: return "no crypto operation started";
    case kStatusCcsBadInputLength: return "bad crypto input length";
    case kStatusCcsNoMemory: return "crypto service out of memory";
    case kStatusCcsAlreadyRegistered: return "module already registered";
    case kStatusCcsCryptFailed: return "crypt salt refused";
    // The token broker's.
    case kStatusBufferTooSmall: return "buffer too small";
    case kStatusBrokerNotOpen: return "broker not open";
    case kStatusAtbNotOpen: return "broker not open for this handle";
    case kStatusAtbBadArgument: return "bad broker argument";
    case kStatusAtbMismatch: return "encrypted values differ";
    case kStatusAtbRandomFailed: return "no random bytes";
    // The portability layer's.
    case kStatusOsaFailed: return "failed";
    default: return "unknown status";
  }
}

}  // namespace wistra
