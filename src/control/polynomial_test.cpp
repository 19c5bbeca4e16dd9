/*
 * Checks the polynomial operations against small cases worked out by hand. Results are compared
 * with exact equality, so inputs are chosen whose expected values come out without rounding error.
 * The root tests run the real finder, which means they also pin its root order and the text of its
 * log record.
 */
#include "control/polynomial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "foundation/testsupport/log_messages.h"

namespace vorlix::control {
namespace {

using Complex = std::complex<double>;
using Reals = std::vector<double>;

TEST(Polynomial, ProductIsTheFullConvolutionUnderBothNames) {
  struct Case {
    Reals p, q, product;
  };
  const Case cases[] = {
      {{1, 1}, {1, 1}, {1, 2, 1}},
      {{1, 3, 3, 1}, {2}, {2, 6, 6, 2}},
      {{0, 1}, {1, 0}, {0, 1, 0}},              // leading and trailing zeros stay
      {{1, 2, 3}, {4, 5}, {4, 13, 22, 15}},     // unequal lengths
      {{}, {1, 2}, {}},                          // an empty operand is the zero polynomial
  };
  for (const Case& c : cases) {
    EXPECT_EQ(polyMult(c.p, c.q), c.product);
    // Swapping the operands exercises both index clamps of the convolution with the longer vector
    // on either side.
    EXPECT_EQ(polyMult(c.q, c.p), c.product);
    EXPECT_EQ(polyMultiply(c.p, c.q), c.product);
  }
  // (s + j)(s - j) = s² + 1.
  const ComplexVector product = polyMult(ComplexVector{{1, 0}, {0, 1}}, ComplexVector{{1, 0}, {0, -1}});
  // The middle coefficient is 1·(-j) + j·1 = 0.
  EXPECT_EQ(product, (ComplexVector{{1, 0}, {0, 0}, {1, 0}}));
}

TEST(Polynomial, SumAlignsTheConstantTerms) {
  EXPECT_EQ(polyAdd(1, Reals{1, 2, 3}, -2, Reals{1, 1}), (Reals{1, 0, 1}));
  // The empty operand is padded to {0}, so the sum is 2·1 + 1·0.
  EXPECT_EQ(polyAdd(2, Reals{1}, 1, Reals{}), (Reals{2}));
  EXPECT_EQ(polyAdd(1, ComplexVector{{0, 1}}, 3, ComplexVector{{1, 0}, {0, 1}}),
            (ComplexVector{{3, 0}, {0, 4}}));

  Reals p = {1, 2};
  Reals q = {5};
  eqPolySize(p, q);
  EXPECT_EQ(p, (Reals{1, 2}));
  EXPECT_EQ(q, (Reals{0, 5}));
}

TEST(Polynomial, ConstantTestAndLeadingZeros) {
  EXPECT_TRUE(isConstPoly({}, 0));
  // The tolerance is about 2.2e-16: 1e-17 falls inside it, the 1e-15 below does not.
  EXPECT_TRUE(isConstPoly({1e-17, -1e-17, 0}, 0));
  EXPECT_TRUE(isConstPoly({2, 2}, 2));
  EXPECT_FALSE(isConstPoly({0, 1e-15}, 0));
  EXPECT_FALSE(isConstPoly({std::nan("")}, 0));

  struct Case {
    Reals before;
    int64_t returned;
    Reals after;
  };
  const Case cases[] = {
      {{0, 0, 1, 0}, 3, {1, 0}},
      {{1e-300, 0}, 1, {1e-300, 0}},  // only exact zeros go
      {{0, 0}, 1, {}},
      {{}, -1, {}},
  };
  // Each case is taken by value because trimming modifies its vector in place.
  for (Case c : cases) {
    EXPECT_EQ(trimLeadingZeros(c.before), c.returned);
    EXPECT_EQ(c.before, c.after);
  }
}

TEST(Polynomial, Roots) {
  // Exactly-zero leading coefficients go first; the finder's order is kept.
  EXPECT_EQ(roots({0, 0, 1, -3, 2}), (ComplexVector{{1, 0}, {2, 0}}));
  // The discriminant term is -1, which selects the complex branch; the real parts come out as
  // -0.0, which compares equal to 0.
  EXPECT_EQ(roots({1, 0, 1}), (ComplexVector{{0, 1}, {0, -1}}));
  for (const Reals& none : {Reals{5}, Reals{0, 0}, Reals{}}) EXPECT_TRUE(roots(none).empty());

  testing::LogMessages log;
  // 102 coefficients mean degree 101, one above the limit.
  EXPECT_TRUE(roots(Reals(102, 1.0)).empty());
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "[error] Polynom root finding terminated. The entered Degree is greater than MAXDEGREE."});
}

TEST(Polynomial, RootsAndLeadingCoefficient) {
  // The placeholder root shows whether the call replaces the output or leaves it alone.
  ComplexVector found = {{7, 7}};
  EXPECT_EQ(rootsAndGain({0, 2, 2}, found), 2);
  EXPECT_EQ(found, (ComplexVector{{-1, 0}}));
  // No roots are found, so the index is 3 - 1 - 0 = 2 and the constant itself is returned.
  EXPECT_EQ(rootsAndGain({0, 0, 3}, found), 3);
  EXPECT_TRUE(found.empty());

  found = {{7, 7}};
  EXPECT_TRUE(std::isnan(rootsAndGain({}, found)));
  EXPECT_EQ(found, (ComplexVector{{7, 7}}));
}

TEST(Polynomial, RealAndImaginaryParts) {
  const ComplexVector values = {{1, -2}, {3, 4}};
  EXPECT_EQ(realParts(values), (Reals{1, 3}));
  EXPECT_EQ(imagParts(values), (Reals{-2, 4}));
}

}  // namespace
}  // namespace vorlix::control
