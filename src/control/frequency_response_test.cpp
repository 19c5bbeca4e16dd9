/*
 * Checks the evaluation functions against values that can be worked out by hand. The cases go from
 * the bare polynomial ratio to Bode and complex responses, then to delays, discrete systems, DC
 * gain and the zero-pole form. First-order lags and single delays serve as subjects because their
 * exact magnitude and phase are known, which allows tolerances near rounding error.
 */
#include "control/frequency_response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

namespace vorlix::control {
namespace {

using Complex = std::complex<double>;
using Reals = std::vector<double>;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The first row is 1/(1 + j) = (1 - j)/2. In the row with 1e-17, the coefficient lies below 2^-52,
// about 2.2e-16, so the numerator counts as zero. The last row has both lists empty and expects 0,
// which fixes that the numerator is tested before the denominator.
TEST(FrequencyResponse, RatioOfPolynomials) {
  struct Case {
    const char* name;
    Reals num, den;
    Complex p, value;
  };
  const Case cases[] = {
      {"1/(s+1) at j", {0, 1}, {1, 1}, {0, 1}, {0.5, -0.5}},
      {"(s+2)/(s+4) at 0", {1, 2}, {1, 4}, {0, 0}, {0.5, 0}},
      {"1/s at its pole is +inf, not NaN", {0, 1}, {1, 0}, {0, 0}, {kInf, 0}},
      {"numerator zero within 2^-52", {1e-17, 0}, {1, 1}, {0, 3}, {0, 0}},
      {"zero denominator", {1, 1}, {0, 0}, {0, 3}, {kInf, 0}},
      {"empty", {}, {}, {1, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Complex value = evalPolyRatio(c.num, c.den, c.p);
    // This comparison accepts equal infinities but fails on NaN, so the pole rows also prove that
    // no NaN appears.
    EXPECT_DOUBLE_EQ(value.real(), c.value.real());
    EXPECT_DOUBLE_EQ(value.imag(), c.value.imag());
  }
}

TEST(FrequencyResponse, BodeOfALag) {
  const TransferFn lag({0, 1}, {1, 1}, {});
  for (const bool hz : {false, true}) {
    // 1/(2π) Hz is 1 rad/s, so both passes evaluate 1/(1 + j) and share the expected values.
    const BodeResult bode1 = bode(lag, {hz ? 1 / (2 * M_PI) : 1.0}, hz);
    ASSERT_EQ(bode1.magnitude.size(), 1u);
    EXPECT_NEAR(bode1.magnitude[0], 1 / std::sqrt(2.0), 1e-15);
    EXPECT_NEAR(bode1.phase[0], -M_PI / 4, 1e-15);
  }
  const BodeResult none = bode(lag, {}, false);
  EXPECT_TRUE(none.magnitude.empty() && none.phase.empty());

  const ComplexVector values = freqresp(lag, {0, 1, 1e6}, false);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], Complex(1, 0));
  EXPECT_NEAR(std::abs(values[1] - Complex(0.5, -0.5)), 0, 1e-15);
  // Far above the corner frequency the magnitude is close to 1/ω, here 1e-6.
  EXPECT_NEAR(std::abs(values[2]), 1e-6, 1e-12);
}

TEST(FrequencyResponse, DelayTurnsThePhaseOnly) {
  TransferFn delayed({0, 1}, {1, 1}, SystemProperties(0, 0.001));
  const TransferFn plain({0, 1}, {1, 1}, {});
  const BodeResult withDelay = bode(delayed, {1000}, false);
  const BodeResult without = bode(plain, {1000}, false);
  EXPECT_NEAR(withDelay.magnitude[0], without.magnitude[0], 1e-15);
  // The delay contributes -1000·0.001 = -1 rad to a phase near -π/2, giving about -2.57; remainder
  // would bring a sum beyond -π back into range.
  const double expected = std::remainder(without.phase[0] - 1.0, 2 * M_PI);
  EXPECT_NEAR(withDelay.phase[0], expected, 1e-12);
  EXPECT_GT(withDelay.phase[0], -M_PI);
  EXPECT_LE(withDelay.phase[0], M_PI);
}

TEST(FrequencyResponse, DiscreteSystems) {
  // 1/z with sampling time 1 s at ω = π/2: -j.
  TransferFn unitDelay({0, 1}, {1, 0}, SystemProperties(1, 0));
  const ComplexVector values = freqresp(unitDelay, {M_PI / 2}, false);
  EXPECT_NEAR(std::abs(values[0] - Complex(0, -1)), 0, 1e-15);
  // 0.25 Hz is π/2 rad/s, the same point as above, now reached through the hertz flag.
  const BodeResult b = bode(unitDelay, {0.25}, true);
  EXPECT_NEAR(b.magnitude[0], 1, 1e-15);
  EXPECT_NEAR(b.phase[0], -M_PI / 2, 1e-15);

  // A delay of τ samples is the factor z^-τ.
  TransferFn delayed({1}, {1}, SystemProperties(1, 2));
  // With τ = 2 at z = j the factor is j^-2 = -1.
  EXPECT_NEAR(std::abs(evalfr(delayed, {0, 1}) - Complex(-1, 0)), 0, 1e-15);

  // z = 0 is +inf whatever the system.
  EXPECT_EQ(evalfr(TransferFn({1}, {1}, SystemProperties(0.5, 0)), {0, 0}), Complex(kInf, 0));
}

TEST(FrequencyResponse, DcGain) {
  struct Case {
    const char* name;
    Reals num, den;
    double samplingTime, gain;
  };
  // The discrete rows work out as 0.5/(1 - 0.5) = 1 and 1/(1 - 1), which is expected as +inf.
  const Case cases[] = {
      {"s/(s(s+1)) cancels s", {0, 1, 0}, {1, 1, 0}, 0, 1},
      {"1/s", {0, 1}, {1, 0}, 0, kInf},
      {"(s+2)/(s+4)", {1, 2}, {1, 4}, 0, 0.5},
      {"zero numerator within 2^-52", {1e-17, 0}, {1, 1}, 0, 0},
      {"discrete: evaluated at z = 1", {0, 0.5}, {1, -0.5}, 1, 1},
      {"discrete integrator", {0, 1}, {1, -1}, 1, kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each system also carries a delay of 3, which must not affect the result: exp(-3·0) and 1^-3
    // are both 1.
    EXPECT_DOUBLE_EQ(TransferFn(c.num, c.den, SystemProperties(c.samplingTime, 3)).dcGain(), c.gain);
  }
}

TEST(FrequencyResponse, ZerosPolesAndGain) {
  // (2s + 2)/((s + 2)(s + 3)): the leading zero coefficient adds no root, and the gain is 2/1. The
  // poles are compared by index, so a change in the root finder's order would fail here.
  const Zpk z = zpk(TransferFn({0, 2, 2}, {1, 5, 6}, {}));
  ASSERT_EQ(z.zeros.size(), 1u);
  EXPECT_NEAR(std::abs(z.zeros[0] - Complex(-1, 0)), 0, 1e-15);
  ASSERT_EQ(z.poles.size(), 2u);
  EXPECT_NEAR(std::abs(z.poles[0] - Complex(-2, 0)), 0, 1e-15);
  EXPECT_NEAR(std::abs(z.poles[1] - Complex(-3, 0)), 0, 1e-15);
  EXPECT_EQ(z.gain, 2);

  // A constant numerator has no roots, and the gain keeps its sign: -4/2 = -2.
  const Zpk negative = zpk(TransferFn({-4}, {2, 2}, {}));
  EXPECT_TRUE(negative.zeros.empty());
  EXPECT_EQ(negative.poles.size(), 1u);
  EXPECT_EQ(negative.gain, -2);

  // The denominator has a root at -1, yet no pole is expected, because a zero numerator ends the
  // search first.
  const Zpk zero = zpk(TransferFn({0, 0}, {1, 1}, {}));
  EXPECT_TRUE(zero.zeros.empty());
  EXPECT_TRUE(zero.poles.empty());
  EXPECT_EQ(zero.gain, 0);
}

}  // namespace
}  // namespace vorlix::control
