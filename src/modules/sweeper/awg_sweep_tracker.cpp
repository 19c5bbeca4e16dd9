#include "modules/sweeper/awg_sweep_tracker.h"

#include <cmath>

#include "foundation/logger.h"
#include "foundation/number_conversions.h"

namespace vorlix::detail {

bool AwgSweepTracker::track(const std::vector<TriggerSample>& samples, double timeBase, AwgTrackedPlan plan) {
  if (samples.empty()) return false;
  const uint64_t last = samples.back().timestamp;
  if (lastTimestamp_ >= last) return false;  // seen already
  const uint64_t points = plan.measureOrder.size();
  if (plan.pointsSet >= points) {
    VORLIX_LOG(status) << "Large trigger index " << plan.pointsSet;
  }

  // The AWG's count of the points it has set, as far as this sweep knows.
  auto known = [&] { return counterIsGrid_ ? static_cast<uint32_t>(plan.pointsSet) : 0u; };
  uint32_t counted = known();
  bool result = false;
  for (const TriggerSample& sample : samples) {
    if ((sample.bits & mask_) != 0) {
      const uint32_t counter = sample.bits >> 18;
      if (counterIsGrid_ && counted < counter) {
        const uint64_t passed = counter - counted;
        if (plan.pointsSet + passed - 1 >= points) break;
        for (uint64_t p = plan.pointsSet; p < plan.pointsSet + passed; ++p) plan.skipped.at(plan.measureOrder[p]) = true;
        plan.pointsSet += passed;
        // Those points are counted now: a later sample with the same counter
        // passes over nothing more.
        counted = known();
      }
      if ((lastBits_ & mask_) == 0 && plan.pointsSet < points) {
        const uint64_t i = plan.measureOrder[plan.pointsSet];
        plan.setTimestamp.at(i) = sample.timestamp;
        plan.validFrom.at(i) =
            static_cast<uint64_t>(truncateToInt64(std::ceil(plan.settlingTime.at(i) / timeBase))) + sample.timestamp;
        ++plan.pointsSet;
        result = true;
        counted = known();
      }
    }
    lastBits_ = sample.bits;
  }
  lastTimestamp_ = last;
  return result;
}

}  // namespace vorlix::detail
