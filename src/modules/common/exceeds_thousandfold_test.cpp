#include "modules/common/exceeds_thousandfold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorlix {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
  double a;
  double b;
  bool expected;
};

TEST(ExceedsThousandfold, OutcomesAtTheBoundaries) {
  const Case cases[] = {
      {1e-7, 0, true},       // reference below 2e-7
      {2e-7, 0, false},      // reference at the limit
      {1, 999.9, false},     // truncates to 999
      {1, 1000, true},
      {1, -0.5, false},      // truncates to 0, counted as 1
      {1, -1, true},         // a negative count
      {1, -5, true},
      {1, kNaN, true},       // NaN quotient
      {kNaN, 1, true},       // NaN reference gives a NaN quotient
      {1, kInf, true},
      {1, -kInf, true},
      {-1, 5, true},         // negative reference: below 2e-7
      {1e-3, 0.999, false},  // quotient 999 up to rounding
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, exceedsThousandfold(c.a, c.b)) << "a = " << c.a << ", b = " << c.b;
  }
}

}  // namespace
}  // namespace vorlix
