#include "method/status.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "method/maf.h"

namespace wistra {
namespace {

// Every status the tree names, the framework's included.
constexpr std::int32_t kNamed[] = {
    kStatusOk, kStatusNoMemory, kStatusNotSupported, kStatusLoginFailed, kStatusBadArgument, kStatusValueTooLong,
    kStatusRecordStatusZero, kStatusEmptyAnswerHeader, kStatusBadFirstDigit, kStatusBadSecondDigit,
    kStatusNoSuchValue, kStatusNoSuchAttribute, kStatusNoHash, kStatusNoAccess, kStatusNoObject,
    kStatusMafMessageTooLong, kStatusMafValueTooLong, kStatusMafPeerGone, kStatusMafBadHandle, kStatusMafBadArgument,
    kStatusMafStoreFailed, kStatusMafWrongPair, kStatusMafTimedOut, kStatusMafConnectionLost, kStatusMafProtocol,
    kStatusMafBusy, kStatusMafBadHello, kStatusMafDirectoryUnavailable, kStatusMafTooManyTries, kStatusMafSourceRefused,
    kStatusStartupAlreadyUp, kStatusFacadeDown, kStatusInvalidArgument, kStatusFacadeNoMemory, kStatusBadLength,
    kStatusCcsNotSupported, kStatusCcsBadHandle, kStatusCcsBadRecord, kStatusCcsUnknownAlgorithm,
    kStatusCcsOutputTooSmall, kStatusCcsNotInitialized, kStatusCcsBadInputLength, kStatusCcsNoMemory,
    kStatusCcsAlreadyRegistered, kStatusCcsCryptFailed, kStatusBufferTooSmall, kStatusBrokerNotOpen,
    kStatusAtbNotOpen, kStatusAtbBadArgument, kStatusAtbMismatch, kStatusAtbRandomFailed, kStatusOsaFailed,
};

TEST(StatusName, EveryNamedStatusHasANameOfItsOwn) {
  std::map<std::string, std::int32_t> seen;
  for (const std::int32_t status : kNamed) {
    SCOPED_TRACE(status);
    const std::string name = StatusName(status);
    EXPECT_NE(name, "unknown status");
    EXPECT_FALSE(name.empty());
    const auto [it, fresh] = seen.emplace(name, status);
    EXPECT_TRUE(fresh) << "\"" << name << "\" also names " << it->second;
  }
}

TEST(StatusName, NamesInPlainWords) {
  struct Case {
    std::int32_t status;
    const char* name;
  } const cases[] = {
      {0, "success"},
      {-1642, "login failed"},
      {-1636, "not supported"},
      {-1643, "bad argument"},
      {-1697, "no password value"},
      {-1651, "peer ended"},
      {57005, "second character not a digit or letter"},
      {-7, "unknown status"},
      {1, "unknown status"},
  };
  for (const Case& c : cases) EXPECT_STREQ(StatusName(c.status), c.name) << c.status;
}

}  // namespace
}  // namespace wistra
