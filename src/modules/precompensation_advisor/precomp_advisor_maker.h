// The maker of the precompensation advisor module ("precompensationAdvisor",
// kind 6), for the kind table.
#pragma once

#include "modules/framework/module_maker.h"

namespace vorlix {

std::shared_ptr<CoreModule> makePrecompAdvisorModule(const ModuleMakerArguments& arguments);

}  // namespace vorlix
