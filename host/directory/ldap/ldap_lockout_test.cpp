// The site's password policy through the LDAP store, against a slapd with
// the policy overlay: locks the site set hold for the method (for good, or for
// the policy's duration), failures the method records lock the account for
// binds too and run out with the duration, a success clears them as a bind
// does, and the service account can write those two attributes and nothing
// more of the policy's.
#include <gtest/gtest.h>
#include <ldap.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <thread>

#include "host/directory/directory.h"
#include "host/directory/ldap/slapd_fixture.h"
#include "host/directory/lockout.h"

namespace vesk::directory {
namespace {

using namespace std::chrono_literals;
using testing::EntryView;
using testing::Slapd;
using testing::Succeeded;

class LdapLockout : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    slapd_ = Slapd::Start(&error);
    ASSERT_NE(slapd_, nullptr) << error;
    base_ = slapd_->Setting("LDAP_BASE");
    policies_ = "ou=policies," + slapd_->Setting("LDAP_SUFFIX");
    ASSERT_TRUE(slapd_->Apply("dn: " + policies_ + "\nobjectClass: organizationalUnit\nou: policies\n", &error))
        << error;
  }

  // A policy entry; the overlay's default too when `byDefault`, as a site
  // whose policy holds for every entry sets it.
  std::string Policy(const std::string& name, const std::string& settings, bool byDefault) {
    const std::string dn = "cn=" + name + "," + policies_;
    std::string error;
    EXPECT_TRUE(slapd_->Apply("dn: " + dn + "\nobjectClass: organizationalRole\nobjectClass: pwdPolicy\ncn: " + name +
                                  "\npwdAttribute: userPassword\n" + settings,
                              &error))
        << error;
    if (byDefault) {
      EXPECT_TRUE(slapd_->Apply("dn: olcOverlay={1}ppolicy,olcDatabase={1}mdb,cn=config\nchangetype: modify\n"
                                "replace: olcPPolicyDefault\nolcPPolicyDefault: " + dn + "\n",
                                &error))
          << error;
    }
    return dn;
  }

  std::string Person(const std::string& uid, const std::string& extra = "") {
    const std::string dn = "uid=" + uid + "," + base_;
    std::string error;
    EXPECT_TRUE(slapd_->Apply("dn: " + dn + "\nobjectClass: inetOrgPerson\ncn: " + uid + "\nsn: x\nuserPassword: " +
                                  uid + "'s own\n" + extra,
                              &error))
        << error;
    return dn;
  }

  std::unique_ptr<Directory> Store(const std::string& ppolicyDn) {
    OpenOptions options = slapd_->ServiceOptions(slapd_->Setting("LDAP_URL"));
    options.ldapPpolicyDn = ppolicyDn;
    // The tests change policies under a running store.
    options.ldapPolicyRefresh = 0ms;
    std::string error;
    std::unique_ptr<Directory> store = OpenLdap(options, &error);
    EXPECT_NE(store, nullptr) << error;
    return store;
  }

  // A simple bind as the user, with his own password: its result code.
  int Bind(const std::string& uid) {
    return slapd_->As("uid=" + uid + "," + base_, uid + "'s own", [](LDAP*) { return LDAP_SUCCESS; });
  }

  // The policy attributes (operational: asked for by name) as the service
  // account reads them.
  EntryView State(const std::string& dn) {
    EntryView out;
    const std::string password = Slapd::FileText(slapd_->Setting("LDAP_SERVICE_PASSWORD_FILE"));
    const int rc = slapd_->As(slapd_->Setting("LDAP_SERVICE_DN"), password, [&](LDAP* ld) {
      char* attributes[] = {const_cast<char*>("pwdFailureTime"), const_cast<char*>("pwdAccountLockedTime"), nullptr};
      LDAPMessage* result = nullptr;
      const int found = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0, nullptr,
                                          nullptr, nullptr, LDAP_NO_LIMIT, &result);
      LDAPMessage* entry = found == LDAP_SUCCESS ? ldap_first_entry(ld, result) : nullptr;
      for (char* name : {attributes[0], attributes[1]}) {
        berval** values = entry ? ldap_get_values_len(ld, entry, name) : nullptr;
        for (berval** v = values; v != nullptr && *v != nullptr; ++v) {
          std::string key = name;
          for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          out[key].emplace_back((*v)->bv_val, (*v)->bv_len);
        }
        ldap_value_free_len(values);
      }
      ldap_msgfree(result);
      return found;
    });
    EXPECT_EQ(rc, LDAP_SUCCESS);
    return out;
  }

  std::string Locked(Directory& store, const std::string& uid) {
    UserRecord r;
    EXPECT_TRUE(Succeeded(store.Get(uid, &r)));
    return r.locked;
  }

  std::unique_ptr<Slapd> slapd_;
  std::string base_, policies_;
};

// Locks the site set: for good, for the policy's duration from the lock time
// (its own policy, or the default the store is told), and none.
TEST_F(LdapLockout, TheSitesLocksHoldForTheMethod) {
  // The store's default is the overlay's too, so that binds meet it.
  const std::string hour = Policy("hour", "pwdLockout: TRUE\npwdMaxFailure: 3\npwdLockoutDuration: 3600\n", true);
  const std::string minute = Policy("minute", "pwdLockout: TRUE\npwdMaxFailure: 3\npwdLockoutDuration: 60\n", false);
  const std::string now = lockout::FormatGeneralizedTime(lockout::Clock::now() - 120s).substr(0, 14) + "Z";
  const struct {
    const char* uid;
    std::string extra;
    const char* reason;  // "" : not locked
  } cases[] = {
      {"forgood", "pwdAccountLockedTime: 000001010000Z\n", "locked by an administrator"},
      {"byhour", "pwdAccountLockedTime: " + now + "\n", "until"},
      {"byminute", "pwdAccountLockedTime: " + now + "\npwdPolicySubentry: " + minute + "\n", ""},
      {"free", "", ""},
  };
  const std::unique_ptr<Directory> store = Store(hour);
  ASSERT_NE(store, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    Person(c.uid, c.extra);
    const std::string reason = Locked(*store, c.uid);
    if (*c.reason == '\0') {
      EXPECT_EQ(reason, "");
    } else {
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
  }
  // The administrator's lock holds for binds too: the site's own verdict.
  EXPECT_EQ(Bind("forgood"), LDAP_INVALID_CREDENTIALS);
}

// Failures through the method lock the account for binds too; the lock runs
// out with the policy's duration; a success clears the failures. An unknown
// name's failure writes nothing.
TEST_F(LdapLockout, FailuresThroughTheMethodLockBindsTooUntilTheDurationEnds) {
  const std::string policy =
      Policy("short", "pwdLockout: TRUE\npwdMaxFailure: 3\npwdFailureCountInterval: 300\npwdLockoutDuration: 2\n",
             true);
  const std::string dn = Person("kim");
  const std::unique_ptr<Directory> store = Store(policy);
  ASSERT_NE(store, nullptr);
  UserRecord read;
  ASSERT_TRUE(Succeeded(store->Get("kim", &read)));

  ASSERT_TRUE(Succeeded(store->RecordFailure(read)));
  ASSERT_TRUE(Succeeded(store->RecordFailure(read)));
  EXPECT_EQ(State(dn)["pwdfailuretime"].size(), 2u);
  EXPECT_EQ(Locked(*store, "kim"), "");
  ASSERT_TRUE(Succeeded(store->Get("kim", &read)));
  EXPECT_TRUE(read.failuresRecorded);
  ASSERT_TRUE(Succeeded(store->RecordSuccess(read)));
  EXPECT_EQ(State(dn).count("pwdfailuretime"), 0u) << "a success clears the failures";

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Succeeded(store->RecordFailure(read)));
  EXPECT_EQ(State(dn)["pwdaccountlockedtime"].size(), 1u);
  EXPECT_NE(Locked(*store, "kim").find("after 3 failed logins"), std::string::npos) << Locked(*store, "kim");
  EXPECT_EQ(Bind("kim"), LDAP_INVALID_CREDENTIALS) << "the lock holds for binds";
  // A locked account's further failures change nothing.
  ASSERT_TRUE(Succeeded(store->RecordFailure(read)));
  EXPECT_EQ(State(dn)["pwdfailuretime"].size(), 3u);

  // The lock runs out (2 s); polled, within a bound.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!Locked(*store, "kim").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Locked(*store, "kim"), "");
  ASSERT_TRUE(Succeeded(store->Get("kim", &read)));
  ASSERT_TRUE(Succeeded(store->RecordSuccess(read)));
  const EntryView after = State(dn);
  EXPECT_EQ(after.count("pwdfailuretime"), 0u);
  EXPECT_EQ(after.count("pwdaccountlockedtime"), 0u) << "a lock that ran out goes with a success";
  EXPECT_EQ(Bind("kim"), LDAP_SUCCESS);

  UserRecord unknown;
  ASSERT_TRUE(Succeeded(store->RecordFailure(unknown)));
  ASSERT_TRUE(Succeeded(store->RecordSuccess(unknown)));
  EXPECT_EQ(State(dn).count("pwdfailuretime"), 0u);
}

// Without a policy for the entry nothing is counted, and a policy entry the
// store is told of that cannot be read stops it at the start.
TEST_F(LdapLockout, NoPolicyCountsNothingAndAMissingPolicyIsNamed) {
  const std::string dn = Person("lee");
  {
    const std::unique_ptr<Directory> store = Store("");
    ASSERT_NE(store, nullptr);
    UserRecord read;
    ASSERT_TRUE(Succeeded(store->Get("lee", &read)));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Succeeded(store->RecordFailure(read)));
    EXPECT_EQ(State(dn).count("pwdfailuretime"), 0u);
  }
  OpenOptions options = slapd_->ServiceOptions(slapd_->Setting("LDAP_URL"));
  options.ldapPpolicyDn = "cn=missing," + policies_;
  std::string error;
  EXPECT_EQ(OpenLdap(options, &error), nullptr);
  EXPECT_NE(error.find("--ldap-ppolicy-dn"), std::string::npos) << error;
}

// The service account manages the two policy attributes of the users'
// entries (with the Relax control) and nothing more of the policy's.
TEST_F(LdapLockout, TheServiceAccountManagesTheLockAndFailureTimesOnly) {
  const std::string policy = Policy("site", "pwdLockout: TRUE\npwdMaxFailure: 3\n", false);
  const std::string other = Policy("lenient", "pwdLockout: FALSE\n", false);
  const std::string mia = Person("mia");
  const std::string service = slapd_->Setting("LDAP_SERVICE_DN");
  const std::string replicator = slapd_->Setting("LDAP_REPLICATOR_DN");
  const std::string time = lockout::FormatGeneralizedTime(lockout::Clock::now());
  const auto modify = [](const std::string& dn, int op, const char* attribute, std::string value, bool relax) {
    return [=](LDAP* ld) mutable {
      berval b{value.size(), value.data()};
      berval* values[] = {&b, nullptr};
      LDAPMod mod{};
      mod.mod_op = op | LDAP_MOD_BVALUES;
      mod.mod_type = const_cast<char*>(attribute);
      mod.mod_vals.modv_bvals = values;
      LDAPMod* mods[] = {&mod, nullptr};
      LDAPControl relaxControl{const_cast<char*>(LDAP_CONTROL_RELAX), {0, nullptr}, 1};
      LDAPControl* controls[] = {&relaxControl, nullptr};
      return ldap_modify_ext_s(ld, dn.c_str(), mods, relax ? controls : nullptr, nullptr);
    };
  };
  const struct {
    const char* what;
    std::function<int(LDAP*)> op;
    int expected;
  } writes[] = {
      {"add a failure time", modify(mia, LDAP_MOD_ADD, "pwdFailureTime", time, true), LDAP_SUCCESS},
      {"set the lock time", modify(mia, LDAP_MOD_REPLACE, "pwdAccountLockedTime", "000001010000Z", true),
       LDAP_SUCCESS},
      {"remove the lock time", modify(mia, LDAP_MOD_DELETE, "pwdAccountLockedTime", "000001010000Z", true),
       LDAP_SUCCESS},
      {"add a failure time without the Relax control", modify(mia, LDAP_MOD_ADD, "pwdFailureTime", time, false),
       LDAP_CONSTRAINT_VIOLATION},
      {"name another policy for the entry", modify(mia, LDAP_MOD_REPLACE, "pwdPolicySubentry", other, true),
       LDAP_INSUFFICIENT_ACCESS},
      {"change the policy", modify(policy, LDAP_MOD_REPLACE, "pwdMaxFailure", "1000", true),
       LDAP_INSUFFICIENT_ACCESS},
      {"lock an entry outside the users' base",
       modify(replicator, LDAP_MOD_REPLACE, "pwdAccountLockedTime", "000001010000Z", true), LDAP_INSUFFICIENT_ACCESS},
      {"change a user's last password change time",
       modify(mia, LDAP_MOD_REPLACE, "pwdChangedTime", time.substr(0, 14) + "Z", true), LDAP_INSUFFICIENT_ACCESS},
  };
  const std::string password = Slapd::FileText(slapd_->Setting("LDAP_SERVICE_PASSWORD_FILE"));
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    EXPECT_EQ(slapd_->As(service, password, w.op), w.expected);
  }
  // The users themselves cannot clear their own failures or lock.
  EXPECT_EQ(slapd_->As(mia, "mia's own", modify(mia, LDAP_MOD_DELETE, "pwdFailureTime", time, true)),
            LDAP_INSUFFICIENT_ACCESS);
  EXPECT_EQ(Bind("mia"), LDAP_SUCCESS) << "the lock the test set and removed is gone";
}

}  // namespace
}  // namespace vesk::directory
