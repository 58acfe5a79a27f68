/*
 * Checks the DN escaping case by case, the factory's refusal of each option set that would not
 * give a verified TLS 1.3 bind, and that a bind to a listener that takes the connection but never
 * speaks ends at the worker's own time-out.
 */
#include "host/load/ldap_bind.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace vesk::load {
namespace {

// Characters with a meaning in a DN are escaped anywhere, a '#' only in first place and a space
// only first or last; control bytes and 0x7F become \XX in upper-case hex, and bytes from 0x80 up
// pass unchanged.
TEST(EscapeRdnValue, EscapesWhatADnGivesAMeaningTo) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"u0001", "u0001"},
      {"a,b+c", "a\\,b\\+c"},
      {"x=y;z", "x\\=y\\;z"},
      {"\"q\"<>\\", "\\\"q\\\"\\<\\>\\\\"},
      {"#lead", "\\#lead"},
      {"mid#dle", "mid#dle"},
      {" both ", "\\ both\\ "},
      {"in side", "in side"},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"tab\tdel\x7f", "tab\\09del\\7F"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeRdnValue(c.in), c.out) << c.in;
}

// The option sets that fail before the TLS context is made never read their CA path, so any
// existing file serves; only the last case reaches LDAP_OPT_X_TLS_NEWCTX, whose failure is
// reported under the CA file's name.
TEST(LdapBindWorkers, RefusesWhatWouldNotMeasureAVerifiedTlsBind) {
  const struct {
    const char* name;
    LdapBindOptions options;
    const char* error;
  } cases[] = {
      {"plain ldap", {"ldap://127.0.0.1:389", "uid=%s,dc=x", "/etc/hostname"}, "ldaps://"},
      {"no CA", {"ldaps://127.0.0.1:636", "uid=%s,dc=x", ""}, "--tls-ca"},
      {"no conversion", {"ldaps://127.0.0.1:636", "uid=alice,dc=x", "/etc/hostname"}, "exactly one %s"},
      {"two conversions", {"ldaps://127.0.0.1:636", "uid=%s,cn=%s", "/etc/hostname"}, "a second conversion"},
      {"not a URL", {"ldaps://[::1:636", "uid=%s", "/etc/hostname"}, "not an LDAP URL"},
      {"unreadable CA", {"ldaps://127.0.0.1:636", "uid=%s,dc=x", "/nonexistent/ca.pem"}, "the CA file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // An empty std::function tests false, which is how the factory reports a refusal.
    EXPECT_FALSE(LdapBindWorkers(c.options, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// A server that takes the connection and never answers the TLS handshake: the
// bind gives up at the worker's time-out, not when the server lets go.
TEST(LdapBindWorkers, ABindToAServerThatNeverAnswersEndsAtTheTimeOut) {
  const char* ca = "/etc/ssl/certs/ca-certificates.crt";
  if (!std::filesystem::exists(ca)) GTEST_SKIP() << "no CA bundle at " << ca;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 8), 0);  // the kernel completes the connection; nobody reads
  // The address was bound with port 0, so the kernel picked a free port; getsockname reads it back
  // for the URL.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
  LdapBindOptions options{"ldaps://127.0.0.1:" + std::to_string(ntohs(at.sin_port)), "uid=%s,dc=x", ca};
  // The connect to loopback completes at once in the listen backlog, so it is the watchdog that
  // must end the wait in the TLS handshake, 300 ms later plus up to one 100 ms polling round.
  options.timeout = std::chrono::milliseconds(300);
  std::string error;
  const auto workers = LdapBindWorkers(options, &error);
  ASSERT_TRUE(workers) << error;
  // Should the worker never give up, the server does after a while, so that
  // the failure is a failed expectation rather than a hung test.
  std::promise<void> done;
  std::thread closer([listener, over = done.get_future()] {
    over.wait_for(std::chrono::seconds(20));
    shutdown(listener, SHUT_RDWR);
  });

  const auto worker = workers();
  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = worker->Login({"alice", "secret"}, false);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome.ending, Outcome::Ending::kBroken);
  // Ten seconds leaves room for a slow machine above the 300 ms time-out, yet stays below the
  // closer's 20 s, so a bind that waits for the server shows here.
  EXPECT_LT(took, std::chrono::seconds(10)) << "the bind waited on past its time-out";
  // Setting the promise ends the closer's 20 s wait early, so the join does not hold the test.
  done.set_value();
  closer.join();
  close(listener);
}

}  // namespace
}  // namespace vesk::load
