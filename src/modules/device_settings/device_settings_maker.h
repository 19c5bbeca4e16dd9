// The maker of the device settings module ("deviceSettings", kind 5), for the kind table.
#pragma once

#include "modules/framework/module_maker.h"

namespace vorlix {

std::shared_ptr<CoreModule> makeDeviceSettingsModule(const ModuleMakerArguments& arguments);

}  // namespace vorlix
