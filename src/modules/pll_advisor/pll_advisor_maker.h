// The maker of the PLL advisor module ("pllAdvisor", kind 3), for the kind table.
#pragma once

#include "modules/framework/module_maker.h"

namespace vorlix {

std::shared_ptr<CoreModule> makePllAdvisorModule(const ModuleMakerArguments& arguments);

}  // namespace vorlix
