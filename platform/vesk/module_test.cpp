// Loading modules as the framework does, the switches for the late-bound
// calls, and a whole exchange between two entries of the test module.
#include <gtest/gtest.h>

#include "method/status.h"
#include "platform/vesk/vesk.h"

namespace {

using vesk::Attempt;
using vesk::Module;
using vesk::Side;

// TearDown makes every late-bound call absent again after each test, so the set one test chose
// cannot carry into the next; the result of that call is ignored.
class VeskModules : public testing::Test {
 protected:
  void TearDown() override { vesk::SetHostCalls(vesk::kNoHostCalls); }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that
  // returns a value. Callers assert on the returned pointer.
  std::unique_ptr<Module> LoadTestModule() {
    std::string error;
    auto m = Module::Load(VESK_TEST_MODULE, &error);
    EXPECT_TRUE(m) << error;
    return m;
  }
};

TEST_F(VeskModules, LoadsBindsByNameAndUnloads) {
  std::string error;
  auto m = Module::Load(VESK_TEST_MODULE, &error);
  ASSERT_TRUE(m) << error;
  EXPECT_NE(m->Find("VTM_Client"), nullptr);
  // A versioned lookup finds VTM_Server only under the version tag VTM_1.0; asking for VTM_2.0
  // finds nothing.
  EXPECT_NE(m->FindVersioned("VTM_Server", "VTM_1.0"), nullptr);
  EXPECT_EQ(m->FindVersioned("VTM_Server", "VTM_2.0"), nullptr);
  EXPECT_EQ(m->Find("Late"), nullptr) << "only the version script's names are exported";
  // Warnings holds the lines the module itself wrote, starting with its load line.
  EXPECT_EQ(m->Warnings(), std::vector<std::string>{"vesk test module: loaded 1"});
  EXPECT_TRUE(m->Unload());
  EXPECT_EQ(m->Warnings().back(), "vesk test module: unloaded");
  EXPECT_TRUE(vesk::GlobalErrWarnLines().empty()) << "load and unload lines belong to the module";
}

TEST_F(VeskModules, AModuleNeedingACallTheHostLacksFailsAtLoad) {
  std::string error;
  // The load error must name the call that could not be resolved.
  EXPECT_FALSE(Module::Load(VESK_UNBOUND_MODULE, &error));
  EXPECT_NE(error.find("MAF_NoSuchCall"), std::string::npos) << error;
}

TEST_F(VeskModules, AHostCanLackAnyOfTheLateBoundCalls) {
  const vesk::HostCall calls[] = {vesk::kGetPassword, vesk::kSetPassword, vesk::kGetPELUPwdHash, vesk::kTrace,
                                  vesk::kTraceEnabled};
  // Twelve sets in all: none, all, each call missing alone, and each call present alone.
  std::vector<vesk::HostCallSet> sets = {vesk::kNoHostCalls, vesk::kAllHostCalls};
  for (vesk::HostCall c : calls) {
    sets.push_back(vesk::kAllHostCalls & ~c);
    sets.push_back(c);
  }
  for (vesk::HostCallSet set : sets) {
    SCOPED_TRACE(testing::Message() << "set " << set);
    std::string error;
    ASSERT_TRUE(vesk::SetHostCalls(set, &error)) << error;
    EXPECT_EQ(vesk::CurrentHostCalls(), set);
    auto m = LoadTestModule();
    ASSERT_TRUE(m);
    Attempt a;
    // VTM_Probe returns the set of late-bound calls the module found, so the cast result must
    // equal the set in force.
    EXPECT_EQ(static_cast<vesk::HostCallSet>(m->Find("VTM_Probe")(a.Handle(Side::kServer))), set);
    m.reset();  // a fresh load for the next set: the module looks its calls up once
  }
}

TEST_F(VeskModules, TheLateBoundSetCannotChangeUnderALoadedModule) {
  // The switch is refused while a module is loaded, unless the request equals the set already in
  // force.
  ASSERT_TRUE(vesk::SetHostCalls(vesk::kTrace));
  auto m = LoadTestModule();
  std::string error;
  EXPECT_FALSE(vesk::SetHostCalls(vesk::kAllHostCalls, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(vesk::SetHostCalls(vesk::kTrace)) << "asking for the set in force is no change";
  m->Unload();
  // Once the module is unloaded, the set can change again.
  EXPECT_TRUE(vesk::SetHostCalls(vesk::kAllHostCalls, &error)) << error;
}

// Hosts sharing one process (PAM handles) each hold the set they loaded
// their module with; none can switch it under another, with or without a
// module loaded, until every hold is let go.
TEST_F(VeskModules, HoldsOfTheLateBoundSetShareItAndKeepItFromChanging) {
  std::string error;
  // The first hold switches the set to Trace plus TraceEnabled. A second hold for the same set
  // shares it.
  auto first = vesk::HostCallsHold::Take(vesk::kTrace | vesk::kTraceEnabled, &error);
  ASSERT_NE(first, nullptr) << error;
  EXPECT_EQ(vesk::CurrentHostCalls(), vesk::kTrace | vesk::kTraceEnabled);
  auto second = vesk::HostCallsHold::Take(vesk::kTrace | vesk::kTraceEnabled, &error);
  EXPECT_NE(second, nullptr) << "the same set is shared: " << error;
  // A different set is refused while any hold is live, both from Take and from SetHostCalls.
  EXPECT_EQ(vesk::HostCallsHold::Take(vesk::kAllHostCalls, &error), nullptr);
  EXPECT_NE(error.find("holds the late-bound calls"), std::string::npos) << error;
  EXPECT_FALSE(vesk::SetHostCalls(vesk::kNoHostCalls, &error));
  first.reset();
  EXPECT_FALSE(vesk::SetHostCalls(vesk::kNoHostCalls)) << "one hold is left";
  EXPECT_EQ(vesk::CurrentHostCalls(), vesk::kTrace | vesk::kTraceEnabled);
  second.reset();
  // After the last hold is released the set can change, and a new hold takes the new set.
  EXPECT_TRUE(vesk::SetHostCalls(vesk::kAllHostCalls, &error)) << error;
  auto third = vesk::HostCallsHold::Take(vesk::kAllHostCalls, &error);
  EXPECT_NE(third, nullptr) << error;
}

TEST_F(VeskModules, ClientAndServerEntriesRunAWholeExchange) {
  ASSERT_TRUE(vesk::SetHostCalls(vesk::kAllHostCalls));
  auto m = LoadTestModule();
  ASSERT_TRUE(m);
  struct Case {
    const char* typed;
    const char* stored;
    std::int32_t client;
    std::int32_t server_outcome;
  };
  // The cases are a match, a stored value that differs only in the case of one letter, and both
  // empty. On a mismatch both the client's return and the server's end status are
  // kStatusLoginFailed, while the server entry still returns 0.
  const Case cases[] = {{"secret", "secret", 0, 0},
                        {"secret", "secreT", wistra::kStatusLoginFailed, wistra::kStatusLoginFailed},
                        {"", "", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.typed << " against " << c.stored);
    Attempt a;
    a.SetTypedPassword(c.typed);
    a.SetPasswordValue(c.stored);
    // RunPair runs the client and server entries against each other on this attempt and gives back
    // each entry's return value.
    const vesk::PairResult r = vesk::RunPair(a, m->Find("VTM_Client"), m->Find("VTM_Server"));
    EXPECT_EQ(r.client, std::optional<std::int32_t>(c.client));
    EXPECT_EQ(r.server, std::optional<std::int32_t>(0));
    EXPECT_EQ(a.EndOutcomes(Side::kClient), std::vector<std::int32_t>{c.client});
    EXPECT_EQ(a.EndOutcomes(Side::kServer), std::vector<std::int32_t>{c.server_outcome});
    const auto t = a.Transcript();
    // A successful exchange carries five messages, the last by the X pair; a failed one carries
    // four.
    ASSERT_EQ(t.size(), c.client == 0 ? 5u : 4u);
    if (c.client == 0) {
      EXPECT_EQ(t.back().via, vesk::Via::kX);
    }
    EXPECT_EQ(a.Allocs().outstanding, 0u);
    EXPECT_EQ(a.Allocs().calls, 2u) << "one buffer on each side, both counted to the attempt";
    EXPECT_EQ(a.TraceLines(Side::kServer), std::vector<std::string>{"VTM server: started"});
    EXPECT_EQ(a.TraceLines(Side::kClient).size(), 2u);
  }
}

TEST_F(VeskModules, TraceEnabledIsAnsweredPerAttempt) {
  ASSERT_TRUE(vesk::SetHostCalls(vesk::kAllHostCalls));
  auto m = LoadTestModule();
  ASSERT_TRUE(m);
  Attempt quiet;
  quiet.SetTraceEnabled(false);
  // The client's typed password is reported absent, so the client entry returns
  // kStatusNoSuchAttribute. The played server sends nothing.
  quiet.SetTypedPasswordAbsent(wistra::kStatusNoSuchAttribute);
  vesk::Peer server = quiet.Play(Side::kServer);
  vesk::EntryThread client(quiet, Side::kClient, m->Find("VTM_Client"));
  EXPECT_EQ(client.Join(), wistra::kStatusNoSuchAttribute);
  EXPECT_EQ(quiet.TraceLines(Side::kClient), std::vector<std::string>{"VTM client: started"})
      << "with tracing off only the unconditional line is written";
}

TEST_F(VeskModules, BeginFailureEndsTheEntryWithoutMafEnd) {
  ASSERT_TRUE(vesk::SetHostCalls(vesk::kAllHostCalls));
  auto m = LoadTestModule();
  ASSERT_TRUE(m);
  Attempt a;
  // The entry returns the Begin status without calling MAF_End and leaves no buffer outstanding.
  a.FailBegin(-1234);
  vesk::Peer client = a.Play(Side::kClient);
  vesk::EntryThread server(a, Side::kServer, m->Find("VTM_Server"));
  EXPECT_EQ(server.Join(), -1234);
  EXPECT_TRUE(a.EndOutcomes(Side::kServer).empty());
  EXPECT_EQ(a.Allocs().outstanding, 0u);
}

}  // namespace
