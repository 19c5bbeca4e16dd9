/*
 * Checks the complex PCHIP interpolator through its public coefficients and its evaluated values.
 * Most cases choose points whose secants are easy to work out by hand, build the coefficients with
 * init() and compare slopes or values with the closed form. The interval passed to interpolate()
 * is named by its right-hand point, so 1 means the piece from point 0 to point 1. Exact comparison
 * is kept for results that involve no rounding; the others allow a small tolerance.
 */
#include "modules/impedance/interpolator_complex_pchip.h"

#include <gtest/gtest.h>

#include <complex>
#include <vector>

#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

using Complex = std::complex<double>;
using Pchip = InterpolatorComplexPchip<double, Complex>;

// The tolerance is absolute and applies to the real and imaginary parts separately.
void expectNear(Complex expected, Complex actual, double tolerance = 1e-12) {
  EXPECT_NEAR(expected.real(), actual.real(), tolerance) << "expected " << expected << ", got " << actual;
  EXPECT_NEAR(expected.imag(), actual.imag(), tolerance) << "expected " << expected << ", got " << actual;
}

// Every secant equals the line's slope s, so the mean must return it despite unequal intervals: at
// point 1 the weights are 4 and 5, giving 9 / (4/s + 5/s) = s.
TEST(InterpolatorComplexPchip, StraightLineIsReproduced) {
  const Complex slope(1, 2);
  const Complex offset(3, -1);
  const std::vector<double> x{0, 1, 3, 4};
  std::vector<Complex> y;
  for (double xi : x) y.push_back(slope * xi + offset);
  Pchip pchip;
  pchip.init(x, y);
  for (const Complex& d : pchip.slopes()) expectNear(slope, d);
  for (double q : {0.0, 0.25, 0.9}) expectNear(slope * q + offset, pchip.interpolate(x, y, 1, q));
  for (double q : {1.5, 2.0, 2.999}) expectNear(slope * q + offset, pchip.interpolate(x, y, 2, q));
  expectNear(slope * 3.5 + offset, pchip.interpolate(x, y, 3, 3.5));
}

// Zero secants skip the mean and leave the slopes at exactly 0, so the coefficients can be
// compared without a tolerance.
TEST(InterpolatorComplexPchip, ConstantValuesGiveZeroCoefficients) {
  const std::vector<double> x{10, 20, 40};
  const std::vector<Complex> y(3, Complex(2, -5));
  Pchip pchip;
  pchip.init(x, y);
  ASSERT_EQ(2u, pchip.cubic().size());
  ASSERT_EQ(3u, pchip.slopes().size());
  for (const Complex& c : pchip.cubic()) EXPECT_EQ(Complex(0, 0), c);
  for (const Complex& c : pchip.quadratic()) EXPECT_EQ(Complex(0, 0), c);
  for (const Complex& d : pchip.slopes()) EXPECT_EQ(Complex(0, 0), d);
  EXPECT_EQ(Complex(2, -5), pchip.interpolate(x, y, 2, 33));
}

// Slopes are computed from three points on; with two they stay 0 and the cubic becomes an S-curve.
// At q = 1.5, s is 0.25 and the blend 0.15625, so the value is (1.625, 0.375).
TEST(InterpolatorComplexPchip, TwoPointsUseFlatEnds) {
  const std::vector<double> x{1, 3};
  const std::vector<Complex> y{{1, 1}, {5, -3}};
  Pchip pchip;
  // Built on first use.
  const double q = 1.5;
  const Complex value = pchip.interpolate(x, y, 1, q);
  ASSERT_EQ(2u, pchip.slopes().size());
  EXPECT_EQ(Complex(0, 0), pchip.slopes()[0]);
  EXPECT_EQ(Complex(0, 0), pchip.slopes()[1]);
  const double s = (q - x[0]) / (x[1] - x[0]);
  expectNear(y[0] + (y[1] - y[0]) * (3 * s * s - 2 * s * s * s), value);
}

TEST(InterpolatorComplexPchip, KnotsAreMatched) {
  const std::vector<double> x{0, 0.5, 2, 2.25, 7};
  const std::vector<Complex> y{{1, 0}, {2, 3}, {-1, 4}, {0.5, 0.5}, {8, -2}};
  Pchip pchip;
  pchip.init(x, y);
  for (size_t k = 0; k + 1 < x.size(); ++k) {
    // At the left point the offset t is 0 and y[k] comes back unchanged; the right point sums all
    // the terms and may round.
    EXPECT_EQ(y[k], pchip.interpolate(x, y, k + 1, x[k]));
    expectNear(y[k + 1], pchip.interpolate(x, y, k + 1, x[k + 1]), 1e-12);
  }
}

TEST(InterpolatorComplexPchip, InteriorSlopeIsTheWeightedHarmonicMean) {
  // Unequal intervals, secants 1 and i: 3 (h0 + h1) / ((2 h0 + h1) / d1 + (h0 + 2 h1) / d0).
  const std::vector<double> x{0, 1, 3};
  const std::vector<Complex> y{{0, 0}, {1, 0}, {1, 2}};
  Pchip pchip;
  pchip.init(x, y);
  // Here h0 = 1 and h1 = 2, so the sum is 4/i + 5/1 = 5 - 4i, and 9 / (5 - 4i) = 9 (5 + 4i) / 41.
  expectNear(9.0 * Complex(5, 4) / 41.0, pchip.slopes()[1]);

  // Real secants of opposite sign still get the mean, not 0: 1 and -0.5 give -2.
  const std::vector<Complex> peak{{0, 0}, {1, 0}, {0.5, 0}};
  const std::vector<double> even{0, 1, 2};
  // Both weights are 3: 6 / (3 / -0.5 + 3 / 1) = 6 / -3 = -2.
  pchip.init(even, peak);
  expectNear(Complex(-2, 0), pchip.slopes()[1]);
}

TEST(InterpolatorComplexPchip, ZeroSecantGivesZeroSlopeAlsoOnRebuild) {
  const std::vector<double> x{0, 1, 2, 3};
  Pchip pchip;
  // First build over points whose interior slopes are not zero.
  pchip.init(x, {{0, 0}, {1, 1}, {3, 2}, {4, 4}});
  // Guards the test itself: had this slope been 0 already, the check after the rebuild would prove
  // nothing.
  ASSERT_NE(Complex(0, 0), pchip.slopes()[1]);
  // Rebuilt over points with a flat first interval: point 1 must not keep its old slope.
  pchip.init(x, {{1, 1}, {1, 1}, {3, 2}, {4, 4}});
  EXPECT_EQ(Complex(0, 0), pchip.slopes()[1]);
  EXPECT_NE(Complex(0, 0), pchip.slopes()[2]);
}

TEST(InterpolatorComplexPchip, EndSlopesKeepTheShape) {
  // Equal intervals: e = (3 d0 - d1) / 2, limited to 3 d0 when the secants turn,
  // 0 when e points elsewhere than d0.
  struct Case {
    Complex d0;
    Complex d1;
    Complex expected;
  };
  // The raw values of e are 2, 4, -1, 0 and 2.5. The second is cut to 3, the third points away
  // from d0, and the fourth has no direction, so both of those give 0.
  const Case cases[] = {
      {{1, 0}, {-1, 0}, {2, 0}},
      {{1, 0}, {-5, 0}, {3, 0}},
      {{1, 0}, {5, 0}, {0, 0}},
      {{0, 1}, {0, 3}, {0, 0}},
      {{2, 0}, {1, 0}, {2.5, 0}},  // same direction, no limit
  };
  const std::vector<double> x{0, 1, 2};
  for (const Case& c : cases) {
    // With unit spacing the two secants are exactly d0 and d1.
    const std::vector<Complex> y{{0, 0}, c.d0, c.d0 + c.d1};
    Pchip pchip;
    pchip.init(x, y);
    expectNear(c.expected, pchip.slopes()[0]);
    // The same points in reverse order: the far end gets the negated slope.
    const std::vector<Complex> reversed{c.d0 + c.d1, c.d0, {0, 0}};
    pchip.init(x, reversed);
    expectNear(-c.expected, pchip.slopes()[2]);
  }
}

TEST(InterpolatorComplexPchip, TooFewPointsAndShortValues) {
  Pchip pchip;
  pchip.init({1.0}, {{1, 1}});
  EXPECT_TRUE(pchip.cubic().empty());
  EXPECT_TRUE(pchip.slopes().empty());
  // Three abscissas pass the minimum count, so the length check is what throws.
  EXPECT_THROW(pchip.init({1.0, 2.0, 3.0}, {{1, 1}, {2, 2}}), QZException);
}

TEST(InterpolatorComplexPchip, CopiesCarryTheCoefficients) {
  const std::vector<double> x{0, 1, 2};
  const std::vector<Complex> y{{0, 0}, {1, 2}, {4, 1}};
  Pchip built;
  built.init(x, y);
  Pchip copy = built;
  // The copy is taken first, because the source may be empty after the move and is not read again.
  Pchip moved = std::move(built);
  EXPECT_EQ(copy.slopes(), moved.slopes());
  // The sizes rule out two empty objects, which would also compare equal.
  EXPECT_EQ(3u, copy.slopes().size());
  EXPECT_EQ(2u, copy.cubic().size());
}

}  // namespace
}  // namespace vorlix
