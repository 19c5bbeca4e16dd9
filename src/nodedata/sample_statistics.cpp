/*
 * Turns running sums into mean, deviation and power, unwraps angles, and spreads each demodulator
 * or impedance sample over one accumulator per signal. A sample is either added to all of these
 * signals or dropped whole. The angle passes through a transform that may keep state between
 * calls, so samples have to arrive in stream order.
 */
#include "nodedata/sample_statistics.h"

#include <cmath>
#include <limits>

#include "foundation/text_utils.h"

namespace vorlix {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

double RunningStatistics::mean() const noexcept { return count_ == 0 ? kNaN : mean_; }

double RunningStatistics::stddev() const noexcept {
  // The values 1 and 3 leave squared deviations of 2, so the result is sqrt(2 / 1).
  return count_ < 2 ? kNaN : std::sqrt(squaredDeviations_ / static_cast<double>(count_ - 1));
}

double RunningStatistics::power() const noexcept {
  return count_ == 0 ? kNaN : sumOfSquares_ / static_cast<double>(count_);
}

double PhaseUnwrapper::operator()(double angle) noexcept {
  const double step = angle - previous;
  if (step < -kPi) {
    offset += kTwoPi;
  } else if (step > kPi) {
    offset -= kTwoPi;
  }
  // Keeps the raw angle, because the next step is measured between raw inputs, not unwrapped
  // results.
  previous = angle;
  return offset + angle;
}

AngleTransform makePhaseUnwrapper(bool unwrap) {
  if (unwrap) return PhaseUnwrapper{};
  return [](double angle) { return angle; };
}

SampleStatistics<CoreDemodSample>::SampleStatistics(bool unwrap) : angleTransform_(makePhaseUnwrapper(unwrap)) {}

void SampleStatistics<CoreDemodSample>::add(const CoreDemodSample& s) {
  // Returning before the angle transform matters: a NaN kept as the previous angle would hide a
  // wrap in the next sample.
  if (std::isnan(s.x) || std::isnan(s.y)) return;
  x.add(s.x);
  y.add(s.y);
  frequency.add(s.frequency);
  phase.add(s.phase);
  r.add(complexMagnitude(s.x, s.y));
  angle.add(angleTransform_(complexPhase(s.x, s.y)));
  auxin0.add(s.auxin0);
  auxin1.add(s.auxin1);
}

SampleStatistics<CoreImpedanceSample>::SampleStatistics(bool unwrap)
    : angleTransform_(makePhaseUnwrapper(unwrap)) {}

void SampleStatistics<CoreImpedanceSample>::add(const CoreImpedanceSample& s) {
  if (std::isnan(s.realz) || std::isnan(s.imagz)) return;
  realz.add(s.realz);
  imagz.add(s.imagz);
  frequency.add(s.frequency);
  phase.add(s.phase);
  absz.add(complexMagnitude(s.realz, s.imagz));
  angle.add(angleTransform_(complexPhase(s.realz, s.imagz)));
  param0.add(s.param0);
  param1.add(s.param1);
  drive.add(s.drive);
  bias.add(s.bias);
  flags_ |= s.flags;
}

}  // namespace vorlix
