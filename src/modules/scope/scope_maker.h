// The maker of the scope module ("scopeModule", kind 11), for the kind table.
#pragma once

#include "modules/framework/module_maker.h"

namespace vorlix {

std::shared_ptr<CoreModule> makeScopeModule(const ModuleMakerArguments& arguments);

}  // namespace vorlix
