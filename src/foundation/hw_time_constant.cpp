/*
 * Converts between time constants and register codes with a clock and divider chosen per device
 * family. The constructor derives the shortest, boundary and longest time constants from fixed
 * codes, and toRegisterCode() uses them to clamp its input and pick a range. It then computes two
 * neighbouring codes and converts both back to see which is nearer.
 */
#include "foundation/hw_time_constant.h"

#include <algorithm>
#include <cmath>

#include "foundation/device_type.h"
#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

struct ClockTable {
  float clock;
  uint32_t divider;
};

ClockTable clockOf(DeviceFamily family) {
  switch (family) {
    case DeviceFamily::Tamber:
      return {210e6f, 114};
    case DeviceFamily::Vesk:
    case DeviceFamily::Pralo:
      return {1.8e9f, 128};
    case DeviceFamily::Lorn:
      return {60e6f, 14};
    case DeviceFamily::Dorvan:
      return {6e9f, 128};
    default:
      VORLIX_THROW(QZAPIException("Unknown device family."));
  }
}

}  // namespace

HwTimeConstant::HwTimeConstant(DeviceFamily family) {
  const ClockTable table = clockOf(family);
  clock_ = table.clock;
  divider_ = table.divider;
  // The conversion reads clock_ and divider_, so these limits can only be computed after both are
  // set.
  shortest_ = toTimeConstant(kShortestCode);
  rangeBoundary_ = toTimeConstant(kBoundaryCode);
  longest_ = toTimeConstant(kLongestCode);
}

double HwTimeConstant::toTimeConstant(uint32_t code) const {
  const uint32_t mantissa = code & ~kCoarseRangeFlag;
  const double step = (code & kCoarseRangeFlag) ? std::ldexp(1.0, -18) : std::ldexp(1.0, -30);
  const double updateRate = static_cast<double>(clock_) / divider_;
  return -1.0 / std::log(1.0 - mantissa * step) / updateRate;
}

uint32_t HwTimeConstant::toRegisterCode(double timeConstant) const {
  if (std::isnan(timeConstant)) VORLIX_THROW(QZAPIException("The time constant is not a number."));
  // Clamping first keeps zero and negative input out of the division below.
  const double t = timeConstant < shortest_ ? shortest_ : std::min(timeConstant, longest_);
  const double alpha = 1.0 - std::exp(-static_cast<double>(divider_) / (static_cast<double>(clock_) * t));
  uint32_t low;
  uint32_t high;
  if (t >= rangeBoundary_) {
    // Truncation gives the mantissa at or below the exact one. For Lorn and 1.0 s the exact value
    // is about 250.54, so 250 and 251 compete and 251 wins.
    low = std::min(static_cast<uint32_t>(static_cast<double>(fineScale_) * alpha), largestMantissa_);
    high = low < largestMantissa_ - 1 ? low + 1 : low;
    // At the longest time constant rounding can truncate to 0, a mantissa with no finite time
    // constant.
    low = std::max(low, 1u);
    high = std::max(high, 1u);
  } else {
    low = std::min(static_cast<uint32_t>(static_cast<double>(coarseScale_) * alpha), largestMantissa_);
    high = (low < largestMantissa_ - 1 ? low + 1 : low) | kCoarseRangeFlag;
    // Coarse mantissa 1 equals 4096 fine steps, slightly longer than the boundary's 4097, so the
    // boundary code replaces it.
    low = low == 1 ? kBoundaryCode : (low | kCoarseRangeFlag);
  }
  // low has the longer time constant, high the shorter; a tie keeps low.
  return toTimeConstant(low) - t > t - toTimeConstant(high) ? high : low;
}

}  // namespace vorlix
