/*
 * Models a PID loop as a ring of five transfer functions: input, demodulator, controller, output
 * and DUT, at indices 0 to 4. A device table supplies delays, filter frequencies and the supported
 * signals, and the constructor turns them and the advisor parameters into the five systems while
 * tracking the slowest element. The path methods then cut the ring into a forward and a feedback
 * product. The gain helpers map a mode's bits to a vector and back, and the quantisers at the end
 * work on their own, snapping a gain to a stepped grid.
 */
#include "modules/pid_advisor/pid_model.h"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <utility>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Damping of the second-order input and output filters.
constexpr double kFilterDamping = 0.706;
// A resonance frequency of 0 or less is replaced by this (Hz).
constexpr double kSmallestCenterFrequency = 1e-6;

// Delays are in seconds and frequencies in Hz. The tables are filled by position, so reordering or
// inserting a field silently shifts the values after it.
struct DeviceSet {
  double inputFilterDelay;
  double inputFilterFrequency;
  double outputFilterDelay;
  double outputFilterFrequency;
  double inputDelay;
  double demodulatorDelay;
  double outputDelay;
  double outputExtraDelay;
  double maxDerivativeBandwidth;
  double maxRate;
  double systemBandwidth;
  bool invertPhase;
  // Both maps go from a signal index to a signal type code; an index without an entry is
  // unsupported on that device.
  std::map<int64_t, int32_t> inputs;
  std::map<int64_t, int32_t> outputs;
};

const DeviceSet& veskSet() {
  static const DeviceSet set{1e-6,     100000, 1.1e-6,    7000000, 2e-7, 1.2e-6, 2e-7, 1.6e-7, 14000000,
                             14062500, 6e8,    true,
                             {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 2}, {6, 8}, {7, 9}},
                             {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {5, 3}, {7, 4}, {11, 0}}};
  return set;
}

const DeviceSet& lornSet() {
  static const DeviceSet set{8e-7,        5000000, 4e-6,    120000, 2.5e-7, 8.5e-7, 5e-7, 3.1e-7, 4280000,
                             15e6 / 7.0,  5000000, true,
                             {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 2}, {6, 8}, {7, 9}},
                             {{0, 0}, {2, 1}, {3, 2}, {5, 3}, {7, 4}}};
  return set;
}

const DeviceSet& tamberPllSet() {
  // Only input 3 and output 0 exist here, and the phase is not inverted.
  static const DeviceSet set{4.89e-6, 100000, 1.1e-6, 200000, 1.01e-7, 1.533e-6, 2e-6, 2e-7, 1000000,
                             35e6 / 19.0, 50000000, false, {{3, 0}}, {{0, 1}}};
  return set;
}

const DeviceSet& tamberSet() {
  static const DeviceSet set{
      1e-6,   100000, 1.1e-6, 200000, 2e-7, 4.8e-6, 2e-6, 3e-7, 1000000, 426000, 50000000, true,
      {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 2}, {6, 3}, {7, 4}, {8, 5}, {9, 6}, {10, 7}},
      {{0, 0}, {1, 0}, {2, 1}, {3, 3}, {4, 5}}};
  return set;
}

const DeviceSet* findSet(const std::string& name) {
  if (name.starts_with("Vesk")) return &veskSet();
  if (name.starts_with("Lorn")) return &lornSet();
  // The exact name must be tested before the prefix below, which would match it too. The first two
  // prefixes are case-sensitive, the names from here on are not.
  if (boost::algorithm::iequals(name, "TamberPLL")) return &tamberPllSet();
  if (boost::algorithm::istarts_with(name, "Tamber") || boost::algorithm::iequals(name, "DEFAULT")) {
    return &tamberSet();
  }
  return nullptr;
}

control::TransferFn makeSystem(std::vector<double> numerator, std::vector<double> denominator, double delay,
                               const char* name) {
  // The delay travels as a property beside the polynomials, so it does not raise the order of the
  // system.
  return control::TransferFn(numerator, denominator, control::SystemProperties(0.0, delay, {}, {}, name));
}

// The neutral element of series(), and so the result for an empty range.
control::TransferFn unity() { return control::TransferFn({1.0}, {1.0}, control::SystemProperties()); }

// The second-order low-pass of the input and output stages at f Hz.
control::TransferFn secondOrderLowPass(double frequency, double delay, const char* name) {
  // The constant terms of numerator and denominator are equal, so the DC gain is 1.
  const double omega = kTwoPi * frequency;
  return makeSystem({omega * omega}, {1.0, 2.0 * kFilterDamping * omega, omega * omega}, delay, name);
}

int64_t ringIndex(int64_t index) {
  // The remainder takes the sign of the dividend in C++, so a negative index needs one more turn:
  // -1 becomes 4, while 7 becomes 2.
  const int64_t reduced = index % static_cast<int64_t>(detail::PidModel::kSystemCount);
  return reduced < 0 ? reduced + static_cast<int64_t>(detail::PidModel::kSystemCount) : reduced;
}

double roundAway(double value) { return std::round(value); }

}  // namespace

namespace detail {

void DeviceParams::setDeviceType(const std::string& name) {
  deviceType = name;
  // The maps are emptied before the lookup because emplace keeps existing entries. After an
  // unknown name they stay empty, and building a model from these parameters throws.
  inputSignalTypes.clear();
  outputSignalTypes.clear();
  const DeviceSet* set = findSet(name);
  if (set == nullptr) {
    VORLIX_LOG(error) << "Device has unknown device type '" << name << "'.";
    throw QZAPIException("Unknown device type.");
  }
  inputFilterDelay = set->inputFilterDelay;
  inputFilterFrequency = set->inputFilterFrequency;
  outputFilterDelay = set->outputFilterDelay;
  outputFilterFrequency = set->outputFilterFrequency;
  inputDelay = set->inputDelay;
  demodulatorDelay = set->demodulatorDelay;
  outputDelay = set->outputDelay;
  outputExtraDelay = set->outputExtraDelay;
  maxDerivativeBandwidth = set->maxDerivativeBandwidth;
  maxRate = set->maxRate;
  systemBandwidth = set->systemBandwidth;
  invertPhase = set->invertPhase;
  for (const auto& [index, type] : set->inputs) inputSignalTypes.emplace(index, PidInputSignalType_enum{type});
  for (const auto& [index, type] : set->outputs) outputSignalTypes.emplace(index, PidOutputSignalType_enum{type});
}

// The dominant time constant starts at that of the system bandwidth, about 2.7e-10 s for 6e8 Hz,
// so only a slower element replaces it. An unsupported input or output index throws, and no model
// results.
PidModel::PidModel(const DeviceParams& device, const AdvisorParams& params)
    : device_(device), params_(params), dominantTimeConstant_(1.0 / (kTwoPi * device.systemBandwidth)) {
  const int32_t inputType = getInputSignalType(params_.inputSignal);

  // Input stage.
  if (inputType == 1) {
    systems_[0] = secondOrderLowPass(device_.inputFilterFrequency, device_.inputFilterDelay, "Input");
    // The filter counts towards the sum but is not a candidate for the dominant element.
    sumTimeConstants_ += 1.0 / (kTwoPi * device_.inputFilterFrequency);
  } else {
    systems_[0] = makeSystem({1.0}, {1.0}, device_.inputDelay, "Input");
  }

  // Demodulator: a cascade of identical first-order stages whose product has a DC
  // gain of 1/sqrt(2), except on input 3 where each stage passes DC unchanged.
  if (inputType == 1) {
    systems_[1] = makeSystem({1.0}, {1.0}, 0.0, "Demodulator");
  } else {
    const double tau = params_.demodTimeConstant;
    const auto order = static_cast<uint64_t>(std::max<int64_t>(params_.demodOrder, 0));
    // Order 4 gives 2^(-1/8), about 0.917 per stage, and 0.917^4 is 0.707. Order 0 is kept out of
    // the division.
    const double stageGain =
        (params_.inputSignal == 3 || order == 0) ? 1.0 : std::pow(2.0, -1.0 / (2.0 * static_cast<double>(order)));
    control::TransferFn demodulator = makeSystem({stageGain}, {tau, 1.0}, 0.0, "Demodulator");
    demodulator.power(order);
    // Set after the power, so the delay belongs to the cascade as a whole and not to one stage.
    demodulator.properties.delay = device_.demodulatorDelay;
    demodulator.properties.name = "Demodulator";
    systems_[1] = std::move(demodulator);
    // The sum grows by one stage's time constant whatever the order; the order matters only if
    // this element becomes dominant.
    offer(tau, tau, order);
  }

  // PID controller P + I/s + D·s/(Tf·s + 1), half a sample period late.
  const double tf = std::max(1.0 / (kTwoPi * device_.maxDerivativeBandwidth), params_.dLimitTimeConstant);
  const double p = params_.p;
  const double i = params_.i;
  const double d = params_.d;
  // The three terms are brought over the common denominator s·(Tf·s + 1). With P = 2, I = 10, D =
  // 0.3 and Tf = 0.1 the numerator is 0.5, 3, 10.
  systems_[2] = makeSystem({p * tf + d, p + i * tf, i}, {tf, 1.0, 0.0}, 0.5 / params_.rate, "PID");

  // Output stage.
  const int32_t outputType = getOutputSignalType(params_.outputSignal);
  const double harmonic = static_cast<double>(params_.demodHarmonic);
  switch (outputType) {
    case 0:
    case 4:
      systems_[3] = makeSystem({1.0}, {1.0}, device_.outputDelay, "Output");
      break;
    case 1:
      systems_[3] = makeSystem({harmonic}, {1.0}, device_.outputDelay + device_.outputExtraDelay, "Output");
      break;
    case 2: {
      // This reverses the sign of the whole loop; Fitter::initialGuess picks the sign of P from
      // the resulting gain.
      const double sign = (params_.inputSignal == 3 && params_.sameChannel) ? -1.0 : 1.0;
      systems_[3] = makeSystem({sign * harmonic}, {1.0}, device_.outputDelay + device_.outputExtraDelay, "Output");
      break;
    }
    case 3:
      systems_[3] = secondOrderLowPass(device_.outputFilterFrequency, device_.outputFilterDelay, "Output");
      break;
    // Output type 5, which one table lists, ends up here and passes without delay.
    default:
      systems_[3] = makeSystem({1.0}, {1.0}, 0.0, "Output");
      break;
  }

  // Device under test.
  const double gain = params_.dutGain;
  // One hertz of offset adds 360 degrees of phase per second, hence the factor in front of the
  // integrating DUTs.
  const double phaseGain = device_.invertPhase ? -360.0 : 360.0;
  const double delay = params_.dutDelay;
  switch (params_.dutSource) {
    case 0:
      systems_[4] = makeSystem({gain}, {1.0}, delay, "DUT");
      break;
    case 1: {
      const double tau = 1.0 / (kTwoPi * params_.dutBandwidth);
      systems_[4] = makeSystem({gain}, {tau, 1.0}, delay, "DUT");
      offer(tau, tau, 1);
      break;
    }
    case 2: {
      const double omega = kTwoPi * params_.dutBandwidth;
      systems_[4] =
          makeSystem({gain * omega * omega}, {1.0, 2.0 * params_.dutDamping * omega, omega * omega}, delay, "DUT");
      // The damping shapes the transfer function but does not enter the time constant offered.
      offer(1.0 / omega, 1.0 / omega, 2);
      break;
    }
    case 3: {
      // The half bandwidth of a resonator is f/(2Q), which gives Q/(π·f): Q = 1000 at 100 kHz is
      // 3.18 ms. With phaseGain·tau as numerator, the response well above that corner approaches
      // phaseGain/s, the pure integrator of case 4.
      const double tau = params_.dutQ / (std::numbers::pi * params_.dutCenterFrequency);
      systems_[4] = makeSystem({phaseGain * tau}, {tau, 1.0}, delay, "DUT");
      offer(tau, tau, 1);
      break;
    }
    case 4:
      systems_[4] = makeSystem({phaseGain}, {1.0, 0.0}, delay, "DUT");
      // A pole at 0 has no time constant to offer, so it is counted instead. This must follow the
      // demodulator's offer, which may reset the count.
      ++integratorCount_;
      break;
    case 5: {
      const double tau = 1.0 / (kTwoPi * params_.dutBandwidth);
      systems_[4] = makeSystem({360.0 * gain}, {tau, 1.0, 0.0}, delay, "DUT");
      ++integratorCount_;
      break;
    }
    case 6: {
      // The negated comparison also catches NaN. The change is made in the model's own parameters.
      if (!(params_.dutCenterFrequency > 0.0)) params_.dutCenterFrequency = kSmallestCenterFrequency;
      const double tau = params_.dutQ / (std::numbers::pi * params_.dutCenterFrequency);
      systems_[4] = makeSystem({gain}, {tau, 1.0}, delay, "DUT");
      offer(tau, tau, 1);
      break;
    }
    default:
      // The DUT gain is ignored here, but its delay still applies.
      systems_[4] = makeSystem({1.0}, {1.0}, delay, "DUT");
      break;
  }
}

// The sum always grows, while the dominant element changes only for a strictly larger constant, so
// a tie keeps the earlier one. A demodulator of 1e-4 s and order 4 followed by a 50 Hz first-order
// DUT (3.18e-3 s) ends with a sum of 3.28e-3 s and dominant order 1.
void PidModel::offer(double sum, double constant, uint64_t order) {
  sumTimeConstants_ += sum;
  if (constant > dominantTimeConstant_) {
    dominantTimeConstant_ = constant;
    dominantOrder_ = order;
    integratorCount_ = 0;
  }
}

PidInputSignalType_enum PidModel::getInputSignalType(int64_t index) const {
  const auto found = device_.inputSignalTypes.find(index);
  if (found == device_.inputSignalTypes.end()) {
    throw QZException("Invalid or not yet supported pid input signal index " + std::to_string(index) +
                      " for device type " + device_.deviceType + ".");
  }
  return found->second;
}

PidOutputSignalType_enum PidModel::getOutputSignalType(int64_t index) const {
  const auto found = device_.outputSignalTypes.find(index);
  if (found == device_.outputSignalTypes.end()) {
    throw QZException("Invalid or not yet supported pid output signal index " + std::to_string(index) +
                      " for device type " + device_.deviceType + ".");
  }
  return found->second;
}

const control::TransferFn& PidModel::getSystemByIdx(uint64_t index) const {
  if (index >= kSystemCount) throw QZException("Unknown system index in PID model.");
  return systems_[index];
}

// Both ends are inclusive and may run past the ring: 2 to 6 visits 2, 3, 4, 0, 1. If last is below
// first, the product is unity.
control::TransferFn PidModel::series(int64_t first, int64_t last) const {
  control::TransferFn product = unity();
  for (int64_t k = first; k <= last; ++k) product = control::mult(product, systems_[ringIndex(k)]);
  return product;
}

// The forward path starts after the tfInput system and ends with the tfOutput system. For 1 and 3
// it is 2, 3; for 3 and 1 it wraps through 4, 0, 1. Equal indices take the full ring.
control::TransferFn PidModel::forwardPath(bool wholeLoop) const {
  if (wholeLoop) return series(2, 6);
  const int64_t a = ringIndex(params_.tfInput);
  const int64_t b = ringIndex(params_.tfOutput);
  return series(a + 1, a < b ? b : b + 5);
}

// This covers the systems forwardPath leaves out, so each is in exactly one path and the total
// delay does not depend on the cut. For 1 and 3 it is 4, 0, 1; for 3 and 1 it is 2, 3; equal
// indices leave an empty range, hence unity.
control::TransferFn PidModel::feedbackPath(bool wholeLoop) const {
  if (wholeLoop) return unity();
  const int64_t a = ringIndex(params_.tfInput);
  const int64_t b = ringIndex(params_.tfOutput);
  return series(a < b ? b + 1 : b + 6, a + 5);
}

namespace {

// The row order defines the layout of gain vectors, and both functions below walk it, so they stay
// inverse to each other. Mode 9 gives P, then the derivative-filter time constant.
constexpr std::array<std::pair<int64_t, double AdvisorParams::*>, 4> kModeGains{{
    {kModeP, &AdvisorParams::p},
    {kModeI, &AdvisorParams::i},
    {kModeD, &AdvisorParams::d},
    {kModeDLimit, &AdvisorParams::dLimitTimeConstant},
}};

}  // namespace

std::vector<double> gainsOfMode(const AdvisorParams& params, int64_t mode) {
  std::vector<double> gains;
  for (const auto& [bit, member] : kModeGains) {
    if ((mode & bit) != 0) gains.push_back(params.*member);
  }
  return gains;
}

void setGainsOfMode(AdvisorParams& params, int64_t mode, const std::vector<double>& values) {
  size_t next = 0;
  for (const auto& [bit, member] : kModeGains) {
    if ((mode & bit) == 0) continue;
    // A short vector leaves the remaining selected gains as they were; surplus values are ignored.
    if (next == values.size()) return;
    params.*member = values[next++];
  }
}

std::pair<double, double> derivativeLimitInterval(double maxRate) {
  // Both ends scale with the sample period: a rate of 14062500 gives about 1.03e-7 s to 2.33e-3 s.
  return {1.4426950408889 / maxRate, 32767.499997457 / maxRate};
}

}  // namespace detail

namespace {

constexpr double kPllMaxCode = 131071.0;  // 2^17 - 1
constexpr double kSmallestGain = 1e-20;

// One range of a quantiser: values up to `upper` (inclusive or not) become
// multiple·round(v·scale/multiple)/scale.
struct QuantizerBand {
  // The step of a band is multiple/scale.
  double multiple;
  double scale;
  double upper;
  bool inclusive;
};

// Values below 1e-20 become 0, values below the smallest step that step, values
// above the last band the saturation value.
double quantize(double& value, double smallestStep, std::initializer_list<QuantizerBand> bands,
                double saturation) {
  // Negative values fall in here as well and become 0. The argument is changed in place and also
  // returned.
  if (value < kSmallestGain) {
    value = 0.0;
    return value;
  }
  // Rounding could turn a small gain into 0; raising it to one step keeps it active.
  if (value < smallestStep) {
    value = smallestStep;
    return value;
  }
  // Bands must be listed by rising upper limit, since the first match wins. NaN matches none and
  // ends at the saturation value.
  for (const QuantizerBand& band : bands) {
    if (band.inclusive ? value <= band.upper : value < band.upper) {
      value = band.multiple * roundAway(value * band.scale / band.multiple) / band.scale;
      return value;
    }
  }
  value = saturation;
  return value;
}

}  // namespace

double quantizePllP(double& value) {
  constexpr double k = 920.35;
  // Steps are 1/k up to about 142.4 and 256/k above. A value of 200 gives 200·k/256 = 719.02,
  // rounds to 719 and becomes 199.99.
  return quantize(value, 1.0 / k, {{1.0, k, kPllMaxCode / k, true}, {256.0, k, 256.0 * kPllMaxCode / k, true}},
                  256.0 * kPllMaxCode / k);
}

double quantizePllI(double& value) {
  constexpr double k = 1.02322;
  constexpr double fine = 65536.0 * k;
  // The fine band ends at 2/k, itself a point of the next grid, so the bands join without a gap. A
  // value of 3 lies in the second band: 3·k = 3.07 rounds to 3 and gives 2.93.
  return quantize(value, 1.0 / fine,
                  {{1.0, fine, 131072.0 / fine, false},
                   {1.0, k, kPllMaxCode / k, true},
                   {64.0, k, 64.0 * kPllMaxCode / k, false}},
                  64.0 * kPllMaxCode / k);
}

double quantizePllD(double& value) {
  constexpr double k = 6.7815271e9;
  // Fine steps reach up to 256/k, about 3.8e-8; values above about 1.93e-5 saturate, as there is
  // no coarser band.
  constexpr double fine = 256.0 * k;
  return quantize(value, 1.0 / fine, {{1.0, fine, 65536.0 / fine, false}, {1.0, k, kPllMaxCode / k, true}},
                  kPllMaxCode / k);
}

}  // namespace vorlix
