// The maker of the save engine module ("saveEngine", kind 7), for the kind table.
#pragma once

#include "modules/framework/module_maker.h"

namespace vorlix {

std::shared_ptr<CoreModule> makeSaveEngineModule(const ModuleMakerArguments& arguments);

}  // namespace vorlix
