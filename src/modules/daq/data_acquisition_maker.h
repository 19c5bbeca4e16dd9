// The maker of the data acquisition module ("dataAcquisitionModule", kind 12), for the kind table.
#pragma once

#include "modules/framework/module_maker.h"

namespace vorlix {

std::shared_ptr<CoreModule> makeDataAcquisitionModule(const ModuleMakerArguments& arguments);

}  // namespace vorlix
