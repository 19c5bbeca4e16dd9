/*
 * Checks the loop model from the constants of an instrument family up to the closed ring. The
 * model tests pick a family by name, build a PidModel from it and an AdvisorParams, and compare
 * coefficients, delays and gains with values worked out beside the check. Expected delays mostly
 * come from the same DeviceParams the model was given, so they show which delay was chosen and not
 * its size. Polynomials hold the highest power of s first, so the last element is the constant
 * term. The final part runs the PLL gain quantisers through one table of inputs and results.
 */
#include "modules/pid_advisor/pid_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"
#include "foundation/testsupport/log_messages.h"

namespace vorlix::detail {
namespace {

// Turns a corner frequency f in Hz into a time constant, 1 / (kTwoPi * f): 1000 Hz gives about 159
// µs.
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Starts from a blank set each time, so nothing carries over between calls. The name must be a
// known one, since setDeviceType throws otherwise.
DeviceParams device(const std::string& type) {
  DeviceParams params;
  params.setDeviceType(type);
  return params;
}

// ---------------------------------------------------------------------------
// Device type rules

struct TypeCase {
  std::string name;
  double maxRate;  // tells the sets apart
};

class DeviceTypeRule : public ::testing::TestWithParam<TypeCase> {};

TEST_P(DeviceTypeRule, SelectsTheSetOfTheFirstMatchingRule) {
  const DeviceParams params = device(GetParam().name);
  EXPECT_EQ(GetParam().maxRate, params.maxRate);
  // The name is kept as it was given: "tamberpll" selects the PLL set but stays in lower case.
  EXPECT_EQ(GetParam().name, params.deviceType);
  EXPECT_FALSE(params.inputSignalTypes.empty());
}

// Both spellings of TamberPLL must give 35e6 / 19 and not 426000, which proves that the PLL rule
// is tried before the general Tamber prefix that would match them too.
INSTANTIATE_TEST_SUITE_P(Names, DeviceTypeRule,
                         ::testing::Values(TypeCase{"VeskLI", 14062500}, TypeCase{"LornLI", 15e6 / 7.0},
                                           TypeCase{"TamberPLL", 35e6 / 19.0}, TypeCase{"tamberpll", 35e6 / 19.0},
                                           TypeCase{"TamberLI", 426000}, TypeCase{"tamberis", 426000},
                                           TypeCase{"TAMBERIS", 426000}, TypeCase{"default", 426000}));

TEST(DeviceType, UnknownNameLogsThrowsAndKeepsThePreviousNumbers) {
  // The names probe the edges of the rules: wrong case for the two case-sensitive prefixes, an
  // empty name, a known prefix that is not at the start, and DEFAULT with an extra letter, which
  // fails because that word must match as a whole.
  for (const std::string name : {"veskli", "lornli", "", "XVeskLI", "DEFAULTS"}) {
    testing::LogMessages log;
    // Loads a valid set first, so that the numbers left over after the failed change can be
    // recognised by 14062500 further down.
    DeviceParams params = device("VeskLI");
    VORLIX_EXPECT_THROW_TEXT(params.setDeviceType(name), QZAPIException, "Unknown device type.");
    EXPECT_TRUE(log.contains("error", "Device has unknown device type '" + name + "'.")) << name;
    EXPECT_EQ(name, params.deviceType);
    EXPECT_TRUE(params.inputSignalTypes.empty());
    EXPECT_TRUE(params.outputSignalTypes.empty());
    EXPECT_EQ(14062500, params.maxRate);
    // Every model now fails on its input index.
    VORLIX_EXPECT_THROW_TEXT(PidModel(params, AdvisorParams{}), QZException,
                             "Invalid or not yet supported pid input signal index 0 for device type " + name + ".");
  }
}

TEST(DeviceType, TamberPllTakesOnlyInputThreeAndOutputZero) {
  const DeviceParams params = device("TamberPLL");
  AdvisorParams advisor;
  advisor.inputSignal = 3;
  advisor.outputSignal = 0;
  EXPECT_NO_THROW(PidModel(params, advisor));
  advisor.inputSignal = 0;
  VORLIX_EXPECT_THROW_TEXT(PidModel(params, advisor), QZException,
                           "Invalid or not yet supported pid input signal index 0 for device type TamberPLL.");
  // Input 3 is restored first, so that the output index is the only thing left that can be
  // refused.
  advisor.inputSignal = 3;
  advisor.outputSignal = 1;
  VORLIX_EXPECT_THROW_TEXT(PidModel(params, advisor), QZException,
                           "Invalid or not yet supported pid output signal index 1 for device type TamberPLL.");
}

// ---------------------------------------------------------------------------
// The systems

TEST(PidModelSystems, DemodulatorGainDependsOnTheInput) {
  const DeviceParams vesk = device("VeskLI");
  AdvisorParams params;
  params.demodOrder = 4;
  params.inputSignal = 3;
  PidModel onThree(vesk, params);
  // Input 3 passes with gain 1, whereas input 0 further down is scaled by 1/√2.
  EXPECT_NEAR(1.0, onThree.getSystemByIdx(1).dcGain(), 1e-12);
  EXPECT_EQ(vesk.demodulatorDelay, onThree.getSystemByIdx(1).properties.delay);
  EXPECT_EQ("Demodulator", onThree.getSystemByIdx(1).properties.name);

  params.inputSignal = 0;
  PidModel onZero(vesk, params);
  EXPECT_NEAR(1.0 / std::sqrt(2.0), onZero.getSystemByIdx(1).dcGain(), 1e-12);
  // The highest coefficient of the numerator is the fourth power of the stage gain.
  const auto& numerator = onZero.getSystemByIdx(1).numerator;
  // Each of the four filter stages carries 2^(-1/8), about 0.917, and four of them multiply to
  // 2^(-1/2), about 0.707, the DC gain checked above.
  EXPECT_NEAR(std::pow(std::pow(2.0, -1.0 / 8.0), 4), numerator.back(), 1e-12);
  EXPECT_EQ(4u, onZero.dominantOrder());
  // The demodulator's 100 µs is the largest time constant offered here, because the default DUT
  // source 0 has none of its own. That is why its filter order is the dominant one.
  EXPECT_DOUBLE_EQ(params.demodTimeConstant, onZero.dominantTimeConstant());
}

TEST(PidModelSystems, FilteredInputBypassesTheDemodulator) {
  const DeviceParams vesk = device("VeskLI");
  AdvisorParams params;
  params.inputSignal = 4;  // input type 1 on Vesk
  PidModel model(vesk, params);
  const auto& demodulator = model.getSystemByIdx(1);
  // Numerator and denominator of 1 with no delay make the stage neutral in the series product, so
  // the ring still has five systems.
  EXPECT_EQ(std::vector<double>{1.0}, demodulator.numerator);
  EXPECT_EQ(std::vector<double>{1.0}, demodulator.denominator);
  EXPECT_EQ(0.0, demodulator.properties.delay);
  // The filter is of second order but its time constant counts once, and the bypassed
  // demodulator's 100 µs does not enter the sum.
  EXPECT_DOUBLE_EQ(1.0 / (kTwoPi * vesk.inputFilterFrequency), model.sumTimeConstants());
  EXPECT_EQ(vesk.inputFilterDelay, model.getSystemByIdx(0).properties.delay);
  EXPECT_NEAR(1.0, model.getSystemByIdx(0).dcGain(), 1e-12);
}

TEST(PidModelSystems, DerivativeFilterIsBoundedByTheDevice) {
  const DeviceParams vesk = device("VeskLI");
  AdvisorParams params;
  params.p = 2.0;
  params.i = 3.0;
  params.d = 5.0;
  params.rate = 1000.0;
  // The shortest derivative filter the device allows, written out from 14 MHz so that the model's
  // own bound is checked against an independent number.
  const double fastest = 1.0 / (kTwoPi * 14000000.0);
  EXPECT_NEAR(1.1368e-8, fastest, 1e-12);
  // A limit of 0 is raised to the device bound of about 11.4 ns, while 1 ms is slower than the
  // bound and is used as it is.
  for (const double limit : {0.0, 1e-3}) {
    params.dLimitTimeConstant = limit;
    const double tf = std::max(fastest, limit);
    const PidModel model(vesk, params);
    const auto& pid = model.getSystemByIdx(2);
    ASSERT_EQ(3u, pid.numerator.size());
    // P + I/s + D·s/(tf·s + 1) over the common denominator tf·s² + s gives the numerator (P·tf +
    // D)s² + (P + I·tf)s + I. With tf = 1 ms that is 5.002, 2.003 and 3.
    EXPECT_DOUBLE_EQ(2.0 * tf + 5.0, pid.numerator[0]);
    EXPECT_DOUBLE_EQ(2.0 + 3.0 * tf, pid.numerator[1]);
    EXPECT_DOUBLE_EQ(3.0, pid.numerator[2]);
    EXPECT_EQ((std::vector<double>{tf, 1.0, 0.0}), pid.denominator);
    // The PID delays by half a sampling period: 0.5 / 1000 Hz is 0.5 ms.
    EXPECT_DOUBLE_EQ(0.5e-3, pid.properties.delay);
  }
}

TEST(PidModelSystems, OutputStages) {
  const DeviceParams vesk = device("VeskLI");
  struct Case {
    int64_t output;
    int64_t input;
    bool sameChannel;
    double dcGain;
    double delay;
  };
  const double plain = vesk.outputDelay;
  // Added in a fixed order because the delays are compared exactly, without a tolerance.
  const double extra = vesk.outputDelay + vesk.outputExtraDelay;
  // With harmonic 3, outputs 2 and 3 have gain 3 and the longer delay. The sign turns negative
  // only when output 3 meets both input 3 and sameChannel; the two rows after it drop one
  // condition each and stay positive. Output 5 uses the output filter's delay alone, and the
  // remaining rows ignore the harmonic.
  for (const Case& c : {Case{0, 0, false, 1.0, plain}, Case{2, 0, false, 3.0, extra}, Case{3, 3, true, -3.0, extra},
                        Case{3, 3, false, 3.0, extra}, Case{3, 0, true, 3.0, extra},
                        Case{5, 0, false, 1.0, vesk.outputFilterDelay}, Case{7, 0, false, 1.0, plain},
                        Case{11, 0, false, 1.0, plain}}) {
    AdvisorParams params;
    params.outputSignal = c.output;
    params.inputSignal = c.input;
    params.sameChannel = c.sameChannel;
    params.demodHarmonic = 3;
    const PidModel model(vesk, params);
    const auto& output = model.getSystemByIdx(3);
    EXPECT_NEAR(c.dcGain, output.dcGain(), 1e-12) << c.output;
    EXPECT_EQ(c.delay, output.properties.delay) << c.output;
  }
  AdvisorParams params;
  params.outputSignal = 4;  // not in the Vesk table
  VORLIX_EXPECT_THROW_TEXT(PidModel(vesk, params), QZException,
                           "Invalid or not yet supported pid output signal index 4 for device type VeskLI.");
}

TEST(PidModelSystems, DeviceUnderTestModelsAndBookkeeping) {
  const DeviceParams vesk = device("VeskLI");  // invertPhase
  const double tauDemod = AdvisorParams{}.demodTimeConstant;
  struct Case {
    int64_t source;
    std::vector<double> numerator;
    std::vector<double> denominator;
    uint64_t integrators;
    uint64_t dominantOrder;
  };
  // Fast enough that the demodulator stays dominant.
  const double tauBw = 1.0 / (kTwoPi * 1e5);
  // Q / (π·f) with the default Q of 10 and centre of 100 kHz is about 31.8 µs. Together with tauBw
  // at 1.6 µs it stays below the demodulator's 100 µs, as the cases need.
  const double tauRes = 10.0 / (std::numbers::pi * 100000.0);
  // Gain 2 shows which models use it: sources 3 and 4 give a bare -360, source 5 gives 360 · 2
  // with a positive sign even on this inverting device, and source 9 falls back to unity. Sources
  // 4 and 5 end their denominator in 0, a pole at s = 0.
  for (const Case& c : std::vector<Case>{
           {0, {2.0}, {1.0}, 0, 4},
           {1, {0.0, 2.0}, {tauBw, 1.0}, 0, 4},
           {3, {0.0, -360.0 * tauRes}, {tauRes, 1.0}, 0, 4},
           {4, {0.0, -360.0}, {1.0, 0.0}, 1, 4},
           {5, {0.0, 0.0, 720.0}, {tauBw, 1.0, 0.0}, 1, 4},
           {6, {0.0, 2.0}, {tauRes, 1.0}, 0, 4},
           {9, {1.0}, {1.0}, 0, 4},
       }) {
    AdvisorParams params;
    params.dutSource = c.source;
    params.dutGain = 2.0;
    params.dutDelay = 1e-5;
    params.dutBandwidth = 1e5;
    const PidModel model(vesk, params);
    const auto& dut = model.getSystemByIdx(4);
    // Stops the test on a size mismatch, because the loop below indexes the model's numerator by
    // the expected size.
    ASSERT_EQ(c.numerator.size(), dut.numerator.size()) << c.source;
    for (size_t k = 0; k < c.numerator.size(); ++k) EXPECT_DOUBLE_EQ(c.numerator[k], dut.numerator[k]) << c.source;
    for (size_t k = 0; k < c.denominator.size(); ++k) {
      EXPECT_DOUBLE_EQ(c.denominator[k], dut.denominator[k]) << c.source;
    }
    // The delay applies to every source in the table, including the unity fallback.
    EXPECT_EQ(1e-5, dut.properties.delay);
    EXPECT_EQ(c.integrators, model.integratorCount()) << c.source;
    EXPECT_EQ(c.dominantOrder, model.dominantOrder()) << c.source;
    EXPECT_DOUBLE_EQ(tauDemod, model.dominantTimeConstant()) << c.source;
  }

  // A slow second-order DUT becomes dominant with its order.
  AdvisorParams slow;
  slow.dutSource = 2;
  slow.dutBandwidth = 1000.0;
  const PidModel second(vesk, slow);
  EXPECT_EQ(2u, second.dominantOrder());
  EXPECT_DOUBLE_EQ(1.0 / (kTwoPi * 1000.0), second.dominantTimeConstant());
  // About 100 µs + 159 µs = 259 µs. The second-order DUT adds its time constant once.
  EXPECT_DOUBLE_EQ(tauDemod + 1.0 / (kTwoPi * 1000.0), second.sumTimeConstants());

  // A resonator without resonance frequency is modelled at 1e-6 Hz.
  AdvisorParams resonator;
  resonator.dutSource = 6;
  resonator.dutCenterFrequency = 0.0;
  const PidModel amplitude(vesk, resonator);
  EXPECT_DOUBLE_EQ(10.0 / (std::numbers::pi * 1e-6), amplitude.dominantTimeConstant());
  // The replacement is made in the model's own copy of the parameters, which params() returns; the
  // caller's block keeps its 0.
  EXPECT_EQ(1e-6, amplitude.params().dutCenterFrequency);

  // The PLL model's sign follows the device.
  AdvisorParams pll;
  pll.dutSource = 4;
  // TamberPLL has no input 0, so the default input would throw before the sign could be checked.
  pll.inputSignal = 3;
  EXPECT_EQ(360.0, PidModel(device("TamberPLL"), pll).getSystemByIdx(4).numerator.back());
}

// ---------------------------------------------------------------------------
// Paths around the ring

TEST(PidModelPaths, RunsOfSystemsBetweenThePoints) {
  const DeviceParams vesk = device("VeskLI");
  AdvisorParams params;
  params.inputSignal = 3;  // demodulator gain 1
  params.outputSignal = 2;
  params.demodHarmonic = 3;  // Output gain 3
  params.dutGain = 5.0;      // DUT gain 5: each system's delay and gain tell it apart
  params.dutDelay = 1e-3;
  const PidModel model(vesk, params);
  const double input = vesk.inputDelay;
  const double demod = vesk.demodulatorDelay;
  // Half a sampling period at the default rate of 14.06 MHz, about 36 ns.
  const double pid = 0.5 / params.rate;
  const double output = vesk.outputDelay + vesk.outputExtraDelay;
  const double dut = 1e-3;

  struct Case {
    int64_t a;
    int64_t b;
    double forwardDelay;
    double feedbackDelay;
    double feedbackGain;  // DC gain of the feedback path without PID
  };
  // Point 1 lies after the demodulator and point 3 after the output stage. From 1 to 3 the forward
  // path is PID and Output, and the rest of the ring is feedback. Equal points put the whole ring
  // forward and leave unity. Points wrap modulo 5, negative ones too: 6 and -4 act as 1, 8 and -2
  // as 3.
  for (const Case& c : {Case{1, 1, pid + output + dut + input + demod, 0.0, 1.0},
                        Case{1, 3, pid + output, dut + input + demod, 5.0},
                        Case{3, 1, dut + input + demod, pid + output, 0.0},
                        Case{6, 8, pid + output, dut + input + demod, 5.0},
                        Case{-4, -2, pid + output, dut + input + demod, 5.0}}) {
    params.tfInput = c.a;
    params.tfOutput = c.b;
    const PidModel pathModel(vesk, params);
    const control::TransferFn forward = pathModel.forwardPath(false);
    const control::TransferFn feedback = pathModel.feedbackPath(false);
    EXPECT_NEAR(c.forwardDelay, forward.properties.delay, 1e-15) << c.a << "," << c.b;
    EXPECT_NEAR(c.feedbackDelay, feedback.properties.delay, 1e-15) << c.a << "," << c.b;
    EXPECT_TRUE(forward.properties.name.empty());
    // A 0 marks a feedback path that contains the PID, whose integrator leaves no finite DC gain
    // to compare.
    if (c.feedbackGain != 0.0) {
      EXPECT_NEAR(c.feedbackGain, feedback.dcGain(), 1e-9) << c.a << "," << c.b;
    }
  }
  const control::TransferFn ring = model.forwardPath(true);
  EXPECT_NEAR(pid + output + dut + input + demod, ring.properties.delay, 1e-15);
  EXPECT_EQ(std::vector<double>{1.0}, model.feedbackPath(true).numerator);
  EXPECT_EQ(std::vector<double>{1.0}, model.feedbackPath(true).denominator);
}

TEST(PidModelPaths, SystemIndexAboveFourThrows) {
  const PidModel model(device("VeskLI"), AdvisorParams{});
  EXPECT_EQ("DUT", model.getSystemByIdx(4).properties.name);
  VORLIX_EXPECT_THROW_TEXT(model.getSystemByIdx(5), QZException, "Unknown system index in PID model.");
}

// ---------------------------------------------------------------------------
// Quantisers

struct QuantizeCase {
  double (*quantize)(double&);
  double in;
  double out;
};

class PllQuantizer : public ::testing::TestWithParam<QuantizeCase> {};

TEST_P(PllQuantizer, RoundsToTheHardwareSteps) {
  // A copy is needed because the quantiser writes its result back through the reference.
  double value = GetParam().in;
  const double returned = GetParam().quantize(value);
  EXPECT_DOUBLE_EQ(GetParam().out, value) << GetParam().in;
  EXPECT_EQ(value, returned);
}

// Steps per unit of gain: a P gain of 0.5 is 460.175 steps, rounds to 460 and reads back as about
// 0.4998.
constexpr double kP = 920.35;
constexpr double kI = 1.02322;
constexpr double kD = 6.7815271e9;
// The largest number of steps in a range. Above it a coarser step takes over, or the value is
// capped if there is none.
constexpr double kN = 131071.0;

INSTANTIATE_TEST_SUITE_P(
    Ranges, PllQuantizer,
    ::testing::Values(
        QuantizeCase{quantizePllP, -1.0, 0.0}, QuantizeCase{quantizePllP, 1e-21, 0.0},
        QuantizeCase{quantizePllP, 1e-4, 1.0 / kP}, QuantizeCase{quantizePllP, 0.5, std::round(0.5 * kP) / kP},
        QuantizeCase{quantizePllP, kN / kP, kN / kP},
        QuantizeCase{quantizePllP, 1000.0, 256.0 * std::round(1000.0 * kP / 256.0) / kP},
        QuantizeCase{quantizePllP, 1e9, 256.0 * kN / kP}, QuantizeCase{quantizePllI, 0.0, 0.0},
        QuantizeCase{quantizePllI, 1e-7, 1.0 / (65536.0 * kI)},
        QuantizeCase{quantizePllI, 1.5, std::round(1.5 * 65536.0 * kI) / (65536.0 * kI)},
        QuantizeCase{quantizePllI, 100.4, std::round(100.4 * kI) / kI},
        QuantizeCase{quantizePllI, 1e6, 64.0 * std::round(1e6 * kI / 64.0) / kI},
        QuantizeCase{quantizePllI, 1e9, 64.0 * kN / kI}, QuantizeCase{quantizePllD, -5.0, 0.0},
        QuantizeCase{quantizePllD, 1e-14, 1.0 / (256.0 * kD)},
        QuantizeCase{quantizePllD, 1e-8, std::round(1e-8 * 256.0 * kD) / (256.0 * kD)},
        QuantizeCase{quantizePllD, 1e-6, std::round(1e-6 * kD) / kD}, QuantizeCase{quantizePllD, 1.0, kN / kD}));

}  // namespace
}  // namespace vorlix::detail
