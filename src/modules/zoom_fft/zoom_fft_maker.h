// The maker of the zoom FFT module ("zoomFFT", kind 1), for the kind table.
#pragma once

#include "modules/framework/module_maker.h"

namespace vorlix {

std::shared_ptr<CoreModule> makeZoomFFTModule(const ModuleMakerArguments& arguments);

}  // namespace vorlix
