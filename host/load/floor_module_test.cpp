// The floor pair must exchange what a real login exchanges, message for
// message, or the floor it gives measures something else.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "platform/tarn/tarn_host.h"
#include "platform/vesk/vesk.h"

namespace {

using Shape = std::vector<std::tuple<vesk::Side, vesk::Via, std::size_t>>;

struct Pair {
  std::unique_ptr<vesk::Module> server, client;
  vesk::Entry serverEntry = nullptr, clientEntry = nullptr;
};

Pair Load(const char* server, const char* client) {
  Pair p;
  std::string error;
  p.server = vesk::Module::Load(server, &error);
  EXPECT_NE(p.server, nullptr) << error;
  p.client = vesk::Module::Load(client, &error);
  EXPECT_NE(p.client, nullptr) << error;
  if (p.server) p.serverEntry = p.server->FindVersioned("LSM00000009", "SHA1_VERSION_1.0.0");
  if (p.client) p.clientEntry = p.client->FindVersioned("LCM00000009", "PXY_SHA1_VERSION_1.0.0");
  EXPECT_TRUE(p.serverEntry && p.clientEntry);
  return p;
}

// Runs a login of the right password against a plain password value; returns
// the shape of what crossed, after checking both sides succeeded.
Shape Login(const Pair& p) {
  vesk::Attempt attempt;
  attempt.SetPasswordValue("open sesame");
  attempt.SetTypedPassword("open sesame");
  attempt.SetTraceEnabled(false);
  const vesk::PairResult r = vesk::RunPair(attempt, p.clientEntry, p.serverEntry);
  EXPECT_EQ(r.client, 0);
  EXPECT_EQ(r.server, 0);
  EXPECT_EQ(attempt.EndOutcomes(vesk::Side::kServer), std::vector<std::int32_t>{0});
  EXPECT_EQ(attempt.Allocs().outstanding, 0u);
  Shape shape;
  for (const auto& m : attempt.Transcript()) shape.emplace_back(m.from, m.via, m.bytes.size());
  return shape;
}

TEST(FloorModule, ExchangesTheMessagesOfARealLoginAndNothingElse) {
  std::string error;
  ASSERT_TRUE(vesk::SetHostCalls(vesk::kAllHostCalls, &error)) << error;
  // The real server module opens the token broker as it loads: a random key will do.
  ASSERT_EQ(TarnHost_SetBrokerKeyFile(nullptr), 0);
  Shape real, floor;
  {
    const Pair p = Load(PWDLSM_PATH, PWDLCM_PATH);
    ASSERT_TRUE(p.serverEntry && p.clientEntry);
    real = Login(p);
  }
  {
    const Pair p = Load(FLOOR_MODULE_PATH, FLOOR_MODULE_PATH);
    ASSERT_TRUE(p.serverEntry && p.clientEntry);
    floor = Login(p);
  }
  EXPECT_FALSE(real.empty());
  EXPECT_EQ(floor, real);
}

}  // namespace
