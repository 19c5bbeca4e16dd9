/*
 * Turns sweep settings into the grid, the per-point plan lists and the measuring order.
 * planSweepPoints fills every list with one entry per grid value and sums the expected time.
 * applyOnePeriodSettling may then rewrite single entries in place, so it needs that same grid and
 * corrects the sum as it goes. buildMeasureOrder works on indices alone and touches no plan.
 */
#include "modules/sweeper/sweep_plan.h"

#include <algorithm>
#include <cmath>

#include "foundation/demodulator_filter.h"
#include "foundation/hw_time_constant.h"
#include "foundation/qz_exception.h"
#include "modules/common/exceeds_thousandfold.h"
#include "modules/common/frequency_grid.h"

namespace vorlix::detail {

std::vector<double> makeSweepGrid(double start, double stop, uint64_t count, bool logarithmic) {
  if (count < 2) VORLIX_THROW(QZAPIException("At least two samples must be recorded in a sweep."));
  if (!logarithmic) return linearGrid(start, stop, count);
  return logGrid(std::log10(std::max(start, 1e-15)), std::log10(std::max(stop, 1e-12)), count);
}

PointPlan planSweepPoints(const std::vector<double>& grid, const PointPlanSettings& settings,
                          const HwTimeConstant& hardware) {
  const DemodulatorFilter filter(settings.filterOrder);
  // Bounds-checked: a filter order outside 1 to 8 fails here, before any point.
  const double maxBandwidth = settings.maxBandwidth.at(static_cast<size_t>(settings.filterOrder - 1));
  // The damping factor that makes a bandwidth suppress its frequency by
  // omegaSuppression dB.
  const double damping =
      settings.omegaSuppression > 0
          ? 1.0 / std::sqrt(std::pow(10.0, settings.omegaSuppression / (10.0 * settings.filterOrder)) - 1.0)
          : 1e9;
  // A harmonic of 0 would make every demodulation frequency 0, so 1 takes its place and leaves the
  // grid values as they are.
  const double harmonic = settings.smallestHarmonic != 0 ? settings.smallestHarmonic : 1.0;
  const bool autoBandwidth = settings.bandwidthControl == 2;
  const bool fixedBandwidth = settings.bandwidthControl == 1;

  PointPlan plan;
  const size_t n = grid.size();
  for (auto* list : {&plan.bandwidth, &plan.timeConstant, &plan.settlingTime, &plan.averagingTc}) list->reserve(n);
  for (size_t m = 0; m < n; ++m) {
    bool sincPoint = settings.anySincFilter && settings.fastMode;
    double bandwidth = settings.sweepBandwidth;
    const double frequency = grid[m] * harmonic;  // the demodulation frequency
    if (settings.fastMode) {
      // For order 1 and 40 dB the damping is 1 / sqrt(10^4 - 1), about 0.01, so at 1000 Hz omega
      // is about 10 Hz times the filter's NEBW factor.
      const double omega = frequency * damping * filter.factorNEBW();
      if (autoBandwidth) {
        if (settings.sincFilter && frequency < 50) {
          bandwidth = std::min(frequency, 50.0);
          sincPoint = true;
        } else if (settings.bandwidthOverlap) {
          bandwidth = omega;
        } else {
          // The first point has no predecessor and borrows the distance to the second. The test
          // for n < 2 must come first, because a single-point grid has no grid[1].
          const double spacing = n < 2 ? 0.0 : (m == 0 ? grid[1] - grid[0] : grid[m] - grid[m - 1]);
          // Demodulation frequencies lie harmonic times further apart than grid values. With the
          // grid 100, 104, 110 and harmonic 3 the limits are 6, 6 and 9 Hz.
          bandwidth = std::min(omega, 0.5 * spacing * harmonic);
        }
      } else if (fixedBandwidth && settings.sincFilter && frequency != 0) {
        sincPoint = sincPoint || bandwidth > omega;
      }
    }
    bandwidth = std::min(bandwidth, maxBandwidth);
    double timeConstant = filter.timeConstantToBandwidthNEBW(bandwidth);
    // The trip through the register code replaces the ideal time constant by the one the hardware
    // will really use.
    timeConstant = hardware.toTimeConstant(hardware.toRegisterCode(timeConstant));
    plan.timeConstant.push_back(timeConstant);
    // The same conversion serves in both directions: above it took a bandwidth, here it takes the
    // rounded time constant, so the two lists agree with each other.
    plan.bandwidth.push_back(filter.timeConstantToBandwidthNEBW(timeConstant));

    const double period = frequency == 0 ? 0.0 : 1.0 / frequency;
    const double window = sincPoint ? period : settings.sincWindow;
    plan.averagingTc.push_back(settings.demodInUse ? std::max(window, timeConstant) : 0.0);
    // A following boxcar counts twice its window: 10 periods at 4 Hz give 2 * 10 * 0.25 = 5 s. The
    // window of fixed oscillators enters undoubled.
    const double box =
        std::max(settings.boxcarFollows ? 2.0 * settings.followPeriods * period : 0.0, settings.boxcarTime);
    double settle = std::max(box, settings.settlingTime);
    // With a time constant of 0.01 s, a factor of 5 and a window of 0.05 s this asks for 0.05 +
    // 0.1 = 0.15 s.
    if (settings.demodInUse) settle = std::max(settle, timeConstant * settings.settlingFactor + 2.0 * window);
    plan.settlingTime.push_back(settle);
    plan.sinc.push_back(sincPoint);
    plan.onePeriod.push_back(false);
    plan.totalTime += settings.averagingTc * plan.averagingTc.back() + settle;
  }
  return plan;
}

// Each marked point first has its old share taken out of the total, then gets new entries, then
// adds its new share. settings.averagingTc must be the value the plan was made with, or the
// subtraction leaves a remainder. A point with unit 0.03, averaging/tc 2 and settling 0.5 gives
// back 0.56 s.
void applyOnePeriodSettling(PointPlan& plan, const std::vector<double>& grid, double rate,
                            const OnePeriodSettings& settings) {
  const DemodulatorFilter filter(settings.filterOrder);
  const size_t n = grid.size();
  // Checked before the first change, so a mismatched plan is refused unaltered and the unchecked
  // indexing below stays in range.
  if (plan.averagingTc.size() != n || plan.settlingTime.size() != n || plan.sinc.size() != n ||
      plan.onePeriod.size() != n || plan.bandwidth.size() != n || plan.timeConstant.size() != n) {
    VORLIX_THROW(QZAPIException("The sweep plan does not match its grid."));
  }
  for (size_t i = 0; i < n; ++i) {
    if (!exceedsThousandfold(grid[i], rate)) continue;
    plan.totalTime -= plan.averagingTc[i] * settings.averagingTc;
    plan.totalTime -= plan.settlingTime[i];
    plan.sinc[i] = false;
    plan.onePeriod[i] = true;
    // Manual and fixed control keep the planned bandwidth and time constant. The limit here is a 3
    // dB bandwidth, hence the conversion for the list, which holds noise-equivalent values.
    if (settings.bandwidthControl == 2) {
      const double bandwidth = settings.maxBandwidth < 100 ? settings.maxBandwidth : 100.0;
      plan.bandwidth[i] = filter.convert3dBToNEBW(bandwidth);
      plan.timeConstant[i] = filter.timeConstantToBandwidth3dB(bandwidth);
    }
    if (settings.filterMode == 0) {
      plan.settlingTime[i] = 0.2;
      plan.averagingTc[i] = 0.0;
    } else {
      // Reads the time constant after the block above may have replaced it, so the two steps
      // cannot be swapped.
      plan.settlingTime[i] = std::max(filter.settlingTimeFactor(settings.settlingInaccuracy) * plan.timeConstant[i],
                                      std::max(settings.settlingTime, 0.2));
      plan.averagingTc[i] = plan.timeConstant[i];
    }
    plan.totalTime += plan.averagingTc[i] * settings.averagingTc + plan.settlingTime[i];
    // The threshold keeps a frequency of 0 out of the division; such points add no period.
    if (grid[i] > 2e-7) plan.totalTime += 1.0 / grid[i];  // one period of the signal
  }
}

// For 5 points the mask starts at 7, which no index matches; 3 then yields index 3, 1 yields index
// 1, and 0 yields 0, 2, 4.
std::vector<uint64_t> buildMeasureOrder(uint64_t count, int64_t scan) {
  std::vector<uint64_t> order;
  order.reserve(count);
  if (scan != kScanBinary) {
    for (uint64_t i = 0; i < count; ++i) order.push_back(i);
    return order;
  }
  // The smallest mask 2^k - 1 above count; each pass takes the unvisited indices
  // that end in all of the mask's one bits, then the mask loses its top bit. With
  // the mask at 0 every remaining index qualifies.
  uint64_t mask = 1;
  while (mask <= count && mask < (uint64_t{1} << 63) - 1) mask = (mask << 1) | 1;
  // An index that matches one mask also matches every shorter one, so without this record index 3
  // would be taken again at masks 1 and 0.
  std::vector<bool> visited(count, false);
  for (;;) {
    for (uint64_t i = 0; i < count; ++i) {
      if (!visited[i] && (i & mask) == mask) {
        visited[i] = true;
        order.push_back(i);
      }
    }
    // Tested after the pass, so that the pass with mask 0 still runs and collects the even
    // indices.
    if (mask == 0) break;
    mask >>= 1;
  }
  return order;
}

}  // namespace vorlix::detail
