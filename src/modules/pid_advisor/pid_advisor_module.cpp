/*
 * Runs the PID advisor as a loop of turns: run carries out the step chosen earlier, then, under
 * the module mutex, publishes results, clears commands or picks the next step. Parameters are
 * bound to fields of params_, and their change callbacks lead to a new guess or a new response
 * calculation. An advise fits the gains to a model of the loop and goes on to the responses, while
 * a tune searches through the session on the device itself. calculateResponses keeps its results
 * in members, which reach the parameters only through publish.
 */
#include "modules/pid_advisor/pid_advisor_module.h"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>

#include "control/frequency_response.h"
#include "control/margins.h"
#include "control/state_space.h"
#include "control/transfer_fn.h"
#include "foundation/client_exception.h"
#include "foundation/demodulator_filter.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/placeholder_replacer.h"
#include "foundation/qz_exception.h"
#include "foundation/text_utils.h"
#include "foundation/timing.h"
#include "modules/common/frequency_grid.h"
#include "modules/framework/module_param.h"
#include "modules/pid_advisor/minimize.h"
#include "modules/pid_advisor/pid_advisor_maker.h"
#include "modules/pid_advisor/pid_fitter.h"
#include "modules/pid_advisor/pid_tuner.h"
#include "nodedata/core_advisor_wave.h"
#include "session/client_session.h"

namespace vorlix {
namespace {

// A finished module sleeps 10 + 5 ms per turn and an idle turn 10 + 100 ms. A turn that did work
// or found a command adds only the 5 ms at its end, so a chosen step starts soon.
constexpr int64_t kFinishedSleepMs = 10;
constexpr int64_t kTurnSleepMs = 5;
constexpr int64_t kIdleStateSleepMs = 10;
constexpr int64_t kIdleTurnSleepMs = 100;

// Both searches: 10^8 times the double epsilon, and at most this many iterations.
constexpr double kTolerance = 2.220446049250313e-8;
constexpr uint64_t kMaxIterations = 100000;

constexpr size_t kFrequencyPoints = 500;
constexpr size_t kTimePoints = 250;
// The shortest plotted step response (s).
constexpr double kMinimumTimeRange = 3e-5;
// Result types of the advisor waves.
constexpr uint8_t kFrequencyResponse = 0;
constexpr uint8_t kTimeResponse = 1;
constexpr uint8_t kWaveFlags = 0;

constexpr double kLargest = std::numeric_limits<double>::max();
constexpr ModuleParamLimits<double> kAnyDouble = ModuleParamLimits<double>::none();
constexpr ModuleParamLimits<int64_t> kAnyInt = ModuleParamLimits<int64_t>::none();

constexpr ModuleParamLimits<int64_t> intLimits(int64_t minimum, int64_t maximum) { return {minimum, maximum}; }
constexpr ModuleParamLimits<double> doubleLimits(double minimum, double maximum) { return {minimum, maximum}; }

// The reference is built on the address of the field, so the field has to live at least as long as
// the parameter that owns the reference.
std::unique_ptr<ModuleValueRefBase<long long>> bindInt(int64_t& field) {
  return std::make_unique<ModuleValueIntRef<int64_t>>(&field);
}

// A pole of the transfer function whose real part is positive beyond the root
// finder's rounding, the one of largest real part; none when the system is stable
// or marginal (or has no poles).
std::optional<std::complex<double>> unstablePole(const control::TransferFn& system) {
  constexpr double kRelativeTolerance = 1e-6;
  std::optional<std::complex<double>> found;
  for (const std::complex<double>& pole : control::zpk(system).poles) {
    // The tolerance scales with the size of the pole: 1e-4 + 1000i counts as marginal, since 1e-4
    // is below 1e-6 * 1000, while 0.01 + 1000i counts as unstable. A pole at the origin gives 0 >
    // 0 and is passed over, so a plain integrator is not reported.
    if (pole.real() > kRelativeTolerance * std::abs(pole) && (!found || pole.real() > found->real())) found = pole;
  }
  return found;
}

// Runs a computation of the model (responses or advise) and logs how it failed:
// an interruption at debug level, anything else at warning level. True when it
// completed.
bool computed(const std::function<void()>& work) {
  // No exception leaves this function, so run can turn the result straight into the next state.
  // Whatever the work stored before it threw stays stored; callers must not use those values after
  // a false.
  try {
    work();
    return true;
  } catch (const QZInterruptException&) {
    VORLIX_LOG(debug) << "PID Advisor: calculation interrupted";
  } catch (const std::exception& error) {
    VORLIX_LOG(warning) << "PID Advisor: calculation was incomplete - no result produced. " << error.what();
  } catch (...) {
    VORLIX_LOG(warning) << "PID Advisor: calculation was incomplete - no result produced";
  }
  return false;
}

// Whether the failure tells that the connection to the data server is gone: a
// transport failure (after which the binary connection drops itself) or a call
// on a connection that is no longer there.
bool lostConnection(const std::exception_ptr& failure) {
  // An exception_ptr shows its type only when it is rethrown, hence the throw and catch within one
  // function. The pointer must not be null, which holds when it comes from
  // std::current_exception() inside a handler.
  try {
    std::rethrow_exception(failure);
  } catch (const QZIOException&) {
    return true;
  } catch (const ApiConnectionException&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

PidAdvisor::PidAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                       const std::string& saveContext)
    : BasicCoreModule("pidAdvisor", carrier, session, directory, saveContext), sleep_(sleepMilliseconds) {
  ModuleParamRegistrar params = registrar();
  const int32_t normal = ModuleParam::kNormal;
  const int32_t readOnly = ModuleParam::kReadOnly;
  // The bindings below refer to fields of params_ directly, so the steps can read params_ without
  // asking the parameters. A new setting needs both its field and its line here.
  detail::AdvisorParams& a = params_;
  const auto onParam = [this] { onParamChanged(); };
  const auto boundInt = [&](std::shared_ptr<ModuleParamInt>& out, const char* name, int64_t minimum, int64_t maximum,
                            int64_t& field) {
    params.makeInt(out, name, intLimits(minimum, maximum), field, bindInt(field), onParam, normal);
  };
  const auto boundDouble = [&](std::shared_ptr<ModuleParamDouble>& out, const char* name,
                               ModuleParamLimits<double> limits, double& field, std::function<void()> onChange) {
    params.makeDouble(out, name, limits, field, makeModuleValueRef(field), std::move(onChange), normal);
  };

  boundInt(tfInputParam_, "tf/input", 0, 4, a.tfInput);
  boundInt(tfOutputParam_, "tf/output", 0, 4, a.tfOutput);
  boundInt(tfClosedLoopParam_, "tf/closedloop", 0, 1, a.tfClosedLoop);
  params.makeString(typeParam_, "pid/type", a.pidType, this, &PidAdvisor::onTypeChanged, normal);
  // The gains have callbacks of their own instead of onParam: they may need rounding for a PLL,
  // and a gain entered by hand must not by itself discard the gains as the starting point of the
  // next advise.
  boundDouble(pParam_, "pid/p", kAnyDouble, a.p, [this] { onPChanged(); });
  boundDouble(iParam_, "pid/i", kAnyDouble, a.i, [this] { onIChanged(); });
  boundDouble(dParam_, "pid/d", kAnyDouble, a.d, [this] { onDChanged(); });
  boundDouble(dLimitParam_, "pid/dlimittimeconstant", doubleLimits(0.0, kLargest), a.dLimitTimeConstant,
              [this] { onDLimitChanged(); });
  boundDouble(rateParam_, "pid/rate", doubleLimits(0.0, 1e9), a.rate, onParam);
  boundInt(modeParam_, "pid/mode", 1, 15, a.pidMode);
  boundDouble(targetBandwidthParam_, "pid/targetbw", doubleLimits(0.0, 1e9), a.targetBandwidth, onParam);
  boundInt(autoBandwidthParam_, "pid/autobw", 0, 1, a.autoBandwidth);
  boundInt(autoLimitParam_, "pid/autolimit", 0, 1, a.autoLimit);
  boundDouble(demodTimeConstantParam_, "demod/timeconstant", doubleLimits(0.0, 1e6), a.demodTimeConstant, onParam);
  boundInt(demodOrderParam_, "demod/order", 0, 8, a.demodOrder);
  boundInt(demodHarmonicParam_, "demod/harmonic", 1, 1023, a.demodHarmonic);
  boundInt(dutSourceParam_, "dut/source", 0, 6, a.dutSource);
  boundDouble(dutDelayParam_, "dut/delay", doubleLimits(0.0, 1e6), a.dutDelay, onParam);
  boundDouble(dutGainParam_, "dut/gain", kAnyDouble, a.dutGain, onParam);
  boundDouble(dutBandwidthParam_, "dut/bw", kAnyDouble, a.dutBandwidth, onParam);
  boundDouble(dutCenterParam_, "dut/fcenter", kAnyDouble, a.dutCenterFrequency, onParam);
  boundDouble(dutDampingParam_, "dut/damping", kAnyDouble, a.dutDamping, onParam);
  boundDouble(dutQParam_, "dut/q", kAnyDouble, a.dutQ, onParam);
  // The four display limits get an empty callback, so a change here does not ask for a new initial
  // guess. publish also writes them, with the range that was really used.
  boundDouble(freqStartParam_, "display/freqstart", doubleLimits(1e-15, 1e15), a.displayFreqStart, {});
  boundDouble(freqStopParam_, "display/freqstop", doubleLimits(1e-15, 1e15), a.displayFreqStop, {});
  boundDouble(timeStartParam_, "display/timestart", doubleLimits(0.0, 1e15), a.displayTimeStart, {});
  boundDouble(timeStopParam_, "display/timestop", doubleLimits(0.0, 1e15), a.displayTimeStop, {});
  params.makeDouble(bwParam_, "bw", kAnyDouble, 0.0, readOnly);
  params.makeInt(targetFailParam_, "targetfail", kAnyInt, 0, readOnly);
  params.makeAdvisorWave(bodeParam_, "bode", readOnly);
  params.makeAdvisorWave(impulseParam_, "impulse", readOnly);
  params.makeAdvisorWave(stepParam_, "step", readOnly);
  params.makeDouble(pmParam_, "pm", kAnyDouble, 0.0, readOnly);
  params.makeDouble(pmFreqParam_, "pmfreq", kAnyDouble, 0.0, readOnly);
  params.makeInt(stableParam_, "stable", kAnyInt, 0, readOnly);
  // Automatic calculation is on from the start, whereas the commands below start at 0 and wait for
  // a client.
  params.makeInt(autoParam_, "auto", intLimits(0, 1), 1, normal);
  params.makeInt(calculateParam_, "calculate", intLimits(0, 1), 0, normal);
  params.makeInt(tuneParam_, "tune", intLimits(0, 1), 0, normal);
  // The device name has no field in params_; code that needs it reads deviceParam_. A new name or
  // index goes to checkDevice, which fetches the signals that belong to it.
  params.makeString(deviceParam_, "device", std::string(), std::make_unique<ModuleValueRefVoid<std::string>>(), this,
                    &PidAdvisor::checkDevice, normal);
  params.makeIntNotify(indexParam_, "index", intLimits(0, 4), 0, this, &PidAdvisor::checkDevice, normal);
  params.makeDouble(progressParam_, "progress", kAnyDouble, 0.0, readOnly);
  params.makeBoolRef(advancedModeParam_, "advancedmode", intLimits(0, 1), a.advancedMode, normal);
  params.makeInt(responseParam_, "response", intLimits(0, 1), 0, normal);
  params.makeInt(toDeviceParam_, "todevice", intLimits(0, 1), 0, normal);
  params.makeInt(tunerModeParam_, "tuner/mode", intLimits(0, 15), a.tunerMode, bindInt(a.tunerMode), {}, normal);
  boundDouble(tunerAverageTimeParam_, "tuner/averagetime", doubleLimits(0.0, 3600.0), a.tunerAverageTime, {});
}

PidAdvisor::~PidAdvisor() = default;

void PidAdvisor::onLoopStart() { setPriorityOfCurrentThread(normal); }

double PidAdvisor::doProgress() { return progressParam_->value(); }

// takeCommand looks at this flag on an idle turn. With auto on it starts a response calculation
// and clears the flag; with auto off the flag stays set until auto is switched on.
void PidAdvisor::resetState() { changed_ = true; }

bool PidAdvisor::isPll() const { return boost::algorithm::iequals(params_.pidType, "pll"); }

// ---------------------------------------------------------------------------
// Change callbacks

void PidAdvisor::onParamChanged() {
  // With this flag set, the next advise computes an initial guess instead of continuing from the
  // present gains.
  params_.restartGuess = true;
  resetIfRunning();
}

// For a PLL the gain is rounded in place, through the reference to the params_ field, and then
// written back so that the parameter shows the same rounded number. For other types the gain is
// left as entered. restartGuess is not touched here.
void PidAdvisor::quantizeGain(double& member, ModuleParamDouble& param, double (*quantizer)(double&)) {
  if (isPll()) {
    quantizer(member);
    param.set(member, false);
  }
  resetIfRunning();
}

void PidAdvisor::onPChanged() { quantizeGain(params_.p, *pParam_, quantizePllP); }
void PidAdvisor::onIChanged() { quantizeGain(params_.i, *iParam_, quantizePllI); }
void PidAdvisor::onDChanged() { quantizeGain(params_.d, *dParam_, quantizePllD); }

void PidAdvisor::onDLimitChanged() {
  // Zero is outside the clamp and is kept as it is; advise makes the same exception. Any other
  // value is moved into the interval that follows from the device's maximum rate.
  if (params_.dLimitTimeConstant != 0.0) {
    try {
      // updateDeviceParams may have to ask the device for its type and can throw. The handlers
      // keep that inside the callback: the value then stays unclamped, and the restart and reset
      // below still happen.
      const auto [low, high] = detail::derivativeLimitInterval(updateDeviceParams().maxRate);
      params_.dLimitTimeConstant = std::clamp(params_.dLimitTimeConstant, low, high);
      dLimitParam_->set(params_.dLimitTimeConstant, false);
    } catch (const std::exception& error) {
      VORLIX_LOG(warning) << "PID Advisor: Parameter could not be clamped and might be invalid. " << error.what();
    } catch (...) {
      VORLIX_LOG(warning) << "PID Advisor: Parameter could not be clamped and might be invalid.";
    }
  }
  params_.restartGuess = true;
  resetIfRunning();
}

void PidAdvisor::onTypeChanged() {
  // The signals for the new type are read first. The gain callbacks follow because rounding
  // depends on the type: a gain accepted unrounded for a PID has to be rounded once the type
  // becomes PLL.
  checkDevice();
  onPChanged();
  onIChanged();
  onDChanged();
  onDLimitChanged();
  params_.restartGuess = true;
  resetIfRunning();
}

// ---------------------------------------------------------------------------
// Device

void PidAdvisor::checkDevice() {
  const std::string device = deviceParam_->value();
  // Without a device name there is no path to read. The check also runs on every turn, so it picks
  // up settings changed directly on the device and not only changes of the parameters here.
  if (device.empty()) return;
  PlaceholderReplacer replacer("device", device);
  ClientSession& s = session();
  bool change = false;
  try {
    if (isPll()) {
      replacer.setSigned("pll", indexParam_->value());
      // A PLL has fixed signals, input 3 and output 0, so only its automatic time constant is read
      // from the device. The comparison comes before the assignments, since afterwards no
      // difference would be left to see.
      change = params_.inputSignal != 3 || params_.outputSignal != 0;
      const bool autoTimeConstant =
          s.getInt(NodePath(replacer.replace("/$device$/plls/$pll$/autotimeconstant"))) != 0;
      change = change || autoTimeConstant != params_.pllAutoTimeConstant;
      params_.inputSignal = 3;
      params_.outputSignal = 0;
      params_.pllAutoTimeConstant = autoTimeConstant;
    } else {
      replacer.setSigned("pid", indexParam_->value());
      const double minTimeConstant =
          s.getDouble(NodePath(replacer.replace("/$device$/system/properties/mintimeconstant")));
      change = !exactlyEqual(minTimeConstant, params_.minTimeConstant);
      const int64_t input = s.getInt(NodePath(replacer.replace("/$device$/pids/$pid$/input")));
      const int64_t output = s.getInt(NodePath(replacer.replace("/$device$/pids/$pid$/output")));
      change = change || input != params_.inputSignal || output != params_.outputSignal;
      const auto outputType = deviceParams_.outputSignalTypes.find(params_.outputSignal);
      if (params_.inputSignal == 3 && outputType != deviceParams_.outputSignalTypes.end() &&
          outputType->second == 2) {
        const int64_t outputChannel = s.getInt(NodePath(replacer.replace("/$device$/pids/$pid$/outputchannel")));
        const int64_t inputChannel = s.getInt(NodePath(replacer.replace("/$device$/pids/$pid$/inputchannel")));
        const bool same = outputChannel == inputChannel;
        change = change || same != params_.sameChannel;
        params_.sameChannel = same;
      }
      change = change || params_.pllAutoTimeConstant;
      params_.inputSignal = input;
      params_.outputSignal = output;
      params_.minTimeConstant = minTimeConstant;
    }
  } catch (const QZException&) {
    // A device that cannot be read is only logged, so the loop goes on and tries again on the next
    // turn. This covers QZException; other exception types pass to the caller.
    VORLIX_LOG(warning) << "Could not access device in PID advisor.";
  }
  // The flag is only ever raised here: a check that finds no change must not cancel a restart
  // requested by an earlier callback.
  params_.restartGuess = params_.restartGuess || change;
  if (change) resetIfRunning();
}

const detail::DeviceParams& PidAdvisor::updateDeviceParams() {
  if (!deviceTypeName_.empty()) return deviceParams_;
  const PlaceholderReplacer replacer("device", deviceParam_->value());
  const std::vector<uint8_t> bytes = session().getByte(NodePath(replacer.replace("/$device$/features/devtype")));
  std::string name(bytes.begin(), bytes.end());
  // A terminating zero is not part of the name.
  while (!name.empty() && name.back() == '\0') name.pop_back();
  // The prefix is matched without regard to case. advise compares against this exact replacement
  // name when it decides whether to choose a rate.
  if (boost::algorithm::istarts_with(name, "Tamber") && isPll()) name = "TamberPLL";
  deviceTypeName_ = name;
  deviceParams_.setDeviceType(name);
  return deviceParams_;
}

// ---------------------------------------------------------------------------
// The turn

void PidAdvisor::run() {
  processCommands();
  checkDevice();
  // Commands are still processed above, but a finished module takes up no step and publishes
  // nothing.
  if (finishedFlag) {
    sleep_(kFinishedSleepMs);
    sleep_(kTurnSleepMs);
    return;
  }
  // The steps run without the module mutex, because a fit or a tune can take long and would block
  // whoever else needs it. Each step only sets state_; commands and results are settled in the
  // locked block below.
  switch (state_) {
    case PidAdvisorState::idle:
      sleep_(kIdleStateSleepMs);
      break;
    // A command withdrawn since its step was chosen ends the step before it
    // begins, as a stopped one: through Error.
    case PidAdvisorState::tune: {
      const bool begins = tryBeginChosenStep([this] { return tuneParam_->value() != 0; });
      state_ = begins && tune() ? PidAdvisorState::idle : PidAdvisorState::error;
      break;
    }
    case PidAdvisorState::advise: {
      const bool begins = tryBeginChosenStep([this] { return calculateParam_->value() != 0; });
      state_ = begins && advise() ? PidAdvisorState::responses : PidAdvisorState::error;
      // The responses after an advise are not picked by takeCommand, so the step is chosen here.
      // It begins on the next turn and, with calculatePending_ still set, depends on "calculate"
      // staying nonzero.
      if (state_ == PidAdvisorState::responses) chooseStep();
      break;
    }
    case PidAdvisorState::responses: {
      const bool begins = tryBeginChosenStep(
          [this] { return (calculatePending_ ? *calculateParam_ : *responseParam_).value() != 0; });
      state_ = begins && calculateResponses() ? PidAdvisorState::publish : PidAdvisorState::error;
      break;
    }
    case PidAdvisorState::autoResponses:
      // No command stands behind this step, so a failure goes to idle. Going through Error would
      // clear commands that a client may have set in the meantime.
      state_ = calculateResponses() ? PidAdvisorState::publish : PidAdvisorState::idle;
      break;
    case PidAdvisorState::toDevice:
      state_ = toDevice() ? PidAdvisorState::idle : PidAdvisorState::error;
      break;
    case PidAdvisorState::publish:
    // Both states are resolved in the locked block of the turn that produced them, so there is
    // nothing to carry out here.
    case PidAdvisorState::error:
      break;
  }
  bool idleTurn = false;
  {
    std::lock_guard<std::mutex> guard(moduleMutex());
    if (state_ == PidAdvisorState::idle) {
      takeCommand(idleTurn);
    } else if (state_ == PidAdvisorState::publish) {
      // The results go out before the commands drop to 0, and all under one lock. A client that
      // waits for "calculate" or "response" to become 0 therefore finds the matching results in
      // place.
      publish();
      if (responsePending_) {
        responseParam_->set(int64_t{0}, false);
        responsePending_ = false;
      }
      if (calculatePending_) {
        calculateParam_->set(int64_t{0}, false);
        calculatePending_ = false;
      }
      state_ = PidAdvisorState::idle;
    } else if (state_ == PidAdvisorState::error) {
      // This clears every command that goes through a pending step, including one set while the
      // failed step was running.
      dropCommands();
      state_ = PidAdvisorState::idle;
    }
  }
  sleep_(idleTurn ? kIdleTurnSleepMs : kTurnSleepMs);
}

// Must be called with the module mutex held. The order of the branches is the priority: tune,
// calculate, response, todevice, then the automatic calculation. A command that loses stays at 1
// and is considered again on a later idle turn.
void PidAdvisor::takeCommand(bool& idleTurn) {
  // Nothing here sets "tune" back to 0 after a completed pass, so tuning repeats pass after pass
  // until the command is withdrawn or a pass fails.
  if (tuneParam_->value() == 1) {
    state_ = PidAdvisorState::tune;
    chooseStep();
  } else if (calculateParam_->value() == 1) {
    state_ = PidAdvisorState::advise;
    calculatePending_ = true;
    chooseStep();
  } else if (responseParam_->value() == 1) {
    state_ = PidAdvisorState::responses;
    responsePending_ = true;
    chooseStep();
  } else if (toDeviceParam_->value() == 1) {
    // This command is cleared when it is taken, not when it is done, so a 0 does not tell that the
    // writes have finished.
    toDeviceParam_->set(int64_t{0}, false);
    state_ = PidAdvisorState::toDevice;
  } else if (calculateParam_->value() == 0 && tuneParam_->value() == 0 && toDeviceParam_->value() == 0 &&
             autoParam_->value() != 0) {
    if (changed_) {
      VORLIX_LOG(debug) << "Detected advisor parameter change. Will calculate frequency response.";
      state_ = PidAdvisorState::autoResponses;
    } else {
      idleTurn = true;
    }
    // Cleared as the calculation is chosen, not when it ends. A change that arrives while it runs
    // sets the flag again and leads to another calculation, while a failed one is not repeated
    // without a new change.
    changed_ = false;
  }
}

void PidAdvisor::dropCommands() {
  responseParam_->set(int64_t{0}, false);
  calculateParam_->set(int64_t{0}, false);
  tuneParam_->set(int64_t{0}, false);
  responsePending_ = false;
  calculatePending_ = false;
}

// ---------------------------------------------------------------------------
// Responses

bool PidAdvisor::calculateResponses() {
  return computed([this] {
    // This call also fills deviceParams_, whose system bandwidth computeGrids reads later on.
    const detail::DeviceParams& device = updateDeviceParams();
    // Half a sample period of a PID that never samples is an infinite delay.
    if (!(params_.rate > 0.0)) throw QZException("PID rate must be above 0 Hz.");
    const detail::PidModel model(device, params_);

    // The Padé approximation turns the delay into a rational function, so that bandwidth, margins
    // and poles can be computed. These figures use the whole loop, not the part selected for
    // display.
    const control::TransferFn forward = control::pade(model.forwardPath(true));
    const control::TransferFn closed = control::feedback(forward, control::pade(model.feedbackPath(true)));
    bandwidth_ = control::bandwidth(closed, true);

    const control::Margins margins = control::margin(forward);
    // A loop with no phase margin entry gets an infinite margin, which passes the stability test
    // below, and a NaN frequency.
    phaseMargin_ = margins.phaseMargins.empty() ? std::numeric_limits<double>::infinity() : margins.phaseMargins[0];
    phaseMarginFrequency_ =
        margins.pmFrequencies.empty() ? std::numeric_limits<double>::quiet_NaN() : margins.pmFrequencies[0];
    phaseMarginThreshold_ = params_.dutSource == 4 ? 45.0 : 60.0;
    // A margin of 50 degrees passes for source 4, where the threshold is 45, and fails for the
    // others, where it is 60. margins.stable has to hold as well.
    stable_ = (std::isinf(phaseMargin_) || phaseMargin_ >= phaseMarginThreshold_) && margins.stable;

    // The displayed system, from point tf/input to tf/output.
    const control::TransferFn shown = model.forwardPath(false);
    const control::TransferFn back = model.feedbackPath(false);
    const control::TransferFn shownPade = control::pade(shown);
    const double delay = shown.properties.delay + back.properties.delay;
    const double m = 100.0 * delay;
    // The closed display loop keeps its exact delay when the delay is negligible. With 1 us in
    // total, m is 1e-4 s: time constants summing to more than 0.1 ms, or a target below 10 kHz,
    // are enough. Testing m == 0.0 first avoids the division by zero.
    const bool withoutPade = m == 0.0 || model.sumTimeConstants() > m || 1.0 / m > params_.targetBandwidth;
    const control::TransferFn view = params_.tfClosedLoop == 0 ? shownPade
                                     : withoutPade            ? control::feedback(shown, back)
                                                              : control::feedback(shownPade, control::pade(back));

    targetFail_ = params_.targetBandwidth > bandwidth_;
    // Gains whose closed loop grows without end meet no target, however wide its
    // bandwidth looks: a pole in the right half-plane fails them.
    if (const std::optional<std::complex<double>> pole = unstablePole(closed)) {
      VORLIX_LOG(warning) << "PID Advisor: the closed loop is unstable, it has a pole at " << pole->real()
                          << (pole->imag() < 0.0 ? " - " : " + ") << std::abs(pole->imag()) << "i per second.";
      targetFail_ = true;
      stable_ = false;
    }
    // The grids depend on bandwidth_ from above, and both calculations below run on them, so this
    // call has to stay between the two.
    computeGrids(delay, model.sumTimeConstants());
    bodeValues_ = control::freqresp(view, frequencyGrid_, true);
    // The integration is given the interrupt flag, so that a stop request can reach it while it
    // runs.
    stepResponse_ = control::integrateStateSpace(control::StateSpace(view), timeGrid_.front(), timeGrid_.back(),
                                                 timeGrid_.size(), 0.0, &interruptRequested);
  });
}

void PidAdvisor::computeGrids(double delay, double sumTimeConstants) {
  double freqStart = 0.0;
  double freqStop = 0.0;
  double timeStart = 0.0;
  double timeStop = 0.0;
  if (params_.advancedMode) {
    const auto range = [](double start, double stop) {
      // The limits may come in either order, and equal ones are spread by a tenth: 100 and 100
      // become 100 to 110.
      if (start > stop) std::swap(start, stop);
      if (start == stop) stop = 1.1 * start;
      return std::pair{start, stop};
    };
    std::tie(freqStart, freqStop) = range(params_.displayFreqStart, params_.displayFreqStop);
    std::tie(timeStart, timeStop) = range(params_.displayTimeStart, params_.displayTimeStop);
  } else {
    double tau = 10.0;
    // Without a usable bandwidth the plot runs from 0.01 Hz to the system bandwidth, and tau stays
    // at 10 s, which makes the time range at least 200 s.
    if (std::isnan(bandwidth_) || std::isinf(bandwidth_) || bandwidth_ == 0.0) {
      freqStart = 0.01;
      freqStop = deviceParams_.systemBandwidth;
    } else {
      // The stop is 100 times the loop bandwidth, capped at the system bandwidth, and the start
      // lies five decades below it. A loop of 1 kHz on a 50 MHz system gives 1 Hz to 100 kHz, and
      // tau is about 159 us.
      freqStop = 100.0 * std::min(bandwidth_, deviceParams_.systemBandwidth / 100.0);
      freqStart = freqStop / 100000.0;
      tau = 1.0 / (2.0 * std::numbers::pi * bandwidth_);
    }
    // With tau = 159 us, time constants summing to 1 ms and a delay of 1 us, the first term picks
    // 159 us over 10 us, and the range is 20 * 160 us + 2 us, about 3.2 ms. The cap of 60 s limits
    // the part without delay to 1200 s.
    timeStop = std::max(20.0 * (std::min(std::max(sumTimeConstants / 100.0, tau), 60.0) + delay) + 2.0 * delay,
                        kMinimumTimeRange);
  }
  // The logarithmic grid is given exponents, so both limits have to be above zero.
  frequencyGrid_ = logGrid(std::log10(freqStart), std::log10(freqStop), kFrequencyPoints);
  timeGrid_ = linearGrid(timeStart, timeStop, kTimePoints);
}

// Must be called with the module mutex held and only after calculateResponses returned true.
// Otherwise the members could mix old and new results, or the grids could be empty and front() and
// back() invalid.
void PidAdvisor::publish() {
  bwParam_->set(bandwidth_, false);
  // The ends of the grids are written back so that the display parameters show the range plotted,
  // also when it was chosen automatically or its limits were swapped.
  freqStartParam_->set(frequencyGrid_.front(), false);
  freqStopParam_->set(frequencyGrid_.back(), false);
  timeStartParam_->set(timeGrid_.front(), false);
  timeStopParam_->set(timeGrid_.back(), false);
  bodeParam_->setWave(CoreAdvisorWave(kFrequencyResponse, kWaveFlags, frequencyGrid_,
                                      control::realParts(bodeValues_), control::imagParts(bodeValues_)));
  std::vector<double> times;
  std::vector<double> values;
  for (const auto& [time, value] : stepResponse_) {
    times.push_back(time);
    values.push_back(value);
  }
  // A step response is real, but the wave has a second value column as the Bode wave does, so it
  // is filled with zeros of the same length.
  stepParam_->setWave(
      CoreAdvisorWave(kTimeResponse, kWaveFlags, times, values, std::vector<double>(times.size(), 0.0)));
  targetFailParam_->set(int64_t{targetFail_ ? 1 : 0}, false);
  pmParam_->set(phaseMargin_, false);
  pmFreqParam_->set(phaseMarginFrequency_, false);
  stableParam_->set(int64_t{stable_ ? 1 : 0}, false);
}

// ---------------------------------------------------------------------------
// Device writes

bool PidAdvisor::toDevice() {
  // The values come from the parameters, not from a new calculation. They are written one by one,
  // and a QZException ends the sequence: nodes written before it keep their new values, and run
  // goes to Error.
  try {
    PlaceholderReplacer replacer("device", deviceParam_->value());
    replacer.setSigned("index", indexParam_->value());
    ClientSession& s = session();
    const auto setDouble = [&](const char* path, double value) {
      s.setDouble(NodePath(replacer.replace(path)), value);
    };
    const auto setInt = [&](const char* path, int64_t value) { s.setInt(NodePath(replacer.replace(path)), value); };
    if (isPll()) {
      setInt("/$device$/plls/$index$/autotimeconstant", 0);
      setInt("/$device$/plls/$index$/autopid", 0);
      setDouble("/$device$/plls/$index$/p", pParam_->value());
      setDouble("/$device$/plls/$index$/i", iParam_->value());
      setDouble("/$device$/plls/$index$/d", dParam_->value());
      setDouble("/$device$/plls/$index$/timeconstant", demodTimeConstantParam_->value());
      setInt("/$device$/plls/$index$/order", demodOrderParam_->value());
      setInt("/$device$/plls/$index$/harmonic", demodHarmonicParam_->value());
      return true;
    }
    const bool tamber = boost::algorithm::istarts_with(deviceTypeName_, "tamber");
    setDouble("/$device$/pids/$index$/p", pParam_->value());
    setDouble("/$device$/pids/$index$/i", iParam_->value());
    setDouble("/$device$/pids/$index$/d", dParam_->value());
    // Types starting with "tamber" are not sent a rate or a derivative limit, and further down
    // they get one range instead of a lower and an upper limit.
    if (!tamber) {
      setDouble("/$device$/pids/$index$/rate", rateParam_->value());
      setDouble("/$device$/pids/$index$/dlimittimeconstant", dLimitParam_->value());
    }
    setInt("/$device$/pids/$index$/demod/order", demodOrderParam_->value());
    setDouble("/$device$/pids/$index$/demod/timeconstant", demodTimeConstantParam_->value());
    setInt("/$device$/pids/$index$/demod/harmonic", demodHarmonicParam_->value());
    if (dutSourceParam_->value() == 4) {
      setDouble("/$device$/pids/$index$/center", dutCenterParam_->value());
      if (autoLimitParam_->value() != 0) {
        // The limits are symmetric and twice the last published bandwidth: 1 kHz gives -2000 and
        // 2000, or a range of 2000.
        const double limit = 2.0 * bwParam_->value();
        if (!std::isfinite(limit)) {
          // An unbounded loop bandwidth gives no usable output range.
          VORLIX_LOG(warning) << "PID Advisor: the loop bandwidth is not finite, the output limits are not written.";
        } else if (tamber) {
          setDouble("/$device$/pids/$index$/range", limit);
        } else {
          setDouble("/$device$/pids/$index$/limitlower", -limit);
          setDouble("/$device$/pids/$index$/limitupper", limit);
        }
      }
    }
    return true;
  } catch (const QZException&) {
    VORLIX_LOG(warning) << "Could not access device in PID advisor during 'To Device' command.";
  }
  return false;
}

// ---------------------------------------------------------------------------
// Advise and tune

bool PidAdvisor::advise() {
  return computed([this] {
    VORLIX_LOG(status) << "PID Advisor advise ...";
    const detail::DeviceParams device = updateDeviceParams();
    // The demodulator gets five times the target bandwidth, but no more than its shortest time
    // constant allows. A target of 1 kHz asks for 5 kHz. The same conversion is used in both
    // directions, which relies on time constant and bandwidth being inversely proportional.
    if (params_.autoBandwidth != 0 && params_.inputSignal <= 3) {
      const DemodulatorFilter filter(params_.demodOrder);
      const double bandwidth =
          std::min(5.0 * params_.targetBandwidth, filter.timeConstantToBandwidth3dB(params_.minTimeConstant));
      params_.demodTimeConstant = filter.timeConstantToBandwidth3dB(bandwidth);
      demodTimeConstantParam_->set(params_.demodTimeConstant, false);
    }
    {
      // The lock covers only the parameter update. It is released before the fit, which may take
      // up to kMaxIterations iterations.
      std::lock_guard<std::mutex> guard(moduleMutex());
      double rate = device.maxRate;
      if (!boost::algorithm::iequals(deviceTypeName_, "TamberPLL")) {
        // The rate is the maximum divided by a power of two, kept at or above 10000 times the
        // target where possible. With a maximum of 100 MHz and a target of 1 kHz the ratio is 10,
        // log2 gives 3.3, k is 3 and the rate 12.5 MHz. The clamp bounds the divisor to 1 to 128;
        // a target of zero or a NaN takes 128.
        const double k = params_.targetBandwidth > 0.0
                             ? std::floor(std::log2(device.maxRate / (10000.0 * params_.targetBandwidth)))
                             : 7.0;
        rate = device.maxRate / std::exp2(std::clamp(std::isnan(k) ? 7.0 : k, 0.0, 7.0));
      }
      rateParam_->set(rate, false);
      // Read back so that the model works with the rate as the parameter holds it.
      params_.rate = rateParam_->value();
    }

    // Built only now, because the time constant and the rate set above are part of the params_ it
    // is given.
    detail::Fitter fitter(device, params_, interruptRequested, true);
    const int64_t mode = params_.pidMode;
    // An enabled gain of zero forces a guess because the search spreads its first simplex by
    // scaling each coordinate: a zero would stay zero to the end. Otherwise the fit continues from
    // the present gains.
    if (params_.restartGuess || ((mode & detail::kModeP) != 0 && params_.p == 0.0) ||
        ((mode & detail::kModeI) != 0 && params_.i == 0.0) || ((mode & detail::kModeD) != 0 && params_.d == 0.0)) {
      fitter.initialGuess();
      params_.restartGuess = false;
    }
    const std::vector<double> best =
        minimize(fitter, fitter.startVector(), kTolerance, {}, kMaxIterations,
                 [this](double fraction) { progressParam_->set(0.05 + 0.9 * fraction, false); });

    {
      std::lock_guard<std::mutex> guard(moduleMutex());
      size_t next = 0;
      // The result holds entries only for the enabled parts, in the order P, I, D, derivative
      // limit. Each call takes the next entry if its bit is set, so with P and D enabled best[0]
      // goes to p and best[1] to d. The calls below must keep that order.
      const auto writeGain = [&](int64_t bit, ModuleParamDouble& param, double& member,
                                 double (*quantizer)(double&)) {
        if ((mode & bit) == 0 || next >= best.size()) return;
        double value = best[next++];
        // A PLL gain is rounded before it is stored, so the parameter and the params_ field hold
        // the same number.
        if (isPll()) quantizer(value);
        param.set(value, false);
        member = value;
      };
      writeGain(detail::kModeP, *pParam_, params_.p, quantizePllP);
      writeGain(detail::kModeI, *iParam_, params_.i, quantizePllI);
      writeGain(detail::kModeD, *dParam_, params_.d, quantizePllD);
      if ((mode & detail::kModeDLimit) != 0 && next < best.size()) {
        double value = best[next++];
        // As in onDLimitChanged, zero is kept and anything else is moved into the interval of the
        // device.
        if (value != 0.0) {
          const auto [low, high] = detail::derivativeLimitInterval(device.maxRate);
          value = std::clamp(value, low, high);
        }
        dLimitParam_->set(value, false);
        params_.dLimitTimeConstant = value;
      }
    }
    progressParam_->set(1.0, false);
  });
}

bool PidAdvisor::tune() {
  try {
    VORLIX_LOG(status) << "PID tuning ...";
    const detail::DeviceParams device = updateDeviceParams();
    const auto index = static_cast<uint64_t>(indexParam_->value());
    detail::Tuner tuner(session(), deviceParam_->value(), index, device, params_, interruptRequested);
    // Read before the inner try: if this fails there are no start gains to restore, and the search
    // has not begun.
    const std::vector<double> start = tuner.readStartVector();
    try {
      const std::vector<double> best = minimize(tuner, start, kTolerance, {}, kMaxIterations, {});
      // The result passes through bounded before it is written, whereas the start gains are
      // written back as they were read.
      tuner.writeGains(tuner.bounded(best));
    } catch (...) {
      // A pass that does not complete leaves the device at the gains it started from.
      try {
        // This also runs after an interruption. An error while restoring is logged and not passed
        // on, so that the bare throw below still raises the failure that ended the search and the
        // outer handlers can tell an interruption from the rest.
        tuner.writeGains(start);
      } catch (const std::exception& error) {
        VORLIX_LOG(warning) << "PID Advisor: could not restore the start gains. " << error.what();
      }
      throw;
    }
    return true;
  } catch (const QZInterruptException&) {
    VORLIX_LOG(debug) << "PID Advisor: tuning interrupted";
  } catch (...) {
    VORLIX_LOG(warning) << "PID Advisor: calculation was incomplete - tuning aborted";
    // A tune that lost its connection ends the loop with that failure, as a
    // failure that leaves a turn does. It is handed over now, before the Error
    // state drops "tune" to 0, so that the read that sees the tune ended raises
    // it.
    if (lostConnection(std::current_exception())) endLoopWithFailure(std::current_exception());
  }
  return false;
}

std::shared_ptr<CoreModule> makePidAdvisorModule(const ModuleMakerArguments& arguments) {
  return SharedMaker<PidAdvisor>::make(arguments.carrier, arguments.session, arguments.directory,
                                       arguments.saveContext);
}

}  // namespace vorlix
