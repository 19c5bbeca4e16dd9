#include "modules/factory/module_kinds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/testsupport/log_capture.h"
#include "modules/save_engine/save_engine.h"
#include "nodedata/qz_data.h"
#include "save/file_format_properties.h"
#include "save/testsupport/save_test_util.h"
#include "session/api_session.h"
#include "session/core_module_factory.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {
namespace {

using testsupport::failureText;
using testsupport::waitFor;

constexpr int32_t kCFlavour = 0;
constexpr int32_t kPythonFlavour = 1;

class ModuleKindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installModuleKinds();
    server_ = vorlix::testing::startSimServer();
    facade_ = testsupport::openBinaryFacade(server_->port());
  }

  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ApiSession> facade_;
};

// The built kinds are made by name under both flavours and by number, each with
// a session of its own and a running loop thread.
TEST_F(ModuleKindsTest, BuiltKindsAreMadeByNameAndNumber) {
  installModuleKinds();  // a second call changes nothing
  std::vector<uint64_t> handles;
  for (const int32_t flavour : {kCFlavour, kPythonFlavour}) {
    handles.push_back(facade_->modCreateByType(moduleNameToType("saveEngine", flavour)));
  }
  handles.push_back(facade_->modCreate("saveEngine"));
  handles.push_back(facade_->modCreateByType(static_cast<CoreModuleType>(7)));
  for (const uint64_t handle : handles) {
    const auto module = facade_->module(handle);
    ASSERT_NE(std::dynamic_pointer_cast<SaveEngine>(module), nullptr);
    EXPECT_EQ(module->getName(), "saveEngine");
    EXPECT_TRUE(module->isRunning());
    EXPECT_THAT(facade_->modListNodes(handle, "saveEngine/*", 0),
                ::testing::ElementsAre("saveEngine/directory", "saveEngine/fileformat", "saveEngine/queuedchunks",
                                       "saveEngine/savedbytes"));
  }
  EXPECT_EQ(server_->sessionCount(), 1u + handles.size());
  for (const uint64_t handle : handles) facade_->modClear(handle);
  EXPECT_TRUE(waitFor([&] { return server_->sessionCount() == 1u; }));
}

TEST_F(ModuleKindsTest, KindsNotBuiltAreRefusedAndTheirSessionsClosed) {
  const std::vector<std::pair<CoreModuleType, std::string>> missing = {
      {CoreModuleType::sweep, "sweep"},
      {CoreModuleType::zoomFFT, "zoomFFT"},
      {CoreModuleType::record, "record"},
      {CoreModuleType::pllAdvisor, "pllAdvisor"},
      {CoreModuleType::pidAdvisor, "pidAdvisor"},
      {CoreModuleType::deviceSettings, "deviceSettings"},
      {CoreModuleType::precompensationAdvisor, "precompensationAdvisor"},
      {CoreModuleType::awgModule, "awgModule"},
      {CoreModuleType::impedanceModule, "impedanceModule"},
      {CoreModuleType::multiDeviceSyncModule, "multiDeviceSyncModule"},
      {CoreModuleType::scopeModule, "scopeModule"},
      {CoreModuleType::dataAcquisitionModule, "dataAcquisitionModule"},
      {CoreModuleType::quantumAnalyzerModule, "quantumAnalyzerModule"},
  };
  for (const auto& [type, name] : missing) {
    SCOPED_TRACE(name);
    const std::string text = "Module type " + name + " is not available in this build.";
    EXPECT_EQ(failureText([&] { facade_->modCreateByType(type); }), text);
    for (const int32_t flavour : {kCFlavour, kPythonFlavour}) {
      const std::string byName = moduleTypeToName(type, flavour);
      EXPECT_EQ(failureText([&] { facade_->modCreateByType(moduleNameToType(byName, flavour)); }), text);
    }
  }
  EXPECT_EQ(failureText([&] { facade_->record(1.0, 0); }), "Module type record is not available in this build.");
  EXPECT_TRUE(waitFor([&] { return server_->sessionCount() == 1u; }));
}

// A save engine made by the factory, fed by a producer while its thread runs,
// writes its stream as CSV files that Python's csv module reads.
TEST_F(ModuleKindsTest, SaveEngineWritesTheStreamItIsFed) {
  vorlix::testing::SaveFolder folder;
  const uint64_t handle = facade_->modCreate("saveEngine");
  const auto engine = std::dynamic_pointer_cast<SaveEngine>(facade_->module(handle));
  ASSERT_NE(engine, nullptr);

  const FileFormatProperties csv(kSaveFormatCsv, ",", "C", folder.directory());
  const std::string path = "/dev8/demods/0/sample/r";
  for (uint64_t chunk = 0; chunk < 4; ++chunk) {
    const uint64_t t = 1000 * chunk;
    CoreNodeTree tree{{path, vorlix::testing::nodeOf<CoreDouble>({{{t + 1, 0.5 + chunk}, {t + 2, 1.5 + chunk}}})}};
    StreamingTransition transition;
    transition.timestamps = {{"dev8", t}};
    transition.streamingOn = true;
    transition.unchanged = true;
    transition.properties = csv;
    engine->handOver([&](SaveEngine::Input& input) {
      transferNodeTree(tree, input.incoming, 1);
      input.batches.push_back({transition});
      if (chunk == 0) input.paths = {path};
    });
  }
  const std::string file = folder.directory() + "/stream_000/dev8_demods_0_sample_r_00000.csv";
  // A header and two rows per chunk.
  ASSERT_TRUE(waitFor([&] { return vorlix::testing::readLines(file).size() == 9; }));
  EXPECT_EQ(facade_->modGetString(handle, "directory"), folder.directory() + "/stream_000");
  const auto rows = vorlix::testing::pythonCsvRows(file, ',');
  ASSERT_EQ(rows.size(), 9u);
  std::vector<std::string> values;
  for (size_t i = 1; i < rows.size(); ++i) values.push_back(rows[i].back());
  EXPECT_THAT(values, ::testing::ElementsAre("0.5", "1.5", "1.5", "2.5", "2.5", "3.5", "3.5", "4.5"));
  EXPECT_TRUE(waitFor([&] { return facade_->modGetInt(handle, "savedbytes") > 0; }));
  facade_->modClear(handle);
}

}  // namespace
}  // namespace vorlix
