/*
 * Scores a trial gain vector by simulating the closed loop's step response and averaging its
 * distance from a reference. The constructor fixes the loop delay, the time window and the
 * reference once; an evaluation then rebuilds the model from the trial gains and integrates it
 * over the same window. Trial gains stay in params_, so after a minimisation params() holds the
 * last vector tried, which need not be the best.
 */
#include "modules/pid_advisor/pid_fitter.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "control/frequency_response.h"
#include "control/state_space.h"
#include "control/transfer_fn.h"
#include "foundation/demodulator_filter.h"
#include "foundation/logger.h"

namespace vorlix::detail {
namespace {

// The shortest fit window (s).
constexpr double kMinimumWindow = 3e-5;
// Highest filter order whose bandwidth factor is known.
constexpr uint64_t kMaxFilterOrder = 8;

// For a given order, bandwidth and time constant are reciprocal, so the constructor also passes a
// bandwidth here to get a time constant.
double bandwidthOf(double timeConstant, uint64_t order) {
  return DemodulatorFilter(static_cast<int64_t>(order)).timeConstantToBandwidth3dB(timeConstant);
}

}  // namespace

Fitter::Fitter(const DeviceParams& device, const AdvisorParams& params, const std::atomic<bool>& stopFlag,
               bool wholeLoop)
    : device_(device), params_(params), stopFlag_(&stopFlag), wholeLoop_(wholeLoop) {
  const PidModel model(device_, params_);
  // Neither the delays nor the summed time constants depend on the gains, so these values stay
  // valid for later trials.
  loopDelay_ = model.forwardPath(wholeLoop_).properties.delay + model.feedbackPath(wholeLoop_).properties.delay;

  // The order and time constant of the reference low-pass.
  double tau = 0.0;
  uint64_t order = 1;
  const double target = params_.targetBandwidth;
  if (target == 0.0) {
    tau = model.sumTimeConstants();
  } else {
    const double dominant = bandwidthOf(model.dominantTimeConstant(), model.dominantOrder());
    VORLIX_LOG(status) << "Target BW: " << target << ", dominant: " << dominant
                       << ", order: " << model.dominantOrder();
    params_.effectiveTargetBandwidth = target;
    // With a second-order DUT at 50 Hz, dominant is 32.18 and the limit 67.6: a target of 50 gives
    // order 1, a target of 1000 gives order 2.
    order = target < 2.1 * dominant ? model.integratorCount() + 1 : model.integratorCount() + model.dominantOrder();
    if (target > 100.0 * dominant) {
      VORLIX_LOG(warning) << "Reducing target BW to " << 100.0 * dominant
                          << " Hz because it is too far above dominant BW in the system.";
      params_.effectiveTargetBandwidth = 100.0 * dominant;
    }
    VORLIX_LOG(status) << "Using PID fit with dominant order " << order << ".";
    tau = bandwidthOf(1.05 * params_.effectiveTargetBandwidth, std::min(order, kMaxFilterOrder));
  }

  double window = std::max(model.sumTimeConstants(), tau);
  // Here the model's own time constants count only at a hundredth, so a slow DUT does not stretch
  // the window far beyond the response being fitted.
  if (params_.dutSource == 1 || params_.dutSource == 3 || params_.dutSource == 6) {
    window = std::max(tau, model.sumTimeConstants() / 100.0);
  }
  start_ = 2.0 * loopDelay_;
  end_ = std::max(20.0 * (loopDelay_ + window) + 2.0 * loopDelay_, kMinimumWindow);

  if (tau > 0.0 && loopDelay_ >= 0.0) {
    control::TransferFn lowPass({1.0}, {tau, 1.0}, control::SystemProperties());
    lowPass.power(order);
    // Shifting the time axis back by the loop delay stands in for a delay in the low-pass. The
    // stored times are therefore shifted too, and the cost pairs points by index, not by time.
    reference_ = control::integrateStateSpace(control::StateSpace(lowPass), start_ - loopDelay_, end_ - loopDelay_,
                                              kPoints, 0.0, stopFlag_);
    if (model.integratorCount() == 1) {
      const auto n = static_cast<double>(reference_.size());
      for (size_t i = 0; i < reference_.size(); ++i) {
        // The lift falls linearly from 1 % at the first point to 0.004 % at the last of 250.
        reference_[i].second *= 1.0 + 0.01 * (n - static_cast<double>(i)) / n;
      }
    }
  } else {
    const double step = (end_ - start_) / static_cast<double>(kPoints + 1);
    for (uint64_t i = 0; i < kPoints; ++i) reference_.emplace_back(start_ + static_cast<double>(i) * step, 1.0);
  }
}

void Fitter::initialGuess() {
  AdvisorParams open = params_;
  open.p = 1.0;
  open.i = 0.0;
  open.d = 0.0;
  open.dLimitTimeConstant = 0.0;
  const control::TransferFn loop = PidModel(device_, open).forwardPath(wholeLoop_);
  const double f = params_.effectiveTargetBandwidth;
  const double m = std::abs(control::freqresp(loop, {f}, true).front());
  const double sign = control::zpk(loop).gain < 0.0 ? -1.0 : 1.0;
  if (m == 0.0 || f == 0.0) return;
  // A unit-P gain of 0.5 at 1000 Hz gives P = 1.2, I = 2400 and D = 3.75e-5. The sign makes P
  // cancel a negative loop gain.
  params_.p = sign * 0.6 / m;
  if ((params_.pidMode & kModeI) != 0) params_.i = 2.0 * params_.p * f;
  if ((params_.pidMode & kModeD) != 0) params_.d = 0.03125 * params_.p / f;
}

std::vector<double> Fitter::startVector() {
  // The replacement is stored, so it also applies to later evaluations when the mode does not
  // select the filter.
  if (params_.dLimitTimeConstant == 0.0) params_.dLimitTimeConstant = 1e-4;
  return gainsOfMode(params_, params_.pidMode);
}

double Fitter::operator()(const std::vector<double>& gains) {
  setGainsOfMode(params_, params_.pidMode, gains);
  const PidModel model(device_, params_);
  const control::TransferFn forward = model.forwardPath(wholeLoop_);
  const control::TransferFn back = model.feedbackPath(wholeLoop_);
  // A loop much slower than its delay is fitted without the delay's Pade form.
  const double d = std::max(100.0 * loopDelay_, 1e-8);
  // A loop delay of 1 µs makes d 1e-4 s, so the plain form needs time constants above 0.1 ms in
  // sum and a target below 10 kHz.
  const control::TransferFn closed = model.sumTimeConstants() > d && params_.effectiveTargetBandwidth < 1.0 / d
                                         ? control::feedback(forward, back)
                                         : control::feedback(control::pade(forward), control::pade(back));
  const auto response =
      control::integrateStateSpace(control::StateSpace(closed), start_, end_, kPoints, 0.0, stopFlag_);
  double sum = 0.0;
  const size_t n = std::min(response.size(), reference_.size());
  for (size_t k = 0; k < n; ++k) sum += std::abs(reference_[k].second - response[k].second);
  return n == 0 ? 0.0 : sum / static_cast<double>(n);
}

}  // namespace vorlix::detail
