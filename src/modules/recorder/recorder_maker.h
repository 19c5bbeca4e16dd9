// The maker of the recorder module ("record" and "trigger", kind 2), for the kind table.
#pragma once

#include "modules/framework/module_maker.h"

namespace vorlix {

std::shared_ptr<CoreModule> makeRecorderModule(const ModuleMakerArguments& arguments);

}  // namespace vorlix
