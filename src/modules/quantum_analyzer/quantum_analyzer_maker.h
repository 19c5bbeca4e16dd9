// The maker of the quantum analyzer module ("quantumAnalyzerModule", kind 13),
// for the kind table.
#pragma once

#include "modules/framework/module_maker.h"

namespace vorlix {

std::shared_ptr<CoreModule> makeQuantumAnalyzerModule(const ModuleMakerArguments& arguments);

}  // namespace vorlix
