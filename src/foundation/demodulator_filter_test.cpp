/*
 * Checks the filter tables against independent formulas, the refusal of orders outside 0 to 8, the
 * bandwidth conversions and the settling time lookup. Expected values are either exact table
 * entries, compared with EXPECT_EQ, or worked results compared within a tolerance.
 */
#include "foundation/demodulator_filter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

TEST(DemodulatorFilter, FactorsForEveryOrder) {
  struct Row {
    int64_t order;
    double factor3dB, factorNEBW;
  };
  const Row table[] = {
      {0, 1, 1},
      {1, 1, 1.570796326794897},
      {2, 0.643594252905583, 0.785398163397448},
      {3, 0.509824528533959, 0.589048622548086},
      {4, 0.434979442046082, 0.490873852123405},
      {5, 0.385614256734674, 0.429512264413489},
      {6, 0.349945779099238, 0.386562922927733},
      {7, 0.322629065141088, 0.354349660176354},
      {8, 0.300845030979835, 0.329039104803442},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.order);
    const DemodulatorFilter filter(row.order);
    // Exact equality is intended, because the factors are returned from the table without
    // arithmetic.
    EXPECT_EQ(filter.factor3dB(), row.factor3dB);
    EXPECT_EQ(filter.factorNEBW(), row.factorNEBW);
    // Order 0 is left out, as the formula divides by the order.
    if (row.order >= 1) {
      // A cascade of n equal stages is 3 dB down where each stage contributes 3/n dB, which gives
      // sqrt(2^(1/n) - 1). For n = 2 that is sqrt(0.41421) = 0.643594.
      EXPECT_NEAR(filter.factor3dB(), std::sqrt(std::pow(2.0, 1.0 / row.order) - 1), 1e-14);
    }
  }
  // From order n to n + 1 the noise bandwidth factor shrinks by (2n - 1) / (2n): pi/2 * 1/2 =
  // pi/4, then * 3/4 = 3 pi/16, then * 5/6 = 5 pi/32.
  EXPECT_NEAR(DemodulatorFilter(1).factorNEBW(), M_PI / 2, 1e-15);
  EXPECT_NEAR(DemodulatorFilter(2).factorNEBW(), M_PI / 4, 1e-15);
  EXPECT_NEAR(DemodulatorFilter(3).factorNEBW(), 3 * M_PI / 16, 1e-15);
  EXPECT_NEAR(DemodulatorFilter(4).factorNEBW(), 5 * M_PI / 32, 1e-15);
}

TEST(DemodulatorFilter, IllegalOrders) {
  for (int64_t order : {-1, 9, 1000}) {
    // Construction succeeds even for an illegal order, so the exception has to come from the calls
    // below.
    const DemodulatorFilter filter(order);
    // The unary plus turns each lambda into a plain function pointer, which gives the list a
    // single element type.
    for (const auto& call : {+[](const DemodulatorFilter& f) { return f.factor3dB(); },
                             +[](const DemodulatorFilter& f) { return f.factorNEBW(); },
                             +[](const DemodulatorFilter& f) { return f.timeConstantToBandwidth3dB(1); },
                             +[](const DemodulatorFilter& f) { return f.convert3dBToNEBW(1); },
                             +[](const DemodulatorFilter& f) { return f.settlingTimeFactor(0.1); }}) {
      try {
        call(filter);
        ADD_FAILURE() << "order " << order << " accepted";
      } catch (const QZAPIException& e) {
        EXPECT_STREQ(e.what(), "Illegal order for demodulator.");
      }
    }
  }
}

TEST(DemodulatorFilter, BandwidthConversions) {
  const DemodulatorFilter order4(4);
  EXPECT_NEAR(order4.timeConstantToBandwidth3dB(0.001), 69.2291283, 1e-6);
  // The factor 5 pi/32 divided by 2 pi * 0.001 is exactly 5/64 * 1000 = 78.125.
  EXPECT_NEAR(order4.timeConstantToBandwidthNEBW(0.001), 78.125, 1e-9);
  EXPECT_NEAR(order4.convert3dBToNEBW(100), 112.849897, 1e-6);
  // The same formula goes back from a bandwidth to the time constant.
  EXPECT_NEAR(order4.timeConstantToBandwidth3dB(order4.timeConstantToBandwidth3dB(0.001)), 0.001, 1e-15);
  // Zero and negative arguments stay finite.
  for (double x : {0.0, -1.0}) {
    EXPECT_TRUE(std::isfinite(order4.timeConstantToBandwidth3dB(x)));
    // Both arguments are raised to 1e-15 before the division, so they give the same large
    // bandwidth.
    EXPECT_DOUBLE_EQ(order4.timeConstantToBandwidthNEBW(x), order4.factorNEBW() / (2 * M_PI * 1e-15));
  }
}

TEST(DemodulatorFilter, SettlingTimeInterpolatesTheTable) {
  EXPECT_NEAR(DemodulatorFilter(1).settlingTimeFactor(0.001), 6.90775528, 1e-8);
  EXPECT_NEAR(DemodulatorFilter(0).settlingTimeFactor(0.001), 6.90775528, 1e-8);  // order 0 uses row 1
  EXPECT_NEAR(DemodulatorFilter(4).settlingTimeFactor(0.001), 13.0040745, 1e-7);
  // The error is raised to 1e-15, so v is about 34.5, past the last grid value 30, and the last
  // entry of row 3 is returned.
  EXPECT_EQ(DemodulatorFilter(3).settlingTimeFactor(1e-20), 36.58);
  EXPECT_EQ(DemodulatorFilter(3).settlingTimeFactor(0), 36.58);
  // Here v = -ln 0.9 = 0.105 lies below the first grid value 0.5, so the first entry is returned.
  EXPECT_EQ(DemodulatorFilter(2).settlingTimeFactor(0.9), 1.358);
  EXPECT_EQ(DemodulatorFilter(8).settlingTimeFactor(std::exp(-16.0)), 31.97);  // on a grid point
  // The tiny factor puts v just under 0.5, which exercises the lower end of the grid.
  EXPECT_EQ(DemodulatorFilter(8).settlingTimeFactor(std::exp(-0.5) * 1.0000001), 6.948);
}

}  // namespace
}  // namespace vorlix
