// The deployment as processes: `veskhost serve` on a free loopback port with
// fresh certificates, and `veskhost login --connect` as the client host.
// Every login across the hosts must end as the same login does in one
// process, and leave the directory (a file, or a slapd) as it leaves it;
// users an LDAP directory already held log in with their userPassword; a
// directory that stops answering fails attempts cleanly and is used again
// when it returns; peers that cannot be verified are refused before any
// attempt; the server reports and stops on the operator's signals.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/directory/ldap/test_values.h"
#include "host/net/stream.h"
#include "host/veskhost/serve_fixture.h"
#include "tests/support/answers.h"
#include "tests/support/reference.h"

namespace {

using namespace std::chrono_literals;
using namespace veskhost::testing;
using wistra::test::Bytes;
using wistra::test::Hex;
using vesk::directory::testing::Base64;
using vesk::directory::testing::EntryView;
using vesk::directory::testing::Slapd;

const std::string kPassword = "Right Pass 7";
const std::string kWrong = "right pass 7";
const Bytes kSalt16 = wistra::reference::Pattern(16, 0x80, 11);

Bytes Of(const std::string& s) { return wistra::reference::Of(s); }

// The direct form's answers as a client's host hands them over, with fixed
// challenges (the server checks them against the password it holds).
const Bytes kChallenge16 = wistra::reference::Pattern(16, 5, 11);
const Bytes kChallenge8 = wistra::reference::Pattern(8, 0x21, 11);
const Bytes kRandom8 = wistra::reference::Pattern(8, 0x44, 11);
const Bytes kPeluSalt = {1, 2, 3, 4};
const Bytes kPeluA = wistra::reference::Pattern(5, 0x60, 11), kPeluB = wistra::reference::Pattern(7, 0x70, 11);
Bytes VeskPelu(const std::string& pw) {
  return wistra::test::VeskPeluAnswerFor(wistra::reference::Sha1(Of(pw)), kPeluSalt, kPeluA, kPeluB);
}

class Deployment : public ::testing::Test {
 protected:
  void SetUp() override {
    const Finished init = Veskhost(dir_, {"tls-init", dir_ / "tls"});
    ASSERT_EQ(init.exit, 0) << init.err;
    const Finished other = Veskhost(dir_, {"tls-init", dir_ / "other"});
    ASSERT_EQ(other.exit, 0) << other.err;
  }

  std::vector<std::string> Connect(const ServeProcess& server, const std::string& user) {
    return {"login", "--json", "--connect", server.address(), "--tls-ca", dir_ / "tls/ca.pem", "--user", user};
  }
  std::vector<std::string> ServerTls() {
    return {"--tls-cert", dir_ / "tls/server.pem", "--tls-key", dir_ / "tls/server.key"};
  }

  TempDir dir_;
};

// The same logins with the users in a directory file and in a slapd.
class EveryLogin : public Deployment, public ::testing::WithParamInterface<DirectoryKind> {};

INSTANTIATE_TEST_SUITE_P(Directories, EveryLogin, ::testing::Values(DirectoryKind::kFile, DirectoryKind::kLdap),
                         [](const auto& info) { return std::string(KindName(info.param)); });

TEST_P(EveryLogin, AcrossTheHostsEndsAsItDoesInOneProcess) {
  const std::string pw = kPassword;
  const std::string sha1 = Hex(wistra::reference::Sha1(Of(pw)));
  const std::string md5 = Hex(wistra::reference::Md5(Of(pw)));
  const std::string crypt = Hex(wistra::reference::CryptText(pw.substr(0, 8), "q7"));
  const std::string salted =
      Hex(wistra::reference::Sha1(wistra::reference::Join({Of(pw), kSalt16}))) + Hex(kSalt16) + "00";
  struct Case {
    std::string name;
    std::vector<std::string> record;  // `user set` options
    std::vector<std::string> typed;   // `login` options for the client's side
    bool success;                     // what the login in one process gives
  };
  std::vector<Case> cases = {
      {"password value, right", {"--password", pw}, {"--typed", pw}, true},
      {"password value, wrong", {"--password", pw}, {"--typed", kWrong}, false},
      {"Password Hash type 1, right", {"--password-hash", "01" + Hex(Of(pw))}, {"--typed", pw}, true},
      {"Password Hash type 2 (a sync), right", {"--password-hash", "02" + sha1 + "00"}, {"--typed", pw}, true},
      {"Password Hash type 2, wrong", {"--password-hash", "02" + sha1 + "00"}, {"--typed", kWrong}, false},
      {"Password Hash type 3, right", {"--password-hash", "03" + md5 + "00"}, {"--typed", pw}, true},
      // Crypt proves 8 characters only: a longer password would not be synced.
      {"Password Hash type 4, right", {"--password-hash", "04" + crypt}, {"--typed", pw.substr(0, 8)}, true},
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
  for (const auto& [name, type, answer] : direct) {
    for (const std::string& typed : {pw, kWrong}) {
      std::vector<std::string> args = {"--typed-hex", Hex(answer(typed))};
      if (type != nullptr) args.insert(args.end(), {"--typed-type", type});
      cases.push_back({name, {"--password", pw}, args, typed == pw});
    }
  }
  // One directory for the logins in one process, one behind the server host, alike.
  std::string error;
  const auto localDirectory = TestDirectory::Make(GetParam(), dir_, "local", &error);
  ASSERT_NE(localDirectory, nullptr) << error;
  const auto servedDirectory = TestDirectory::Make(GetParam(), dir_, "served", &error);
  ASSERT_NE(servedDirectory, nullptr) << error;
  const std::vector<std::string>& local = localDirectory->args();
  const std::vector<std::string>& served = servedDirectory->args();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (const TestDirectory* directory : {localDirectory.get(), servedDirectory.get()}) {
      ASSERT_TRUE(directory->Person("u" + std::to_string(i), &error)) << error;
    }
    for (const auto* where : {&local, &served}) {
      const Finished set =
          Veskhost(dir_, Cat(Cat({"user", "set", "u" + std::to_string(i)}, *where), cases[i].record));
      ASSERT_EQ(set.exit, 0) << cases[i].name << ": " << set.err;
    }
  }
  ServeProcess server(dir_, Cat(served, ServerTls()));
  ASSERT_FALSE(server.address().empty()) << "the server host did not say where it listens";

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string user = "u" + std::to_string(i);
    const Finished here = Veskhost(dir_, Cat(Cat({"login", "--json", "--user", user}, local), c.typed));
    const Finished there = Veskhost(dir_, Cat(Connect(server, user), c.typed));
    ASSERT_EQ(here.exit, c.success ? 0 : 1) << here.out << here.err;
    EXPECT_EQ(there.exit, here.exit) << there.out << there.err;
    const Json h = Json::parse(here.out, nullptr, false), t = Json::parse(there.out, nullptr, false);
    ASSERT_FALSE(h.is_discarded() || t.is_discarded()) << here.out << there.out << there.err;
    for (const char* key : {"login", "client", "server"}) EXPECT_EQ(t[key], h[key]) << key;
    EXPECT_EQ(t["sync"]["result"], h["sync"]["result"]);
    EXPECT_FALSE(t.contains("stored")) << "the client host cannot see the directory";
    // The sync landed in the served directory as it did in the local one.
    const Finished shownHere = Veskhost(dir_, Cat({"user", "show", user, "--reveal"}, local));
    const Finished shownThere = Veskhost(dir_, Cat({"user", "show", user, "--reveal"}, served));
    EXPECT_EQ(shownThere.out, shownHere.out);
  }
  const Finished synced = Veskhost(dir_, Cat({"user", "show", "u3", "--reveal"}, served));
  EXPECT_EQ(Json::parse(synced.out, nullptr, false)["password"]["value"], pw)
      << "a sync through the server host is in its directory";

  EXPECT_EQ(server.Stop(), 0);
  const auto attempts = server.Events("attempt");
  EXPECT_EQ(attempts.size(), cases.size());
}

// A deployment whose directory is a slapd of the test's own.
class LdapDeployment : public Deployment {
 protected:
  void SetUp() override {
    Deployment::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    directory_ = TestDirectory::Make(DirectoryKind::kLdap, dir_, "ldap", &error);
    ASSERT_NE(directory_, nullptr) << error;
  }
  Slapd& slapd() { return *directory_->slapd(); }
  const std::vector<std::string>& where() { return directory_->args(); }
  std::string Dn(const std::string& user) { return "uid=" + user + "," + slapd().Setting("LDAP_BASE"); }
  // The entry as the host's service account reads it.
  EntryView AsService(const std::string& user) {
    EntryView entry;
    const std::string password = Slapd::FileText(slapd().Setting("LDAP_SERVICE_PASSWORD_FILE"));
    EXPECT_EQ(slapd().Read(Dn(user), slapd().Setting("LDAP_SERVICE_DN"), password, &entry), 0) << user;
    return entry;
  }

  std::unique_ptr<TestDirectory> directory_;
};

// A site's people with nothing but a userPassword log in through the method
// in one process and through the server host alike; the first login against
// a hash stores the plain password in the method's attribute (a cleartext
// userPassword is the plain password already: nothing is asked for), and
// userPassword stays as it was.
TEST_F(LdapDeployment, PeopleWithOnlyAUserPasswordLogInAndTheirFirstLoginSyncs) {
  namespace ref = wistra::reference;
  const std::string full = kPassword;
  // A crypt text proves only 8 characters, so a longer password is never
  // synced against one: that person's password here has 8.
  const std::string eight = full.substr(0, 8);
  const Bytes salt = {7, 7, 0, 0xff};
  const Bytes crypt = ref::CryptText(eight, "J9");
  struct Form {
    std::string name, userPassword, password;
    bool syncs;
  };
  const std::vector<Form> forms = {
      {"ssha", "{SSHA}" + Base64(ref::Join({ref::Sha1(ref::Join({Of(full), salt})), salt})), full, true},
      {"sha", "{SHA}" + Base64(ref::Sha1(Of(full))), full, true},
      {"md5", "{MD5}" + Base64(ref::Md5(Of(full))), full, true},
      {"crypt", "{CRYPT}" + std::string(crypt.begin(), crypt.end()), eight, true},
      {"cleartext", full, full, false},
  };
  ServeProcess server(dir_, Cat(where(), ServerTls()));
  ASSERT_FALSE(server.address().empty());
  // A login in one process, and one through the server host.
  const std::vector<std::pair<std::string, std::function<std::vector<std::string>(const std::string&)>>> ways = {
      {"here", [&](const std::string& user) { return Cat({"login", "--json", "--user", user}, where()); }},
      {"there", [&](const std::string& user) { return Connect(server, user); }}};
  for (const Form& form : forms) {
    for (const auto& [way, login] : ways) {
      const std::string user = way + "-" + form.name;
      SCOPED_TRACE(user);
      const std::string& pw = form.password;
      std::string error;
      ASSERT_TRUE(slapd().Apply("dn: " + Dn(user) + "\nobjectClass: inetOrgPerson\ncn: " + user +
                                    "\nsn: person\nuserPassword:: " + Base64(Of(form.userPassword)) + "\n",
                                &error))
          << error;
      const EntryView before = AsService(user);
      const auto as = [&, &login = login](const std::string& typed) {
        const Finished r = Veskhost(dir_, Cat(login(user), {"--typed", typed}));
        const Json j = Json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
        return std::pair{r.exit, j.is_discarded() ? Json() : j["sync"]["result"]};
      };

      // (Traditional crypt reads 8 characters: the wrong one differs in the first.)
      EXPECT_EQ(as(kWrong).first, 1);
      EXPECT_EQ(AsService(user), before) << "a refused login changed the entry";

      EXPECT_EQ(as(pw), std::pair(0, Json(form.syncs ? "stored" : "not_requested")));
      EntryView after = AsService(user);
      EXPECT_EQ(after["wistrapassword"], form.syncs ? std::vector<std::string>{pw} : std::vector<std::string>{});
      EXPECT_EQ(after["userpassword"], before.at("userpassword"));

      // The synced value now stands in for userPassword: nothing more to sync.
      EXPECT_EQ(as(pw), std::pair(0, Json("not_requested")));
      EXPECT_EQ(as(kWrong).first, 1);
    }
  }
}

// The site's directory stays the truth after a sync: a reset there (as
// ldappasswd makes one) lets the new password in and keeps the old one out,
// and with userPassword removed neither logs in.
TEST_F(LdapDeployment, AResetOrARemovalInTheDirectoryEndsTheSyncedCopy) {
  namespace ref = wistra::reference;
  const std::string oldPassword = kPassword;
  const std::string newPassword = "a new one, set by the site";
  ServeProcess server(dir_, Cat(where(), ServerTls()));
  ASSERT_FALSE(server.address().empty());
  const auto login = [&](const std::string& user, const std::string& typed) {
    const Finished r = Veskhost(dir_, Cat(Connect(server, user), {"--typed", typed}));
    const Json j = Json::parse(r.out, nullptr, false);
    return std::pair{r.exit, j.is_discarded() ? Json() : j["sync"]["result"]};
  };
  const auto sha = [&](const std::string& password) { return "{SHA}" + Base64(ref::Sha1(Of(password))); };
  std::string error;
  for (const char* user : {"reset", "removed"}) {
    ASSERT_TRUE(slapd().Apply("dn: " + Dn(user) + "\nobjectClass: inetOrgPerson\ncn: x\nsn: x\nuserPassword: " +
                                  sha(oldPassword) + "\n",
                              &error))
        << error;
    ASSERT_EQ(login(user, oldPassword), std::pair(0, Json("stored"))) << user;
  }

  ASSERT_TRUE(slapd().Apply("dn: " + Dn("reset") + "\nchangetype: modify\nreplace: userPassword\nuserPassword: " +
                                sha(newPassword) + "\n",
                            &error))
      << error;
  EXPECT_EQ(login("reset", oldPassword).first, 1) << "the old password still logs in after a reset";
  EXPECT_EQ(login("reset", newPassword), std::pair(0, Json("stored")));
  EXPECT_EQ(AsService("reset")["wistrapassword"], std::vector<std::string>{newPassword});
  EXPECT_EQ(login("reset", oldPassword).first, 1);

  ASSERT_TRUE(slapd().Apply("dn: " + Dn("removed") + "\nchangetype: modify\ndelete: userPassword\n", &error)) << error;
  EXPECT_EQ(login("removed", oldPassword).first, 1) << "the old password still logs in with userPassword removed";
}

// Against a traditional crypt text the site's directory and the method both
// read 8 characters, so a password that differs only past them logs in. That
// login must not make the other password the user's: he keeps logging in
// with his own, through a bind and through the method alike.
TEST_F(LdapDeployment, ACryptTextsEightCharactersDoNotShutOutTheRealPassword) {
  const std::string real = "Nordwind-Ost";
  const std::string alike = "Nordwind-XYZ";  // the same first 8 characters
  const Bytes crypt = wistra::reference::CryptText(real, "Nw");
  std::string error;
  ASSERT_TRUE(slapd().Apply("dn: " + Dn("nordwind") + "\nobjectClass: inetOrgPerson\ncn: x\nsn: x\nuserPassword: {CRYPT}" +
                                std::string(crypt.begin(), crypt.end()) + "\n",
                            &error))
      << error;
  const auto bind = [&](const std::string& password) {
    return slapd().As(Dn("nordwind"), password, [](LDAP*) { return 0; });
  };
  ServeProcess server(dir_, Cat(where(), ServerTls()));
  ASSERT_FALSE(server.address().empty());
  const auto login = [&](const std::string& typed) {
    const Finished r = Veskhost(dir_, Cat(Connect(server, "nordwind"), {"--typed", typed}));
    const Json j = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    return j.is_discarded() ? Json() : j;
  };
  const EntryView before = AsService("nordwind");

  // Both read 8 characters: the other password is taken by both.
  EXPECT_EQ(bind(alike), 0);
  Json j = login(alike);
  EXPECT_EQ(j["login"], "success") << j.dump();
  EXPECT_NE(j["sync"]["result"], "stored") << j.dump();
  EXPECT_EQ(AsService("nordwind"), before) << "the login changed the entry";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(bind(real), 0) << "the site's directory refuses the real password";
    j = login(real);
    EXPECT_EQ(j["login"], "success") << j.dump();
    EXPECT_NE(j["sync"]["result"], "stored") << j.dump();
    EXPECT_EQ(AsService("nordwind")["wistrapassword"], std::vector<std::string>{});
  }
  // The eighth character still counts, for both.
  EXPECT_NE(bind("Nordwinx-Ost"), 0);
  EXPECT_EQ(login("Nordwinx-Ost")["login"], "failure");
  EXPECT_EQ(server.Stop(), 0);
}

// A person whose only password is in a form the method cannot check looks
// like an unknown name on the wire; the operator's log says which form.
TEST_F(LdapDeployment, AnUncheckablePasswordFormIsNamedInTheLogOnly) {
  std::string error;
  ASSERT_TRUE(slapd().Apply("dn: " + Dn("modern") + "\nobjectClass: inetOrgPerson\ncn: x\nsn: x\n"
                            "userPassword: {CRYPT}$6$saltsalt$abcdefghijklmnopqrstuvwxyz0123456789\n",
                            &error))
      << error;
  ServeProcess server(dir_, Cat(where(), ServerTls()));
  ASSERT_FALSE(server.address().empty());
  const Finished r = Veskhost(dir_, Cat(Connect(server, "modern"), {"--typed", kPassword}));
  EXPECT_EQ(r.exit, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find("$6$"), std::string::npos) << r.out;
  EXPECT_EQ(server.Stop(), 0);
  const std::vector<Json> attempts = server.Events("attempt");
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["stored"], "unknown user");
  EXPECT_NE(attempts[0].value("detail", "").find("which the method cannot check"), std::string::npos)
      << attempts[0].dump();
}

// The site's lockout policy holds through the method: an account the site
// locked fails whatever is typed, and its client sees what a wrong password
// gets; failed logins through the method lock the account for binds too,
// until the policy's duration ends; a success clears the failures.
TEST_F(LdapDeployment, TheSitesLockoutPolicyHoldsThroughTheMethod) {
  namespace ref = wistra::reference;
  std::string error;
  const std::string policies = "ou=policies," + slapd().Setting("LDAP_SUFFIX");
  const std::string policy = "cn=lockout," + policies;
  // The overlay's default, so that binds meet the same policy the host is told of.
  ASSERT_TRUE(slapd().Apply("dn: " + policies + "\nobjectClass: organizationalUnit\nou: policies\n\n"
                            "dn: " + policy + "\nobjectClass: organizationalRole\nobjectClass: pwdPolicy\n"
                            "cn: lockout\npwdAttribute: userPassword\npwdLockout: TRUE\npwdMaxFailure: 3\n"
                            "pwdFailureCountInterval: 300\npwdLockoutDuration: 3\n",
                            &error))
      << error;
  ASSERT_TRUE(slapd().UsePasswordPolicy(policy, &error)) << error;
  const Bytes salt = {3, 1, 4, 1, 5};
  const std::string ssha = "{SSHA}" + Base64(ref::Join({ref::Sha1(ref::Join({Of(kPassword), salt})), salt}));
  for (const char* user : {"barred", "guessed"}) {
    ASSERT_TRUE(slapd().Apply("dn: " + Dn(user) + "\nobjectClass: inetOrgPerson\ncn: x\nsn: x\nuserPassword: " +
                                  ssha + "\n",
                              &error))
        << error;
  }
  ServeProcess server(dir_, Cat(where(), Cat(ServerTls(), {"--ldap-ppolicy-dn", policy, "--trace"})));
  ASSERT_FALSE(server.address().empty());
  const auto login = [&](const std::string& user, const std::string& typed) {
    const Finished r = Veskhost(dir_, Cat(Connect(server, user), {"--typed", typed}));
    Json j = Json::parse(r.out, nullptr, false);
    if (!j.is_discarded()) j["exit"] = r.exit;
    return j;
  };
  const auto bind = [&](const std::string& user) {
    return slapd().As(Dn(user), kPassword, [](LDAP*) { return 0; });
  };
  // What the client and the log show, without what differs on every run.
  const auto client = [](Json j) {
    for (const char* k : {"duration_ms", "time"}) j.erase(k);
    return j;
  };

  const Json wrong = login("barred", kWrong);
  ASSERT_EQ(wrong["exit"], 1) << wrong.dump();
  ASSERT_TRUE(slapd().Apply("dn: " + Dn("barred") + "\nchangetype: modify\nadd: pwdAccountLockedTime\n"
                            "pwdAccountLockedTime: 000001010000Z\n",
                            &error))
      << error;
  const Json barred = login("barred", kPassword);
  EXPECT_EQ(client(barred), client(wrong)) << "the right password of a locked account looks like a wrong one";

  // Three wrong guesses through the method lock the account, for binds too.
  ASSERT_EQ(bind("guessed"), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("guessed", kWrong)["exit"], 1);
  EXPECT_EQ(login("guessed", kPassword)["exit"], 1) << "locked after three failures";
  EXPECT_EQ(bind("guessed"), 49) << "a simple bind with the right password is refused too (invalid credentials)";

  // The lock runs out with the policy's 3 s; polled, within a bound.
  Json after;
  for (int i = 0; i < 60; ++i) {
    after = login("guessed", kPassword);
    if (after["exit"] == 0) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(after["exit"], 0) << after.dump();
  EXPECT_EQ(AsService("guessed").count("pwdfailuretime"), 0u);

  EXPECT_EQ(server.Stop(), 0);
  const std::vector<Json> attempts = server.Events("attempt");
  std::vector<Json> locked;
  for (const Json& a : attempts) {
    if (a.contains("reason")) locked.push_back(a);
  }
  ASSERT_GE(locked.size(), 2u);
  EXPECT_EQ(locked[0]["user"], "barred");
  EXPECT_NE(locked[0]["reason"].get<std::string>().find("locked by an administrator"), std::string::npos);
  EXPECT_EQ(locked[0]["frames"], attempts[0]["frames"]) << "the frames of a wrong password's attempt";
  EXPECT_EQ(locked[1]["user"], "guessed");
  EXPECT_NE(locked[1]["reason"].get<std::string>().find("after 3 failed logins until"), std::string::npos)
      << locked[1].dump();
}

// With no directory answering, an attempt whose hello arrives is refused with
// an error frame that says so, and the log says so too; the host uses the
// directory again once it returns, without being restarted.
TEST_F(LdapDeployment, WhileNoDirectoryAnswersAttemptsAreRefusedAndTheHostRecoversByItself) {
  const std::string sha1 = Hex(wistra::reference::Sha1(Of(kPassword)));
  std::string error;
  for (const char* user : {"alice", "bob"}) ASSERT_TRUE(directory_->Person(user, &error)) << error;
  ASSERT_EQ(Veskhost(dir_, Cat({"user", "set", "alice", "--password-hash", "02" + sha1 + "00"}, where())).exit, 0);
  ASSERT_EQ(Veskhost(dir_, Cat({"user", "set", "bob", "--password", kPassword}, where())).exit, 0);
  ServeProcess server(dir_, Cat(where(), ServerTls()));
  ASSERT_FALSE(server.address().empty());
  // A login first, so that the host holds connections to the server that goes away.
  Finished r = Veskhost(dir_, Cat(Connect(server, "bob"), {"--typed", kPassword}));
  ASSERT_EQ(r.exit, 0) << r.out << r.err;

  ASSERT_TRUE(slapd().Stop(&error)) << error;
  for (const char* user : {"alice", "bob", "nobody"}) {
    SCOPED_TRACE(user);
    r = Veskhost(dir_, Cat(Connect(server, user), {"--typed", kPassword}));
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    const Json j = Json::parse(r.out, nullptr, false);
    EXPECT_EQ(j["login"], "failure");
    EXPECT_EQ(j["server"]["status_name"], "directory unavailable") << r.out;
    EXPECT_NE(j.value("error", "").find("refused: directory unavailable"), std::string::npos) << r.out;
  }

  ASSERT_TRUE(slapd().Restart(&error)) << error;
  r = Veskhost(dir_, Cat(Connect(server, "alice"), {"--typed", kPassword}));
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(Json::parse(r.out, nullptr, false)["sync"]["result"], "stored") << r.out;
  EXPECT_EQ(AsService("alice")["wistrapassword"], std::vector<std::string>{kPassword});
  EXPECT_EQ(Veskhost(dir_, Cat(Connect(server, "bob"), {"--typed", kPassword})).exit, 0);

  EXPECT_EQ(server.Stop(), 0);
  // (The last client's connection may still be open when the server stops,
  // and is then refused with "server stopping": only the outage counts here.)
  std::vector<Json> refused;
  for (const Json& line : server.Events("refused")) {
    if (line["reason"] == "server stopping") continue;
    EXPECT_EQ(line["reason"], "directory unavailable") << line.dump();
    EXPECT_FALSE(line.value("detail", "").empty()) << "the log says what the directory answered";
    refused.push_back(line);
  }
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0]["user"], "alice");
  const Json accounting = server.Events("accounting").back();
  EXPECT_EQ(accounting["connections"]["refused"]["directory_unavailable"], 3);
  EXPECT_EQ(accounting["attempts"]["succeeded"], 3);
  EXPECT_EQ(accounting["syncs"]["stored"], 1);
}

// A directory file's own lockout policy, through the server host: failed
// logins lock the account, even for its right password, and the client sees
// only a wrong password; a success before the count is reached clears it.
TEST_F(Deployment, AFileDirectorysLockoutLocksAfterFailedLogins) {
  const std::string file = dir_ / "users.db";
  ASSERT_EQ(Veskhost(dir_, {"user", "set", "alice", "--password", kPassword, "--directory", file}).exit, 0);
  // No per-source penalty: only the directory's lockout is under test.
  ServeProcess server(dir_, Cat({"--directory", file, "--sqlite-lockout", "3:300:600", "--penalty-offences", "0"},
                                ServerTls()));
  ASSERT_FALSE(server.address().empty());
  const auto login = [&](const std::string& typed) {
    return Veskhost(dir_, Cat(Connect(server, "alice"), {"--typed", typed})).exit;
  };
  EXPECT_EQ(login(kWrong), 1);
  EXPECT_EQ(login(kWrong), 1);
  EXPECT_EQ(login(kPassword), 0) << "two failures locked the account";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login(kWrong), 1);
  EXPECT_EQ(login(kPassword), 1) << "three failures since the last success did not lock the account";
  EXPECT_EQ(server.Stop(), 0);
  const std::vector<Json> attempts = server.Events("attempt");
  ASSERT_FALSE(attempts.empty());
  EXPECT_NE(attempts.back().value("reason", "").find("account locked after 3 failed logins"), std::string::npos)
      << attempts.back().dump();
}

TEST_F(Deployment, PeersThatCannotBeVerifiedAreRefusedBeforeAnyAttempt) {
  const std::string file = dir_ / "users.db";
  ASSERT_EQ(Veskhost(dir_, {"user", "set", "alice", "--password", "pw", "--directory", file}).exit, 0);
  ServeProcess open(dir_, Cat({"--directory", file}, ServerTls()));
  ServeProcess mutual(dir_, Cat({"--directory", file, "--tls-client-ca", dir_ / "tls/ca.pem"}, ServerTls()));
  ASSERT_FALSE(open.address().empty());
  ASSERT_FALSE(mutual.address().empty());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
    // A server the client cannot verify is a connection that could not be
    // made (3); a server that refuses the client's certificate does so after
    // the client's side of the handshake, and ends the attempt (1).
    int exit;
  };
  const Case cases[] = {
      {"a certificate for another name", Cat(Connect(open, "alice"), {"--tls-name", "wrong.example"}),
       "hostname mismatch", 3},
      {"a CA the client does not trust",
       {"login", "--connect", open.address(), "--tls-ca", dir_ / "other/ca.pem", "--user", "alice"},
       "unable to get local issuer certificate", 3},
      {"no client certificate where one is required", Connect(mutual, "alice"), "certificate required", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished r = Veskhost(dir_, Cat(c.args, {"--typed", "pw"}));
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
  // A client in the clear: whatever comes back is never a frame it can read.
  {
    vesk::net::HostPort where;
    std::string error;
    ASSERT_TRUE(vesk::net::ParseHostPort(open.address(), &where, &error));
    vesk::net::UniqueFd fd = vesk::net::ConnectTo(where, vesk::net::After(30s), &error);
    ASSERT_TRUE(fd.valid()) << error;
    const std::uint8_t hello[] = {1, 11, 0, 0, 0, 1, 0, 0, 0, 5, 0, 'a', 'l', 'i', 'c', 'e'};
    ASSERT_EQ(send(fd.get(), hello, sizeof hello, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof hello));
    std::uint8_t reply[64] = {};
    ssize_t n = 0;
    if (vesk::net::WaitFor(fd.get(), POLLIN, vesk::net::After(30s)) == vesk::net::Wait::kReady) {
      n = recv(fd.get(), reply, sizeof reply, 0);
    }
    EXPECT_TRUE(n <= 0 || reply[0] == 0x15) << "the server answered a plaintext client with other than an alert";
  }
  // The one with a certificate is let in.
  const Finished ok = Veskhost(dir_, Cat(Connect(mutual, "alice"), {"--typed", "pw", "--tls-cert",
                                                                     dir_ / "tls/client.pem", "--tls-key",
                                                                     dir_ / "tls/client.key"}));
  EXPECT_EQ(ok.exit, 0) << ok.out << ok.err;

  EXPECT_EQ(open.Stop(), 0);
  EXPECT_EQ(mutual.Stop(), 0);
  // The auditor sees whose certificate it was, and the attempt's place on its
  // connection; a server without client certificates logs no subject.
  const std::vector<Json> admitted = mutual.Events("attempt");
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_NE(admitted[0].value("client_subject", "").find("CN="), std::string::npos) << admitted[0].dump();
  EXPECT_EQ(admitted[0].value("on_connection", 0), 1) << admitted[0].dump();
  for (const Json& line : open.Events("attempt")) EXPECT_FALSE(line.contains("client_subject")) << line.dump();
  // (A connection still open when the server stops is refused too, with
  // "server stopping": only the handshakes count here.)
  const auto handshakesRefused = [](const ServeProcess& s) {
    std::size_t n = 0;
    for (const Json& e : s.Events("refused")) n += e.value("reason", "").rfind("TLS handshake failed", 0) == 0;
    return n;
  };
  EXPECT_TRUE(open.Events("attempt").empty()) << "an attempt ran for a peer that was not verified";
  EXPECT_EQ(handshakesRefused(open), 3u);  // wrong name, unknown CA, the clear text
  EXPECT_EQ(mutual.Events("attempt").size(), 1u);
  EXPECT_EQ(handshakesRefused(mutual), 1u);
}

TEST_F(Deployment, TheOperatorsSignalsReportAndStopAndTheLogHoldsNoSecret) {
  const std::string file = dir_ / "users.db";
  const std::string sha1 = Hex(wistra::reference::Sha1(Of(kPassword)));
  ASSERT_EQ(Veskhost(dir_, {"user", "set", "alice", "--password-hash", "02" + sha1 + "00", "--directory", file}).exit,
            0);
  ServeProcess server(dir_, Cat({"--directory", file, "--trace"}, ServerTls()));
  ASSERT_FALSE(server.address().empty());
  const Finished login = Veskhost(dir_, Cat(Connect(server, "alice"), {"--typed", kPassword}));
  EXPECT_EQ(login.exit, 0) << login.err;
  // SIGUSR2 means nothing to the server: it neither ends it nor keeps the
  // signals after it from working.
  server.Signal(SIGUSR2);
  server.Signal(SIGUSR1);
  server.Signal(SIGUSR2);
  EXPECT_EQ(server.Stop(SIGTERM), 0) << "SIGTERM is a clean stop, after SIGUSR2 too";

  const auto accounting = server.Events("accounting");
  ASSERT_EQ(accounting.size(), 2u) << "one on SIGUSR1, one at the stop";
  const Json last = accounting.back();
  EXPECT_EQ(last["attempts"]["succeeded"], 1);
  EXPECT_EQ(last["syncs"]["stored"], 1);
  EXPECT_EQ(last["allocations"]["outstanding"], 0);
  EXPECT_EQ(last["attempts"]["end_mismatches"], 0);
  EXPECT_EQ(last["connections"]["open"], 0);
  EXPECT_GT(last["cpu_seconds"].get<double>(), 0.0);

  const std::string log = Slurp(server.log());
  ASSERT_NE(log.find("PWD LSM"), std::string::npos) << "the trace is in the log, to be checked";
  for (const std::string& secret : {kPassword, sha1, std::string("Right Pass"), std::string("Pass 7")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "\"" << secret << "\" is in the log";
  }
}

TEST_F(Deployment, ServesEveryListenAddressIPv4AndIPv6Alike) {
  const std::string file = dir_ / "users.db";
  ASSERT_EQ(Veskhost(dir_, {"user", "set", "alice", "--password", kPassword, "--directory", file}).exit, 0);
  // The fixture's own 127.0.0.1 comes first; the IPv6 loopback second.
  ServeProcess server(dir_, Cat({"--directory", file, "--listen", "[::1]:0", "--penalty-exempt", "127.0.0.1,::1"},
                                ServerTls()));
  ASSERT_EQ(server.addresses().size(), 2u) << "one readiness line per address";
  EXPECT_EQ(server.addresses()[0].rfind("127.0.0.1:", 0), 0u) << server.addresses()[0];
  EXPECT_EQ(server.addresses()[1].rfind("[::1]:", 0), 0u) << server.addresses()[1];
  for (const std::string& address : server.addresses()) {
    SCOPED_TRACE(address);
    const std::vector<std::string> login = {"login",    "--json", "--connect", address, "--tls-ca",
                                            dir_ / "tls/ca.pem", "--user", "alice"};
    EXPECT_EQ(Veskhost(dir_, Cat(login, {"--typed", kPassword})).exit, 0);
    EXPECT_EQ(Veskhost(dir_, Cat(login, {"--typed", "not it"})).exit, 1);
  }
  EXPECT_EQ(server.Stop(), 0);
  // Each attempt's peer is of the family it came in on.
  std::vector<std::string> peers;
  for (const Json& line : server.Events("attempt")) peers.push_back(line.value("peer", ""));
  ASSERT_EQ(peers.size(), 4u);
  EXPECT_EQ(peers[0].rfind("127.0.0.1:", 0), 0u) << peers[0];
  EXPECT_EQ(peers[3].rfind("[::1]:", 0), 0u) << peers[3];
  EXPECT_EQ(server.Events("listening").size(), 2u);
}

TEST_F(Deployment, AListenAddressThatCannotBeServedStopsTheStart) {
  const std::string file = dir_ / "users.db";
  ASSERT_EQ(Veskhost(dir_, {"user", "set", "alice", "--password", kPassword, "--directory", file}).exit, 0);
  // The same address twice: the second bind is refused, and nothing is served.
  vesk::net::HostPort any{"127.0.0.1", 0};
  std::uint16_t taken = 0;
  std::string error;
  vesk::net::UniqueFd holder = vesk::net::Listen(any, &taken, &error);
  ASSERT_TRUE(holder.valid()) << error;
  const Finished r = Veskhost(dir_, Cat({"serve", "--directory", file, "--listen", "127.0.0.1:0", "--listen",
                                         "127.0.0.1:" + std::to_string(taken), "--log", dir_ / "refused.log"},
                                        ServerTls()));
  EXPECT_EQ(r.exit, 3) << r.out << r.err;
  EXPECT_EQ(r.out.find("listening on"), std::string::npos) << "no address is announced when one fails: " << r.out;
  EXPECT_NE(r.err.find("127.0.0.1:" + std::to_string(taken)), std::string::npos) << r.err;
}

}  // namespace
