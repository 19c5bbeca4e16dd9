/*
 * Checks the transfer-function arithmetic on small systems whose results can be worked out by
 * hand: normalisation, series products, feedback loops, powers and Pade forms. Most coefficients
 * are small integers and are compared exactly; a tolerance serves where the Pade formulas divide
 * by the delay. The cases also follow the properties that travel with the coefficients, since each
 * operation has its own rule for delay, sampling time and names. The error cases compare the
 * message text with the two constants below.
 */
#include "control/transfer_fn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix::control {
namespace {

using Reals = std::vector<double>;

const char* const kAlgebraicLoop =
    "Feedback interconnection has infinite gain at all frequencies due to singular algebraic loops.";
const char* const kEmpty = "Transfer function has no coefficients.";

// Vector equality includes the length, so leading zeros count: {0, 1} and {1} are different
// results here, although both stand for the constant 1.
void expectCoefficients(const TransferFn& sys, const Reals& numerator, const Reals& denominator) {
  EXPECT_EQ(sys.numerator, numerator);
  EXPECT_EQ(sys.denominator, denominator);
}

void expectNear(const Reals& actual, const Reals& expected, double tolerance) {
  // A fatal assertion returns from this helper, so a length mismatch never reaches the indexing
  // below; the calling test goes on.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << i;
}

TEST(TransferFn, ConstructorsNormalise) {
  struct Case {
    Reals num, den, normalNum, normalDen;
  };
  // First case: position 0 is zero in both vectors and goes, while position 1 holds 0 and 2 and
  // stays. Second case: {1} is padded to {0, 0, 1}, and the 1 leading the denominator keeps the
  // zeros.
  const Case cases[] = {
      {{0, 0, 1}, {0, 2, 3}, {0, 1}, {2, 3}},
      {{1}, {1, 2, 3}, {0, 0, 1}, {1, 2, 3}},
      {{1, 0}, {0, 1}, {1, 0}, {0, 1}},  // leading zeros of one vector alone stay
      {{0, 0}, {0, 0, 0}, {}, {}},
  };
  for (const Case& c : cases) {
    const TransferFn sys(c.num, c.den, SystemProperties(0.1, 2, "in", "out", "name"));
    expectCoefficients(sys, c.normalNum, c.normalDen);
    EXPECT_EQ(sys.properties.samplingTime, 0.1);
    EXPECT_EQ(sys.properties.name, "name");

    // The free function runs on copies of the same input, which ties its result to the
    // constructor's.
    Reals num = c.num;
    Reals den = c.den;
    normalizeNumDen(num, den);
    EXPECT_EQ(num, c.normalNum);
    EXPECT_EQ(den, c.normalDen);
  }

  // The copy constructor normalises, copy assignment copies as it is.
  TransferFn raw;
  // Writing the members directly passes no constructor, so raw stays unnormalised. Copying it pads
  // {0, 1} to {0, 0, 1} and then drops two positions that are zero in both, leaving 1/2.
  raw.numerator = {0, 1};
  raw.denominator = {0, 0, 2};
  TransferFn assigned;
  assigned = raw;
  expectCoefficients(assigned, {0, 1}, {0, 0, 2});
  expectCoefficients(TransferFn(raw), {1}, {2});

  const TransferFn empty;
  EXPECT_TRUE(empty.numerator.empty() && empty.denominator.empty());
  EXPECT_FALSE(empty.isPade());
  EXPECT_EQ(empty.properties.samplingTime, 0.0);
  EXPECT_EQ(empty.properties.delay, 0.0);
}

TEST(TransferFn, SeriesProduct) {
  const TransferFn a({1}, {1, 1}, SystemProperties(0, 0.1, "aIn", "aOut", "a"));
  const TransferFn b({2}, {1, 2}, SystemProperties(0, 0.2, "bIn", "bOut", "b"));
  const TransferFn ab = mult(a, b);
  // (s+1)(s+2) = s² + 3s + 2, and the numerator 1·2 is padded to the same length.
  expectCoefficients(ab, {0, 0, 2}, {1, 3, 2});
  // 0.1 + 0.2 is not exactly 0.3 in binary, hence the comparison within a few units in the last
  // place.
  EXPECT_DOUBLE_EQ(ab.properties.delay, 0.3);
  // The signal enters b and leaves a, so the input name is b's and the output name a's.
  EXPECT_EQ(ab.properties.inputName, "bIn");
  EXPECT_EQ(ab.properties.outputName, "aOut");
  EXPECT_EQ(ab.properties.name, "");
  EXPECT_FALSE(ab.isPade());

  const TransferFn sampled({1}, {1}, SystemProperties(0.001, 0));
  VORLIX_EXPECT_THROW_TEXT(mult(a, sampled), QZException, "Sampling times must agree.");
  try {
    mult(sampled, a);
    ADD_FAILURE() << "different sampling times accepted";
  } catch (const QZException& e) {
    EXPECT_EQ(e.getCode(), 0x8000);
  }
  // A default system has sampling time 0, as a has, so it is the missing coefficients that are
  // refused here.
  VORLIX_EXPECT_THROW_TEXT(mult(a, TransferFn()), QZException, kEmpty);
  VORLIX_EXPECT_THROW_TEXT(mult(TransferFn(), a), QZException, kEmpty);
}

TEST(TransferFn, Feedback) {
  const SystemProperties gProperties(0, 0.5, "gIn", "gOut", "g");
  const TransferFn integrator({0, 1}, {1, 0}, gProperties);
  const TransferFn one({1}, {1}, SystemProperties(0, 0.25, "hIn", "hOut", "h"));

  const TransferFn closed = feedback(integrator, one);
  // g = 1/s gives (1/s) / (1 + 1/s) = 1/(s+1).
  expectCoefficients(closed, {0, 1}, {1, 1});
  EXPECT_EQ(closed.properties.delay, 0.75);
  EXPECT_EQ(closed.properties.inputName, "gIn");
  EXPECT_EQ(closed.properties.outputName, "gOut");
  EXPECT_EQ(closed.properties.name, "");

  // 1/(1 + 1) stays 1 over 2; the common factor is not divided out.
  expectCoefficients(feedback(one, one, -1), {1}, {2});
  // Positive feedback of 1/(s+2) with 1: 1/(s+1).
  expectCoefficients(feedback(TransferFn({1}, {1, 2}, {}), one, +1), {0, 1}, {1, 1});

  VORLIX_EXPECT_THROW_TEXT(feedback(one, one, +1), QZException, kAlgebraicLoop);
  // Zero within 2^-52 counts as zero.
  VORLIX_EXPECT_THROW_TEXT(feedback(TransferFn({1}, {1 + 1e-17}, {}), one, +1), QZException, kAlgebraicLoop);
  VORLIX_EXPECT_THROW_TEXT(feedback(TransferFn(), one), QZException, kEmpty);
  VORLIX_EXPECT_THROW_TEXT(feedback(one, TransferFn()), QZException, kEmpty);
}

TEST(TransferFn, Power) {
  const TransferFn lag({1}, {1, 1}, SystemProperties(0, 0.5, "in", "out", "lag"));

  TransferFn cube = lag;
  cube.power(3);
  // (s+1)³ = s³ + 3s² + 3s + 1, with the numerator padded to four places.
  expectCoefficients(cube, {0, 0, 0, 1}, {1, 3, 3, 1});
  EXPECT_EQ(cube.properties.delay, 1.5);
  EXPECT_EQ(cube.properties.inputName, "in");
  EXPECT_EQ(cube.properties.outputName, "out");
  EXPECT_EQ(cube.properties.name, "");

  TransferFn same = lag;
  same.power(1);
  expectCoefficients(same, {0, 1}, {1, 1});
  EXPECT_EQ(same.properties.delay, 0.5);
  EXPECT_EQ(same.properties.name, "");

  TransferFn unity = TransferFn({2, 3}, {1, 5}, SystemProperties(0.01, 4, "in", "out", "x"));
  // Comparing addresses shows that power returns the object itself and not a copy, so calls can be
  // chained.
  EXPECT_EQ(&unity.power(0), &unity);
  expectCoefficients(unity, {1}, {1});
  EXPECT_EQ(unity.properties.delay, 0.0);  // the delay goes with the coefficients
  EXPECT_EQ(unity.properties.samplingTime, 0.01);
  EXPECT_EQ(unity.properties.inputName, "in");
  EXPECT_EQ(unity.properties.name, "");

  TransferFn empty;
  VORLIX_EXPECT_THROW_TEXT(empty.power(2), QZException, kEmpty);
  // The same object is used again after the throw; the zeroth power needs no coefficients.
  expectCoefficients(empty.power(0), {1}, {1});
}

TEST(TransferFn, PadeCoefficients) {
  const double t = 0.2;
  const PadeCoefficients first = padeCoefficients(t, 1);
  // With T = 0.2 this is (-s + 10) / (s + 10); the monic denominator is what puts -1 at the front
  // of the numerator.
  expectNear(first.numerator, {-1, 2 / t}, 1e-12);
  expectNear(first.denominator, {1, 2 / t}, 1e-12);

  // [2/2]: (1 - sT/2 + (sT)²/12) / (1 + sT/2 + (sT)²/12), denominator monic.
  const PadeCoefficients second = padeCoefficients(t, 2);
  // Scaling by 12/T² to make the denominator monic gives 1, 30 and 300, hence a wider tolerance
  // than for order 1.
  expectNear(second.numerator, {1, -6 / t, 12 / (t * t)}, 1e-9);
  expectNear(second.denominator, {1, 6 / t, 12 / (t * t)}, 1e-9);

  for (uint64_t order : {0, 5}) {
    const PadeCoefficients none = padeCoefficients(0, order);
    EXPECT_EQ(none.numerator, Reals{1});
    EXPECT_EQ(none.denominator, Reals{1});
  }
  EXPECT_EQ(padeCoefficients(t, 0).numerator, Reals{1});
}

TEST(TransferFn, PadeOfContinuousSystems) {
  const SystemProperties named(0, 0, "in", "out", "lag");
  const TransferFn lag({1}, {1, 1}, named);
  const TransferFn plain = pade(lag);
  expectCoefficients(plain, {0, 1}, {1, 1});
  EXPECT_EQ(plain.properties.inputName, "in");
  EXPECT_EQ(plain.properties.name, "lag");

  // A delay of 1 s becomes the order-4 factor (automatic order ceil(1 + 3)).
  TransferFn delayed = lag;
  delayed.properties.delay = 1.0;
  const TransferFn expanded = pade(delayed);
  const PadeCoefficients factor = padeCoefficients(1.0, 4);
  // The empty properties mean sampling time 0, which mult needs here to accept the factor beside
  // lag.
  const TransferFn expected = mult(lag, TransferFn(factor.numerator, factor.denominator, {}));
  EXPECT_EQ(expanded.numerator, expected.numerator);
  EXPECT_EQ(expanded.denominator, expected.denominator);
  // Degree 1 of the lag plus degree 4 of the factor makes degree 5, thus six coefficients.
  EXPECT_EQ(expanded.denominator.size(), 6u);
  EXPECT_EQ(expanded.properties.delay, 0.0);
  EXPECT_EQ(expanded.properties.outputName, "out");
  EXPECT_EQ(expanded.properties.name, "lag");

  // Automatic orders: 4 up to 1 s, 5 at 2 s, 10 from 7 s on.
  struct Order {
    double delay;
    size_t length;
  };
  // The length is the order plus 2. A delay of 0.001 gives ceil(3.001) = 4 and length 6; 1000 is
  // capped at order 10 and length 12.
  for (const Order& o : {Order{0.001, 6}, Order{2, 7}, Order{7, 12}, Order{1000, 12}}) {
    delayed.properties.delay = o.delay;
    EXPECT_EQ(pade(delayed).denominator.size(), o.length) << o.delay;
  }
  // Order 0 drops the delay.
  delayed.properties.delay = 3;
  const TransferFn dropped = pade(delayed, 0);
  expectCoefficients(dropped, {0, 1}, {1, 1});
  EXPECT_EQ(dropped.properties.delay, 0.0);

  // Sampling time 0 makes the default system a continuous one, which needs coefficients even
  // without a delay.
  VORLIX_EXPECT_THROW_TEXT(pade(TransferFn()), QZException, kEmpty);
}

TEST(TransferFn, PadeOfDiscreteSystems) {
  const TransferFn sys({1}, {1, -0.5}, SystemProperties(0.1, 2, "in", "out", "d"));
  const TransferFn shifted = pade(sys);
  // Two samples multiply the denominator by z²: (z - 0.5)·z² has four coefficients, and the
  // numerator is padded to match.
  expectCoefficients(shifted, {0, 0, 0, 1}, {1, -0.5, 0, 0});
  EXPECT_EQ(shifted.properties.delay, 0.0);
  EXPECT_EQ(shifted.properties.name, "d");

  // Whole samples only: 2.7 samples give z^-2.
  TransferFn fractional = sys;
  fractional.properties.delay = 2.7;
  // The order 7 has no effect on a discrete system.
  expectCoefficients(pade(fractional, 7), {0, 0, 0, 1}, {1, -0.5, 0, 0});

  // Without a positive delay the system comes back as it is, delay included.
  TransferFn negative = sys;
  negative.properties.delay = -1;
  const TransferFn same = pade(negative);
  expectCoefficients(same, {0, 1}, {1, -0.5});
  EXPECT_EQ(same.properties.delay, -1.0);

  // Unlike the continuous case above, an empty discrete system without delay is handed back and
  // nothing is thrown.
  const TransferFn empty(Reals{}, Reals{}, SystemProperties(0.1, 0));
  EXPECT_TRUE(pade(empty).numerator.empty());
}

}  // namespace
}  // namespace vorlix::control
