#include "control/margins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "control/frequency_response.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix::control {
namespace {

using Reals = std::vector<double>;

constexpr double kInf = std::numeric_limits<double>::infinity();

// k/(s+1)³: the phase crosses -180° at √3, where |H| = k/8.
TEST(Margins, ThirdOrderLoops) {
  struct Case {
    double gain;
    double gainMargin;
    bool stable;
  };
  for (const Case& c : {Case{4, 2, true}, Case{16, 0.5, false}}) {
    SCOPED_TRACE(c.gain);
    const TransferFn loop({0, 0, 0, c.gain}, {1, 3, 3, 1}, {});
    const Margins all = allMargins(loop);
    ASSERT_EQ(all.gainMargins.size(), 1u);
    EXPECT_NEAR(all.gainMargins[0], c.gainMargin, 1e-12);
    EXPECT_NEAR(all.gmFrequencies[0], std::sqrt(3.0), 1e-12);
    ASSERT_EQ(all.phaseMargins.size(), 1u);
    // |H(jω)| = 1 where (1 + ω²)^3 = gain²; the phase margin is 180° - 3·atan(ω).
    const double omega = std::sqrt(std::cbrt(c.gain * c.gain) - 1);
    EXPECT_NEAR(all.pmFrequencies[0], omega, 1e-10);
    EXPECT_NEAR(all.phaseMargins[0], 180 - 3 * std::atan(omega) * 180 / M_PI, 1e-9);
    EXPECT_EQ(all.stable, c.stable);

    const Margins decisive = margin(loop);
    EXPECT_EQ(decisive.gainMargins, all.gainMargins);
    EXPECT_EQ(decisive.gmFrequencies, all.gmFrequencies);
    EXPECT_EQ(decisive.phaseMargins, all.phaseMargins);
    EXPECT_EQ(decisive.pmFrequencies, all.pmFrequencies);
    EXPECT_EQ(decisive.stable, c.stable);
  }
  const Margins four = allMargins(TransferFn({0, 0, 0, 4}, {1, 3, 3, 1}, {}));
  EXPECT_NEAR(four.phaseMargins[0], 27.14, 0.005);
  EXPECT_NEAR(four.pmFrequencies[0], 1.2328, 0.00005);
  EXPECT_LT(allMargins(TransferFn({0, 0, 0, 16}, {1, 3, 3, 1}, {})).phaseMargins[0], 0);
}

TEST(Margins, DiscreteLoop) {
  // 0.5/z, T = 1 s: the phase crosses -180° at z = -1 (ω = π); the root z = 1 gives
  // ω = 0 and is dropped; the gain never reaches 1.
  const TransferFn loop({0, 0.5}, {1, 0}, SystemProperties(1, 0));
  const Margins all = allMargins(loop);
  ASSERT_EQ(all.gainMargins.size(), 1u);
  EXPECT_NEAR(all.gainMargins[0], 2, 1e-12);
  EXPECT_NEAR(all.gmFrequencies[0], M_PI, 1e-12);
  EXPECT_TRUE(all.phaseMargins.empty());
  EXPECT_TRUE(all.stable);

  const Margins decisive = margin(loop);
  EXPECT_NEAR(decisive.gainMargins.at(0), 2, 1e-12);
  EXPECT_EQ(decisive.phaseMargins, Reals{kInf});
  ASSERT_EQ(decisive.pmFrequencies.size(), 1u);
  EXPECT_TRUE(std::isnan(decisive.pmFrequencies[0]));

  // 1.2/(z - 0.5) has gain 1 where |e^{jω} - 0.5|² = 1.25 - cos ω = 1.44.
  const TransferFn lag({0, 1.2}, {1, -0.5}, SystemProperties(0.1, 0));
  const Margins lagMargins = allMargins(lag);
  ASSERT_EQ(lagMargins.pmFrequencies.size(), 1u);
  EXPECT_NEAR(lagMargins.pmFrequencies[0], std::acos(-0.19) / 0.1, 1e-9);
  const std::complex<double> h = evalfr(lag, std::polar(1.0, std::acos(-0.19)));
  EXPECT_NEAR(std::abs(h), 1, 1e-12);
  EXPECT_NEAR(lagMargins.phaseMargins[0], std::arg(h) * 180 / M_PI + 180, 1e-9);
  // At z = -1 the value is 1.2/(-1.5).
  ASSERT_EQ(lagMargins.gainMargins.size(), 1u);
  EXPECT_NEAR(lagMargins.gainMargins[0], 1.25, 1e-12);
  EXPECT_NEAR(lagMargins.gmFrequencies[0], M_PI / 0.1, 1e-9);
}

TEST(Margins, NoCrossings) {
  // 0.5/(s+1): the gain stays below 1 and the phase above -90°.
  const TransferFn small({0, 0.5}, {1, 1}, {});
  const Margins all = allMargins(small);
  EXPECT_TRUE(all.gainMargins.empty() && all.gmFrequencies.empty());
  EXPECT_TRUE(all.phaseMargins.empty() && all.pmFrequencies.empty());
  EXPECT_TRUE(all.stable);

  const Margins decisive = margin(small);
  EXPECT_EQ(decisive.gainMargins, Reals{kInf});
  EXPECT_EQ(decisive.phaseMargins, Reals{kInf});
  EXPECT_TRUE(std::isnan(decisive.gmFrequencies.at(0)));
  EXPECT_TRUE(std::isnan(decisive.pmFrequencies.at(0)));
  EXPECT_TRUE(decisive.stable);
}

TEST(Margins, DelayIsExpandedBeforeTheSearch) {
  // 2/(s+1) with 1 s delay: its margins are those of the order-4 Pade form.
  TransferFn delayed({0, 2}, {1, 1}, SystemProperties(0, 1));
  const Margins all = allMargins(delayed);
  const Margins expanded = allMargins(pade(delayed, 4));
  EXPECT_EQ(all.gainMargins, expanded.gainMargins);
  EXPECT_EQ(all.phaseMargins, expanded.phaseMargins);
  // The gain crosses 1 at ω = √3, where the true phase is -atan(√3) - √3 rad.
  ASSERT_EQ(all.pmFrequencies.size(), 1u);
  EXPECT_NEAR(all.pmFrequencies[0], std::sqrt(3.0), 1e-9);
  EXPECT_NEAR(all.phaseMargins[0], 180 - (M_PI / 3 + std::sqrt(3.0)) * 180 / M_PI, 0.05);
  EXPECT_FALSE(all.gainMargins.empty());
}

TEST(Margins, MarginPicksTheGainMarginNearestToOneOctaveWise) {
  // K(s+1)²/((s+0.1)³(s+10)²): the phase crosses -180° three times, where |H|/K is
  // about 0.5207, 0.02993 and 0.000756. Margins of at least 1 come first.
  const Reals lag = {1, 0.1};
  const Reals fast = {1, 10};
  const Reals denominator = polyMult(polyMult(lag, polyMult(lag, lag)), polyMult(fast, fast));
  struct Case {
    double firstMargin;  // sets K
    size_t decisive;     // index into allMargins' list
  };
  // 0.5 (one octave) against 8.7; 0.2 (2.3 octaves) against 3.5 (1.8 octaves).
  for (const Case& c : {Case{0.5, 2}, Case{0.2, 0}}) {
    SCOPED_TRACE(c.firstMargin);
    const double k = 1 / (c.firstMargin * 0.52068400924);
    const TransferFn loop(Reals{k, 2 * k, k}, denominator, {});
    const Margins all = allMargins(loop);
    ASSERT_EQ(all.gainMargins.size(), 3u);
    EXPECT_GE(all.gainMargins[0], 1);
    EXPECT_GE(all.gainMargins[1], 1);
    EXPECT_NEAR(all.gainMargins[2], c.firstMargin, 1e-4);
    EXPECT_NEAR(all.gmFrequencies[2], 0.25445, 1e-4);
    EXPECT_NEAR(all.gmFrequencies[0], 0.81412, 1e-4);
    EXPECT_NEAR(all.gmFrequencies[1], 8.1057, 1e-3);

    const Margins decisive = margin(loop);
    EXPECT_EQ(decisive.gainMargins, Reals{all.gainMargins[c.decisive]});
    EXPECT_EQ(decisive.gmFrequencies, Reals{all.gmFrequencies[c.decisive]});
  }
}

TEST(Margins, MarginsAtCandidates) {
  const TransferFn loop({0, 0, 0, 4}, {1, 3, 3, 1}, {});
  Reals gm = {9};
  Reals gmFrequencies = {9};
  // Neither a negative, a complex nor a zero frequency counts; nor one where Re H > 0.
  gainMarginsAt({{-1, 0}, {1, 1}, {0, 0}, {0.1, 0}}, loop, gm, gmFrequencies);
  EXPECT_EQ(gm, Reals{9});
  EXPECT_EQ(gmFrequencies, Reals{9});
  // Imaginary parts below 2^-26 count as real; a found margin replaces the old content.
  gainMarginsAt({{std::sqrt(3.0), 1e-9}}, loop, gm, gmFrequencies);
  ASSERT_EQ(gm.size(), 1u);
  EXPECT_NEAR(gm[0], 2, 1e-12);
  EXPECT_EQ(gmFrequencies, Reals{std::sqrt(3.0)});

  // Phase margins are appended: at ω = 1 the phase of 4/(s+1)³ is -135°.
  Reals pm = {1};
  Reals pmFrequencies = {2};
  phaseMarginsAt({{1, 0}, {2, 1}}, loop, pm, pmFrequencies);
  ASSERT_EQ(pm.size(), 2u);
  EXPECT_NEAR(pm[1], 45, 1e-12);
  EXPECT_EQ(pmFrequencies, (Reals{2, 1}));
  // Beyond -180° the margin wraps into (-180, 180]: at ω = 3 the phase is about -215.6°.
  phaseMarginsAt({{3, 0}}, loop, pm, pmFrequencies);
  EXPECT_NEAR(pm[2], 180 - 3 * std::atan(3.0) * 180 / M_PI, 1e-12);
  EXPECT_LT(pm[2], 0);
}

TEST(Margins, Bandwidth) {
  const TransferFn lag({0, 1}, {1, 1}, {});
  EXPECT_NEAR(bandwidth(lag, false), 0.9976283451109835, 1e-14);
  EXPECT_NEAR(bandwidth(lag, true), 0.1587774824930003, 1e-14);
  // The level follows the DC gain.
  EXPECT_NEAR(bandwidth(TransferFn({0, 5}, {2, 2}, {}), false), 0.9976283451109835, 1e-13);
  EXPECT_TRUE(std::isnan(bandwidth(TransferFn({0, 1}, {1, 0}, {}), false)));  // 1/s
  EXPECT_EQ(bandwidth(TransferFn({1, 0}, {1, 1}, {}), false), kInf);          // s/(s+1)
  EXPECT_EQ(bandwidth(TransferFn({2}, {1}, {}), true), kInf);                 // no crossing
}

TEST(Margins, ReverseCoefficients) {
  const TransferFn k({0, 0.5}, {1, 0}, SystemProperties(1, 0, "in", "out", "k"));
  const TransferFn r = reverseCoefficients(k);
  EXPECT_EQ(r.numerator, (Reals{0.5, 0, 0}));
  EXPECT_EQ(r.denominator, (Reals{0, 1, 0}));
  EXPECT_EQ(r.properties.name, "k");
}

TEST(Margins, EmptySystemsAreRefused) {
  const char* const message = "Transfer function has no coefficients.";
  VORLIX_EXPECT_THROW_TEXT(allMargins(TransferFn()), QZException, message);
  VORLIX_EXPECT_THROW_TEXT(margin(TransferFn()), QZException, message);
  VORLIX_EXPECT_THROW_TEXT(bandwidth(TransferFn(), false), QZException, message);
  VORLIX_EXPECT_THROW_TEXT(reverseCoefficients(TransferFn()), QZException, message);
}

}  // namespace
}  // namespace vorlix::control
