/*
 * Models the PLL as a discrete-time loop and computes its frequency response, bandwidth and phase
 * margin. The constructor builds each stage as a pair of polynomials in z^-1, multiplies the
 * stages into an open loop and closes it with unit feedback. Responses then come either from one
 * such polynomial pair or from a list of factors, each evaluated separately and combined as
 * magnitude and phase. The published response takes the factor path. The coefficient search takes
 * the plant factors and the controller separately, so new gains need no new plant evaluation.
 */
#include "modules/pll_advisor/pll_loop_model.h"

#include <algorithm>
#include <boost/format.hpp>
#include <cmath>
#include <numbers>

#include "control/polynomial.h"
#include "foundation/demodulator_filter.h"
#include "foundation/logger.h"
#include "foundation/text_utils.h"
#include "modules/common/frequency_grid.h"

namespace vorlix {
namespace {

constexpr double kPi = std::numbers::pi;
// The crossing scan: from 1e-4 Hz in steps of 10 Hz up to 1 MHz, each pass ten
// times finer, until the step would fall to 1e-4 Hz.
constexpr double kScanStart = 1e-4;
constexpr double kScanFirstStep = 10.0;
constexpr double kScanLimit = 1e6;
constexpr double kScanFinestStep = 1e-4;
// The closed loop's -3 dB level and the margin that counts as stable.
const double kMinus3dB = std::pow(10.0, -0.15);
// In degrees; a margin of exactly 60 still counts as stable.
constexpr double kStableMargin = 60.0;
constexpr size_t kBodePoints = 250;

// Σ c[k]·w^k by Horner's rule in plain real arithmetic; exactly-zero top
// coefficients are skipped, as they add nothing.
std::complex<double> hornerAscending(const std::vector<double>& c, double wr, double wi) {
  size_t top = c.size();
  while (top > 0 && c[top - 1] == 0.0) --top;
  // An empty or all-zero polynomial evaluates to 0, and the return keeps c[top - 1] below within
  // range.
  if (top == 0) return {0.0, 0.0};
  double vr = c[top - 1];
  double vi = 0.0;
  for (size_t k = top - 1; k-- > 0;) {
    // The new real part waits in r because the imaginary part still needs the old one.
    const double r = vr * wr - vi * wi + c[k];
    vi = vr * wi + vi * wr;
    vr = r;
  }
  return {vr, vi};
}

// The scan of findCrossing with the closed-loop magnitude given as a callable
// (inlined: the scan may evaluate it 100000 times).
template <class Magnitude>
double crossingScan(const Magnitude& closedMagnitude, double threshold) {
  // Each pass walks up to the first point below the threshold, then rescans the last step ten
  // times finer. For a fall at 1234.5 Hz, the first pass stops at 1240.0001, the second runs from
  // 1230.0001 in steps of 1 and stops at 1235.0001, and the third starts at 1234.0001 in steps of
  // 0.1. Without any fall the result ends up slightly above 1 MHz.
  double start = kScanStart;
  double step = kScanFirstStep;
  double limit = kScanLimit;
  for (;;) {
    double f = start;
    if (start > limit) {
      f = limit;
    } else {
      // Written as a negation so that a NaN magnitude counts as not yet below and the scan moves
      // on to the limit.
      while (!(threshold > closedMagnitude(f))) {
        f += step;
        if (f > limit) {
          f = limit;
          break;
        }
      }
    }
    // Already below the threshold at the first point of the pass.
    if (std::abs(f - start) < kScanFinestStep) return start;
    const double newStep = step * 0.1;
    // Back to the last point that was not below the threshold, but never under the scan's start,
    // which keeps the frequency above 0.
    start = std::max(f - step, kScanStart);
    // One finer step past the hit, so that rounding in the accumulated f cannot end the next pass
    // before it reaches the hit again.
    limit = f + newStep;
    step = newStep;
    if (!(newStep > kScanFinestStep)) return limit;
  }
}

std::vector<double> zeros(size_t n) { return std::vector<double>(n, 0.0); }

}  // namespace

// ---------------------------------------------------------------------------
// The loop model

PllLoopModel::PllLoopModel(double kp, double ki, double kd, uint64_t order, double demodBandwidth, uint64_t rateIndex)
    : order_(order), rateIndex_(rateIndex) {
  // A negative order given as unsigned lies above 8 and is refused here too.
  const DemodulatorFilter demodFilter(order > 8 ? -1 : static_cast<int64_t>(order));
  const double timeConstant = demodFilter.timeConstantToBandwidth3dB(demodBandwidth);

  // The rate halves with each index. The cap keeps the cast within int; 2^1024 already overflows a
  // double to infinity.
  const double scale = std::ldexp(1.0, static_cast<int>(std::min<uint64_t>(rateIndex, 1024)));
  sampleRate_ = kPllBaseRate / scale;
  const double ts = 1.0 / sampleRate_;

  // The delay shrinks with the rate but is rounded up to whole samples: 27 at index 0, 9 at index
  // 2 (6.25 becomes 7, plus 2) and 3 at index 7.
  const auto delaySamples = static_cast<size_t>(std::ceil(25.0 / scale)) + 2;
  delay_.numerator = zeros(delaySamples);
  delay_.numerator.push_back(1.0);
  delay_.denominator = {1.0};
  // Padded to the numerator's length so that index k means z^-k in both; the stages below keep to
  // the same rule.
  delay_.denominator.resize(delaySamples + 1, 0.0);

  // One low-pass stage, g / (1 - (1 - g)·z^-1). Its gain at DC is g / g = 1, so cascading stages
  // leaves the DC gain alone.
  const double g = 1.0 - std::exp(-1.0 / (timeConstant * sampleRate_));
  filterStage_.numerator = {g, 0.0};
  filterStage_.denominator = {1.0, -(1.0 - g)};

  filter_.numerator = {1.0};
  filter_.denominator = {1.0};
  for (uint64_t n = 0; n < order; ++n) {
    filter_.numerator = control::polyMultiply(filter_.numerator, filterStage_.numerator);
    filter_.denominator = control::polyMultiply(filter_.denominator, filterStage_.denominator);
  }

  // The integral gain is given per base-rate sample and the derivative gain per
  // base-rate sample period: both scale with the rate.
  const double kiS = ki * scale;
  const double kdS = kd / scale;
  // A zero gain gets a form of its own. With ki = 0 the integrating form would keep a factor 1 -
  // z^-1 in both numerator and denominator, which gives 0/0 at DC.
  const bool noKi = exactlyEqual(ki, 0.0);
  const bool noKd = exactlyEqual(kd, 0.0);
  if (noKi && noKd) {
    controller_.numerator = {kp};
    controller_.denominator = {1.0};
  } else if (noKi) {
    controller_.numerator = {kdS + kp, -kdS};
    controller_.denominator = {1.0, 0.0};
  } else if (noKd) {
    controller_.numerator = {kp + kiS, -kp};
    controller_.denominator = {1.0, -1.0};
  } else {
    // kp + kiS / (1 - z^-1) + kdS·(1 - z^-1) over the common denominator 1 - z^-1.
    controller_.numerator = {kp + kiS + kdS, -kp - 2.0 * kdS, kdS};
    controller_.denominator = {1.0, -1.0, 0.0};
  }

  // An accumulator. Well below the sample rate its gain is close to 1 / (π·f) whatever the rate,
  // for example 3.18e-4 at 1 kHz.
  nco_.numerator = {2.0 / sampleRate_, 0.0};
  nco_.denominator = {1.0, -1.0};

  openLoop_.numerator = control::polyMultiply(control::polyMultiply(nco_.numerator, delay_.numerator),
                                              control::polyMultiply(filter_.numerator, controller_.numerator));
  openLoop_.denominator = control::polyMultiply(control::polyMultiply(nco_.denominator, delay_.denominator),
                                                control::polyMultiply(filter_.denominator, controller_.denominator));
  // Must come before closeLoop, which adds coefficients index by index.
  normalizeTransferFn(openLoop_);
  closedLoop_ = openLoop_;
  closeLoop(closedLoop_);

  // Set last, once the closed loop exists; evaluateTransferFn needs it to turn a frequency into an
  // angle.
  for (DiscreteTransferFn* fn : {&delay_, &filterStage_, &filter_, &controller_, &nco_, &openLoop_, &closedLoop_}) {
    fn->sampleTime = ts;
  }
}

std::vector<TransferFnFactor> PllLoopModel::plantFactors() const {
  // The single stage with exponent order_ stands in for the multiplied-out filter_, which avoids
  // the digits lost in expanding it.
  return {{nco_, 1}, {delay_, 1}, {filterStage_, order_}};
}

std::vector<TransferFnFactor> PllLoopModel::loopFactors() const {
  std::vector<TransferFnFactor> factors = plantFactors();
  factors.push_back({controller_, 1});
  return factors;
}

// ---------------------------------------------------------------------------
// Transfer functions

void normalizeTransferFn(DiscreteTransferFn& tf) {
  auto& num = tf.numerator;
  auto& den = tf.denominator;
  // Zeros go in front, so the last coefficients line up: {1} over {1, -1} becomes {0, 1} over {1,
  // -1}.
  if (num.size() < den.size()) num.insert(num.begin(), den.size() - num.size(), 0.0);
  if (den.size() < num.size()) den.insert(den.begin(), num.size() - den.size(), 0.0);
  // Only zeros shared by both sides go, as a common power of z^-1 cancels. Leading zeros of the
  // numerator alone are a delay and must stay.
  size_t first = 0;
  while (first < num.size() && num[first] == 0.0 && den[first] == 0.0) ++first;
  size_t end = num.size();
  while (end > first && num[end - 1] == 0.0 && den[end - 1] == 0.0) --end;
  num.assign(num.begin() + static_cast<std::ptrdiff_t>(first), num.begin() + static_cast<std::ptrdiff_t>(end));
  den.assign(den.begin() + static_cast<std::ptrdiff_t>(first), den.begin() + static_cast<std::ptrdiff_t>(end));
}

// With H = N/D, the closed loop H / (1 + H) is N / (D + N), so only the denominator changes.
void closeLoop(DiscreteTransferFn& tf) {
  if (tf.denominator.size() < tf.numerator.size()) tf.denominator.resize(tf.numerator.size(), 0.0);
  for (size_t k = 0; k < tf.numerator.size(); ++k) tf.denominator[k] += tf.numerator[k];
  normalizeTransferFn(tf);
}

std::complex<double> evaluateTransferFn(const DiscreteTransferFn& tf, double f) {
  // The angle is 2π·f/fs, so the response repeats every fs. At 0 Hz the accumulator's denominator
  // is 0, which is why the scans and grids here start above it.
  const double theta = (f + f) * kPi * tf.sampleTime;
  // z^-1 on the unit circle is the conjugate of z: no division, no drift of |z|.
  const double wr = std::cos(theta);
  const double wi = -std::sin(theta);
  return hornerAscending(tf.numerator, wr, wi) / hornerAscending(tf.denominator, wr, wi);
}

std::vector<std::complex<double>> frequencyResponse(const DiscreteTransferFn& tf, const std::vector<double>& grid) {
  std::vector<std::complex<double>> values;
  values.reserve(grid.size());
  for (const double f : grid) values.push_back(evaluateTransferFn(tf, f));
  return values;
}

MagnitudePhase factorProductAt(const std::vector<TransferFnFactor>& factors, double f) {
  MagnitudePhase product;
  for (const TransferFnFactor& factor : factors) {
    const std::complex<double> h = evaluateTransferFn(factor.fn, f);
    const auto exponent = static_cast<double>(factor.exponent);
    product.magnitude *= std::pow(std::abs(h), exponent);
    // Phases add up without folding: a stage at -60 degrees with exponent 8 contributes -480,
    // where atan2 of the product would give -120.
    product.phase += exponent * std::atan2(h.imag(), h.real());
  }
  return product;
}

MagnitudePhaseResponse factorProductResponse(const std::vector<TransferFnFactor>& factors,
                                             const std::vector<double>& grid) {
  MagnitudePhaseResponse response;
  response.magnitude.reserve(grid.size());
  response.phase.reserve(grid.size());
  for (const double f : grid) {
    const MagnitudePhase point = factorProductAt(factors, f);
    response.magnitude.push_back(point.magnitude);
    response.phase.push_back(point.phase);
  }
  return response;
}

MagnitudePhase closedLoopPoint(double magnitude, double phase) {
  // Cosine and sine accept the unfolded phase as it is. A magnitude of 1 at -120 degrees gives
  // |open + 1| = 1 and so a closed-loop magnitude of 1.
  const std::complex<double> open(magnitude * std::cos(phase), magnitude * std::sin(phase));
  const std::complex<double> closed = open / (open + 1.0);
  return {std::abs(closed), std::atan2(closed.imag(), closed.real())};
}

std::vector<std::complex<double>> closedLoopResponse(const std::vector<TransferFnFactor>& factors,
                                                     const std::vector<double>& grid) {
  std::vector<std::complex<double>> values;
  values.reserve(grid.size());
  for (const double f : grid) {
    const MagnitudePhase open = factorProductAt(factors, f);
    const MagnitudePhase closed = closedLoopPoint(open.magnitude, open.phase);
    values.emplace_back(closed.magnitude * std::cos(closed.phase), closed.magnitude * std::sin(closed.phase));
  }
  return values;
}

double findCrossing(const std::vector<TransferFnFactor>& factors, double threshold) {
  return crossingScan(
      [&factors](double f) {
        const MagnitudePhase open = factorProductAt(factors, f);
        return closedLoopPoint(open.magnitude, open.phase).magnitude;
      },
      threshold);
}

double findBandwidth(const DiscreteTransferFn& tf, double threshold) {
  return crossingScan([&tf](double f) { return std::abs(evaluateTransferFn(tf, f)); }, threshold);
}

PhaseMarginResult phaseMargin(const std::vector<TransferFnFactor>& factors) {
  // The threshold applies to the closed loop's magnitude, which equals 1 where the open loop's
  // real part is -1/2. At a margin of 60 degrees this is also where the open loop's magnitude is
  // 1.
  const double crossing = findCrossing(factors, 1.0);
  double phase = factorProductAt(factors, crossing).phase;
  // Folds the phase into 0 to 2π, so the margin lies from -180 up to but excluding 180 degrees:
  // -115 becomes 245, a margin of 65.
  phase -= std::floor(phase / (2.0 * kPi)) * 2.0 * kPi;
  // A phase a hair below a multiple of 2π rounds up to 2π itself.
  if (phase >= 2.0 * kPi) phase -= 2.0 * kPi;
  return {(phase - kPi) * 180.0 / kPi, crossing};
}

std::vector<double> magnitudeDb(const std::vector<std::complex<double>>& values) {
  std::vector<double> db;
  db.reserve(values.size());
  // A magnitude of 0 gives minus infinity.
  for (const auto& v : values) db.push_back(20.0 * std::log10(std::abs(v)));
  return db;
}

std::vector<double> phaseDegrees(const std::vector<std::complex<double>>& values) {
  std::vector<double> degrees;
  degrees.reserve(values.size());
  // Folded to ±180 degrees, unlike the summed phase of a factor product. The search applies this
  // to the controller alone; a PI controller with positive gains stays between -90 and 0 degrees
  // below fs/2.
  for (const auto& v : values) degrees.push_back(std::atan2(v.imag(), v.real()) / kPi * 180.0);
  return degrees;
}

// ---------------------------------------------------------------------------
// The response the advisor publishes

PllResponse computePllResponse(double kp, double ki, double kd, uint64_t order, double demodBandwidth,
                               uint64_t rateIndex) {
  const PllLoopModel model(kp, ki, kd, order, demodBandwidth, rateIndex);
  // The direct scan of the closed loop serves this message alone.
  VORLIX_LOG(debug) << boost::format("BW = %f -> calc_bw = %s") % demodBandwidth %
                           findBandwidth(model.closedLoop(), kMinus3dB);
  PllResponse response;
  const std::vector<TransferFnFactor> factors = model.loopFactors();
  response.grid = logGrid(std::log10(0.1), std::log10(200000.0), kBodePoints);
  // Not from model.closedLoop(): multiplied out, a filter of order 4 and above
  // at a rate far above its bandwidth cancels away most of its digits near DC.
  const std::vector<std::complex<double>> closed = closedLoopResponse(factors, response.grid);
  response.real = control::realParts(closed);
  response.imag = control::imagParts(closed);
  // The level is 10^-0.15, about 0.708 of unit gain, taken from the same factors as the curve.
  response.pllBandwidth = findCrossing(factors, kMinus3dB);
  const PhaseMarginResult margin = phaseMargin(factors);
  response.phaseMargin = margin.margin;
  response.phaseMarginFrequency = margin.frequency;
  response.stable = margin.margin >= kStableMargin;
  return response;
}

}  // namespace vorlix
