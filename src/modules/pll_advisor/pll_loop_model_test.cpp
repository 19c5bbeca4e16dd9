#include "modules/pll_advisor/pll_loop_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix {
namespace {

using ::testing::ElementsAre;

constexpr double kPi = std::numbers::pi;
const double kMinus3dB = std::pow(10.0, -0.15);

double wrapToPi(double phase) { return std::remainder(phase, 2 * kPi); }

// ---------------------------------------------------------------------------
// The blocks of the model

struct RateCase {
  uint64_t rateIndex;
  size_t delaySamples;
};

class PllLoopModelRate : public ::testing::TestWithParam<RateCase> {};

// The delay is ceil(25/2^i) + 2 samples at fs = 14062500/2^i, and every block
// runs at that rate.
TEST_P(PllLoopModelRate, DelayAndSampleRateFollowTheRateIndex) {
  const PllLoopModel model(1.0, 0.0, 0.0, 1, 1000.0, GetParam().rateIndex);
  const double fs = 14062500.0 / std::pow(2.0, static_cast<double>(GetParam().rateIndex));
  EXPECT_EQ(model.sampleRate(), fs);
  std::vector<double> numerator(GetParam().delaySamples, 0.0);
  numerator.push_back(1.0);
  std::vector<double> denominator(GetParam().delaySamples + 1, 0.0);
  denominator.front() = 1.0;
  EXPECT_EQ(model.delay().numerator, numerator);
  EXPECT_EQ(model.delay().denominator, denominator);
  for (const DiscreteTransferFn* fn : {&model.delay(), &model.filterStage(), &model.filter(), &model.controller(),
                                       &model.nco(), &model.openLoop(), &model.closedLoop()}) {
    EXPECT_EQ(fn->sampleTime, 1.0 / fs);
  }
  EXPECT_THAT(model.nco().numerator, ElementsAre(2.0 / fs, 0.0));
  EXPECT_THAT(model.nco().denominator, ElementsAre(1.0, -1.0));
}

INSTANTIATE_TEST_SUITE_P(RateIndices, PllLoopModelRate,
                         ::testing::Values(RateCase{0, 27}, RateCase{1, 15}, RateCase{2, 9}, RateCase{3, 6},
                                           RateCase{4, 4}, RateCase{5, 3}, RateCase{6, 3}, RateCase{7, 3}));

// The four controller forms, chosen by exact zero tests of ki and kd, with ki
// scaled up and kd down by 2^rateIndex (here 4).
TEST(PllLoopModel, ControllerFormsFollowZeroAndNonZeroGains) {
  struct Case {
    double ki, kd;
    std::vector<double> numerator, denominator;
  };
  const double kp = 3.0;
  const Case cases[] = {
      {0.0, 0.0, {3.0}, {1.0}},
      {-0.0, 8.0, {2.0 + kp, -2.0}, {1.0, 0.0}},
      {0.5, 0.0, {kp + 2.0, -kp}, {1.0, -1.0}},
      {0.5, 8.0, {kp + 2.0 + 2.0, -kp - 4.0, 2.0}, {1.0, -1.0, 0.0}},
      // The smallest gains are not zero.
      {5e-324, 0.0, {kp + 4 * 5e-324, -kp}, {1.0, -1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ki " << c.ki << " kd " << c.kd);
    const PllLoopModel model(kp, c.ki, c.kd, 1, 1000.0, 2);
    EXPECT_EQ(model.controller().numerator, c.numerator);
    EXPECT_EQ(model.controller().denominator, c.denominator);
  }
}

// Each stage has unit gain at DC; `order` stages have their half-power point at
// the demodulator bandwidth; multiplied out, they are the stage to the power of
// the order; order 0 is no filter at all.
TEST(PllLoopModel, FilterCascadeHasItsBandwidth) {
  const PllLoopModel none(1.0, 0.0, 0.0, 0, 1000.0, 0);
  EXPECT_THAT(none.filter().numerator, ElementsAre(1.0));
  EXPECT_THAT(none.filter().denominator, ElementsAre(1.0));
  for (uint64_t order = 1; order <= 8; ++order) {
    SCOPED_TRACE(order);
    const PllLoopModel model(1.0, 0.0, 0.0, order, 1000.0, 0);
    EXPECT_NEAR(std::abs(evaluateTransferFn(model.filterStage(), 0.0)), 1.0, 1e-12);
    const std::vector<TransferFnFactor> cascade{{model.filterStage(), order}};
    EXPECT_NEAR(factorProductAt(cascade, 1000.0).magnitude, std::sqrt(0.5), 1e-4);
    // At a rate near the bandwidth the multiplied-out form keeps its digits.
    const PllLoopModel slow(1.0, 0.0, 0.0, order, 5000.0, 7);
    EXPECT_EQ(slow.filter().numerator.size(), order + 1);
    const std::vector<TransferFnFactor> slowCascade{{slow.filterStage(), order}};
    for (const double f : {10.0, 3000.0, 20000.0}) {
      const MagnitudePhase at = factorProductAt(slowCascade, f);
      const std::complex<double> direct = evaluateTransferFn(slow.filter(), f);
      EXPECT_NEAR(std::abs(direct) / at.magnitude, 1.0, 1e-6) << f;
      EXPECT_NEAR(wrapToPi(std::arg(direct) - at.phase), 0.0, 1e-6) << f;
    }
  }
}

TEST(PllLoopModel, OrdersAboveEightAreRefused) {
  for (const uint64_t order : {uint64_t{9}, static_cast<uint64_t>(-1)}) {
    VORLIX_EXPECT_THROW_TEXT(PllLoopModel(1.0, 0.0, 0.0, order, 1000.0, 0), QZAPIException,
                             "Illegal order for demodulator.");
  }
}

// ---------------------------------------------------------------------------
// Transfer functions

TEST(DiscreteTransferFn, NormalizeAndCloseTheLoop) {
  struct Case {
    DiscreteTransferFn in;
    std::vector<double> numerator, denominator;
  };
  const Case cases[] = {
      // The shorter side is padded at its front.
      {{{2.0}, {1.0, -1.0}}, {0.0, 2.0}, {1.0, -1.0}},
      // Positions where both are zero go at both ends, not in the middle.
      {{{0.0, 0.0, 1.0, 0.0, 0.0}, {0.0, 1.0, 0.0, 2.0, 0.0}}, {0.0, 1.0, 0.0}, {1.0, 0.0, 2.0}},
      {{{0.0}, {0.0}}, {}, {}},
  };
  for (const Case& c : cases) {
    DiscreteTransferFn tf = c.in;
    normalizeTransferFn(tf);
    EXPECT_EQ(tf.numerator, c.numerator);
    EXPECT_EQ(tf.denominator, c.denominator);
  }
  // N/D becomes N/(D + N): an integrator z^-1/(1 - z^-1) closes to z^-1.
  DiscreteTransferFn integrator{{0.0, 1.0}, {1.0, -1.0}, 0.5};
  closeLoop(integrator);
  EXPECT_THAT(integrator.numerator, ElementsAre(0.0, 1.0));
  EXPECT_THAT(integrator.denominator, ElementsAre(1.0, 0.0));
  EXPECT_EQ(integrator.sampleTime, 0.5);
}

// Values on the unit circle: a pure delay keeps magnitude 1 (however many
// samples), a first-order stage matches its closed form.
TEST(DiscreteTransferFn, EvaluatesOnTheUnitCircle) {
  const PllLoopModel model(1.0, 0.0, 0.0, 1, 20000.0, 0);
  const double ts = 1.0 / model.sampleRate();
  for (const double f : {0.0, 0.1, 1234.5, 1e5, 3e6, 7e6}) {
    SCOPED_TRACE(f);
    const std::complex<double> delay = evaluateTransferFn(model.delay(), f);
    EXPECT_NEAR(std::abs(delay), 1.0, 1e-12);
    EXPECT_NEAR(wrapToPi(std::arg(delay) + 2 * kPi * f * 27 * ts), 0.0, 1e-9);
    const double g = model.filterStage().numerator[0];
    const std::complex<double> w = std::polar(1.0, -2 * kPi * f * ts);
    const std::complex<double> expected = g / (1.0 - (1.0 - g) * w);
    EXPECT_NEAR(std::abs(evaluateTransferFn(model.filterStage(), f) - expected), 0.0, 1e-12);
  }
  EXPECT_THAT(frequencyResponse(model.delay(), {0.0, 0.0}), ElementsAre(1.0, 1.0));
}

// The product of the factors equals the multiplied-out open loop, and the
// closed-loop point of that product equals the multiplied-out closed loop: the
// two roads through the model agree (to the digits the multiplied-out filter
// keeps near DC).
TEST(DiscreteTransferFn, FactorProductAgreesWithTheMultipliedOutLoop) {
  const PllLoopModel model(-180.0, -1.0e-3, -0.5, 2, 30000.0, 3);
  const std::vector<double> grid{100.0, 5e3, 2e4, 8e4, 4e5};
  const MagnitudePhaseResponse product = factorProductResponse(model.loopFactors(), grid);
  ASSERT_EQ(product.magnitude.size(), grid.size());
  for (size_t i = 0; i < grid.size(); ++i) {
    SCOPED_TRACE(grid[i]);
    const std::complex<double> open = evaluateTransferFn(model.openLoop(), grid[i]);
    EXPECT_NEAR(product.magnitude[i] / std::abs(open), 1.0, 1e-5);
    EXPECT_NEAR(wrapToPi(product.phase[i] - std::arg(open)), 0.0, 1e-5);
    const MagnitudePhase at = factorProductAt(model.loopFactors(), grid[i]);
    EXPECT_EQ(at.magnitude, product.magnitude[i]);
    EXPECT_EQ(at.phase, product.phase[i]);
    const MagnitudePhase closed = closedLoopPoint(at.magnitude, at.phase);
    const std::complex<double> direct = evaluateTransferFn(model.closedLoop(), grid[i]);
    EXPECT_NEAR(closed.magnitude / std::abs(direct), 1.0, 1e-5);
    EXPECT_NEAR(wrapToPi(closed.phase - std::arg(direct)), 0.0, 1e-5);
    const std::complex<double> response = closedLoopResponse(model.loopFactors(), {grid[i]}).front();
    EXPECT_NEAR(std::abs(response), closed.magnitude, 1e-12);
    EXPECT_NEAR(std::arg(response), closed.phase, 1e-12);
  }
}

// A factor's phase is its principal value times its exponent: never unwrapped,
// so the 27-sample delay stays within ±π; exponent 0 contributes nothing.
TEST(DiscreteTransferFn, FactorPhasesAreNotUnwrapped) {
  const PllLoopModel model(1.0, 0.0, 0.0, 0, 1000.0, 0);
  const std::vector<TransferFnFactor> delay{{model.delay(), 1}};
  const MagnitudePhaseResponse response = factorProductResponse(delay, {1e5, 3e5, 6e5});
  for (const double phase : response.phase) {
    EXPECT_GE(phase, -kPi);
    EXPECT_LE(phase, kPi);
  }
  const std::vector<TransferFnFactor> squared{{model.filterStage(), 2}, {model.nco(), 0}};
  const MagnitudePhase at = factorProductAt(squared, 1000.0);
  const std::complex<double> stage = evaluateTransferFn(model.filterStage(), 1000.0);
  EXPECT_DOUBLE_EQ(at.magnitude, std::pow(std::abs(stage), 2.0));
  EXPECT_DOUBLE_EQ(at.phase, 2 * std::arg(stage));
}

TEST(DiscreteTransferFn, DecibelsAndDegrees) {
  const std::vector<std::complex<double>> values{{10.0, 0.0}, {0.0, -1.0}, {-1.0, 0.0}};
  EXPECT_THAT(magnitudeDb(values), ElementsAre(20.0, 0.0, 0.0));
  EXPECT_THAT(phaseDegrees(values), ElementsAre(0.0, -90.0, 180.0));
}

// ---------------------------------------------------------------------------
// Crossings and margins

// The coarse-to-fine scan lands within 1e-4 Hz above the crossing, and the
// factor road and the direct road agree.
TEST(PllCrossing, FindsTheFirstFrequencyBelowTheThreshold) {
  const PllLoopModel model(-180.0, 0.0, 0.0, 1, 20000.0, 0);
  const std::vector<TransferFnFactor> factors = model.loopFactors();
  const auto closed = [&](double f) {
    const MagnitudePhase open = factorProductAt(factors, f);
    return closedLoopPoint(open.magnitude, open.phase).magnitude;
  };
  const double crossing = findCrossing(factors, kMinus3dB);
  EXPECT_GT(crossing, 1.0);
  EXPECT_LT(closed(crossing), kMinus3dB);
  EXPECT_GE(closed(crossing - 1e-4), kMinus3dB);
  EXPECT_NEAR(findBandwidth(model.closedLoop(), kMinus3dB), crossing, 2e-4);
}

// A loop already below the threshold at 1e-4 Hz gives 1e-4 at once; one that
// never falls below it ends each finer pass one step past the last limit,
// 1 MHz + 1.11111 Hz.
TEST(PllCrossing, EdgesOfTheScan) {
  const PllLoopModel model(-180.0, 0.0, 0.0, 1, 20000.0, 0);
  EXPECT_EQ(findCrossing(model.loopFactors(), 1.5), 1e-4);
  EXPECT_EQ(findBandwidth(model.closedLoop(), 1.5), 1e-4);
  const double never = findCrossing(model.loopFactors(), 0.0);
  EXPECT_NEAR(never, 1e6 + 1.11111, 1e-6);
  EXPECT_NEAR(findBandwidth(model.closedLoop(), 0.0), never, 1e-6);
}

// The phase margin lies in [-180, 180) and is taken where the closed loop falls
// below 0 dB; the response publishes it with the stable verdict.
TEST(PllCrossing, PhaseMarginAndResponse) {
  struct Case {
    double kp, ki;
    uint64_t order, rateIndex;
    double bandwidth;
  };
  const Case cases[] = {{-180.0, 0.0, 1, 0, 20000.0},
                        {-2000.0, -0.01, 4, 2, 17000.0},
                        {-50.0, -1e-5, 8, 7, 500.0},
                        {-1e5, -1.0, 2, 0, 1e6},
                        {180.0, 0.0, 1, 0, 20000.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kp << " " << c.ki << " " << c.order);
    const PllLoopModel model(c.kp, c.ki, 0.0, c.order, c.bandwidth, c.rateIndex);
    const PhaseMarginResult margin = phaseMargin(model.loopFactors());
    EXPECT_GE(margin.margin, -180.0);
    EXPECT_LT(margin.margin, 180.0);
    EXPECT_EQ(margin.frequency, findCrossing(model.loopFactors(), 1.0));

    const PllResponse response = computePllResponse(c.kp, c.ki, 0.0, c.order, c.bandwidth, c.rateIndex);
    ASSERT_EQ(response.grid.size(), 250u);
    EXPECT_DOUBLE_EQ(response.grid.front(), 0.1);
    EXPECT_DOUBLE_EQ(response.grid.back(), 200000.0);
    const auto closed = closedLoopResponse(model.loopFactors(), response.grid);
    ASSERT_EQ(response.real.size(), 250u);
    ASSERT_EQ(response.imag.size(), 250u);
    EXPECT_EQ(response.real[17], closed[17].real());
    EXPECT_EQ(response.imag[249], closed[249].imag());
    EXPECT_EQ(response.phaseMargin, margin.margin);
    EXPECT_EQ(response.phaseMarginFrequency, margin.frequency);
    EXPECT_EQ(response.stable, margin.margin >= 60.0);
    EXPECT_EQ(response.pllBandwidth, findCrossing(model.loopFactors(), kMinus3dB));
  }
}

// The published response of an eighth-order loop of 100 Hz at 110 kSa/s: it
// passes DC about unchanged and falls through -3 dB where the published
// bandwidth says, which the multiplied-out closed loop misses by far there.
TEST(PllCrossing, ResponseKeepsItsDigitsForHighOrders) {
  const PllLoopModel model(156.871, 1.39296e-05, 0.0, 8, 232.393, 7);
  const PllResponse response = computePllResponse(156.871, 1.39296e-05, 0.0, 8, 232.393, 7);
  ASSERT_EQ(response.grid.size(), 250u);
  EXPECT_NEAR(std::hypot(response.real[0], response.imag[0]), 1.0, 2e-3);
  size_t above = 0;
  while (response.grid[above + 1] < response.pllBandwidth) ++above;
  EXPECT_GE(std::hypot(response.real[above], response.imag[above]), kMinus3dB);
  EXPECT_LT(std::hypot(response.real[above + 1], response.imag[above + 1]), kMinus3dB);
}

}  // namespace
}  // namespace vorlix
