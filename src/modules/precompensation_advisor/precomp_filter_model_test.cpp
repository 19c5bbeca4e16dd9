#include "modules/precompensation_advisor/precomp_filter_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vorlix::precomp {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::Pointwise;

struct QuantizeCase {
  double in;
  double out;
};

class QuantizeCoefficientTest : public ::testing::TestWithParam<QuantizeCase> {};

// The mantissa is 18 bits wide and its scale grows by 2^4 per step as the
// magnitude falls; the top of the range saturates.
TEST_P(QuantizeCoefficientTest, GivesTheInstrumentsValue) {
  EXPECT_EQ(quantizeCoefficient(GetParam().in), GetParam().out) << GetParam().in;
}

INSTANTIATE_TEST_SUITE_P(
    Values, QuantizeCoefficientTest,
    ::testing::Values(QuantizeCase{0.3, 39322.0 / 131072}, QuantizeCase{0.01, 20972.0 / 2097152},
                      QuantizeCase{1e-9, std::ldexp(1.0, -29)}, QuantizeCase{0.0625, 131071.0 / 2097152},
                      QuantizeCase{1, 131071.0 / 131072}, QuantizeCase{2, 131071.0 / 131072}, QuantizeCase{-1, -1},
                      QuantizeCase{-3, -1}, QuantizeCase{0.5, 0.5}, QuantizeCase{0, 0},
                      QuantizeCase{std::numeric_limits<double>::quiet_NaN(), 0},
                      QuantizeCase{std::numeric_limits<double>::infinity(), 131071.0 / 131072},
                      QuantizeCase{-std::numeric_limits<double>::infinity(), -1}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(ExponentialStage, SnapsOntoTheQuantisedCoefficients) {
  const ExponentialParams params = quantizedExponentialParams(1e-6, 0.1, 2.4e9);
  EXPECT_EQ(params.alpha, 12708.0 / 33554432);
  EXPECT_EQ(params.g, 0.0909423828125);
  const ExponentialSetting snapped = snapExponential(1e-6, 0.1, 2.4e9);
  EXPECT_NEAR(snapped.timeConstant, 9.99966750e-7, 1e-15);
  EXPECT_NEAR(snapped.amplitude, 0.100002397, 1e-9);
  // Snapping a snapped setting keeps it.
  const ExponentialSetting again = snapExponential(snapped.timeConstant, snapped.amplitude, 2.4e9);
  EXPECT_NEAR(again.timeConstant, snapped.timeConstant, 1e-18);
  EXPECT_NEAR(again.amplitude, snapped.amplitude, 1e-12);
}

TEST(ExponentialStage, TooShortATimeConstantFallsBackToTheFastestLowPass) {
  // alpha beyond 1/16 per sample cannot be realised by the block structure.
  EXPECT_EQ(quantizedExponentialParams(1e-12, 0.5, 2.4e9).alpha, 1.0 / 16);
  // A NaN amplitude counts as 0.
  EXPECT_EQ(quantizedExponentialParams(1e-6, std::numeric_limits<double>::quiet_NaN(), 2.4e9).g, 0);
}

TEST(ExponentialStage, FollowsTheBlockStructure) {
  // alpha = 1/32 and A = 31/32 make g = 1/2 and h = 16 alpha = 1/2 after
  // quantisation; a unit step from sample 0 then gives per block of 8 samples
  // 0.5 (state 0 still 0), 0.625 (state 1 = 0.25 from the first block's mean)
  // and 0.75 (state 0 = 0.5 from the mean of the two blocks before).
  const double amplitude = 31.0 / 32;
  const double tau = -1 / ((amplitude + 1) * std::log(31.0 / 32));
  std::vector<double> wave(20, 1.0);
  applyExponentialFilter(wave, tau, amplitude, 1.0);
  std::vector<double> expected(8, 0.5);
  expected.insert(expected.end(), 8, 0.625);
  expected.insert(expected.end(), 4, 0.75);
  EXPECT_THAT(wave, Pointwise(DoubleNear(1e-4), expected));
}

TEST(ExponentialStage, AmplitudeZeroChangesNothing) {
  std::vector<double> wave{0, 1, 1, 1, 0.5, 0, -1, 2, 3, 4};
  const std::vector<double> input = wave;
  applyExponentialFilter(wave, 1e-6, 0, 2.4e9);
  EXPECT_EQ(wave, input);
  const CoefficientPair pair = exponentialCoefficients(1e-6, 0, 2.4e9);
  filterWave(pair.a, pair.b, wave);
  EXPECT_THAT(wave, Pointwise(DoubleNear(1e-12), input));
}

TEST(HighpassStage, AddsTheRunningSumUpToTheEndOfTheBlock) {
  // X = 2 fs tau = 4: the first block sums to 8, the next (two samples) to 10.
  std::vector<double> wave(10, 1.0);
  applyHighpassFilter(wave, 2.0, 1.0);
  EXPECT_THAT(wave, ElementsAre(4.75, 4.75, 4.75, 4.75, 4.75, 4.75, 4.75, 4.75, 5.75, 5.75));
}

TEST(HighpassStage, SnapsTheTimeConstant) {
  // 1 / (2 fs tau) = 1/4800 quantises to 111848 / 2^29.
  EXPECT_DOUBLE_EQ(snapHighpassTimeConstant(1e-6, 2.4e9), 536870912.0 / 111848 / 4.8e9);
  // Bounded to 2.083e-10 s below.
  EXPECT_DOUBLE_EQ(snapHighpassTimeConstant(0, 2.4e9), snapHighpassTimeConstant(2.083e-10, 2.4e9));
}

TEST(BounceStage, AddsTheEchoAndItsInverseTakesItOut) {
  std::vector<double> wave{1, 2, 3, 4};
  applyBounceFilter(wave, 2.0, 0.5, 1.0);
  EXPECT_THAT(wave, ElementsAre(1, 2, 3.5, 5));
  const CoefficientPair pair = bounceCoefficients(2.0, 0.5, 1.0, wave.size());
  EXPECT_THAT(pair.a, ElementsAre(1, 0, 0.5));
  filterWave(pair.a, pair.b, wave);
  EXPECT_THAT(wave, ElementsAre(1, 2, 3, 4));
}

TEST(BounceStage, EdgeDelays) {
  // Longer than the wave: nothing changes and no coefficient vector as long as
  // the delay is built.
  std::vector<double> wave{1, 2, 3};
  applyBounceFilter(wave, 3.0, 0.5, 1.0);
  EXPECT_THAT(wave, ElementsAre(1, 2, 3));
  EXPECT_EQ(bounceCoefficients(1e300, 0.5, 1.0, 3).a.size(), 1u);
  // No delay: the echo is the sample itself.
  EXPECT_THAT(bounceCoefficients(0.0, 0.5, 1.0, 3).a, ElementsAre(1.5));
  // Snapping rounds to whole samples and stops at 248.
  EXPECT_EQ(snapBounceDelay(1e-3, 2.4e9), 248 / 2.4e9);
  EXPECT_EQ(snapBounceDelay(0.1 / 2.4e9, 2.4e9), 0);
}

TEST(FirStage, BoundsAndRoundsTheCoefficients) {
  const std::vector<double> bounded =
      boundFirCoefficients({5, -7, std::numeric_limits<double>::quiet_NaN(), 0.1, -0.5});
  ASSERT_EQ(bounded.size(), 40u);
  EXPECT_THAT(std::vector<double>(bounded.begin(), bounded.begin() + 6), ElementsAre(4, -4, 0, 3277.0 / 32768, -0.5, 0));
  EXPECT_EQ(boundFirCoefficients(std::vector<double>(50, 1.0)), std::vector<double>(40, 1.0));
}

TEST(FirStage, TapsRepeatTheLaterCoefficients) {
  std::vector<double> coefficients(40);
  for (size_t i = 0; i < coefficients.size(); ++i) coefficients[i] = static_cast<double>(i);
  const std::vector<double> taps = firTaps(coefficients);
  ASSERT_EQ(taps.size(), 72u);
  EXPECT_THAT(std::vector<double>(taps.begin(), taps.begin() + 12), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9));
  EXPECT_EQ(taps.back(), 39);
  EXPECT_EQ(taps[70], 39);
}

TEST(FilterWave, NormalisesAndRecurses) {
  std::vector<double> wave{1, 0, 0, 0};
  filterWave({2, 1}, {2}, wave);  // y[n] = x[n] - 0.5 y[n-1]
  EXPECT_THAT(wave, ElementsAre(1, -0.5, 0.25, -0.125));
  wave = {1, 1, 1};
  filterWave({1}, {1, 2}, wave);
  EXPECT_THAT(wave, ElementsAre(1, 3, 3));
  // A leading feedback coefficient of zero is left as it is.
  wave = {1, 1};
  filterWave({0, 1}, {3}, wave);
  EXPECT_THAT(wave, ElementsAre(3, 0));
  wave.clear();
  filterWave({1}, {1}, wave);
  EXPECT_TRUE(wave.empty());
}

ChainSettings allEnabled() {
  ChainSettings settings;
  settings.exponentialEnabled.fill(true);
  settings.timeConstant.fill(1e-6);
  settings.amplitude.fill(0.1);
  settings.highpassEnabled = true;
  settings.bounceEnabled = true;
  settings.bounceAmplitude = 0.2;
  settings.firEnabled = true;
  settings.firCoefficients = boundFirCoefficients({1});
  return settings;
}

TEST(Chain, LatencyOfTheEnabledStages) {
  ChainSettings settings;
  EXPECT_EQ(latencySamples(settings), 0);
  settings.exponentialEnabled[3] = true;
  EXPECT_EQ(latencySamples(settings), 160);
  settings.highpassEnabled = true;
  EXPECT_EQ(latencySamples(settings), 256);
  ChainSettings fir;
  fir.firEnabled = true;
  EXPECT_EQ(latencySamples(fir), 208);
  EXPECT_EQ(latencySamples(allEnabled()), 1040);
}

TEST(Chain, DisabledStagesAndTheDefaultFirLeaveTheWave) {
  std::vector<double> step(300, 0.0);
  std::fill(step.begin() + 97, step.end(), 1.0);
  ChainSettings settings;
  settings.firCoefficients = boundFirCoefficients({1});
  for (const bool fir : {false, true}) {
    settings.firEnabled = fir;
    std::vector<double> forward = step;
    std::vector<double> backward = step;
    forwardChain(settings, forward);
    backwardChain(settings, backward);
    EXPECT_EQ(forward, step);
    EXPECT_EQ(backward, step);
  }
}

TEST(Chain, EveryStageActsOnAStep) {
  std::vector<double> step(400, 0.0);
  std::fill(step.begin() + 97, step.end(), 1.0);
  std::vector<double> forward = step;
  std::vector<double> backward = step;
  forwardChain(allEnabled(), forward);
  backwardChain(allEnabled(), backward);
  // Nothing happens before the block of 8 that holds the step (the high-pass
  // sums whole blocks); after it both differ from the step and stay finite.
  for (size_t i = 0; i < 96; ++i) EXPECT_EQ(forward[i], 0) << i;
  EXPECT_NE(forward, step);
  EXPECT_NE(backward, step);
  for (const double v : forward) EXPECT_TRUE(std::isfinite(v));
  for (const double v : backward) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace vorlix::precomp
