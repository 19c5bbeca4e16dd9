// The maker of the multi-device sync module ("multiDeviceSyncModule", kind 10), for
// the kind table.
#pragma once

#include "modules/framework/module_maker.h"

namespace vorlix {

std::shared_ptr<CoreModule> makeMultiDeviceSyncModule(const ModuleMakerArguments& arguments);

}  // namespace vorlix
