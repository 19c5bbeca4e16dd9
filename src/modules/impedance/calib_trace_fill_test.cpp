#include "modules/impedance/calib_trace_fill.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorlix {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool isNaNPoint(const std::complex<double>& z) { return std::isnan(z.real()) && std::isnan(z.imag()); }

TEST(AssignComplex, FillsTheTraceAndNeverReadsPastAColumn) {
  CalibComplexList trace(3);
  assignComplex(trace, {1, 2, 3}, {-1, -2, -3});
  EXPECT_EQ(trace, (CalibComplexList{{1, -1}, {2, -2}, {3, -3}}));
  // A short column leaves the points it does not reach NaN.
  assignComplex(trace, {1, 2}, {-1, -2, -3});
  EXPECT_EQ(trace[1], (std::complex<double>{2, -2}));
  EXPECT_TRUE(isNaNPoint(trace[2]));
}

TEST(AssignQuotient, DividesByTheReadingAndGivesNaNForUnusableReadings) {
  CalibComplexList trace(5);
  assignQuotient(trace, 2.0, {1, 0, 0, kNaN, 1e300}, {1, 2, 0, 1, 1e300});
  EXPECT_DOUBLE_EQ(trace[0].real(), 1.0);   // 2 / (1 + i) = 1 - i
  EXPECT_DOUBLE_EQ(trace[0].imag(), -1.0);
  EXPECT_DOUBLE_EQ(trace[1].real(), 0.0);   // 2 / 2i = -i
  EXPECT_DOUBLE_EQ(trace[1].imag(), -1.0);
  EXPECT_TRUE(isNaNPoint(trace[2]));        // divisor zero
  EXPECT_TRUE(isNaNPoint(trace[3]));        // not a number
  // Large parts do not overflow: 2 / (1e300 (1 + i)) = 1e-300 (1 - i).
  EXPECT_NEAR(trace[4].real() / 1e-300, 1.0, 1e-12);
  EXPECT_NEAR(trace[4].imag() / 1e-300, -1.0, 1e-12);

  CalibComplexList shorter(2);
  assignQuotient(shorter, 1.0, {1}, {0});
  EXPECT_EQ(shorter[0], (std::complex<double>{1, 0}));
  EXPECT_TRUE(isNaNPoint(shorter[1]));
}

}  // namespace
}  // namespace vorlix
