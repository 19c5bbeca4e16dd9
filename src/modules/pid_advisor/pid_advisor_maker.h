// The maker of the PID advisor module ("pidAdvisor", kind 4), for the kind table.
#pragma once

#include "modules/framework/module_maker.h"

namespace vorlix {

std::shared_ptr<CoreModule> makePidAdvisorModule(const ModuleMakerArguments& arguments);

}  // namespace vorlix
