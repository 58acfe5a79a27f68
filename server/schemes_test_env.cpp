/*
 * Installs a process-wide gtest environment that turns on the framework's trace host calls and
 * opens the broker once before any test and closes it after all of them. It also supplies a
 * reference hash, and a fixture whose teardown checks that each test released every context, key
 * object and buffer.
 */
#include "server/schemes_test_env.h"

#include "ccs/atb.h"
#include "ccs/ccs.h"
#include "platform/tarn/tarn_control.h"

namespace schemes_test {

namespace {

// The broker handle's address; only the address matters to the broker.
CCS_Word atbHandle = 0;

class FacadeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The trace lookup happens once per process, so the framework's trace
    // calls must be there before the first line.
    std::string error;
    ASSERT_TRUE(vesk::SetHostCalls(vesk::kTrace | vesk::kTraceEnabled, &error)) << error;
    ASSERT_EQ(ATBOpenATB(reinterpret_cast<CCS_Word>(&atbHandle)), 0);
  }
  void TearDown() override { ATBCloseATB(); }
};

// Registering at namespace scope makes gtest run this environment's SetUp before the first test
// and TearDown after the last.
const ::testing::Environment* const facade = ::testing::AddGlobalTestEnvironment(new FacadeEnvironment);

}  // namespace

// Uppercases ASCII letters in the first 14 bytes, leaving shorter input zero-padded. Each 7-byte
// half becomes a DES key that encrypts the same fixed 8-byte constant, giving two 8-byte blocks,
// 16 bytes in all.
Bytes NettleLanman(std::span<const std::uint8_t> password) {
  std::uint8_t upper[14] = {};
  for (std::size_t i = 0; i < 14 && i < password.size(); ++i) {
    const std::uint8_t c = password[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
  }
  static const std::uint8_t kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
  Bytes out;
  for (int half = 0; half < 2; ++half) {
    const auto key = wistra::reference::DesKey(std::span<const std::uint8_t, 7>(upper + 7 * half, 7));
    const Bytes block = DesBlock(key, kMagic);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

void SchemeTest::SetUp() { TarnControl_Reset(); }

// The fault-injection control is reset first, then each count of live contexts, key objects and
// outstanding buffers must be zero.
void SchemeTest::TearDown() {
  TarnControl_Reset();
  EXPECT_EQ(TarnControl_LiveContexts(), 0u) << "a context was left behind";
  EXPECT_EQ(TarnControl_LiveObjects(), 0u) << "a key object was left behind";
  EXPECT_EQ(attempt_.Allocs().outstanding, 0u) << "a buffer was not freed";
}

std::uint32_t SchemeTest::Calls(const char* operation) { return TarnControl_CallCount(operation); }

}  // namespace schemes_test
