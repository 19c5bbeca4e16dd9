// The maker of the impedance module ("impedanceModule", kind 9), for the kind table.
#pragma once

#include "modules/framework/module_maker.h"

namespace vorlix {

std::shared_ptr<CoreModule> makeImpedanceModule(const ModuleMakerArguments& arguments);

}  // namespace vorlix
