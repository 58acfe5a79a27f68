// kill -9 of the server host in the middle of a stream of syncs: every sync the
// load saw acknowledged is in the directory, the directory passes its
// integrity check, and a restarted host checks answers against every stored
// password and syncs again.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "tests/faults/fault_fixture.h"

namespace {

using namespace wistra::faults;
using namespace std::chrono_literals;

// One login per user in the stream, so each login is a first login that syncs.
constexpr int kUsers = 4000;
constexpr int kClients = 8;
// The kill comes once this many syncs are acknowledged, with thousands to go.
constexpr std::size_t kKillAfter = 300;
constexpr auto kRunLimit = 300s;

// Shared load options; MORE is appended, such as the acknowledgement file or the answer mode.
std::vector<std::string> LoadArgs(const std::string& users, std::size_t logins, std::vector<std::string> more) {
  return veskhost::testing::Cat({"--users", users, "--concurrency", std::to_string(kClients), "--logins",
                                 std::to_string(logins), "--time-limit", std::to_string(kRunLimit.count())},
                                more);
}

TEST(KillUnderSyncs, EveryAcknowledgedSyncSurvivesAndARestartedHostServes) {
  ASSERT_TRUE(RaiseDescriptorLimit(256));
  TempDir dir;
  ASSERT_TRUE(RunOk(dir, {"tls-init", dir / "tls"}));
  const std::string db = dir / "kill.db", ca = dir / "tls/ca.pem";

  // Every user stores the same salted SHA-1 value: each first login syncs, and
  // thousands are set up at the cost of one hash.
  std::string value;
  ASSERT_TRUE(RunOk(dir, {"hash", "--scheme", "ssha", "--format", "ldap", "--password", "pw-kill"}, &value));
  // The hash output ends in a newline, which would otherwise be written into the LDIF value.
  value.erase(value.find_last_not_of('\n') + 1);
  std::vector<std::string> names;
  std::string ldif, users;
  for (int i = 1; i <= kUsers; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "k%04d", i);
    names.push_back(name);
    // Every user stores the same value, and logs in with pw-kill, which matches it.
    ldif += std::string("dn: uid=") + name + ",o=kill\nuid: " + name + "\nuserPassword: " + value + "\n\n";
    users += std::string(name) + ":pw-kill\n";
  }
  Write(dir / "kill.ldif", ldif);
  Write(dir / "kill.users", users);
  ASSERT_TRUE(RunOk(dir, {"user", "import", "--ldif", dir / "kill.ldif", "--directory", db}));

  std::set<std::string> acked, holding;
  std::uint64_t madeLogins = 0, right = 0;
  {
    ServeProcess server(dir, ServeArgs(dir, db));
    ASSERT_FALSE(server.address().empty()) << "the server host did not say where it listens";
    const std::string acks = dir / "kill.acks";
    LoadProcess stream(dir, "kill", server.address(), ca,
                       LoadArgs(dir / "kill.users", kUsers, {"--acknowledged-syncs", acks}));
    ASSERT_TRUE(stream.started());
    // The acknowledgement file gains a line per acknowledged sync. The stream ending before 300
    // fails the test, since a kill then would not land mid-stream.
    ASSERT_TRUE(PollUntil(
        60s, 50ms, [&] { return Lines(acks).size() >= kKillAfter; }, [&] { return !stream.running(); }))
        << "fewer than " << kKillAfter << " syncs acknowledged in 60 s, or the stream ended before the kill\n"
        << stream.errors();
    // SIGKILL leaves the server no chance to finish its writes.
    server.Stop(SIGKILL);
    stream.Finish(kRunLimit + 60s);
    const Json& r = stream.report();
    ASSERT_FALSE(r.is_discarded()) << "no report from the stream\n" << stream.errors();
    // Logins cut off by the kill make the load exit 1.
    EXPECT_EQ(stream.exit(), 1) << "the load's exit code, with logins cut off by the kill";
    EXPECT_EQ(Count(r, "wrong"), 0u) << r.dump();
    const std::vector<std::string> lines = Lines(acks);
    acked.insert(lines.begin(), lines.end());
    // A sync acknowledged twice would give fewer distinct names than lines.
    EXPECT_EQ(lines.size(), acked.size()) << "acknowledged syncs, each once";
    madeLogins = Count(r, "logins");
    right = Count(r, "right");
    // Each acknowledged sync came from a login with a right verdict, so right is at least the
    // acknowledged count.
    EXPECT_GE(right, acked.size()) << "right verdicts, each acknowledged sync's login among them";
    // Fewer right verdicts than users shows that logins were still coming when the kill landed.
    EXPECT_LT(right, static_cast<std::uint64_t>(kUsers)) << "every login succeeded: the kill came after the stream";
  }

  // Checked after the first server's scope has ended, with no server running on the file.
  EXPECT_EQ(IntegrityCheck(db), "ok") << "after kill -9";
  ASSERT_TRUE(HoldingPassword(dir, db, &holding));
  std::string missing;
  // Missing names are collected so that all of them are shown at once.
  for (const std::string& user : acked) {
    if (!holding.count(user)) missing += " " + user;
  }
  EXPECT_EQ(missing, "") << "acknowledged syncs missing from the directory";

  // Restarted, the host checks CHAP answers, which only the synced passwords can
  // match, for every user holding one, and syncs the first users that never
  // logged in.
  ServeProcess again(dir, ServeArgs(dir, db));
  ASSERT_FALSE(again.address().empty()) << "the restarted server host did not say where it listens";
  std::string stored, rest;
  std::size_t restCount = 0;
  // Users holding a password go to the CHAP run; of the rest, the first 200 in name order go to a
  // new sync run.
  for (const std::string& name : names) {
    if (holding.count(name)) {
      stored += name + ":pw-kill\n";
    } else if (restCount < 200) {
      rest += name + ":pw-kill\n";
      ++restCount;
    }
  }
  Write(dir / "kill-stored.users", stored);
  Write(dir / "kill-rest.users", rest);
  ASSERT_FALSE(holding.empty());
  // Both runs need users: at least one synced before the kill and one still to sync.
  ASSERT_GT(restCount, 0u);
  {
    LoadProcess chap(dir, "kill-stored", again.address(), ca,
                     LoadArgs(dir / "kill-stored.users", holding.size(), {"--answer", "chap"}));
    ASSERT_TRUE(chap.started());
    chap.Finish(kRunLimit + 60s);
    EXPECT_TRUE(Clean(chap, holding.size()));
  }
  {
    const std::string acks = dir / "kill-rest.acks";
    LoadProcess syncs(dir, "kill-rest", again.address(), ca,
                      LoadArgs(dir / "kill-rest.users", restCount, {"--acknowledged-syncs", acks}));
    ASSERT_TRUE(syncs.started());
    syncs.Finish(kRunLimit + 60s);
    EXPECT_TRUE(Clean(syncs, restCount));
    const std::vector<std::string> lines = Lines(acks);
    // Every one of the rest must be acknowledged, counted as distinct names.
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), restCount)
        << "syncs acknowledged after the restart";
  }
  EXPECT_EQ(again.Stop(), 0);
  // Checked again after a clean stop, with the new syncs written.
  EXPECT_EQ(IntegrityCheck(db), "ok") << "after the restart";

  std::ostringstream figures;
  figures << "kill -9 after " << acked.size() << " acknowledged syncs (" << madeLogins << " logins made, " << right
          << " succeeded, the rest cut off); the directory holds all " << acked.size() << " and "
          << holding.size() - acked.size() << " more whose acknowledgement the kill cut off; restarted, "
          << holding.size() << " CHAP answers against the synced passwords and " << restCount << " new syncs";
  std::cout << "kill: " << figures.str() << std::endl;
  ::testing::Test::RecordProperty("figures", figures.str());
}

}  // namespace
