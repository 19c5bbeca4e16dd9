/*
 * Derives the re-arm thresholds from the edge in force: h = 0.1 gives -0.1 and 0 for edge 1, -0.1
 * and 0.1 for edge 3.
 */
#include "nodedata/trigger_params.h"

namespace vorlix {

void TriggerParams::setHysteresis(double h) noexcept {
  hysteresis = h;
  lowThreshold = (edge & 1) != 0 ? -h : 0.0;
  highThreshold = (edge & 2) != 0 ? h : 0.0;
}

void initTriggerParams(TriggerParams& params, uint64_t index) noexcept {
  params = TriggerParams{};
  params.index = index;
}

}  // namespace vorlix
