// The deployment as processes: `veskhost serve` on a free loopback port with
// fresh certificates, and `veskhost login --connect` as the client host.
// Every login across the hosts must end as the same login does in one
// process, and leave the directory file as it leaves it; peers that cannot be
// verified are refused before any attempt; the server reports and stops on
// the operator's signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/vesk/net/stream.h"
#include "platform/vesk/net/testing/program.h"
#include "platform/vesk/net/testing/temp_dir.h"
#include "tests/support/answers.h"
#include "tests/support/reference.h"

// Declared here so posix_spawn can hand the child the test's own environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using vesk::net::testing::Argv;
using vesk::net::testing::Finished;
using vesk::net::testing::RunToEnd;
using vesk::net::testing::Slurp;
using vesk::net::testing::TempDir;
using Json = nlohmann::json;
using wistra::test::Bytes;
using wistra::test::Hex;

// Runs veskhost to its end (each of its waits is bounded by its own time-outs).
Finished Veskhost(const TempDir& dir, std::vector<std::string> args) {
  // RunToEnd gets the temp dir and a "run" label, and returns the exit code and captured output.
  return RunToEnd(VESKHOST_PATH, std::move(args), dir, "run");
}

// `veskhost serve` on 127.0.0.1, port 0: ready when it prints where it
// listens, stopped (and waited for) when this goes, whatever happened.
class ServeProcess {
 public:
  // The static counter names each log file in turn (serve-1.log, serve-2.log, and so on), so two
  // servers in one test never share a log.
  ServeProcess(const TempDir& dir, std::vector<std::string> args) : log_(dir / ("serve-" + std::to_string(++count_) + ".log")) {
    // Listening on port 0 lets the kernel choose a free port. The address the server prints is the
    // only way to learn it.
    args.insert(args.begin(), {VESKHOST_PATH, "serve", "--listen", "127.0.0.1:0", "--log", log_});
    int out[2];
    // On a pipe or spawn failure, pid_ stays -1 and address_ stays empty, and the tests then fail
    // on address().empty().
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 gives the child the pipe's write end as its stdout. O_CLOEXEC on the pipe keeps the
    // original descriptors out of the exec'd program.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const int rc = posix_spawn(&pid_, VESKHOST_PATH, &fa, nullptr, Argv(args).data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end is closed, so read returns 0 if the server exits before
    // printing a line.
    close(out[1]);
    vesk::net::UniqueFd stdoutFd(out[0]);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    // Readiness is the line "listening on ADDR:PORT", however long it takes to come.
    std::string seen;
    const auto deadline = vesk::net::After(60s);
    // The loop stops at the first newline, at the 60 s deadline, or on end of file or a read
    // error.
    while (seen.find('\n') == std::string::npos &&
           vesk::net::WaitFor(stdoutFd.get(), POLLIN, deadline) == vesk::net::Wait::kReady) {
      char buf[256];
      const ssize_t n = read(stdoutFd.get(), buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    const std::string prefix = "listening on ";
    if (seen.rfind(prefix, 0) == 0 && seen.find('\n') != std::string::npos) {
      address_ = seen.substr(prefix.size(), seen.find('\n') - prefix.size());
    }
  }
  // If Stop already ran, pid_ is -1, so this only returns the saved exit code.
  ~ServeProcess() { Stop(SIGKILL); }

  const std::string& address() const { return address_; }
  const std::string& log() const { return log_; }
  // Sends the signal and returns without waiting.
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // Sends sig and waits up to a minute for the exit (then kills); the exit code.
  int Stop(int sig = SIGTERM) {
    // A second Stop sends nothing and returns the first Stop's code.
    if (pid_ <= 0) return exit_;
    kill(pid_, sig);
    // The pidfd becomes readable when the process exits, which bounds the wait. If pidfd_open
    // fails, the bounded wait is skipped and waitpid below waits as long as it takes.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      if (vesk::net::WaitFor(pidfd, POLLIN, vesk::net::After(60s)) != vesk::net::Wait::kReady) kill(pid_, SIGKILL);
      close(pidfd);
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A signal death is mapped to 128 plus the signal number, so SIGKILL gives 137. A server that
    // handles SIGTERM and exits normally gives its own code.
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_;
  }
  // The log's lines of one event.
  std::vector<Json> Events(const std::string& event) const {
    std::vector<Json> out;
    std::istringstream in(Slurp(log_));
    for (std::string line; std::getline(in, line);) {
      // With exceptions off, a bad line becomes a discarded value instead of throwing. It fails
      // the test but is skipped.
      Json j = Json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << "not a JSON line: " << line;
      // A line with no "event" key counts as event "" and never matches.
      if (!j.is_discarded() && j.value("event", "") == event) out.push_back(j);
    }
    return out;
  }

 private:
  // The counter is shared by every instance in the test binary, so names stay unique across tests
  // in one run.
  static inline int count_ = 0;
  std::string log_;
  std::string address_;
  pid_t pid_ = -1;
  int exit_ = -1;
};

const std::string kPassword = "Right Pass 7";
// This differs from kPassword only in letter case, so a comparison that ignored case would accept
// it.
const std::string kWrong = "right pass 7";
// The 16-byte salt used by the type 8 Password Hash record.
const Bytes kSalt16 = wistra::reference::Pattern(16, 0x80, 11);

Bytes Of(const std::string& s) { return wistra::reference::Of(s); }

// The direct form's answers as a client's host hands them over, with fixed
// challenges (the server checks them against the password it holds).
const Bytes kChallenge16 = wistra::reference::Pattern(16, 5, 11);
// The 8-byte challenge is used by MS-CHAP, CIFS and AFP two-way, and the 16-byte one by CHAP.
const Bytes kChallenge8 = wistra::reference::Pattern(8, 0x21, 11);
const Bytes kRandom8 = wistra::reference::Pattern(8, 0x44, 11);
const Bytes kPeluSalt = {1, 2, 3, 4};
const Bytes kPeluA = wistra::reference::Pattern(5, 0x60, 11), kPeluB = wistra::reference::Pattern(7, 0x70, 11);
// Builds the Vesk Pelu answer from the password's SHA-1 with the fixed salt and the two fixed
// values, so the right and wrong passwords give different answers.
Bytes VeskPelu(const std::string& pw) {
  return wistra::test::VeskPeluAnswerFor(wistra::reference::Sha1(Of(pw)), kPeluSalt, kPeluA, kPeluB);
}

class Deployment : public ::testing::Test {
 protected:
  // Two separate sets of TLS material are made: "tls" for the servers and clients, and "other",
  // whose CA no server's certificate chains to.
  void SetUp() override {
    const Finished init = Veskhost(dir_, {"tls-init", dir_ / "tls"});
    ASSERT_EQ(init.exit, 0) << init.err;
    const Finished other = Veskhost(dir_, {"tls-init", dir_ / "other"});
    ASSERT_EQ(other.exit, 0) << other.err;
  }

  std::vector<std::string> Connect(const ServeProcess& server, const std::string& user) {
    // No --tls-name is passed, so the server's certificate is checked against the default name.
    return {"login", "--json", "--connect", server.address(), "--tls-ca", dir_ / "tls/ca.pem", "--user", user};
  }
  std::vector<std::string> ServerTls() {
    return {"--tls-cert", dir_ / "tls/server.pem", "--tls-key", dir_ / "tls/server.key"};
  }
  // Takes the first list by value and returns it with the second appended.
  static std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  TempDir dir_;
};

TEST_F(Deployment, EveryLoginAcrossTheHostsEndsAsItDoesInOneProcess) {
  const std::string pw = kPassword;
  // These are the digests the records below are built from, hex-encoded. The crypt text uses salt
  // "q7".
  const std::string sha1 = Hex(wistra::reference::Sha1(Of(pw)));
  const std::string md5 = Hex(wistra::reference::Md5(Of(pw)));
  const std::string crypt = Hex(wistra::reference::CryptText(pw, "q7"));
  // A type 8 value here is the SHA-1 of password plus salt, then the salt, then a trailing 00
  // byte.
  const std::string salted =
      Hex(wistra::reference::Sha1(wistra::reference::Join({Of(pw), kSalt16}))) + Hex(kSalt16) + "00";
  struct Case {
    std::string name;
    std::vector<std::string> record;  // `user set` options
    std::vector<std::string> typed;   // `login` options for the client's side
    bool success;                     // what the login in one process gives
  };
  // Each record's first hex byte is the Password Hash type its case name gives. The expected
  // success is what the login in one process is asserted to give.
  std::vector<Case> cases = {
      {"password value, right", {"--password", pw}, {"--typed", pw}, true},
      {"password value, wrong", {"--password", pw}, {"--typed", kWrong}, false},
      {"Password Hash type 1, right", {"--password-hash", "01" + Hex(Of(pw))}, {"--typed", pw}, true},
      {"Password Hash type 2 (a sync), right", {"--password-hash", "02" + sha1 + "00"}, {"--typed", pw}, true},
      {"Password Hash type 2, wrong", {"--password-hash", "02" + sha1 + "00"}, {"--typed", kWrong}, false},
      {"Password Hash type 3, right", {"--password-hash", "03" + md5 + "00"}, {"--typed", pw}, true},
      {"Password Hash type 4, right", {"--password-hash", "04" + crypt}, {"--typed", pw}, true},
      {"Password Hash type 8, right", {"--password-hash", "08" + salted}, {"--typed", pw}, true},
      {"Password Hash type 8, wrong", {"--password-hash", "08" + salted}, {"--typed", kWrong}, false},
      {"Galt hash, right", {"--galt-from", pw, "--galt-salt", "a1b2c3d4"}, {"--typed", pw}, true},
      {"Galt hash, wrong", {"--galt-from", pw, "--galt-salt", "a1b2c3d4"}, {"--typed", kWrong}, false},
      {"upper-cased second hash asked for",
       {"--password-hash", "02" + sha1 + "00", "--password-flags", "4"},
       {"--typed", pw},
       true},
      {"direct SHA-1 digest", {"--password", pw}, {"--typed-hex", sha1, "--typed-type", "2"}, true},
      {"direct MD5 digest, wrong", {"--password", kWrong}, {"--typed-hex", md5, "--typed-type", "3"}, false},
      {"a type no one handles", {"--password", pw}, {"--typed-hex", "00", "--typed-type", "13"}, false},
      {"no password typed", {"--password", pw}, {}, false},
  };
  // Every direct form, with the right and a wrong password: (type, answer).
  const std::vector<std::tuple<const char*, const char*, std::function<Bytes(const std::string&)>>> direct = {
      {"CHAP", "5", [](const std::string& p) { return wistra::test::ChapAnswerFor(p, 0x42, kChallenge16); }},
      {"MS-CHAP", "6", [](const std::string& p) { return wistra::test::MsChapAnswerFor(p, kChallenge8); }},
      {"CIFS", "7", [](const std::string& p) { return wistra::test::CifsAnswerFor(p, kChallenge8); }},
      {"CIFS encoded", nullptr,
       [](const std::string& p) {
         return wistra::test::HexEncodedDigest(7, wistra::test::CifsAnswerFor(p, kChallenge8));
       }},
      {"AFP", "10", [](const std::string& p) { return wistra::test::AfpAnswerFor(p, 2, kRandom8); }},
      {"AFP two-way encoded", nullptr,
       [](const std::string& p) {
         return wistra::test::HexEncodedDigest(10, wistra::test::AfpAnswerFor(p, 3, kRandom8, kChallenge8));
       }},
      {"Vesk Pelu", "11", VeskPelu},
      {"Vesk Pelu encoded", nullptr,
       [](const std::string& p) { return wistra::test::VeskPeluEncodedDigest(VeskPelu(p)); }},
  };
  // Each direct form adds two cases against a record holding pw: the right password (success) and
  // kWrong (failure). That takes 16 base cases to 32, users u0 to u31.
  for (const auto& [name, type, answer] : direct) {
    for (const std::string& typed : {pw, kWrong}) {
      std::vector<std::string> args = {"--typed-hex", Hex(answer(typed))};
      // Entries with no type send no --typed-type, so attribute 7 is absent and only the hex
      // answer is sent.
      if (type != nullptr) args.insert(args.end(), {"--typed-type", type});
      cases.push_back({name, {"--password", pw}, args, typed == pw});
    }
  }
  // One file for the logins in one process, one behind the server host, alike.
  const std::string local = dir_ / "local.db", served = dir_ / "served.db";
  // Each case's user is set the same way in both files before the server starts, so the files
  // begin identical.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (const std::string& file : {local, served}) {
      const Finished set =
          Veskhost(dir_, Cat({"user", "set", "u" + std::to_string(i), "--directory", file}, cases[i].record));
      ASSERT_EQ(set.exit, 0) << cases[i].name << ": " << set.err;
    }
  }
  // The server reads only the served file. The local file is used only by the in-process logins.
  ServeProcess server(dir_, Cat({"--directory", served}, ServerTls()));
  ASSERT_FALSE(server.address().empty()) << "the server host did not say where it listens";

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string user = "u" + std::to_string(i);
    const Finished here = Veskhost(dir_, Cat({"login", "--json", "--directory", local, "--user", user}, c.typed));
    const Finished there = Veskhost(dir_, Cat(Connect(server, user), c.typed));
    // Exit 0 for a successful login and 1 for a failed one, as main's footer says.
    ASSERT_EQ(here.exit, c.success ? 0 : 1) << here.out << here.err;
    EXPECT_EQ(there.exit, here.exit) << there.out << there.err;
    const Json h = Json::parse(here.out, nullptr, false), t = Json::parse(there.out, nullptr, false);
    ASSERT_FALSE(h.is_discarded() || t.is_discarded()) << here.out << there.out << there.err;
    // Only the sync result is compared, not its reason. "stored" must be missing from the client
    // host's output.
    for (const char* key : {"login", "client", "server"}) EXPECT_EQ(t[key], h[key]) << key;
    EXPECT_EQ(t["sync"]["result"], h["sync"]["result"]);
    EXPECT_FALSE(t.contains("stored")) << "the client host cannot see the directory";
    // The sync landed in the served file as it did in the local one.
    const Finished shownHere = Veskhost(dir_, {"user", "show", user, "--directory", local, "--reveal"});
    const Finished shownThere = Veskhost(dir_, {"user", "show", user, "--directory", served, "--reveal"});
    EXPECT_EQ(shownThere.out, shownHere.out);
  }
  // u3 is the "Password Hash type 2 (a sync)" case. After its right login, the served record holds
  // the plain password value.
  const Finished synced = Veskhost(dir_, {"user", "show", "u3", "--directory", served, "--reveal"});
  EXPECT_EQ(Json::parse(synced.out)["password"]["value"], pw) << "a sync through the server host is in its directory file";

  EXPECT_EQ(server.Stop(), 0);
  const auto attempts = server.Events("attempt");
  // Every case counts, including the failed and unhandled ones: one attempt event each.
  EXPECT_EQ(attempts.size(), cases.size());
}

TEST_F(Deployment, PeersThatCannotBeVerifiedAreRefusedBeforeAnyAttempt) {
  const std::string file = dir_ / "users.db";
  ASSERT_EQ(Veskhost(dir_, {"user", "set", "alice", "--password", "pw", "--directory", file}).exit, 0);
  ServeProcess open(dir_, Cat({"--directory", file}, ServerTls()));
  // This server also demands a client certificate that chains to tls/ca.pem.
  ServeProcess mutual(dir_, Cat({"--directory", file, "--tls-client-ca", dir_ / "tls/ca.pem"}, ServerTls()));
  ASSERT_FALSE(open.address().empty());
  ASSERT_FALSE(mutual.address().empty());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  // Each case is matched by a substring searched for anywhere in stdout and stderr. These are
  // OpenSSL's verification messages.
  const Case cases[] = {
      {"a certificate for another name", Cat(Connect(open, "alice"), {"--tls-name", "wrong.example"}),
       "hostname mismatch"},
      {"a CA the client does not trust",
       {"login", "--connect", open.address(), "--tls-ca", dir_ / "other/ca.pem", "--user", "alice"},
       "unable to get local issuer certificate"},
      {"no client certificate where one is required", Connect(mutual, "alice"), "certificate required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case types the right password, so exit 1 can only come from the refused connection.
    const Finished r = Veskhost(dir_, Cat(c.args, {"--typed", "pw"}));
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
  // A client in the clear: whatever comes back is never a frame it can read.
  {
    vesk::net::HostPort where;
    std::string error;
    ASSERT_TRUE(vesk::net::ParseHostPort(open.address(), &where, &error));
    vesk::net::UniqueFd fd = vesk::net::ConnectTo(where, vesk::net::After(30s), &error);
    ASSERT_TRUE(fd.valid()) << error;
    // A fixed plaintext message is sent where a TLS handshake would begin.
    const std::uint8_t hello[] = {1, 11, 0, 0, 0, 1, 0, 0, 0, 5, 0, 'a', 'l', 'i', 'c', 'e'};
    ASSERT_EQ(send(fd.get(), hello, sizeof hello, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof hello));
    std::uint8_t reply[64] = {};
    ssize_t n = 0;
    if (vesk::net::WaitFor(fd.get(), POLLIN, vesk::net::After(30s)) == vesk::net::Wait::kReady) {
      n = recv(fd.get(), reply, sizeof reply, 0);
    }
    // The check passes on no reply, a closed socket, or a first byte of 0x15, the TLS record type
    // of an alert.
    EXPECT_TRUE(n <= 0 || reply[0] == 0x15) << "the server answered a plaintext client with other than an alert";
  }
  // The one with a certificate is let in.
  const Finished ok = Veskhost(dir_, Cat(Connect(mutual, "alice"), {"--typed", "pw", "--tls-cert",
                                                                     dir_ / "tls/client.pem", "--tls-key",
                                                                     dir_ / "tls/client.key"}));
  EXPECT_EQ(ok.exit, 0) << ok.out << ok.err;

  EXPECT_EQ(open.Stop(), 0);
  EXPECT_EQ(mutual.Stop(), 0);
  // (A connection still open when the server stops is refused too, with
  // "server stopping": only the handshakes count here.)
  const auto handshakesRefused = [](const ServeProcess& s) {
    std::size_t n = 0;
    // rfind at position 0 tests whether the reason starts with the text, and each match adds 1.
    for (const Json& e : s.Events("refused")) n += e.value("reason", "").rfind("TLS handshake failed", 0) == 0;
    return n;
  };
  EXPECT_TRUE(open.Events("attempt").empty()) << "an attempt ran for a peer that was not verified";
  // The open server refused three handshakes. The mutual one refused only the client without a
  // certificate.
  EXPECT_EQ(handshakesRefused(open), 3u);  // wrong name, unknown CA, the clear text
  EXPECT_EQ(mutual.Events("attempt").size(), 1u);
  EXPECT_EQ(handshakesRefused(mutual), 1u);
}

TEST_F(Deployment, TheOperatorsSignalsReportAndStopAndTheLogHoldsNoSecret) {
  const std::string file = dir_ / "users.db";
  const std::string sha1 = Hex(wistra::reference::Sha1(Of(kPassword)));
  // A type 2 hash record, so the right login syncs the plain password and "syncs.stored" becomes
  // 1.
  ASSERT_EQ(Veskhost(dir_, {"user", "set", "alice", "--password-hash", "02" + sha1 + "00", "--directory", file}).exit,
            0);
  // With --trace, the trace lines go into the log, so the search for secrets below covers them.
  ServeProcess server(dir_, Cat({"--directory", file, "--trace"}, ServerTls()));
  ASSERT_FALSE(server.address().empty());
  const Finished login = Veskhost(dir_, Cat(Connect(server, "alice"), {"--typed", kPassword}));
  EXPECT_EQ(login.exit, 0) << login.err;
  // SIGUSR1 writes one accounting event without stopping the server, and the stop writes the
  // second.
  server.Signal(SIGUSR1);
  EXPECT_EQ(server.Stop(SIGTERM), 0) << "SIGTERM is a clean stop";

  const auto accounting = server.Events("accounting");
  ASSERT_EQ(accounting.size(), 2u) << "one on SIGUSR1, one at the stop";
  const Json last = accounting.back();
  // The last report must show one success, one stored sync, no allocations still outstanding and
  // no open connections.
  EXPECT_EQ(last["attempts"]["succeeded"], 1);
  EXPECT_EQ(last["syncs"]["stored"], 1);
  EXPECT_EQ(last["allocations"]["outstanding"], 0);
  EXPECT_EQ(last["attempts"]["end_mismatches"], 0);
  EXPECT_EQ(last["connections"]["open"], 0);
  EXPECT_GT(last["cpu_seconds"].get<double>(), 0.0);

  const std::string log = Slurp(server.log());
  // The trace must be present, or the absence checks below would pass on an empty log.
  ASSERT_NE(log.find("PWD LSM"), std::string::npos) << "the trace is in the log, to be checked";
  // The whole password, its SHA-1 hex, and two pieces of the password must all be missing from the
  // log.
  for (const std::string& secret : {kPassword, sha1, std::string("Right Pass"), std::string("Pass 7")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "\"" << secret << "\" is in the log";
  }
}

}  // namespace
