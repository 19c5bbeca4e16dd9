/*
 * Computes magnitude and angle from realz and imagz per call, ignoring the stored phase.
 */
#include "nodedata/core_samples.h"

#include "foundation/text_utils.h"

namespace vorlix {

double CoreImpedanceSample::absZ() const noexcept { return complexMagnitude(realz, imagz); }

double CoreImpedanceSample::phaseZ() const noexcept { return complexPhase(realz, imagz); }

}  // namespace vorlix
