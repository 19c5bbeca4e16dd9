/*
 * Checks the windows against hand-computed short tables, their fixed gains against sums over long
 * windows, and the behaviour for lengths 0 and 1 and for unknown types. The cache test then relies
 * on pointer identity to tell a hit from a rebuilt window. Windows are made through the factory or
 * the cache, so the type dispatch is exercised as well.
 */
#include "nodedata/fft_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

std::vector<double> coefficients(const FftWindow& window) {
  std::vector<double> values;
  for (uint64_t i = 0; i < window.size(); ++i) values.push_back(window.coefficient(i));
  return values;
}

TEST(FftWindowTest, CoefficientsOfShortWindows) {
  struct Case {
    FftWindowType type;
    std::vector<double> expected;
  };
  const double e = std::exp(1.0);
  // The length of each expected list is also the window length: 3 samples give a step of 0.5 and 5
  // give 0.25, which puts the middle sample at the centre of the window. The tiny last values of
  // the two cosine windows are what remains because pi/2 is rounded as a double.
  const Case cases[] = {
      {rectangularWindow, {1, 1, 1}},
      {hannWindow, {0, 0.5, 1, 0.5, 0}},
      {hammingWindow, {0.08, 0.54, 1.0, 0.54, 0.08}},
      {blackmanHarrisWindow, {6e-5, 1.0, 6e-5}},
      {flatTopWindow, {-0.000421051, 1.000000003, -0.000421051}},
      {exponentialWindow, {1, std::exp(0.5), e}},
      {cosineWindow, {1, std::cos(M_PI / 4), 6.123233995736766e-17}},
      {cosineSquareWindow, {1, 0.5, 3.749399456654644e-33}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const auto window = makeFftWindow(c.type, c.expected.size());
    EXPECT_EQ(c.type, window->type());
    const std::vector<double> values = coefficients(*window);
    ASSERT_EQ(c.expected.size(), values.size());
    // The exact comparison of the ends works because steps of 0.5 and 0.25 introduce no rounding,
    // so the last arguments are whole turns whose cosine rounds to 1.
    for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(c.expected[i], values[i], 1e-9) << i;
    // Symmetric cosine sums: the last coefficient equals the first.
    if (c.type <= flatTopWindow) EXPECT_EQ(values.front(), values.back());
  }
}

// The fixed gains are those of the continuous window: a long window's mean and
// N * sum(w^2) / sum(w)^2 come close to them.
TEST(FftWindowTest, GainsMatchLongWindows) {
  for (FftWindowType type : {rectangularWindow, hannWindow, hammingWindow, blackmanHarrisWindow, flatTopWindow,
                             exponentialWindow, cosineWindow, cosineSquareWindow}) {
    SCOPED_TRACE(type);
    // The symmetric form differs from the continuous one by roughly 1/n: the Hann mean is 0.5 * (n
    // - 1) / n, about 0.499992 for 65536 samples, well within the tolerance of 1e-4.
    const uint64_t n = 1 << 16;
    const auto window = makeFftWindow(type, n);
    const std::vector<double> w = coefficients(*window);
    const double sum = std::accumulate(w.begin(), w.end(), 0.0);
    const double squares = std::inner_product(w.begin(), w.end(), w.begin(), 0.0);
    EXPECT_NEAR(window->coherentGain(), sum / n, 1e-4);
    EXPECT_NEAR(window->nenbw(), n * squares / (sum * sum), 1e-4);
  }
  EXPECT_EQ(0.5, makeFftWindow(cosineSquareWindow, 8)->coherentGain());
  EXPECT_EQ(1.5, makeFftWindow(cosineSquareWindow, 8)->nenbw());
}

TEST(FftWindowTest, EmptyAndSingleSampleWindows) {
  for (FftWindowType type : {rectangularWindow, hannWindow, exponentialWindow, cosineSquareWindow}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(0u, makeFftWindow(type, 0)->size());
    const auto single = makeFftWindow(type, 1);
    ASSERT_EQ(1u, single->size());
    // 0 times the infinite step is NaN for every stored window.
    EXPECT_EQ(type != rectangularWindow, std::isnan(single->coefficient(0)));
  }
}

TEST(FftWindowTest, UnknownTypesAreRefused) {
  // -1, 5, 15 and 19 lie directly beside the two valid ranges, where an off-by-one in the check
  // would show.
  for (int32_t value : {-1, 5, 15, 19, 1000}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(isFftWindowType(value));
    try {
      makeFftWindow(static_cast<FftWindowType>(value), 16);
      ADD_FAILURE() << "no exception";
    } catch (const QZAPIException& error) {
      EXPECT_STREQ("Unknown FFT window function.", error.what());
    }
    FftWindowCache cache;
    // The factory's exception must pass through the cache unchanged in type.
    EXPECT_THROW(cache.get(static_cast<FftWindowType>(value), 16), QZAPIException);
  }
  for (int32_t value : {0, 4, 16, 18}) EXPECT_TRUE(isFftWindowType(value));
}

TEST(FftWindowCacheTest, EvictsByAgeOfInsertionNotUse) {
  FftWindowCache cache;
  const auto first = cache.get(hannWindow, 2);
  // Lengths 3 to 11 add nine keys to the one for length 2, which fills the cache exactly without
  // an eviction.
  for (uint64_t n = 3; n <= 11; ++n) cache.get(hannWindow, n);
  EXPECT_EQ(10u, cache.size());
  EXPECT_EQ(first, cache.get(hannWindow, 2));  // a hit: the same object, no renewal
  EXPECT_EQ(cache.get(hannWindow, 3), cache.get(hannWindow, 3));

  cache.get(blackmanHarrisWindow, 2);  // the 11th key evicts the first inserted
  EXPECT_EQ(10u, cache.size());
  // Length 2 has gone despite the hit above, so this builds it anew and in turn evicts length 3.
  // Because first still holds the old object, the new one can't reuse its address, and the
  // inequality below is reliable.
  const auto rebuilt = cache.get(hannWindow, 2);
  EXPECT_NE(first, rebuilt);
  EXPECT_EQ(2u, first->size());  // the evicted window lives on with its holder
  EXPECT_EQ(hannWindow, rebuilt->type());
  EXPECT_EQ(2u, rebuilt->size());

  // Same length, another type: another window.
  EXPECT_EQ(hammingWindow, cache.get(hammingWindow, 2)->type());
}

}  // namespace
}  // namespace vorlix
