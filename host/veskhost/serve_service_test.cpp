// `veskhost serve` as an operator runs it: settings from a file with the
// command line over it and every problem named by file and line; a check mode
// that finds every problem of the certificate, key and directory; exit codes
// by the rule the README states; the service manager told of each state in
// order; a certificate replaced under load without a failed login; a bad one
// refused; signals nobody listed never fatal; the drop to a service user; and
// the metrics page read by a real Prometheus parser, its latency histograms
// moved by a client that waits before it answers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "host/net/client.h"
#include "host/net/stream.h"
#include "host/net/testing/net_fixture.h"
#include "host/net/tls.h"
#include "host/veskhost/serve_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace veskhost::testing;
using vesk::net::UniqueFd;

// SetUp gives alice this password; Login types it, so a login that reaches the server and verifies
// its certificate exits 0.
const std::string kPassword = "Right Pass 7";

// The chmod runs after the write, so a file that is rewritten also takes the new mode, not only a
// file that is created.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

// A self-signed certificate valid from `fromDays` to `toDays` (and
// `toSeconds`) from now, and its key (mode 0600), as stem.pem and stem.key.
void WriteCertificate(const std::string& stem, long fromDays, long toDays, long toSeconds = 0) {
  // Each call makes a new key, so every certificate written here has its own key.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 makes an X.509 v3 certificate.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  // Both bounds are offsets from now in days, with seconds added to notAfter; negative days lie in
  // the past, so (-60, -1) gives a certificate that has already expired.
  X509_time_adj_ex(X509_getm_notBefore(cert), static_cast<int>(fromDays), 0, nullptr);
  X509_time_adj_ex(X509_getm_notAfter(cert), static_cast<int>(toDays), toSeconds, nullptr);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The issuer equals the subject and the certificate is signed with its own key, so no CA made by
  // tls-init vouches for it.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  FILE* c = std::fopen((stem + ".pem").c_str(), "w");
  PEM_write_X509(c, cert);
  std::fclose(c);
  FILE* k = std::fopen((stem + ".key").c_str(), "w");
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
  // The key is narrowed to 0600 because the check reports a key that others can read as a problem,
  // as the "key readable by others" case shows.
  chmod((stem + ".key").c_str(), 0600);
  X509_free(cert);
  EVP_PKEY_free(key);
}

class Service : public ::testing::Test {
 protected:
  // Every test starts with a CA and a server certificate under tls/ and a file directory holding
  // alice; a failed assertion here stops the test before its body runs.
  void SetUp() override {
    const Finished init = Veskhost(dir_, {"tls-init", dir_ / "tls"});
    ASSERT_EQ(init.exit, 0) << init.err;
    const Finished user = Veskhost(dir_, {"user", "set", "alice", "--password", kPassword, "--directory", Users()});
    ASSERT_EQ(user.exit, 0) << user.err;
  }
  std::string Users() const { return dir_ / "users.db"; }
  // The settings every server here needs, as a file's lines.
  std::string Basics() const {
    // These are three lines, so tests that number the lines of a file built from Basics start
    // their own lines at 4.
    return "Directory " + Users() + "\nTlsCert " + (dir_ / "tls/server.pem") + "\nTlsKey " + (dir_ / "tls/server.key") +
           "\n";
  }
  // The file is written 0600 and its full path is returned, ready for --config.
  std::string Config(const std::string& name, const std::string& text) const {
    const std::string path = dir_ / name;
    WriteFile(path, text);
    return path;
  }
  // The exit is 0 only when the certificate verifies against ca and alice's password is accepted;
  // the certificate tests rely on a failed verification giving 3.
  Finished Login(const ServeProcess& server, const std::string& ca) {
    return Veskhost(dir_, {"login", "--json", "--connect", server.address(), "--tls-ca", ca, "--user", "alice",
                           "--typed", kPassword});
  }
  // The tests below expect 0 from a check that finds nothing and 3 from one that finds a problem.
  Finished Check(const std::string& config) { return Veskhost(dir_, {"serve", "--config", config, "--check"}); }

  TempDir dir_;
};

TEST_F(Service, ServesFromTheConfigurationFileWithTheCommandLineOverIt) {
  // The file's Listen is an address of no host here: only the command line's
  // (the fixture's 127.0.0.1:0) can be served.
  const std::string config = Config("serve.conf", "# a comment\n\nListen 192.0.2.1:9\n" + Basics() +
                                                      "maxattempts 8\nTrace \"yes\"\n");
  ServeProcess server(dir_, {"--config", config});
  ASSERT_FALSE(server.address().empty()) << Slurp(server.log());
  const Finished login = Login(server, dir_ / "tls/ca.pem");
  EXPECT_EQ(login.exit, 0) << login.out << login.err;
  // The line is written once the client has its verdict: it may come later.
  ASSERT_TRUE(WaitForEvents(server, "attempt", 1));
  const auto attempts = server.Events("attempt");
  ASSERT_EQ(attempts.size(), 1u);
  // The trace field is present only if the quoted "yes" was accepted; the lowercase maxattempts
  // line also had to parse for the server to start.
  EXPECT_TRUE(attempts[0].contains("trace")) << "Trace yes from the file: " << attempts[0];
}

TEST_F(Service, EveryKeywordOfTheHelpIsInTheManualPage) {
  const Finished help = Veskhost(dir_, {"serve", "--help"});
  ASSERT_EQ(help.exit, 0);
  const std::string page = Slurp(VESKHOST_DEPLOY_DIR "/veskhost.conf.5");
  ASSERT_FALSE(page.empty());
  std::size_t keywords = 0;
  // Each " [" in the help starts a candidate, which runs to the next ';' or ']'; for example, help
  // text " [Trace; ..." gives the keyword Trace.
  for (std::size_t at = help.out.find(" ["); at != std::string::npos; at = help.out.find(" [", at + 1)) {
    const std::size_t end = help.out.find_first_of(";]", at);
    const std::string keyword = help.out.substr(at + 2, end - at - 2);
    // Keywords are capitalised words (the usage line's [OPTIONS] is none).
    if (keyword.empty() || !std::isupper(static_cast<unsigned char>(keyword[0])) ||
        keyword.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos) {
      // [OPTIONS] begins with a capital but has no lowercase letter, so it is skipped: a keyword
      // must start upper-case and contain a lowercase letter.
      continue;
    }
    ++keywords;
    // A keyword counts as documented when the page introduces it with a .BI or .BR macro followed
    // by a space.
    EXPECT_TRUE(page.find(".BI " + keyword + " ") != std::string::npos ||
                page.find(".BR " + keyword + " ") != std::string::npos)
        << keyword << " is not in veskhost.conf(5)";
  }
  // If the scan recognised no keyword at all, the test would otherwise pass without checking
  // anything.
  EXPECT_GT(keywords, 0u) << help.out;
}

TEST_F(Service, EveryProblemOfTheFileIsNamedByItsLine) {
  // Each line here is wrong in its own way; each must be reported, by line.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"Listn 127.0.0.1:0", "unknown keyword \"Listn\""},
      {"MaxAttempts 0", "MaxAttempts: a whole number from 1"},
      {"MaxConnections many", "MaxConnections: a whole number"},
      {"MessageTimeout -1", "MessageTimeout: seconds above 0"},
      {"Trace maybe", "Trace: yes or no"},
      {"Listen 127.0.0.1", "Listen: not ADDR:PORT"},
      {"Log", "Log: needs a value"},
      {"TlsCert \"half quoted", "TlsCert: a value in quotes must be quoted whole"},
      {"TlsCert /elsewhere.pem", "TlsCert: given again (first on line 2)"},
  };
  std::string text = Basics();  // lines 1 to 3
  for (const auto& [line, why] : lines) text += line + "\n";
  const std::string config = Config("bad.conf", text);
  // The same file runs once as a start and once as a check; all nine problems must be reported
  // both times, not only the first.
  for (const bool check : {false, true}) {
    std::vector<std::string> args = {"serve", "--config", config, "--listen", "127.0.0.1:0"};
    if (check) args.push_back("--check");
    const Finished r = Veskhost(dir_, args);
    // A bad file ends a start with 2 but a check with 3.
    EXPECT_EQ(r.exit, check ? 3 : 2) << r.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Entry i is expected on line i + 4: Listn at bad.conf:4 and the second TlsCert at
      // bad.conf:12.
      const std::string where = config + ":" + std::to_string(i + 4) + ": " + lines[i].second;
      EXPECT_NE(r.err.find(where), std::string::npos) << where << " unreported:\n" << r.err;
    }
  }
  // A file with only Listen lacks all three required settings; each must be named together with
  // its command-line option.
  const Finished missing = Veskhost(dir_, {"serve", "--config", Config("thin.conf", "Listen 127.0.0.1:0\n")});
  EXPECT_EQ(missing.exit, 2);
  for (const char* what : {"Directory (--directory) is required", "TlsCert (--tls-cert) is required",
                           "TlsKey (--tls-key) is required"}) {
    EXPECT_NE(missing.err.find(what), std::string::npos) << missing.err;
  }
  // Under --check, a missing file exits 3 and is named with the system's error text.
  const Finished unreadable = Veskhost(dir_, {"serve", "--config", dir_ / "none.conf", "--check"});
  EXPECT_EQ(unreadable.exit, 3);
  EXPECT_NE(unreadable.err.find("none.conf: No such file or directory"), std::string::npos) << unreadable.err;
}

TEST_F(Service, CheckReportsEveryProblemOfTheCertificateKeyAndDirectory) {
  WriteCertificate(dir_ / "expired", -60, -1);
  WriteCertificate(dir_ / "early", 2, 60);
  // The certificate runs out nine and a half days from now, so at check time it is between nine
  // and ten days away: the check warns "in 9 days" but still exits 0.
  WriteCertificate(dir_ / "soon", -1, 9, 12 * 3600);
  // This is the fixture's own key copied with mode 0644, so its permissions are the only problem
  // it can show.
  WriteFile(dir_ / "open.key", Slurp(dir_ / "tls/server.key"), 0644);
  // The file is neither a database nor a key; the "directory file not ours" case uses it.
  WriteFile(dir_ / "notes.txt", "not a database, not a key\n", 0600);
  struct Case {
    std::string name, cert, key, directory;
    int exit;
    std::vector<std::string> expected;  // each in standard error
  };
  const std::string cert = dir_ / "tls/server.pem", key = dir_ / "tls/server.key";
  const std::vector<Case> cases = {
      {"all fine", cert, key, Users(), 0, {}},
      {"expiring within 30 days", dir_ / "soon.pem", dir_ / "soon.key", Users(), 0, {"warning: ", "expires on", "in 9 days"}},
      {"expired", dir_ / "expired.pem", dir_ / "expired.key", Users(), 3, {"expired.pem expired on"}},
      {"not yet valid", dir_ / "early.pem", dir_ / "early.key", Users(), 3, {"early.pem is not valid before"}},
      {"key readable by others", cert, dir_ / "open.key", Users(), 3, {"open.key has mode 0644: other users may read it"}},
      {"key missing", cert, dir_ / "none.key", Users(), 3, {"cannot read the key file", "No such file or directory"}},
      {"certificate given as key", cert, cert, Users(), 3, {"holds no private key", "BEGIN PRIVATE KEY"}},
      {"key given as certificate", key, key, Users(), 3, {"holds no certificate", "BEGIN CERTIFICATE"}},
      {"key of another certificate", dir_ / "soon.pem", key, Users(), 3, {"does not belong to the certificate"}},
      {"directory file missing", cert, key, dir_ / "gone.db", 3, {"gone.db: No such file or directory"}},
      {"directory file not ours", cert, key, dir_ / "notes.txt", 3, {"notes.txt"}},
      {"everything at once", dir_ / "expired.pem", dir_ / "open.key", dir_ / "gone.db", 3,
       {"expired on", "mode 0644", "does not belong", "gone.db: No such file"}},
  };
  // Every case rewrites check.conf, so no setting carries over from one case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config =
        Config("check.conf", "Listen 127.0.0.1:0\nDirectory " + c.directory + "\nTlsCert " + c.cert + "\nTlsKey " + c.key + "\n");
    const Finished r = Check(config);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    if (c.exit == 0) {
      // A clean check must also say so on standard output.
      EXPECT_NE(r.out.find("fine"), std::string::npos) << r.out;
    }
    for (const auto& e : c.expected) EXPECT_NE(r.err.find(e), std::string::npos) << e << " not in:\n" << r.err;
  }
  // A start refuses what the check refuses, with the same words.
  const Finished start =
      Veskhost(dir_, {"serve", "--listen", "127.0.0.1:0", "--directory", Users(), "--tls-cert", dir_ / "expired.pem",
                      "--tls-key", dir_ / "expired.key"});
  // A real start refuses the expired certificate with the same exit 3 and the same "expired on"
  // words as the check.
  EXPECT_EQ(start.exit, 3);
  EXPECT_NE(start.err.find("expired on"), std::string::npos) << start.err;
}

TEST_F(Service, ExitCodesFollowTheRule) {
  // A port taken by someone else.
  vesk::net::HostPort any{"127.0.0.1", 0};
  std::uint16_t taken = 0;
  std::string error;
  // Port 0 lets the kernel pick a free port, which is returned in taken; holder stays open, so
  // serve's bind there fails with "Address already in use".
  UniqueFd holder = vesk::net::Listen(any, &taken, &error);
  ASSERT_TRUE(holder.valid()) << error;
  // A port where nobody listens: bound, then let go.
  std::uint16_t closed = 0;
  { UniqueFd gone = vesk::net::Listen(any, &closed, &error); }
  // The block above closes its listener at once, so closed names a port where nobody listens and a
  // connect there is refused.
  const std::vector<std::string> tls = {"--tls-cert", dir_ / "tls/server.pem", "--tls-key", dir_ / "tls/server.key"};
  // These are the serve arguments without --listen; each case adds its own.
  const std::vector<std::string> serve = Cat({"serve", "--directory", Users()}, tls);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    std::string said;  // in standard error
  };
  // Exit 2 marks a malformed command line, 3 a failure to listen, resolve or connect, and 1 a user
  // that does not exist.
  const std::vector<Case> cases = {
      {"port in use", Cat(serve, {"--listen", "127.0.0.1:" + std::to_string(taken)}), 3, "Address already in use"},
      {"address of no interface", Cat(serve, {"--listen", "192.0.2.1:9"}), 3, "cannot listen on 192.0.2.1:9"},
      {"host that does not resolve", Cat(serve, {"--listen", "no-such-host.invalid:9"}), 3, "no-such-host.invalid"},
      {"malformed --listen", Cat(serve, {"--listen", "127.0.0.1"}), 2, "--listen: not ADDR:PORT"},
      {"LDAP without its base",
       Cat({"serve", "--listen", "127.0.0.1:0", "--directory", "ldap://127.0.0.1:1"}, tls), 2, "--ldap-base"},
      {"login to a closed port",
       {"login", "--connect", "127.0.0.1:" + std::to_string(closed), "--tls-ca", dir_ / "tls/ca.pem", "--user",
        "alice", "--typed", "x"},
       3, "cannot connect"},
      {"show of a missing user", {"user", "show", "bob", "--directory", Users()}, 1, "no user \"bob\""},
      {"delete of a missing user", {"user", "delete", "bob", "--directory", Users()}, 1, "no user \"bob\""},
      {"unknown option", {"user", "show", "alice", "--directory", Users(), "--bogus"}, 2, "--bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished r = Veskhost(dir_, c.args);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
  // With --json, a login prints one JSON object whatever ends it.
  const std::vector<std::pair<std::vector<std::string>, int>> json = {
      {{"--connect", "127.0.0.1:" + std::to_string(closed), "--tls-ca", dir_ / "tls/ca.pem"}, 3},
      {{"--connect", "127.0.0.1:" + std::to_string(closed), "--tls-ca", dir_ / "none.pem"}, 3},
      {{"--connect", "127.0.0.1:" + std::to_string(closed)}, 2},
      {{"--connect", "127.0.0.1:1", "--no-such-option"}, 2},
  };
  // Each case must print exactly one JSON object with login "error", its exit code repeated in
  // exit, and a non-empty reason.
  for (const auto& [args, exit] : json) {
    // The outer Cat with an empty vector leaves the arguments unchanged.
    const Finished r = Veskhost(dir_, Cat(Cat({"login", "--json", "--user", "alice", "--typed", "x"}, args), {}));
    EXPECT_EQ(r.exit, exit) << r.err;
    const Json j = Json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "not one JSON object: " << r.out;
    EXPECT_EQ(j["login"], "error");
    EXPECT_EQ(j["exit"], exit);
    EXPECT_FALSE(j["reason"].get<std::string>().empty());
  }
}

// A socket standing in for the service manager's: it reads what serve tells it.
class NotifySocket {
 public:
  // A NotifySocket must exist before the ServeProcess starts, because the child takes
  // NOTIFY_SOCKET from this process's environment when it is spawned.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf keeps the path inside sun_path and NUL-terminated; a longer path would be cut short
    // before bind.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // Binding creates the socket file; a failure is only recorded, so tests assert bound() before
    // they start a server.
    bound_ = bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  // Removing the variable stops servers that later tests start from notifying a socket that no
  // longer reads.
  ~NotifySocket() { unsetenv("NOTIFY_SOCKET"); }
  bool bound() const { return bound_; }
  // The next message, or "" after ten seconds without one.
  std::string Next() {
    // Each wait is bounded at ten seconds, so a server that never notifies fails the test instead
    // of hanging it.
    if (vesk::net::WaitFor(fd_.get(), POLLIN, vesk::net::After(10s)) != vesk::net::Wait::kReady) return "";
    char buf[4096];
    const ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  // The next message that is more than a status update.
  std::string NextState() {
    // Up to 20 status-only datagrams are skipped; a message such as READY=1 followed by STATUS=...
    // does not start with STATUS= and is returned.
    for (int i = 0; i < 20; ++i) {
      std::string m = Next();
      if (m.rfind("STATUS=", 0) != 0) return m;
    }
    return "";
  }

 private:
  std::string path_;
  UniqueFd fd_;
  bool bound_ = false;
};

TEST_F(Service, TellsTheServiceManagerEachStateInOrder) {
  NotifySocket manager(dir_ / "notify");
  ASSERT_TRUE(manager.bound());
  ServeProcess server(dir_, Cat({"--directory", Users(), "--tls-cert", dir_ / "tls/server.pem"},
                                {"--tls-key", dir_ / "tls/server.key"}));
  ASSERT_FALSE(server.address().empty());
  // The first state message must carry both READY=1 and the status that the directory answers.
  const std::string ready = manager.NextState();
  EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
  EXPECT_NE(ready.find("STATUS=directory answers"), std::string::npos) << ready;
  // SIGHUP must bring RELOADING=1 with a MONOTONIC_USEC stamp and then READY=1 again, in that
  // order.
  server.Signal(SIGHUP);
  const std::string reloading = manager.NextState();
  EXPECT_NE(reloading.find("RELOADING=1"), std::string::npos) << reloading;
  EXPECT_NE(reloading.find("MONOTONIC_USEC="), std::string::npos) << reloading;
  const std::string readyAgain = manager.NextState();
  EXPECT_NE(readyAgain.find("READY=1"), std::string::npos) << readyAgain;
  EXPECT_EQ(Login(server, dir_ / "tls/ca.pem").exit, 0);
  // STOPPING=1 must come before the exit; Stop then sends SIGTERM again and expects the exit code
  // 0.
  server.Signal(SIGTERM);
  const std::string stopping = manager.NextState();
  EXPECT_NE(stopping.find("STOPPING=1"), std::string::npos) << stopping;
  EXPECT_EQ(server.Stop(), 0);
}

// Unknown users are given the kinds of record the directory holds: counted at
// the start and again at each reload, as users are added between them.
TEST_F(Service, ReloadCountsTheKindsOfRecordUnknownUsersAreGivenAgain) {
  ServeProcess server(dir_, Cat({"--directory", Users(), "--tls-cert", dir_ / "tls/server.pem"},
                                {"--tls-key", dir_ / "tls/server.key"}));
  ASSERT_FALSE(server.address().empty());
  // The first decoys line is logged at start; its kinds are compared as dumped JSON text.
  ASSERT_TRUE(WaitForEvents(server, "decoys", 1)) << Slurp(server.log());
  const std::string before = server.Events("decoys").back()["kinds"].dump();
  // With only alice in the file, no ssha kind is listed yet.
  EXPECT_EQ(before.find("ssha"), std::string::npos) << before;
  // A separate veskhost process adds the user while the server runs; only the reload below makes
  // the server count the new user.
  ASSERT_EQ(Veskhost(dir_, {"user", "set", "salted", "--hash", "ssha", "--password", "pw", "--directory", Users()}).exit,
            0);
  server.Signal(SIGHUP);
  // The second decoys line comes from the reload, and its kinds must now include the ssha hash.
  ASSERT_TRUE(WaitForEvents(server, "decoys", 2)) << Slurp(server.log());
  const std::string after = server.Events("decoys").back()["kinds"].dump();
  EXPECT_NE(after.find("password hash ssha"), std::string::npos) << after;
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(Service, ReloadTakesANewCertificateUnderLoadWithoutAFailedLogin) {
  // A second CA and server certificate are made under tls2 for the swaps; both.pem bundles both
  // CAs so load clients accept either certificate.
  ASSERT_EQ(Veskhost(dir_, {"tls-init", dir_ / "tls2"}).exit, 0);
  // Clients trust both CAs; the server's files switch between the two.
  WriteFile(dir_ / "both.pem", Slurp(dir_ / "tls/ca.pem") + Slurp(dir_ / "tls2/ca.pem"), 0644);
  // Each file is written under a next- name and renamed over the in-use name, so the server never
  // opens a half-written file.
  auto install = [&](const std::string& from) {
    for (const char* f : {"server.pem", "server.key"}) {
      WriteFile(dir_ / (std::string("next-") + f), Slurp(dir_ / (from + "/" + f)));
      ASSERT_EQ(std::rename((dir_ / (std::string("next-") + f)).c_str(), (dir_ / (std::string("in-use-") + f)).c_str()), 0);
    }
  };
  install("tls");
  // Resumption is off on both server and load client, so every connection runs a full handshake
  // against whichever certificate is loaded at that moment.
  ServeProcess server(dir_, {"--directory", Users(), "--tls-cert", dir_ / "in-use-server.pem", "--tls-key",
                             dir_ / "in-use-server.key", "--tls-no-resumption"});
  ASSERT_FALSE(server.address().empty());
  WriteFile(dir_ / "users.txt", "alice:" + kPassword + "\n");
  // The load generator is spawned instead of run to its end, so its 400 logins, four at a time,
  // overlap the reloads below.
  const pid_t load = SpawnVeskhost({"load", "--connect", server.address(), "--tls-ca", dir_ / "both.pem", "--users",
                                    dir_ / "users.txt", "--logins", "400", "--concurrency", "4",
                                    "--tls-no-resumption", "--json"},
                                   dir_ / "load.out", dir_ / "load.err");
  ASSERT_GT(load, 0);
  constexpr int kReloads = 5;  // the last installs the second CA's
  // Odd rounds install tls2 and even rounds tls, so after five rounds the second CA's certificate
  // is in place.
  for (int i = 1; i <= kReloads; ++i) {
    install(i % 2 == 1 ? "tls2" : "tls");
    server.Signal(SIGHUP);
    // Waiting for the i-th reloaded line makes each swap take effect before the next one, so no
    // two swaps fall into a single reload.
    ASSERT_TRUE(WaitForEvents(server, "reloaded", static_cast<std::size_t>(i))) << Slurp(server.log());
  }
  // Exit 0 from load is the evidence that no login failed across the five reloads.
  const int loadExit = WaitExit(load);
  EXPECT_EQ(loadExit, 0) << Slurp(dir_ / "load.out") << Slurp(dir_ / "load.err");
  EXPECT_TRUE(server.Events("reload refused").empty());
  // The certificate in use is the second CA's: a client that trusts only the
  // first is now refused, one that trusts the second served.
  EXPECT_EQ(Login(server, dir_ / "tls2/ca.pem").exit, 0);
  // The tls2 certificate does not verify against the first CA, and a failed verification gives
  // exit 3.
  EXPECT_EQ(Login(server, dir_ / "tls/ca.pem").exit, 3);
}

TEST_F(Service, ReloadRefusesABadCertificateKeepsTheOldAndReopensTheLog) {
  WriteFile(dir_ / "cert.pem", Slurp(dir_ / "tls/server.pem"), 0644);
  ServeProcess server(dir_, {"--directory", Users(), "--tls-cert", dir_ / "cert.pem", "--tls-key",
                             dir_ / "tls/server.key"});
  ASSERT_FALSE(server.address().empty());
  // The file is overwritten only after the server has started, so only the reload reads the bad
  // certificate.
  WriteFile(dir_ / "cert.pem", "not a certificate\n", 0644);
  // The log is moved away, as a rotation does; the reload starts a new one.
  ASSERT_EQ(std::rename(server.log().c_str(), (server.log() + ".1").c_str()), 0);
  server.Signal(SIGHUP);
  ASSERT_TRUE(WaitForEvents(server, "reload refused", 1));
  const Json refused = server.Events("reload refused").front();
  EXPECT_NE(refused.dump().find("holds no certificate"), std::string::npos) << refused;
  EXPECT_EQ(Login(server, dir_ / "tls/ca.pem").exit, 0) << "the old certificate still serves";
  EXPECT_EQ(server.Stop(), 0);
  // Only the login made after the reload is in the new file, so exactly one attempt appears there,
  // while started remains in the rotated file.
  EXPECT_EQ(server.Events("attempt").size(), 1u) << "the attempt is in the new file";
  EXPECT_NE(Slurp(server.log() + ".1").find("\"started\""), std::string::npos);
}

TEST_F(Service, SignalsNobodyListedAreLoggedAndIgnored) {
  ServeProcess server(dir_, {"--directory", Users(), "--tls-cert", dir_ / "tls/server.pem", "--tls-key",
                             dir_ / "tls/server.key"});
  ASSERT_FALSE(server.address().empty());
  // Four ordinary signals and one real-time signal each must produce a "signal ignored" line, five
  // in all, and leave the server serving.
  const std::vector<int> signals = {SIGUSR2, SIGQUIT, SIGALRM, SIGPWR, SIGRTMIN + 3};
  for (int sig : signals) server.Signal(sig);
  ASSERT_TRUE(WaitForEvents(server, "signal ignored", signals.size())) << Slurp(server.log());
  EXPECT_TRUE(server.running());
  EXPECT_EQ(Login(server, dir_ / "tls/ca.pem").exit, 0);
  EXPECT_EQ(server.Stop(), 0);
}

// The account the drop goes to: one that exists everywhere.
std::optional<passwd> Nobody() {
  // getpwnam returns static storage that later calls reuse, so the struct is copied; only pw_uid
  // and pw_gid are read from the copy.
  const passwd* pw = getpwnam("nobody");
  if (pw == nullptr) return std::nullopt;
  return *pw;
}

unsigned UidOf(pid_t pid) {
  // The Uid: line of /proc/PID/status holds the real, effective, saved and filesystem uids, in
  // that order.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      unsigned real = 0, effective = 0, saved = 0;
      fields >> real >> effective >> saved;
      // A uid is returned only when the real, effective and saved uids agree, so a process that
      // changed its effective uid alone does not match nobody.
      return real == effective && effective == saved ? effective : 0xFFFFFFFFu;
    }
  }
  return 0xFFFFFFFFu;
}

TEST_F(Service, DropsToItsUserOnceBoundAndRefusesOneThatCouldNotReload) {
  // Both the change of user and the chown calls below need root.
  if (geteuid() != 0) GTEST_SKIP() << "only root can change its user";
  const auto nobody = Nobody();
  ASSERT_TRUE(nobody.has_value());
  // The service's own folder: its files belong to its user.
  const std::string home = dir_ / "srv";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  // The fixture's log is made here, after the drop.
  chmod(dir_.path().c_str(), 01777);
  for (const char* f : {"server.pem", "server.key"}) WriteFile(home + "/" + f, Slurp(dir_ / (std::string("tls/") + f)));
  std::filesystem::copy_file(Users(), home + "/users.db");
  // The empty suffix makes the folder itself nobody's, followed by each of its files.
  for (const char* f : {"", "/server.pem", "/server.key", "/users.db"}) {
    ASSERT_EQ(chown((home + f).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  const std::vector<std::string> args = {"--directory", home + "/users.db", "--tls-cert", home + "/server.pem",
                                         "--tls-key", home + "/server.key", "--user", "nobody"};
  {
    ServeProcess server(dir_, args);
    ASSERT_FALSE(server.address().empty()) << Slurp(server.log());
    EXPECT_EQ(UidOf(server.pid()), nobody->pw_uid);
    // The login writes to the directory file, which nobody can do only because users.db now
    // belongs to it.
    EXPECT_EQ(Login(server, dir_ / "tls/ca.pem").exit, 0) << "the directory file is written as the user";
    server.Signal(SIGHUP);
    ASSERT_TRUE(WaitForEvents(server, "reloaded", 1)) << Slurp(server.log());
    EXPECT_EQ(server.Stop(), 0);
  }
  // A key only root may read would be lost at the first reload: no start.
  ASSERT_EQ(chown((home + "/server.key").c_str(), 0, 0), 0);
  const Finished refused = Veskhost(dir_, Cat({"serve", "--listen", "127.0.0.1:0"}, args));
  EXPECT_EQ(refused.exit, 3);
  EXPECT_NE(refused.err.find("the user nobody cannot read the key file"), std::string::npos) << refused.err;
}

// GET path from ADDR:PORT over plain HTTP: the status line's code and the body.
std::pair<int, std::string> HttpGet(const std::string& address, const std::string& path) {
  vesk::net::HostPort where;
  std::string error;
  // A malformed address or a failed connect comes back as status -1 with the error text as the
  // body.
  if (!vesk::net::ParseHostPort(address, &where, &error)) return {-1, error};
  UniqueFd fd = vesk::net::ConnectTo(where, vesk::net::After(10s), &error);
  if (!fd.valid()) return {-1, error};
  // Connection: close lets the read loop end when the server closes, without reading
  // Content-Length.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill the
  // test.
  if (send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return {-1, "send"};
  }
  std::string response;
  const auto deadline = vesk::net::After(10s);
  // The loop reads until end of stream, an error, or ten seconds in all.
  while (vesk::net::WaitFor(fd.get(), POLLIN, deadline) == vesk::net::Wait::kReady) {
    char buf[4096];
    const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    response.append(buf, static_cast<std::size_t>(n));
  }
  const auto body = response.find("\r\n\r\n");
  if (response.size() < 12 || body == std::string::npos) return {-1, response};
  // The code is the three characters after "HTTP/1.1 ": for "HTTP/1.1 200 OK", substr(9, 3) is
  // "200"; the body is everything after the first blank line.
  return {std::stoi(response.substr(9, 3)), response.substr(body + 4)};
}

// The metrics page as the parser of the Prometheus project's Python client
// reads it: each sample by its name and labels (build_info's left out), and
// each histogram's buckets in the page's order.
struct Scrape {
  // Samples are keyed by name plus their remaining labels, such as
  // veskhost_attempts_total{outcome=failed}; several labels are appended in the order the parser
  // gives them.
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;                             // by family
  std::map<std::string, std::vector<std::pair<double, double>>> buckets;  // by family: (le, count)
};

// The page is parsed by python3's prometheus_client in a child process; a non-200 status or a
// failed script is only recorded, which is why callers check HasFailure.
Scrape ScrapeMetrics(const TempDir& dir, const std::string& metrics) {
  const auto [status, page] = HttpGet(metrics, "/metrics");
  EXPECT_EQ(status, 200) << page;
  WriteFile(dir / "page.txt", page);
  const std::string script =
      "import json,sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "  for s in f.samples:\n"
      "    print(json.dumps({'family': f.name, 'type': f.type, 'name': s.name, 'labels': s.labels, 'value': s.value}))\n";
  WriteFile(dir / "parse.py", script);
  const Finished parsed = vesk::net::testing::RunToEnd("/usr/bin/python3", {dir / "parse.py", dir / "page.txt"}, dir,
                                                       "parse");
  EXPECT_EQ(parsed.exit, 0) << parsed.err << page;
  Scrape scrape;
  std::istringstream in(parsed.out);
  for (std::string line; std::getline(in, line);) {
    // This parse throws on a malformed line; the script prints one JSON object per line.
    const Json s = Json::parse(line);
    const std::string family = s["family"];
    scrape.types[family] = s["type"];
    std::string key = s["name"];
    for (const auto& [k, v] : s["labels"].items()) {
      // Build and library labels are dropped so keys do not vary between builds, which leaves
      // veskhost_build_info under its bare name.
      if (k != "version" && k != "commit" && k != "build_type" && k != "tls" && k != "sqlite" && k != "ldap") {
        key += "{" + k + "=" + v.get<std::string>() + "}";
      }
    }
    scrape.samples[key] = s["value"];
    if (s["name"] == family + "_bucket") {
      // le arrives as text; stod reads "+Inf" as infinity, which the check on the last bucket
      // relies on.
      scrape.buckets[family].emplace_back(std::stod(s["labels"]["le"].get<std::string>()), s["value"].get<double>());
    }
  }
  return scrape;
}

// The three latency histograms are listed in the order their sums must not decrease: first reply,
// verdict, end.
const char* const kLatencies[] = {"veskhost_attempt_first_reply_seconds", "veskhost_attempt_verdict_seconds",
                                  "veskhost_attempt_duration_seconds"};

// One histogram as the exposition format wants it: buckets by rising le up
// to +Inf, each counting all those below it, the last all of them.
void ExpectWellFormedHistogram(const Scrape& scrape, const std::string& family, double attempts) {
  SCOPED_TRACE(family);
  ASSERT_EQ(scrape.types.count(family), 1u);
  EXPECT_EQ(scrape.types.at(family), "histogram");
  const auto& buckets = scrape.buckets.at(family);
  // The lowest bound must be at most 1 ms and the last finite bound at least 10 s, so that both
  // fast and slow attempts fall in finite buckets.
  ASSERT_GE(buckets.size(), 2u);
  EXPECT_LE(buckets.front().first, 0.001);
  EXPECT_GE(buckets[buckets.size() - 2].first, 10);
  EXPECT_TRUE(std::isinf(buckets.back().first));
  for (std::size_t i = 1; i < buckets.size(); ++i) {
    EXPECT_GT(buckets[i].first, buckets[i - 1].first) << "le out of order at " << i;
    EXPECT_GE(buckets[i].second, buckets[i - 1].second) << "not cumulative at le=" << buckets[i].first;
  }
  // The +Inf bucket and _count must both equal the number of attempts; _sum only has to be
  // positive.
  EXPECT_EQ(buckets.back().second, attempts);
  EXPECT_EQ(scrape.samples.at(family + "_count"), attempts);
  EXPECT_GT(scrape.samples.at(family + "_sum"), 0);
}

// The count of one histogram's bucket.
double Bucket(const Scrape& scrape, const std::string& family, double le) {
  // Bounds are compared exactly, so le must be a value the page prints exactly, such as 0.25 or
  // infinity.
  for (const auto& [bound, count] : scrape.buckets.at(family)) {
    if (bound == le) return count;
  }
  ADD_FAILURE() << family << " has no bucket le=" << le;
  // Returning -1, which no real count equals, makes the comparison that uses a missing bucket fail
  // as well.
  return -1;
}

TEST_F(Service, MetricsReadByAPrometheusParser) {
  ServeProcess server(dir_, {"--directory", Users(), "--tls-cert", dir_ / "tls/server.pem", "--tls-key",
                             dir_ / "tls/server.key", "--metrics", "127.0.0.1:0"});
  ASSERT_FALSE(server.address().empty());
  // The started line holds the metrics listener's address, with its port 0 already resolved.
  const auto started = server.Events("started");
  ASSERT_EQ(started.size(), 1u);
  const std::string metrics = started[0]["metrics"];
  EXPECT_EQ(Login(server, dir_ / "tls/ca.pem").exit, 0);
  // The wrong password exits 1, so the first scrape sees one succeeded attempt and one failed
  // attempt.
  EXPECT_EQ(Veskhost(dir_, {"login", "--connect", server.address(), "--tls-ca", dir_ / "tls/ca.pem", "--user",
                            "alice", "--typed", "wrong"})
                .exit,
            1);
  ASSERT_TRUE(WaitForEvents(server, "attempt", 2));
  const Scrape before = ScrapeMetrics(dir_, metrics);
  ASSERT_FALSE(HasFailure());
  const auto& samples = before.samples;
  EXPECT_EQ(samples.at("veskhost_attempts_total{outcome=succeeded}"), 1);
  EXPECT_EQ(samples.at("veskhost_attempts_total{outcome=failed}"), 1);
  EXPECT_EQ(samples.at("veskhost_connections_accepted_total"), 2);
  EXPECT_EQ(samples.at("veskhost_directory_up"), 1);
  EXPECT_EQ(samples.at("veskhost_build_info"), 1);
  // The tls refusal counter only has to be present, whatever its value.
  EXPECT_EQ(samples.count("veskhost_connections_refused_total{cause=tls}"), 1u);
  for (const char* family : kLatencies) ExpectWellFormedHistogram(before, family, 2);

  // A client that waits before it answers: from the moment the server holds
  // its attempt (the hello read, so every latency is timed from before the
  // wait) it lets kWait pass, and only then does its module start.
  constexpr auto kWait = 300ms;
  // 0.25 s lies below the 300 ms wait, so the slow attempt must land in a bucket above it.
  constexpr double kBelowTheWait = 0.25;  // a bucket's bound
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::string error;
  vesk::net::TlsClientOptions tls;
  tls.caFile = dir_ / "tls/ca.pem";
  const auto connector = vesk::net::NewTlsConnector(tls, &error);
  ASSERT_NE(connector, nullptr) << error;
  // This client comes from the net library rather than the binary, so the test can run its own
  // code partway through the login.
  const auto client = vesk::net::ClientConnection::Open(server.address(), "", *connector, 10s, &error);
  ASSERT_NE(client, nullptr) << error;
  vesk::net::ClientInput input;
  input.typed = vesk::Bytes(kPassword.begin(), kPassword.end());
  bool held = false;
  // The callback polls the metrics page, for at most 30 s, until it shows one running attempt, and
  // then sleeps for kWait before the module starts.
  const vesk::net::RemoteLogin slow =
      client->Login(vesk::net::testing::Modules().client, "alice", input, false, [&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!held && std::chrono::steady_clock::now() < deadline) {
          held = HttpGet(metrics, "/metrics").second.find("\nveskhost_attempts_running 1\n") != std::string::npos;
          if (!held) std::this_thread::sleep_for(10ms);  // polling for the server's state, not timing it
        }
        std::this_thread::sleep_for(kWait);
      });
  ASSERT_TRUE(held) << "the server never showed the attempt running";
  EXPECT_TRUE(slow.success) << slow.failure;
  // The three attempts are the two earlier logins and this slow one.
  ASSERT_TRUE(WaitForEvents(server, "attempt", 3));

  const Scrape after = ScrapeMetrics(dir_, metrics);
  ASSERT_FALSE(HasFailure());
  for (const char* family : kLatencies) {
    SCOPED_TRACE(family);
    ExpectWellFormedHistogram(after, family, 3);
    // The slow attempt counted above the wait's bucket, and nowhere below.
    EXPECT_EQ(Bucket(after, family, kBelowTheWait), Bucket(before, family, kBelowTheWait));
    EXPECT_EQ(Bucket(after, family, kInf), Bucket(before, family, kInf) + 1);
    // The sum must grow by at least the 0.3 s the client waited.
    EXPECT_GE(after.samples.at(std::string(family) + "_sum") - before.samples.at(std::string(family) + "_sum"),
              std::chrono::duration<double>(kWait).count());
  }
  // Each attempt's times follow its frames: the first reply, then the
  // verdict, then the end.
  const auto sum = [&](int i) { return after.samples.at(std::string(kLatencies[i]) + "_sum"); };
  // Every attempt gets its first reply before its verdict and its verdict before its end, so over
  // the same three attempts the sums must rise in that order.
  EXPECT_LE(sum(0), sum(1));
  EXPECT_LE(sum(1), sum(2));

  // The same listener answers /healthz with 200 and an unknown path with 404.
  const auto [healthStatus, health] = HttpGet(metrics, "/healthz");
  EXPECT_EQ(healthStatus, 200) << health;
  EXPECT_EQ(HttpGet(metrics, "/other").first, 404);
}

}  // namespace
