// The maker of the AWG module ("awgModule", kind 8), for the kind table.
#pragma once

#include "modules/framework/module_maker.h"

namespace vorlix {

std::shared_ptr<CoreModule> makeAwgModule(const ModuleMakerArguments& arguments);

}  // namespace vorlix
