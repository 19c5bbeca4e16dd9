#include "modules/device_settings/device_settings_module.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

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

class DeviceSettingsModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installModuleKinds();
    server_ = vorlix::testing::startSimServer();
    facade_ = testsupport::openBinaryFacade(server_->port());
    handle_ = facade_->modCreate("deviceSettings");
    module_ = std::dynamic_pointer_cast<DeviceSettingsSave>(facade_->module(handle_));
  }
  void TearDown() override { facade_->modClear(handle_); }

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
  EXPECT_TRUE(facade_->modFinished(handle_));
}

}  // namespace
}  // namespace vorlix
