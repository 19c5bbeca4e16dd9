// The maker of the sweeper module ("sweep", kind 0), for the kind table.
#pragma once

#include "modules/framework/module_maker.h"

namespace vorlix {

std::shared_ptr<CoreModule> makeSweeperFacade(const ModuleMakerArguments& arguments);

}  // namespace vorlix
