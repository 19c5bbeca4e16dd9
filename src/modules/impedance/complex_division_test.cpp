/*
 * Checks smithDivide against known quotients on either side of its size comparison, and against
 * divisors it must turn into NaN. Inputs of very large and very small size show that the scaling
 * holds where squares would overflow or underflow.
 */
#include "modules/impedance/complex_division.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

namespace vorlix {
namespace {

using Complex = std::complex<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// NaN compares unequal even to itself, so each part needs isnan rather than ==.
bool isInvalid(Complex z) { return std::isnan(z.real()) && std::isnan(z.imag()); }

TEST(SmithDivide, QuotientsOnBothBranches) {
  struct Case {
    Complex numerator;
    Complex divisor;
    Complex expected;
  };
  const Case cases[] = {
      {{1, 2}, {3, 4}, {0.44, 0.08}},  // |imag| larger
      {{1, 2}, {4, 3}, {0.4, 0.2}},    // |real| larger
      {{1, 0}, {0, 1}, {0, -1}},
      {{-2, 0}, {-2, 0}, {1, 0}},
      // The naive form squares the divisor's parts and overflows here.
      {{1e300, 1e300}, {1e300, 1e300}, {1, 0}},
      {{1e-300, 0}, {1e-300, 1e-300}, {0.5, -0.5}},
  };
  for (const Case& c : cases) {
    const Complex q = smithDivide(c.numerator, c.divisor);
    EXPECT_NEAR(c.expected.real(), q.real(), 1e-15) << c.numerator << " / " << c.divisor;
    EXPECT_NEAR(c.expected.imag(), q.imag(), 1e-15) << c.numerator << " / " << c.divisor;
  }
}

TEST(SmithDivide, DivisorsWithoutAQuotientGiveNaN) {
  // -0.0 compares equal to 0.0 and takes the zero-divisor exit; {1e308, 1e308} gives r = 1 and a
  // denominator of 2e308, beyond the double maximum of about 1.8e308.
  const Complex divisors[] = {{0, 0}, {-0.0, 0}, {kInf, 1}, {1, -kInf}, {kNaN, 1}, {1, kNaN},
                              // Scaled denominator overflows.
                              {1e308, 1e308}};
  for (const Complex& divisor : divisors) {
    EXPECT_TRUE(isInvalid(smithDivide({1, 1}, divisor))) << divisor;
  }
  // A NaN numerator part spreads through the arithmetic.
  EXPECT_TRUE(std::isnan(smithDivide({kNaN, 0}, {1, 1}).real()));
}

}  // namespace
}  // namespace vorlix
