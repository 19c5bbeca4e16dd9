/*
 * Runs the device settings module through the API facade against a simulated server and checks its
 * default file, the refusal to execute without a device, and the way a failed command reaches the
 * caller. The fixture makes one server, one facade and one module per test, and keeps a pointer to
 * the concrete module for what the facade does not offer. The failure test creates its own modules
 * and uses two promises to stop the module thread at the moment a command counts as finished.
 */
#include "modules/device_settings/device_settings_module.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/qz_folder.h"
#include "modules/factory/module_kinds.h"
#include "modules/framework/testsupport/test_module.h"
#include "session/api_session.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {
namespace {

namespace fs = boost::filesystem;
using testsupport::waitFor;

class DeviceSettingsModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installModuleKinds();
    server_ = vorlix::testing::startSimServer();
    facade_ = testsupport::openBinaryFacade(server_->port());
    handle_ = facade_->modCreate("deviceSettings");
    // Null if the handle leads to another type, so a test must check module_ before using it.
    module_ = std::dynamic_pointer_cast<DeviceSettingsSave>(facade_->module(handle_));
  }
  void TearDown() override { facade_->modClear(handle_); }

  // Declared first, so it exists before SetUp creates the module, whose constructor looks up the
  // user settings folder, and is destroyed after the facade and the server.
  testsupport::TemporaryHome home_;
  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ApiSession> facade_;
  uint64_t handle_ = 0;
  std::shared_ptr<DeviceSettingsSave> module_;
};

// Before path or filename change, the file is settings.xml in the default folder.
TEST_F(DeviceSettingsModuleTest, AFreshModuleUsesTheDefaultFile) {
  ASSERT_TRUE(module_);
  const fs::path folder = QzFolder::makeProductPath("WebServer", QzFolder::qzFolder(QzFolder::userSettings), "setting");
  EXPECT_EQ(facade_->modGetString(handle_, "path"), folder.string());
  EXPECT_EQ(module_->filePath(), folder / "settings.xml");
  // A save there makes the folder.
  facade_->modSetString(handle_, "device", "DEV1234");
  facade_->modSetString(handle_, "command", "save");
  facade_->modExecute(handle_);
  EXPECT_TRUE(testsupport::waitFor([&] { return facade_->modFinished(handle_); }));
  EXPECT_TRUE(fs::is_regular_file(folder / "settings.xml"));
  EXPECT_EQ(facade_->modGetString(handle_, "errortext"), "");
}

TEST_F(DeviceSettingsModuleTest, ExecuteWithoutDeviceIsRefused) {
  EXPECT_EQ(testsupport::failureText([&] { facade_->modExecute(handle_); }),
            "Device has not been set. The parameter /device must be set to a device ID in order for the device "
            "settings module to work.");
  // resetState throws before it sets `finished` to 0, so no command is left pending.
  EXPECT_TRUE(facade_->modFinished(handle_));
}

// A failing command hands its failure over before it counts as finished: the
// call that first sees the command finished, in whichever way a caller looks,
// raises the failure. The module thread holds still at the moment the command
// counts as finished until the caller has looked.
TEST_F(DeviceSettingsModuleTest, AFailedLoadReachesTheCallThatSeesItFinished) {
  struct Way {
    const char* name;
    std::function<bool(ApiSession&, uint64_t)> finished;
  };
  const Way ways[] = {
      {"finished()", [](ApiSession& facade, uint64_t handle) { return facade.modFinished(handle); }},
      {"the finished parameter",
       [](ApiSession& facade, uint64_t handle) { return facade.modGetInt(handle, "finished") == 1; }},
  };
  // Each way needs a fresh module and fresh promises: a promise can be set only once, and looking
  // at the failure uses it up.
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const uint64_t handle = facade_->modCreate("deviceSettings");
    auto module = std::dynamic_pointer_cast<DeviceSettingsSave>(facade_->module(handle));
    ASSERT_TRUE(module);
    std::promise<void> ended;
    std::promise<void> looked;
    // A shared_future, because the hook is stored in a std::function, which needs a copyable
    // callable, and a plain future cannot be copied.
    std::shared_future<void> lookedDone = looked.get_future().share();
    module->setCommandEndHook([&ended, lookedDone] {
      ended.set_value();
      lookedDone.wait_for(std::chrono::seconds(60));
    });
    facade_->modSetString(handle, "device", "dev1234");
    // Gives missing.xml in the default folder, which nothing here creates. throwonerror keeps its
    // default of 1, so the load fails with an exception.
    facade_->modSetString(handle, "filename", "missing");
    facade_->modSetString(handle, "command", "load");
    facade_->modExecute(handle);
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

    // Stays false when the call throws, because the assignment is then not reached. True would
    // mean the caller saw the command finished without its failure.
    bool seen = false;
    const std::string failure = testsupport::failureText([&] { seen = way.finished(*facade_, handle); });
    // Lets the module thread go on before the checks, so that it does not sit out its 60 seconds.
    looked.set_value();
    EXPECT_FALSE(seen) << "the command counted as finished without its failure";
    // rfind with position 0 tests for a prefix. The doubled text shows the path taken:
    // loadSettings throws the "Settings file" message, its own catch block picks it up, and
    // reportError puts the general message in front.
    EXPECT_EQ(failure.rfind("Error during loading of settings: Exception: Settings file ", 0), 0u) << failure;
    EXPECT_NE(failure.find("missing.xml does not exist."), std::string::npos) << failure;
    // Once handed over, the failure is not raised again; the command is finished.
    EXPECT_TRUE(waitFor([&] { return facade_->modFinished(handle); }));
    EXPECT_EQ(facade_->modGetString(handle, "errortext"), "Error during loading of settings.");
    facade_->modClear(handle);
  }
}

}  // namespace
}  // namespace vorlix
