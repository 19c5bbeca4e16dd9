/*
 * Runs the PLL advisor as a state machine that moves one step per call of run. An idle turn copies
 * parameter values into values_, either for a requested search or for a detected change; the
 * search and the loop model then work on values_ and response_, and publish writes both back to
 * the parameters. A request passes through the search first, while a change goes straight to the
 * response. The slow calculations run without the module mutex, which guards only the exchange
 * with the parameters, so the helpers called under it must not lock it again.
 */
#include "modules/pll_advisor/pll_advisor_module.h"

#include <cmath>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "foundation/timing.h"
#include "modules/framework/module_param.h"
#include "modules/pll_advisor/pll_advisor_maker.h"
#include "nodedata/core_advisor_wave.h"

namespace vorlix {
namespace {

constexpr int64_t kFinishedSleepMs = 10;
constexpr int64_t kIdleSleepMs = 100;
constexpr int64_t kTurnSleepMs = 5;

// The gains of the loop model from the device coefficients (the integral one per
// base-rate sample, 1/14062500 s; the derivative one per base-rate period), and
// back.
double kpOf(double p) { return p * -180.0; }
double kiOf(double i) { return i * -180.0 * 7.111111111111111e-08; }
double kdOf(double d) { return d * -180.0 * 14062500.0; }
// Divisors with which publish undoes kpOf, kiOf and kdOf: -180/14062500 is -1.28e-05 and
// -180·14062500 is -2531250000. Both directions must change together, or a published coefficient
// would convert to a different gain and count as a change in the next idle turn.
constexpr double kPBack = -180.0;
constexpr double kIBack = -1.28e-05;
constexpr double kDBack = -2531250000.0;
// A difference of a gain, the rate or the bandwidth beyond this is a change.
constexpr double kChangeTolerance = 1e-15;
constexpr double kMaxDemodBandwidth = 1000000.0;
constexpr int64_t kMaxRateIndex = 7;
// Result type and flags of the bode wave: a frequency response.
constexpr uint8_t kFrequencyResponse = 0;
constexpr uint8_t kWaveFlags = 0;

// Registration sets no range, so unsuitable input has to be handled where it is used: rateIndexOf
// snaps the rate, detectChange caps the bandwidth and the loop model refuses an order.
constexpr ModuleParamLimits<double> kAnyDouble = ModuleParamLimits<double>::none();
constexpr ModuleParamLimits<int64_t> kAnyInt = ModuleParamLimits<int64_t>::none();

// Compares gains, not device coefficients: a step of 1e-20 in d is about 2.5e-11 in kd and counts,
// while 1e-30 in i vanishes. A NaN on either side gives false.
bool differs(double a, double b) { return std::abs(a - b) > kChangeTolerance; }

// The rate index of a PLL rate: the nearest power of two below the base rate,
// 0 to 7; a rate whose logarithm is not finite (0 or below) gives 0.
uint64_t rateIndexOf(double rate) {
  // 1.8e9 · 0.0078125 is the base rate 14062500, and adding 0.5 before floor rounds the base-2
  // logarithm. A rate of 1e6 gives log2(14.06) = 3.81, so index 4.
  const double n = std::floor(std::log(1.8e9 / rate * 0.0078125) / std::log(2.0) + 0.5);
  // Must precede the cast, since converting a NaN or a negative double to an unsigned integer is
  // undefined. A rate of 2e7 rounds to -1 and so gives 0.
  if (!std::isfinite(n) || n < 0) return 0;
  return n > kMaxRateIndex ? kMaxRateIndex : static_cast<uint64_t>(n);
}

}  // namespace

PllAdvisor::PllAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                       const std::string& saveContext)
    : BasicCoreModule("pllAdvisor", carrier, session, directory, saveContext), sleep_(sleepMilliseconds) {
  ModuleParamRegistrar params = registrar();
  const int32_t normal = ModuleParam::kNormal;
  const int32_t readOnly = ModuleParam::kReadOnly;
  params.makeDouble(p_, "p", kAnyDouble, 1.0, normal);
  params.makeDouble(i_, "i", kAnyDouble, 0.0, normal);
  params.makeDouble(d_, "d", kAnyDouble, 0.0, normal);
  // The member initialisers have already run, so values_, center_, mode_ and q_ supply the
  // defaults here. The value objects of order and mode take the addresses of their members, which
  // must therefore stay in place.
  params.makeDoubleRef(targetBandwidth_, "targetbw", kAnyDouble, values_.targetBandwidth, values_.targetBandwidth,
                       normal);
  params.makeDoubleRef(demodBandwidth_, "demodbw", kAnyDouble, values_.demodBandwidth, values_.demodBandwidth, normal);
  params.makeDoubleRef(centerParam_, "center", kAnyDouble, center_, center_, normal);
  params.makeInt(order_, "order", kAnyInt, values_.order, std::make_unique<ModuleValueIntRef<int64_t>>(&values_.order),
                 {}, normal);
  params.makeDouble(rate_, "rate", kAnyDouble, 0.0, normal);
  params.makeDouble(pllBandwidth_, "pllbw", kAnyDouble, 0.0, readOnly);
  params.makeDouble(phaseMargin_, "pm", kAnyDouble, 0.0, readOnly);
  params.makeDouble(phaseMarginFrequency_, "pmfreq", kAnyDouble, 0.0, readOnly);
  params.makeInt(calculate_, "calculate", kAnyInt, 0, normal);
  params.makeInt(targetFail_, "targetfail", kAnyInt, 0, readOnly);
  params.makeAdvisorWave(bode_, "bode", readOnly);
  params.makeInt(modeParam_, "mode", kAnyInt, mode_, std::make_unique<ModuleValueIntRef<int64_t>>(&mode_), {}, normal);
  params.makeDoubleRef(qParam_, "q", kAnyDouble, q_, q_, normal);
  params.makeInt(stable_, "stable", kAnyInt, 0, readOnly);
}

PllAdvisor::~PllAdvisor() = default;

void PllAdvisor::onLoopStart() { setPriorityOfCurrentThread(normal); }

double PllAdvisor::doProgress() { return 0.0; }

void PllAdvisor::run() {
  processCommands();
  if (finishedFlag) {
    // Finished: nothing is calculated; a pending state waits for the next execute.
    sleep_(kFinishedSleepMs);
    sleep_(kTurnSleepMs);
    return;
  }
  switch (state_) {
    case State::searchRequested:
      // When the request was withdrawn, the state is idle again and the check further down runs in
      // this same turn.
      if (!tryBeginRequest()) break;
      searchCoefficients();
      state_ = State::responseRequested;
      chooseStep();
      break;
    case State::responseRequested:
      // Only a request can be withdrawn through calculate; a response to a detected change runs
      // with calculate at 0 and must skip this test.
      if (requested_ && !tryBeginRequest()) break;
      try {
        calculateResponse();
        state_ = State::publicationRequested;
      } catch (const QZAPIException& error) {
        // An order the loop model refuses: nothing to publish, and the module
        // keeps answering.
        VORLIX_LOG(warning) << "PLL advisor: no response calculated: " << error.what();
        state_ = State::idle;
        requested_ = false;
      }
      break;
    case State::idle:
      // Pauses before the mutex is taken, so waiting blocks no reader. A new request can go
      // unnoticed for roughly 105 ms, this pause plus the one ending the turn.
      sleep_(kIdleSleepMs);
      break;
    case State::publicationRequested:
      break;
  }
  {
    std::lock_guard<std::mutex> guard(moduleMutex());
    // Reads the state again after the switch, so a response calculated above is published in the
    // same turn. With calculate at neither 0 nor 1, an idle module does nothing.
    if (state_ == State::idle) {
      const int64_t calculate = calculate_->value();
      if (calculate == 1) {
        takeRequest();
      } else if (calculate == 0) {
        detectChange();
      }
    } else if (state_ == State::publicationRequested) {
      publish();
      state_ = State::idle;
    }
  }
  sleep_(kTurnSleepMs);
}

void PllAdvisor::searchCoefficients() { searchPllCoefficients(values_); }

void PllAdvisor::calculateResponse() {
  // A negative order wraps to a huge unsigned value in the cast, so the model refuses -1 just as
  // it refuses 9.
  response_ = computePllResponse(values_.kp, values_.ki, values_.kd, static_cast<uint64_t>(values_.order),
                                 values_.demodBandwidth, values_.rateIndex);
}

// Leaves p, i, d and rate unread: edits to them not yet detected as a change are overwritten when
// the request is published.
void PllAdvisor::takeRequest() {
  values_.targetBandwidth = targetBandwidth_->value();
  values_.order = order_->value();
  mode_ = modeParam_->value();
  q_ = qParam_->value();
  values_.demodBandwidth = demodBandwidth_->value();
  state_ = State::searchRequested;
  requested_ = true;
  chooseStep();
}

bool PllAdvisor::tryBeginRequest() {
  // The mutex is taken only after this call returns false, and released on return, before run
  // locks it for the idle check.
  if (tryBeginChosenStep([this] { return calculate_->value() != 0; })) return true;
  // Ended unpublished, with calculate at 0 as a publication leaves it.
  std::lock_guard<std::mutex> guard(moduleMutex());
  calculate_->set(int64_t{0}, false);
  requested_ = false;
  state_ = State::idle;
  return false;
}

void PllAdvisor::detectChange() {
  const double p = p_->value();
  const double i = i_->value();
  const double d = d_->value();
  const double rate = rate_->value();
  const bool changed = differs(values_.kp, kpOf(p)) || differs(values_.ki, kiOf(i)) || differs(values_.kd, kdOf(d)) ||
                       differs(values_.rate, rate) || differs(values_.demodBandwidth, demodBandwidth_->value()) ||
                       values_.order != order_->value();
  if (!changed) return;
  values_.kp = kpOf(p);
  values_.ki = kiOf(i);
  values_.kd = kdOf(d);
  values_.rateIndex = rateIndexOf(rate);
  values_.rate = kPllBaseRate / std::ldexp(1.0, static_cast<int>(values_.rateIndex));
  // Writes the snapped rate back at once. If 1e6 stayed in the parameter beside 878906.25 in
  // values_, each later idle check would find a change again.
  rate_->set(values_.rate, false);
  values_.demodBandwidth = demodBandwidth_->value();
  if (values_.demodBandwidth > kMaxDemodBandwidth) {
    VORLIX_LOG(warning) << "Demodulator bandwidth larger than 1MHz is not supported for PLL.";
    // The parameter keeps the larger value until the next publication.
    values_.demodBandwidth = kMaxDemodBandwidth;
  }
  // Stored before the model judges it, so a refused order matches at the next check and is not
  // tried again.
  values_.order = order_->value();
  mode_ = modeParam_->value();
  q_ = qParam_->value();
  VORLIX_LOG(debug) << "Detected PLL coefficient change. Will calculate frequency response.";
  state_ = State::responseRequested;
}

void PllAdvisor::publish() {
  targetBandwidth_->set(values_.targetBandwidth, false);
  demodBandwidth_->set(values_.demodBandwidth, false);
  order_->set(values_.order, false);
  p_->set(values_.kp / kPBack, false);
  i_->set(values_.ki / kIBack, false);
  d_->set(values_.kd / kDBack, false);
  rate_->set(values_.rate, false);
  pllBandwidth_->set(response_.pllBandwidth, false);
  phaseMargin_->set(response_.phaseMargin, false);
  phaseMarginFrequency_->set(response_.phaseMarginFrequency, false);
  stable_->set(int64_t{response_.stable ? 1 : 0}, false);
  // Clears calculate even when this response came from a change, so a request set in the meantime
  // is dropped and must be made again.
  calculate_->set(int64_t{0}, false);
  requested_ = false;
  // Strict comparison: a bandwidth equal to the target is a success, while 9500 Hz against a
  // target of 10000 Hz sets the flag.
  targetFail_->set(int64_t{values_.targetBandwidth > response_.pllBandwidth ? 1 : 0}, false);
  bode_->setWave(CoreAdvisorWave(kFrequencyResponse, kWaveFlags, response_.grid, response_.real, response_.imag));
}

std::shared_ptr<CoreModule> makePllAdvisorModule(const ModuleMakerArguments& arguments) {
  return SharedMaker<PllAdvisor>::make(arguments.carrier, arguments.session, arguments.directory,
                                       arguments.saveContext);
}

}  // namespace vorlix
