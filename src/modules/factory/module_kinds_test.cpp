#include "modules/factory/module_kinds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "connection/testsupport/sim_server_process.h"
#include "modules/framework/testsupport/test_module.h"
#include "session/api_session.h"
#include "session/core_module_factory.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {
namespace {

using testsupport::failureText;
using testsupport::waitFor;

constexpr int32_t kCFlavour = 0;
constexpr int32_t kPythonFlavour = 1;

// Everything here follows the kind table: a kind gets its line there and these
// tests take it up (its contract is module_contract_test.cpp).
class ModuleKindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installModuleKinds();
    server_ = vorlix::testing::startSimServer();
    facade_ = testsupport::openBinaryFacade(server_->port());
  }

  testsupport::TemporaryHome home_;
  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ApiSession> facade_;
};

// Each built kind is made by its name under both flavours and by its number, each
// module with a session of its own, a running loop thread and its own name.
TEST_F(ModuleKindsTest, BuiltKindsAreMadeByNameAndNumber) {
  installModuleKinds();  // a second call changes nothing
  for (const ModuleKind& kind : moduleKinds()) {
    const std::string ownName = moduleTypeToName(kind.type, kCFlavour);
    SCOPED_TRACE(ownName);
    std::vector<uint64_t> handles;
    for (const int32_t flavour : {kCFlavour, kPythonFlavour}) {
      handles.push_back(facade_->modCreateByType(moduleNameToType(moduleTypeToName(kind.type, flavour), flavour)));
    }
    handles.push_back(facade_->modCreateByType(kind.type));
    for (const uint64_t handle : handles) {
      const auto module = facade_->module(handle);
      EXPECT_EQ(module->getName(), ownName);
      // The sweeper runs the loop of the implementation its first device chooses.
      if (kind.type != CoreModuleType::sweep) EXPECT_TRUE(module->isRunning());
    }
    // The impedance module's internal sweeper has a session of its own.
    const size_t sessionsPerModule = kind.type == CoreModuleType::impedanceModule ? 2 : 1;
    EXPECT_EQ(server_->sessionCount(), 1u + sessionsPerModule * handles.size());
    for (const uint64_t handle : handles) facade_->modClear(handle);
    EXPECT_TRUE(waitFor([&] { return server_->sessionCount() == 1u; }));
  }
}

// Every kind without a maker is refused by number and by name, and the session
// opened for it is closed again: the kinds without a line in the table, and a
// built kind whose maker is taken out for the test.
TEST_F(ModuleKindsTest, KindsNotBuiltAreRefusedAndTheirSessionsClosed) {
  auto expectRefused = [&](CoreModuleType type) {
    const std::string name = moduleTypeToName(type, kPythonFlavour);
    SCOPED_TRACE(name);
    const std::string text = "Module type " + name + " is not available in this build.";
    EXPECT_EQ(failureText([&] { facade_->modCreateByType(type); }), text);
    for (const int32_t flavour : {kCFlavour, kPythonFlavour}) {
      const std::string byName = moduleTypeToName(type, flavour);
      EXPECT_EQ(failureText([&] { facade_->modCreateByType(moduleNameToType(byName, flavour)); }), text);
    }
    if (type == CoreModuleType::record) {
      EXPECT_EQ(failureText([&] { facade_->record(1.0, 0); }), text);
    }
  };
  for (int32_t number = 0; number < kCoreModuleTypeCount; ++number) {
    const auto type = static_cast<CoreModuleType>(number);
    if (!isModuleKindAvailable(type)) expectRefused(type);
  }
  CoreModuleMaker scope = setCoreModuleMaker(CoreModuleType::scopeModule, {});
  expectRefused(CoreModuleType::scopeModule);
  setCoreModuleMaker(CoreModuleType::scopeModule, std::move(scope));
  EXPECT_TRUE(waitFor([&] { return server_->sessionCount() == 1u; }));
}

TEST(ModuleKindTable, AvailabilityFollowsTheTable) {
  std::vector<CoreModuleType> listed;
  for (const ModuleKind& kind : moduleKinds()) {
    listed.push_back(kind.type);
    EXPECT_NE(kind.make, nullptr);
  }
  for (int32_t number = -1; number <= kCoreModuleTypeCount; ++number) {
    const auto type = static_cast<CoreModuleType>(number);
    EXPECT_EQ(isModuleKindAvailable(type), std::find(listed.begin(), listed.end(), type) != listed.end()) << number;
  }
}

}  // namespace
}  // namespace vorlix
