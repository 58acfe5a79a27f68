// A GoogleTest suite over both real modules, loaded once for the suite:
//
//   class Logins : public wistra::test::BothModulesTest {};
//   TEST_F(Logins, ...) { vesk::RunPair(attempt, client(), server()); }
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/modules.h"

namespace wistra::test {

class BothModulesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LoadModules(vesk::kAllHostCalls); }
  // For a suite whose host lacks some of the late-bound calls.
  static void LoadModules(vesk::HostCallSet hostCalls) {
    std::string error;
    modules_ = ModulePair::Load(ServerModulePath(), ClientModulePath(), &error, hostCalls);
    ASSERT_TRUE(modules_) << error;
  }
  static void TearDownTestSuite() { modules_.reset(); }

  static vesk::Entry server() { return modules_->server(); }
  static vesk::Entry client() { return modules_->client(); }

 private:
  inline static std::unique_ptr<ModulePair> modules_;
};

}  // namespace wistra::test
