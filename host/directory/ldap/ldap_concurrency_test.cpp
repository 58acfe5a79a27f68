// Many threads share one store and its small pool: every call succeeds and
// each thread reads back exactly what it wrote, also across a server restart.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/directory/directory.h"
#include "host/directory/ldap/slapd_fixture.h"

namespace vesk::directory {
namespace {

using testing::Slapd;
using testing::Succeeded;

TEST(LdapConcurrency, ThreadsShareThePoolAndEachSeesItsOwnWrites) {
  std::string error;
  const std::unique_ptr<Slapd> slapd = Slapd::Start(&error);
  ASSERT_NE(slapd, nullptr) << error;
  // Plain ldap:// on loopback: the TLS library is not built for the thread sanitizer.
  OpenOptions options = slapd->ServiceOptions(slapd->Setting("LDAP_URL"));
  options.ldapCa.clear();
  options.poolSize = 3;
  const std::unique_ptr<Directory> store = OpenLdap(options, &error);
  ASSERT_NE(store, nullptr) << error;

  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::string> firstFailure(kThreads);
  auto work = [&](int t) {
    const std::string user = "user" + std::to_string(t);
    for (int round = 0; round < kRounds; ++round) {
      UserRecord r;
      r.password = user + " round " + std::to_string(round);
      r.passwordFlags = static_cast<std::uint32_t>(round);
      UserRecord got;
      const Status put = store->Put(user, r);
      const Status get = put.ok() ? store->Get(user, &got) : put;
      if (!get.ok() || got.password != r.password || got.passwordFlags != r.passwordFlags) {
        if (failures++ == 0) firstFailure[t] = get.message;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (const std::string& f : firstFailure) EXPECT_EQ(f, "");

  std::vector<std::pair<std::string, UserRecord>> users;
  ASSERT_TRUE(Succeeded(store->List(&users)));
  EXPECT_EQ(users.size(), static_cast<std::size_t>(kThreads));

  // Every pooled connection is stale after a restart; each thread's next call
  // still succeeds.
  ASSERT_TRUE(slapd->Stop(&error)) << error;
  ASSERT_TRUE(slapd->Restart(&error)) << error;
  threads.clear();
  failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      UserRecord got;
      if (!store->Get("user" + std::to_string(t), &got).ok()) ++failures;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vesk::directory
