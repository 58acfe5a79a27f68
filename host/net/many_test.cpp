// Two hundred client hosts at once against one server host, over the plain
// test transport, so that the ThreadSanitizer stage sees the whole server:
// the accept loop, the slots, the connection threads, the shared module and
// directory. (The same over TLS is in tls_logins_test.cpp.)
#include <gtest/gtest.h>

#include "host/net/testing/net_fixture.h"
#include "host/net/testing/plain_stream.h"

namespace vesk::net {
namespace {

TEST(ManyAtOnce, TwoHundredAttemptsOverThePlainTransportAllGetTheRightVerdict) {
  ASSERT_NE(testing::Modules().server, nullptr);
  constexpr unsigned kClients = 200;
  testing::MemoryDirectory directory;
  testing::AddManyUsers(directory, kClients);
  auto acceptor = testing::NewPlainAcceptor();
  auto connector = testing::NewPlainConnector();
  ServerOptions options;
  options.messageTimeout = std::chrono::seconds(60);  // slots are waited for under the sanitizers too
  testing::RunningServer server(options, *acceptor, testing::Modules().server, directory);

  const testing::ManyResult r = testing::LoginManyAtOnce(server.address(), *connector, kClients);
  EXPECT_EQ(r.right, kClients) << (r.failures.empty() ? "" : r.failures.front());
  const Accounting a = server.Settled();
  EXPECT_EQ(a.attempts(), kClients);
  EXPECT_EQ(a.attemptsSucceeded, kClients / 2);
  EXPECT_EQ(a.endMismatches, 0u);
  EXPECT_EQ(a.mallocOutstanding, 0u);
  EXPECT_LE(a.peakAttempts, options.maxAttempts);
  EXPECT_GT(a.peakAttempts, 1u) << "the attempts did not overlap";
}

}  // namespace
}  // namespace vesk::net
