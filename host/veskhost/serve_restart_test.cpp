// The directory dies and comes back in the middle of 1,000 logins through the
// server host, from several client hosts at once, some logins syncing a
// password and some not. Every login ends right or fails cleanly (a wrong
// password refused, the server busy, the directory unavailable), never with a
// wrong verdict; the server host stays up and balanced; and every sync a client
// was told is stored is in the directory afterwards.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/directory/ldap/test_values.h"
#include "host/veskhost/serve_fixture.h"
#include "tests/support/reference.h"

namespace {

namespace ref = wistra::reference;
using namespace veskhost::testing;
using vesk::directory::testing::Base64;
using vesk::directory::testing::EntryView;
using vesk::directory::testing::Slapd;
using Clock = std::chrono::steady_clock;

constexpr int kLogins = 1000;
constexpr int kClients = 6;
// Logins finished when the directory is killed, and when it is started again.
constexpr int kKillAt = 300;
constexpr int kRestartAt = 450;
// Far beyond what the run needs; only a hung client or server reaches it.
constexpr auto kRunLimit = std::chrono::minutes(4);

enum class Kind {
  kSync,   // the right password against a userPassword hash: the first login syncs
  kPlain,  // the right password against the method's stored password
  kChap,   // a CHAP answer against it
  kWrong,  // a wrong password against it
};
constexpr Kind kMix[] = {Kind::kSync, Kind::kPlain, Kind::kSync, Kind::kWrong, Kind::kChap};
constexpr int kPlainUsers = 20;

struct Login {
  Kind kind;
  std::string user, password;
};

// A client host's login on its way: the process and where its output goes.
struct InFlight {
  pid_t pid = -1;
  int pidfd = -1;
  std::size_t login = 0;
  int slot = 0;
  std::string out, err;
};

// The client hosts still running when the test ends, whichever way, are
// killed and waited for.
struct Clients {
  std::vector<InFlight> running;
  ~Clients() {
    for (InFlight& f : running) {
      kill(f.pid, SIGKILL);
      WaitExit(f.pid);
      close(f.pidfd);
    }
  }
};

std::vector<Login> Plan() {
  std::vector<Login> plan;
  int syncs = 0;
  for (int i = 0; i < kLogins; ++i) {
    const Kind kind = kMix[i % std::size(kMix)];
    if (kind == Kind::kSync) {
      const std::string n = std::to_string(syncs++);
      plan.push_back({kind, "sync" + n, "sync pw " + n});
    } else {
      const std::string n = std::to_string(i % kPlainUsers);
      plan.push_back({kind, "plain" + n, kind == Kind::kWrong ? "wrong pw " + n : "plain pw " + n});
    }
  }
  return plan;
}

// The people the plan logs in: a site's entries with a salted SHA-1
// userPassword, and entries holding the method's password.
std::string Entries(const std::vector<Login>& plan, const std::string& base) {
  std::ostringstream ldif;
  for (const Login& login : plan) {
    if (login.kind != Kind::kSync) continue;
    const ref::Bytes salt = ref::Sha1(ref::Of(login.user));
    const ref::Bytes digest = ref::Sha1(ref::Join({ref::Of(login.password), salt}));
    ldif << "dn: uid=" << login.user << "," << base << "\nobjectClass: inetOrgPerson\ncn: " << login.user
         << "\nsn: person\nuserPassword: {SSHA}" << Base64(ref::Join({digest, salt})) << "\n\n";
  }
  for (int i = 0; i < kPlainUsers; ++i) {
    const std::string n = std::to_string(i);
    ldif << "dn: uid=plain" << n << "," << base << "\nobjectClass: account\nobjectClass: wistraUser\nuid: plain" << n
         << "\nwistraPassword: plain pw " << n << "\n\n";
  }
  return ldif.str();
}

TEST(DirectoryRestart, EveryLoginIsRightOrFailsCleanlyAndEveryAcknowledgedSyncIsKept) {
  TempDir dir;
  ASSERT_EQ(Veskhost(dir, {"tls-init", dir / "tls"}).exit, 0);
  std::string error;
  auto slapd = Slapd::Start(&error);
  ASSERT_NE(slapd, nullptr) << error;
  const std::vector<Login> plan = Plan();
  ASSERT_TRUE(slapd->Apply(Entries(plan, slapd->Setting("LDAP_BASE")), &error)) << error;
  ServeProcess server(dir, Cat(LdapArgs(*slapd, slapd->Setting("LDAP_URL")),
                               {"--tls-cert", dir / "tls/server.pem", "--tls-key", dir / "tls/server.key"}));
  ASSERT_FALSE(server.address().empty());

  std::map<std::string, int> outcomes;  // how the logins ended, by name
  std::vector<std::size_t> acknowledged;
  int succeeded = 0, syncsNotStored = 0, succeededAfterRestart = 0, unavailable = 0;
  bool killed = false, restarted = false;
  Clock::time_point killedAt, restartedAt;
  double awaySeconds = 0;
  double recoverSeconds = -1;  // from the restart to the first login let in after it

  // Judges a finished login; false when it went wrong in a way no directory
  // outage excuses.
  const auto judge = [&](const Login& login, int exit, const std::string& out, const std::string& err) {
    const Json j = Json::parse(out, nullptr, false);
    const bool reported = exit == 0 || exit == 1 || exit == 4;
    EXPECT_TRUE(reported && !j.is_discarded()) << login.user << ": exit " << exit << "\n" << out << err;
    if (!reported || j.is_discarded()) return false;
    const bool right = login.kind != Kind::kWrong;
    if (j["login"] == "success") {
      ++succeeded;
      if (restarted && succeededAfterRestart++ == 0) {
        recoverSeconds = std::chrono::duration<double>(Clock::now() - restartedAt).count();
      }
      const Json sync = j["sync"]["result"];
      if (login.kind == Kind::kSync && sync == "stored") acknowledged.push_back(&login - plan.data());
      if (sync == "failed") ++syncsNotStored;
      ++outcomes[right ? "succeeded" : "WRONG: a wrong password let in"];
      EXPECT_TRUE(right) << login.user << ": a wrong password was let in\n" << out;
      return right;
    }
    const std::string status = j["server"].value("outcome_name", "");
    if (status == "directory unavailable") ++unavailable;
    const bool clean = status == "directory unavailable" || status == "busy" || (!right && status == "login failed");
    ++outcomes[clean ? status : "WRONG: " + status];
    EXPECT_TRUE(clean) << login.user << ": failed with " << status << "\n" << out << err;
    return clean;
  };

  Clients clients;
  std::vector<InFlight>& running = clients.running;
  std::size_t next = 0;
  int finished = 0, wrong = 0;
  const auto started = Clock::now();
  while (finished < kLogins && wrong < 10 && Clock::now() - started < kRunLimit) {
    while (running.size() < kClients && next < plan.size()) {
      const Login& login = plan[next];
      InFlight f;
      f.login = next++;
      // Each client host writes to files no other running one writes to.
      f.slot = 0;
      while (std::any_of(running.begin(), running.end(), [&](const InFlight& r) { return r.slot == f.slot; })) {
        ++f.slot;
      }
      f.out = dir / ("client-" + std::to_string(f.slot) + ".out");
      f.err = dir / ("client-" + std::to_string(f.slot) + ".err");
      std::vector<std::string> args = {"login", "--json", "--connect", server.address(), "--tls-ca",
                                       dir / "tls/ca.pem", "--timeout", "30", "--user", login.user,
                                       "--typed", login.password};
      if (login.kind == Kind::kChap) args.insert(args.end(), {"--answer", "chap"});
      f.pid = SpawnVeskhost(args, f.out, f.err);
      ASSERT_GT(f.pid, 0) << "cannot start a client host";
      f.pidfd = static_cast<int>(syscall(SYS_pidfd_open, f.pid, 0));
      running.push_back(f);
      ASSERT_GE(f.pidfd, 0) << "pidfd_open";
    }
    std::vector<pollfd> fds;
    for (const InFlight& f : running) fds.push_back({f.pidfd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (std::size_t i = fds.size(); i-- > 0;) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const InFlight f = running[i];
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      close(f.pidfd);
      const int exit = WaitExit(f.pid);
      if (!judge(plan[f.login], exit, Slurp(f.out), Slurp(f.err))) ++wrong;
      ++finished;
    }
    if (finished >= kKillAt && !killed) {
      ASSERT_TRUE(slapd->Kill(&error)) << error;
      killed = true;
      killedAt = Clock::now();
    }
    if (finished >= kRestartAt && !restarted) {
      ASSERT_TRUE(slapd->Restart(&error)) << error;
      restarted = true;
      restartedAt = Clock::now();
      awaySeconds = std::chrono::duration<double>(restartedAt - killedAt).count();
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ASSERT_EQ(finished, kLogins) << "the logins did not all end within the limit (" << wrong << " went wrong)";

  std::ostringstream figures;
  figures << kLogins << " logins from " << kClients << " client hosts in " << seconds << " s; directory away "
          << awaySeconds << " s (killed after " << kKillAt << ", started again after " << kRestartAt
          << "), logins let in again " << recoverSeconds << " s after its restart;";
  for (const auto& [name, count] : outcomes) figures << " " << name << ": " << count << ";";
  figures << " syncs stored and acknowledged: " << acknowledged.size() << ", not stored: " << syncsNotStored;
  std::cout << figures.str() << std::endl;
  ::testing::Test::RecordProperty("figures", figures.str());

  // The outage was met, and the host came back from it by itself.
  EXPECT_GT(unavailable, 0);
  EXPECT_GT(succeededAfterRestart, 0);
  ASSERT_FALSE(acknowledged.empty());

  // Every acknowledged sync is in the directory, as the service account reads it.
  const std::string password = Slapd::FileText(slapd->Setting("LDAP_SERVICE_PASSWORD_FILE"));
  int missing = 0;
  for (std::size_t i : acknowledged) {
    EntryView entry;
    const std::string dn = "uid=" + plan[i].user + "," + slapd->Setting("LDAP_BASE");
    const int rc = slapd->Read(dn, slapd->Setting("LDAP_SERVICE_DN"), password, &entry);
    if (rc != 0 || entry["wistrapassword"] != std::vector<std::string>{plan[i].password}) ++missing;
  }
  EXPECT_EQ(missing, 0) << "acknowledged syncs missing from the directory";

  // The server host stayed up, and its own account agrees with the clients'.
  ASSERT_TRUE(server.running()) << "the server host died";
  EXPECT_EQ(server.Stop(), 0);
  const Json accounting = server.Events("accounting").back();
  EXPECT_EQ(accounting["attempts"]["succeeded"], succeeded);
  EXPECT_EQ(accounting["connections"]["refused"]["directory_unavailable"], unavailable);
  EXPECT_EQ(accounting["syncs"]["stored"], acknowledged.size());
  EXPECT_EQ(accounting["attempts"]["end_mismatches"], 0);
  EXPECT_EQ(accounting["attempts"]["without_end"], 0);
  EXPECT_EQ(accounting["allocations"]["outstanding"], 0);
}

}  // namespace
