// Reaching the directory: what Open refuses, TLS with verification, several
// URLs, a directory that is gone and one that comes back, and replication
// between two providers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/directory/directory.h"
#include "host/directory/ldap/slapd_fixture.h"

namespace vesk::directory {
namespace {

using testing::Slapd;
using testing::Succeeded;

// A loopback port nobody listens on (closed again at once).
std::string DeadUrl() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return "ldap://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Whether every thread of pid has stopped. kill(SIGSTOP) returns before a
// thread busy on another core has taken the signal; a request sent in that
// window would still be answered.
bool AllThreadsStopped(pid_t pid) {
  std::error_code failed;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", failed)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    if (stat[close + 2] != 'T') return false;
    any = true;
  }
  return any && !failed;
}

// A file in folder holding text; its path.
std::string WriteFile(const std::string& folder, const std::string& name, const std::string& text) {
  const std::string path = folder + "/" + name;
  std::ofstream(path) << text;
  return path;
}

UserRecord WithPassword(const std::string& password) {
  UserRecord r;
  r.password = password;
  return r;
}

class LdapConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    slapd_ = Slapd::Start(&error);
    ASSERT_NE(slapd_, nullptr) << error;
    // The person the tests' writes go to: the store adds to entries, never makes them.
    ASSERT_TRUE(slapd_->Apply("dn: uid=alice," + slapd_->Setting("LDAP_BASE") +
                                  "\nobjectClass: inetOrgPerson\nuid: alice\ncn: alice\nsn: a\n",
                              &error))
        << error;
  }

  std::unique_ptr<Slapd> slapd_;
};

TEST_F(LdapConnectionTest, OpenRefusesWhatCannotWorkAndSaysWhy) {
  const OpenOptions good = slapd_->ServiceOptions(slapd_->Setting("LDAP_URL"));
  const std::string password = Slapd::FileText(slapd_->Setting("LDAP_SERVICE_PASSWORD_FILE"));
  struct Case {
    const char* name;
    void (*change)(OpenOptions&, const std::string& folder, const std::string& password);
    std::string message;  // a part of the error
  };
  const std::vector<Case> cases = {
      {"not an LDAP URL", [](OpenOptions& o, const std::string&, const std::string&) { o.location = "http://x/"; },
       "is not an LDAP URL"},
      {"a URL with a DN", [](OpenOptions& o, const std::string&, const std::string&) { o.location += "/dc=x"; },
       "give only the server"},
      {"clear text to another machine",
       [](OpenOptions& o, const std::string&, const std::string&) {
         o.location = "ldap://192.0.2.1";
         o.ldapCa.clear();
       },
       "in clear"},
      {"no base", [](OpenOptions& o, const std::string&, const std::string&) { o.ldapBase.clear(); }, "--ldap-base"},
      {"a base that is no DN", [](OpenOptions& o, const std::string&, const std::string&) { o.ldapBase = "nodn"; },
       "is not a DN"},
      {"no bind DN over TCP", [](OpenOptions& o, const std::string&, const std::string&) { o.ldapBindDn.clear(); },
       "--ldap-bind-dn"},
      {"no password file", [](OpenOptions& o, const std::string&, const std::string&) { o.ldapPasswordFile.clear(); },
       "--ldap-password-file"},
      {"a missing password file",
       [](OpenOptions& o, const std::string&, const std::string&) { o.ldapPasswordFile = "/nonexistent"; },
       "cannot read the LDAP password file"},
      {"an empty password file",
       [](OpenOptions& o, const std::string& folder, const std::string&) { o.ldapPasswordFile = WriteFile(folder, "e", "\n"); },
       "is empty"},
      {"two lines",
       [](OpenOptions& o, const std::string& folder, const std::string& p) {
         o.ldapPasswordFile = WriteFile(folder, "two", p + "\nmore\n");
       },
       "more than one line"},
      {"a wrong password",
       [](OpenOptions& o, const std::string& folder, const std::string& p) {
         o.ldapPasswordFile = WriteFile(folder, "wrong", p + "x");
       },
       "Invalid credentials"},
      {"a missing CA file", [](OpenOptions& o, const std::string&, const std::string&) { o.ldapCa = "/nonexistent"; },
       "CA file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenOptions options = good;
    c.change(options, slapd_->folder(), password);
    std::string error;
    EXPECT_EQ(OpenLdap(options, &error), nullptr);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }

  // The password file's line break is not part of the password.
  OpenOptions withNewline = good;
  withNewline.ldapPasswordFile = WriteFile(slapd_->folder(), "newline", password + "\n");
  std::string error;
  EXPECT_NE(OpenLdap(withNewline, &error), nullptr) << error;
}

TEST_F(LdapConnectionTest, TlsVerifiesTheServerAgainstTheGivenCa) {
  const std::string ldaps = slapd_->Setting("LDAPS_URL");
  const std::string startTls = slapd_->Setting("LDAP_URL");
  struct Case {
    const char* name;
    std::string location;
    std::string ca;
    Result result;
  };
  const std::vector<Case> cases = {
      {"ldaps", ldaps, slapd_->Setting("LDAP_CA"), Result::kOk},
      {"StartTLS", startTls, slapd_->Setting("LDAP_CA"), Result::kOk},
      {"ldaps under a CA that did not sign the server", ldaps, slapd_->Setting("LDAP_OTHER_CA"), Result::kUnavailable},
      {"StartTLS under a CA that did not sign the server", startTls, slapd_->Setting("LDAP_OTHER_CA"),
       Result::kUnavailable},
      {"ldaps under the system's CAs", ldaps, "", Result::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenOptions options = slapd_->ServiceOptions(c.location);
    options.ldapCa = c.ca;
    std::string error;
    const std::unique_ptr<Directory> store = OpenLdap(options, &error);
    ASSERT_NE(store, nullptr) << error;
    const Status put = store->Put("alice", WithPassword("pw"));
    EXPECT_EQ(put.result, c.result) << put.message;
    if (c.result == Result::kUnavailable) {
      EXPECT_NE(put.message.find("certificate"), std::string::npos) << put.message;
    }
  }
}

TEST_F(LdapConnectionTest, NoServerAnsweringIsUnavailableAndTheNextUrlIsTried) {
  const std::string dead = DeadUrl();
  std::string error;
  // Open does not need the directory up: a host starts and waits for it.
  const std::unique_ptr<Directory> gone = OpenLdap(slapd_->ServiceOptions(dead), &error);
  ASSERT_NE(gone, nullptr) << error;
  UserRecord got;
  const Status status = gone->Get("alice", &got);
  EXPECT_EQ(status.result, Result::kUnavailable);
  EXPECT_NE(status.message.find(dead), std::string::npos) << status.message;
  EXPECT_EQ(gone->Put("alice", WithPassword("pw")).result, Result::kUnavailable);

  const std::unique_ptr<Directory> second =
      OpenLdap(slapd_->ServiceOptions(dead + " " + slapd_->Setting("LDAP_URL")), &error);
  ASSERT_NE(second, nullptr) << error;
  ASSERT_TRUE(Succeeded(second->Put("alice", WithPassword("pw"))));
  ASSERT_TRUE(Succeeded(second->Get("alice", &got)));
}

TEST_F(LdapConnectionTest, AStoreRecoversByItselfWhenTheServerReturns) {
  std::string error;
  const std::unique_ptr<Directory> store = OpenLdap(slapd_->ServiceOptions(slapd_->Setting("LDAP_URL")), &error);
  ASSERT_NE(store, nullptr) << error;
  ASSERT_TRUE(Succeeded(store->Put("alice", WithPassword("before"))));

  ASSERT_TRUE(slapd_->Stop(&error)) << error;
  UserRecord got;
  EXPECT_EQ(store->Get("alice", &got).result, Result::kUnavailable);
  EXPECT_EQ(store->Put("alice", WithPassword("lost")).result, Result::kUnavailable);

  ASSERT_TRUE(slapd_->Restart(&error)) << error;
  // The pooled connections went with the old server; the first call after its
  // return already succeeds.
  const Status put = store->Put("alice", WithPassword("after"));
  ASSERT_TRUE(put.ok()) << put.message;
  ASSERT_TRUE(Succeeded(store->Get("alice", &got)));
  EXPECT_EQ(got.password, "after");

  // And while connections sit in the pool, a restart does not fail a call.
  ASSERT_TRUE(slapd_->Stop(&error)) << error;
  ASSERT_TRUE(slapd_->Restart(&error)) << error;
  const Status again = store->Get("alice", &got);
  EXPECT_TRUE(again.ok()) << again.message;
}

TEST_F(LdapConnectionTest, AnEntryAddedOnOneProviderAppearsOnTheOther) {
  std::string error;
  const std::unique_ptr<Slapd> second = Slapd::Start(&error, slapd_.get());
  ASSERT_NE(second, nullptr) << error;
  const std::unique_ptr<Directory> a = OpenLdap(slapd_->ServiceOptions(slapd_->Setting("LDAP_URL")), &error);
  ASSERT_NE(a, nullptr) << error;
  const std::unique_ptr<Directory> b = OpenLdap(second->ServiceOptions(second->Setting("LDAP_URL")), &error);
  ASSERT_NE(b, nullptr) << error;

  // Both ways; replication is asynchronous, so wait for it, within bounds.
  const auto arrives = [](Directory& on, const std::string& user, const std::string& password) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    UserRecord got;
    while (std::chrono::steady_clock::now() < deadline) {
      if (on.Get(user, &got).ok() && got.password == password) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(Succeeded(a->Put("alice", WithPassword("from a"))));
  EXPECT_TRUE(arrives(*b, "alice", "from a"));
  ASSERT_TRUE(Succeeded(b->Put("alice", WithPassword("from b"))));
  EXPECT_TRUE(arrives(*a, "alice", "from b"));
}

// A server that takes connections and then answers nothing (stopped, or
// wedged) holds a call only until its wait limit: a login is refused as
// "directory unavailable" instead of hanging with its connection.
TEST_F(LdapConnectionTest, AServerThatDoesNotAnswerFailsTheCallAtTheWaitLimit) {
  std::string error;
  OpenOptions options = slapd_->ServiceOptions(slapd_->Setting("LDAP_URL"));
  options.waitLimit = std::chrono::milliseconds(300);
  const std::unique_ptr<Directory> store = OpenLdap(options, &error);
  ASSERT_NE(store, nullptr) << error;
  UserRecord got;
  ASSERT_TRUE(Succeeded(store->Put("alice", WithPassword("pw"))));
  const pid_t pid = static_cast<pid_t>(std::stol(slapd_->Setting("SLAPD_PID")));
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{pid};
  const auto stopping = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!AllThreadsStopped(pid) && std::chrono::steady_clock::now() < stopping) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(AllThreadsStopped(pid)) << "slapd " << pid << " did not stop";
  // A pooled connection, and one made afresh (more callers than the pool holds).
  std::vector<std::thread> callers;
  std::vector<Status> statuses(3);
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    callers.emplace_back([&, i] {
      UserRecord record;
      statuses[i] = store->Get("alice", &record);
    });
  }
  for (std::thread& t : callers) t.join();
  const auto waited = std::chrono::steady_clock::now() - started;
  for (const Status& s : statuses) EXPECT_EQ(s.result, Result::kUnavailable) << s.message;
  // Far below the 10 s a call could otherwise wait per step; the margin is for a loaded machine.
  EXPECT_LT(waited, std::chrono::seconds(8));
  kill(pid, SIGCONT);
  const Status after = store->Get("alice", &got);
  EXPECT_TRUE(after.ok()) << after.message;
}

}  // namespace
}  // namespace vesk::directory
