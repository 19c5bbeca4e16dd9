/*
 * Runs a recursive filter whose progress is held in one sample count. A restart sets the count to
 * 0; it then climbs past the design sample to just above the settling limit and stops there. That
 * limit is at least 3, the design count, so with the filter on no output is reported valid before
 * the design sample has gone by.
 */
#include "nodedata/trigger_lowpass.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "foundation/logger.h"

namespace vorlix {

TriggerLowpass::TriggerLowpass(double timeBase, const double* bandwidth) noexcept
    : timeBase_(timeBase), bandwidth_(bandwidth) {}

TriggerLowpass::Coefficients TriggerLowpass::design(double m) noexcept {
  // For m = 0.5, k is 1 and v about 3.414, giving b0 0.293, a1 0 and a2 0.172. The b values sum to
  // 1 + a1 + a2, so a constant input keeps its value.
  const double k = 1.0 / std::tan(m * std::numbers::pi / 2.0);
  const double v = k * k + std::numbers::sqrt2 * k + 1.0;
  Coefficients c;
  c.b0 = 1.0 / v;
  c.b1 = 2.0 / v;
  c.b2 = 1.0 / v;
  c.a0 = 1.0;
  c.a1 = 2.0 * (1.0 - k * k) / v;
  c.a2 = (k * k - std::numbers::sqrt2 * k + 1.0) / v;
  return c;
}

bool TriggerLowpass::step(double x, uint64_t t) {
  if (++decimationCounter_ >= decimation_) decimationCounter_ = 0;

  const double bandwidth = *bandwidth_;
  // The negated test also sends NaN this way. Zeroing the count makes the filter design anew once
  // a bandwidth is set.
  if (!(bandwidth > 0.0)) {
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = x;
    sampleCount_ = 0;
    return true;
  }
  if (bandwidth != bandwidthInUse_) {
    sampleCount_ = 0;
    bandwidthInUse_ = bandwidth;
  }

  // Unsigned arithmetic: a time that steps backwards wraps to a huge spacing and so fails the
  // tolerance test below.
  const uint64_t dt = t - previousTimestamp_;
  previousTimestamp_ = t;
  const uint64_t gap = expectedSpacing_ > dt ? expectedSpacing_ - dt : dt - expectedSpacing_;
  if (gap >= static_cast<uint64_t>(spacingTolerance_)) {
    expectedSpacing_ = dt;
    sampleCount_ = 0;
    return false;
  }

  if (sampleCount_ == designCount_) {
    double m = static_cast<double>(expectedSpacing_) * 2.0 * bandwidth * timeBase_;
    if (m >= kMaxRelativeCutoff) {
      VORLIX_LOG(warning) << "Bandwidth should be smaller than the 0.8 * Nyquist frequency to avoid "
                             "instabilities.Will clamp the value.";
      m = kMaxRelativeCutoff;
    }
    if (m > 0.0) {
      // At m = 0.1 settling takes 10 samples and the decimation is 2. The 1.8e19 bounds keep both
      // conversions within 64 bits.
      const double base = 1.0 / m;
      designBase_ = base < 1.8e19 ? static_cast<uint64_t>(base) : UINT64_MAX;
      c_ = design(m);
      settleCount_ = std::max<uint64_t>(5, designBase_);
      const double factor = std::floor(0.25 / m);
      decimation_ = factor >= 1.0 && factor < 1.8e19 ? static_cast<uint64_t>(factor) : 1;
    }
    ++sampleCount_;
    x2_ = x1_;
    x1_ = x;
    // The output history takes x itself, so the newly designed filter starts near the signal.
    y2_ = y1_;
    y1_ = x;
    return false;
  }

  const bool valid = sampleCount_ > settleCount_;
  if (!valid) ++sampleCount_;
  const double y = c_.b0 * x + c_.b1 * x1_ + c_.b2 * x2_ - c_.a1 * y1_ - c_.a2 * y2_;
  x2_ = x1_;
  x1_ = x;
  y2_ = y1_;
  y1_ = y;
  return valid;
}

}  // namespace vorlix
