#include "modules/pll_advisor/pll_coefficient_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "foundation/testsupport/log_messages.h"
#include "modules/pll_advisor/pll_loop_model.h"

namespace vorlix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double kBaseRate = 14062500.0;

PllSearchValues searched(double target, int64_t order, double kp = 1.0, double ki = 0.0) {
  PllSearchValues values;
  values.targetBandwidth = target;
  values.order = order;
  values.kp = kp;
  values.ki = ki;
  values.kd = 5.0;
  values.rate = 1.0;
  values.rateIndex = 3;
  searchPllCoefficients(values);
  return values;
}

// The loop the coefficients make reaches about the target bandwidth with a
// phase margin of at least 60 degrees, for every order across the targets the
// tables serve; the rate is the largest one not above 256 times the demodulator
// bandwidth, the derivative gain 0.
TEST(PllCoefficientSearch, CoefficientsReachTheTarget) {
  for (int64_t order = 1; order <= 8; ++order) {
    for (const double target : {100.0, 1000.0, 10000.0, 30000.0, 60000.0}) {
      SCOPED_TRACE(::testing::Message() << "order " << order << ", target " << target);
      const PllSearchValues values = searched(target, order);
      EXPECT_EQ(values.order, order);
      EXPECT_EQ(values.kd, 0.0);
      ASSERT_LE(values.rateIndex, 7u);
      EXPECT_EQ(values.rate, kBaseRate / std::ldexp(1.0, static_cast<int>(values.rateIndex)));
      // The slowest rate may lie above it.
      if (values.rateIndex < 7) EXPECT_LE(values.rate, 256 * values.demodBandwidth);
      if (values.rateIndex > 0) EXPECT_GT(2 * values.rate, 256 * values.demodBandwidth);
      const PllResponse response = computePllResponse(values.kp, values.ki, 0.0, static_cast<uint64_t>(order),
                                                      values.demodBandwidth, values.rateIndex);
      EXPECT_NEAR(response.pllBandwidth / target, 1.0, 0.1) << response.pllBandwidth;
      EXPECT_TRUE(response.stable) << response.phaseMargin;
      EXPECT_LT(response.phaseMargin, 90.0);
    }
  }
}

// The demodulator bandwidth from the tables: 10 kHz with order 1 falls in the
// fourth row (rate index 2: 256 times 17.37 kHz lies between fs/4 and fs/2);
// targets beyond the last row saturate at its bound; a target of 0 Hz or
// below, where the first row's fit is not positive, gives 10 Hz; the rate
// index stops at 7.
TEST(PllCoefficientSearch, DemodulatorBandwidthFromTheTables) {
  struct Case {
    double target;
    int64_t order;
    double demodBandwidth;
    uint64_t rateIndex;
  };
  const Case cases[] = {
      {10000.0, 1, 1.02 * (2.847526e-05 * 1e8 + 1.389166e4 + 288.0282), 2},
      {1e6, 1, 1.02 * (0.005325029 * 65439.58 * 65439.58 - 600.3738 * 65439.58 + 17290350.0), 0},
      {183.6999, 1, 1.02 * 1.421575 * 183.6999, 7},
      {560.0, 2, 1.02 * (-0.001046815 * 560.0 * 560.0 + 3.108542 * 560.0 - 485.6322), 6},
      {0.0, 1, 10.2, 7},
      {-5.0, 3, 10.2, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "order " << c.order << ", target " << c.target);
    const PllSearchValues values = searched(c.target, c.order);
    EXPECT_NEAR(values.demodBandwidth, c.demodBandwidth, 1e-9 * c.demodBandwidth);
    EXPECT_EQ(values.rateIndex, c.rateIndex);
  }
}

// A target whose coarse grid holds no usable crossover ends the search early:
// the bandwidth, rate and kd are written, kp and ki stay as they were.
TEST(PllCoefficientSearch, UnusableTargetKeepsTheGains) {
  for (const double target : {0.0, -5.0, std::nan("")}) {
    SCOPED_TRACE(target);
    const PllSearchValues values = searched(target, 1, 7.0, 3.0);
    EXPECT_EQ(values.kp, 7.0);
    EXPECT_EQ(values.ki, 3.0);
    EXPECT_EQ(values.kd, 0.0);
    EXPECT_EQ(values.rate, kBaseRate / std::ldexp(1.0, static_cast<int>(values.rateIndex)));
  }
}

// An order outside 1 to 8 is logged and searched as order 1 with the order-1
// table and a margin goal of 68.8 degrees instead of 65.15: a lower gain.
TEST(PllCoefficientSearch, IllegalOrderBecomesOne) {
  testing::LogMessages log(logging::Severity::warning);
  const PllSearchValues one = searched(10000.0, 1);
  EXPECT_THAT(log.messages("warning"), IsEmpty());
  for (const int64_t order : {0, 9, -3}) {
    SCOPED_TRACE(order);
    const PllSearchValues values = searched(10000.0, order);
    EXPECT_THAT(log.take(), ElementsAre("[warning] Illegal demodulator order " + std::to_string(order) + "."));
    EXPECT_EQ(values.order, 1);
    EXPECT_EQ(values.demodBandwidth, one.demodBandwidth);
    EXPECT_EQ(values.rateIndex, one.rateIndex);
    EXPECT_LT(values.kp, one.kp);
    const PllResponse response =
        computePllResponse(values.kp, values.ki, 0.0, 1, values.demodBandwidth, values.rateIndex);
    EXPECT_GE(response.phaseMargin, 68.8);
  }
}

}  // namespace
}  // namespace vorlix
