// Failover between server hosts: a host that is down or refuses the attempt
// is passed over, a verdict is final, and the host that answered after others
// failed is asked first by the next process (the state file), until the
// memory lapses or the first host answers again. Plain test transport, real
// modules, servers in this process.
#include "host/net/failover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>

#include "host/net/testing/net_fixture.h"
#include "host/net/testing/plain_stream.h"
#include "host/net/testing/temp_dir.h"

namespace vesk::net {
namespace {

using testing::MemoryDirectory;
using testing::Modules;
using testing::PlainRecord;
using testing::RunningServer;

// Builds the client input from the typed password alone; no other ClientInput field is set.
ClientInput Typed(const std::string& password) {
  ClientInput in;
  in.typed = ToBytes(password);
  return in;
}

// A loopback port nothing listens on: a connection there is refused at once.
std::string ClosedPort() {
  // Binding to port 0 lets the system pick a free port, which is reported back through &port. The
  // EXPECT records a failure without aborting, and an address is returned either way.
  std::uint16_t port = 0;
  std::string error;
  UniqueFd fd = Listen(HostPort{"127.0.0.1", 0}, &port, &error);
  EXPECT_TRUE(fd.valid()) << error;
  return FormatHostPort("127.0.0.1", port);
}

// The clock the state file's time is compared in, so the lines written by the tests count as
// fresh. CLOCK_BOOTTIME keeps counting through suspend.
long long BootSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return ts.tv_sec;
}

// Both directories hold the same record for alice with the password "right". down_ is marked
// unavailable, so a server over it refuses attempts with "refused: directory unavailable". The
// state file lives in a fresh temporary directory, so each test starts with no memory.
class Failover : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Modules().client, nullptr);
    acceptor_ = testing::NewPlainAcceptor();
    connector_ = testing::NewPlainConnector();
    good_.Set("alice", PlainRecord("right"));
    down_.Set("alice", PlainRecord("right"));
    down_.SetUnavailable(true);
    config_.ca = "unused by the plain transport";
    config_.stateFile = dir_ / "state";
  }
  // Port 0 gives each server its own free port; address() reports which one it got.
  static ServerOptions Options() {
    ServerOptions o;
    o.listen = "127.0.0.1:0";
    return o;
  }
  // Builds a new FailoverClient on every call, like a new process: only the state file carries
  // anything from one login to the next. When notes is given, the client's notes are collected
  // into it.
  FailoverLogin Login(const std::string& password, std::vector<std::string>* notes = nullptr) {
    FailoverClient client(config_, *connector_, [notes](const std::string& n) {
      if (notes) notes->push_back(n);
    });
    return client.Login(Modules().client, "alice", Typed(password), false);
  }
  // The order a fresh client would ask the hosts in, from the configured list and the state file.
  std::vector<std::string> Order() { return FailoverClient(config_, *connector_).Order(); }
  // Uses lstat, so a symbolic link at the path counts as present even when its target is missing.
  bool StateExists() {
    struct stat st {};
    return lstat(config_.stateFile.c_str(), &st) == 0;
  }

  testing::TempDir dir_;
  std::unique_ptr<Acceptor> acceptor_;
  std::unique_ptr<Connector> connector_;
  MemoryDirectory good_, down_;
  ClientConfig config_;
};

TEST_F(Failover, HostsThatAreDownOrRefuseArePassedOverAndTheOneThatAnsweredIsAskedFirstNextTime) {
  RunningServer unavailable(Options(), *acceptor_, Modules().server, down_);
  RunningServer server(Options(), *acceptor_, Modules().server, good_);
  const std::string closed = ClosedPort();
  // The configured order puts the two failing hosts before the one that answers.
  config_.servers = {closed, unavailable.address(), server.address()};

  const FailoverLogin first = Login("right");
  ASSERT_TRUE(first.answered);
  EXPECT_TRUE(first.login.success);
  EXPECT_EQ(first.server, server.address());
  ASSERT_EQ(first.passedOver.size(), 2u);
  EXPECT_EQ(first.passedOver[0].server, closed);
  EXPECT_NE(first.passedOver[0].why.find("connect to " + closed), std::string::npos) << first.passedOver[0].why;
  EXPECT_EQ(first.passedOver[1].server, unavailable.address());
  EXPECT_EQ(first.passedOver[1].why, "refused: directory unavailable");
  // The host that answered moves to the front, and the hosts passed over keep their configured
  // order behind it.
  EXPECT_EQ(Order(), (std::vector<std::string>{server.address(), closed, unavailable.address()}));

  // The next process goes straight to the host that answered.
  const FailoverLogin next = Login("right");
  ASSERT_TRUE(next.answered);
  EXPECT_TRUE(next.login.success);
  EXPECT_TRUE(next.passedOver.empty());
  // The count is still the one from the first login, so the second process did not contact the
  // refusing host.
  EXPECT_EQ(unavailable.Settled(1).refusedDirectory, 1u) << "the host passed over was not asked again";
}

TEST_F(Failover, AVerdictIsFinalAndTheFirstHostNeedsNoMemory) {
  RunningServer first(Options(), *acceptor_, Modules().server, good_);
  MemoryDirectory other;
  // Only the first host is asked, so this record never gets a say.
  other.Set("alice", PlainRecord("wrong"));  // would let "wrong" in, were it asked
  RunningServer second(Options(), *acceptor_, Modules().server, other);
  config_.servers = {first.address(), second.address()};
  for (const char* typed : {"wrong", "right"}) {
    SCOPED_TRACE(typed);
    const FailoverLogin r = Login(typed);
    ASSERT_TRUE(r.answered);
    // The loop sends "wrong" first. A rejection is an answer, so it is not passed to the second
    // host.
    EXPECT_EQ(r.login.success, std::string(typed) == "right");
    EXPECT_EQ(r.server, first.address());
    EXPECT_TRUE(r.passedOver.empty());
  }
  EXPECT_EQ(second.Settled().attempts(), 0u) << "a wrong password is not tried elsewhere";
  EXPECT_FALSE(StateExists()) << "nothing to remember when the first host answers";
}

TEST_F(Failover, WhenNoHostAnswersEveryOneIsNamedAndTheMemoryStays) {
  RunningServer unavailable(Options(), *acceptor_, Modules().server, down_);
  const std::string closed = ClosedPort();
  config_.servers = {closed, unavailable.address()};
  // Plants a fresh memory of the refusing host, which comes second in the configured order.
  std::ofstream(config_.stateFile) << unavailable.address() << " " << BootSeconds() << "\n";
  const FailoverLogin r = Login("right");
  EXPECT_FALSE(r.answered);
  ASSERT_EQ(r.passedOver.size(), 2u);
  EXPECT_EQ(r.passedOver[0].server, unavailable.address()) << "the remembered host is asked first";
  EXPECT_EQ(r.passedOver[1].server, closed);
  // A round with no answer leaves the remembered host in front.
  EXPECT_EQ(Order().front(), unavailable.address());
}

TEST_F(Failover, WhenTheFirstHostAnswersAgainTheMemoryIsDropped) {
  RunningServer server(Options(), *acceptor_, Modules().server, good_);
  const std::string closed = ClosedPort();
  config_.servers = {server.address(), closed};
  // Remembers the closed port even though the answering host is configured first.
  std::ofstream(config_.stateFile) << closed << " " << BootSeconds() << "\n";
  const FailoverLogin r = Login("right");
  ASSERT_TRUE(r.answered);
  EXPECT_TRUE(r.login.success);
  ASSERT_EQ(r.passedOver.size(), 1u);
  EXPECT_EQ(r.passedOver[0].server, closed);
  // The first configured host answered, so the memory is removed rather than rewritten.
  EXPECT_FALSE(StateExists());
}

// What the state file may hold; only a fresh line naming a configured host
// changes the order.
TEST_F(Failover, OnlyAFreshLineNamingAConfiguredHostReordersThem) {
  // Nothing listens on these ports; only the order read from the state file is checked.
  config_.servers = {"127.0.0.1:1001", "127.0.0.1:1002"};
  const long long now = BootSeconds();
  const std::vector<std::string> configured = config_.servers;
  const std::vector<std::string> swapped = {"127.0.0.1:1002", "127.0.0.1:1001"};
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> order;
  };
  // kRememberFor is a count of seconds. "almost lapsed" is 5 s inside it and "lapsed" is 5 s past
  // it. A time an hour ahead is refused too. The 600 '#' bytes follow a valid line, so only the
  // file's size makes that case fail.
  const Case cases[] = {
      {"fresh", "127.0.0.1:1002 " + std::to_string(now) + "\n", swapped},
      {"almost lapsed", "127.0.0.1:1002 " + std::to_string(now - kRememberFor.count() + 5) + "\n", swapped},
      {"lapsed", "127.0.0.1:1002 " + std::to_string(now - kRememberFor.count() - 5) + "\n", configured},
      {"from the future", "127.0.0.1:1002 " + std::to_string(now + 3600) + "\n", configured},
      {"a host not configured", "127.0.0.1:1003 " + std::to_string(now) + "\n", configured},
      {"no time", "127.0.0.1:1002\n", configured},
      {"no newline", "127.0.0.1:1002 " + std::to_string(now), configured},
      {"garbage time", "127.0.0.1:1002 12x\n", configured},
      {"empty", "", configured},
      {"too large", "127.0.0.1:1002 " + std::to_string(now) + "\n" + std::string(600, '#'), configured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // std::ios::trunc rewrites the file for each case, so no earlier text is left behind.
    std::ofstream(config_.stateFile, std::ios::trunc) << c.text;
    EXPECT_EQ(Order(), c.order);
  }
  // A link is not followed: whoever could plant one could point it anywhere.
  std::ofstream(dir_ / "elsewhere") << "127.0.0.1:1002 " << now << "\n";
  // The regular file is removed first, because symlink fails on an existing path. The link's
  // target holds a valid fresh line, so an unchanged order shows the link was not read.
  std::remove(config_.stateFile.c_str());
  ASSERT_EQ(symlink((dir_ / "elsewhere").c_str(), config_.stateFile.c_str()), 0);
  EXPECT_EQ(Order(), configured);
}

TEST_F(Failover, AStateFileThatCannotBeWrittenCostsNothingButANote) {
  RunningServer server(Options(), *acceptor_, Modules().server, good_);
  // The first host is a closed port, so the client has an answer to remember and tries to write
  // the state file.
  config_.servers = {ClosedPort(), server.address()};
  config_.stateFile = dir_ / "no/such/folder/state";
  std::vector<std::string> notes;
  const FailoverLogin r = Login("right", &notes);
  ASSERT_TRUE(r.answered);
  EXPECT_TRUE(r.login.success);
  ASSERT_EQ(notes.size(), 1u);
  // The login succeeds anyway. The only trace is one note carrying the system's error text for the
  // missing folder.
  EXPECT_EQ(notes[0], "cannot make the folder of the state file " + config_.stateFile +
                          ": No such file or directory");
}

TEST_F(Failover, ANameThatCannotBeSentAsksNoHost) {
  RunningServer server(Options(), *acceptor_, Modules().server, good_);
  config_.servers = {server.address()};
  // One client serves all three names below.
  FailoverClient client(config_, *connector_);
  // Three names: invalid UTF-8, 257 bytes (one past kMaxUserName), and an embedded zero byte built
  // with an explicit length of 3.
  for (const std::string& name : {std::string("\xff\xfe"), std::string(257, 'a'), std::string("a\0b", 3)}) {
    const FailoverLogin r = client.Login(Modules().client, name, Typed("right"), false);
    EXPECT_TRUE(r.badName);
    EXPECT_FALSE(r.answered);
  }
  // No connection was made, so each name was refused before any host was contacted.
  EXPECT_EQ(server.Settled().connections, 0u);
}

}  // namespace
}  // namespace vesk::net
