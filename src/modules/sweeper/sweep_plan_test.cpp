#include "modules/sweeper/sweep_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/demodulator_filter.h"
#include "foundation/device_type.h"
#include "foundation/hw_time_constant.h"
#include "foundation/qz_exception.h"

namespace vorlix::detail {
namespace {

struct OrderCase {
  uint64_t count;
  int64_t scan;
  std::vector<uint64_t> order;
};

TEST(BuildMeasureOrder, BinaryGoesCoarseToFineOthersInGridOrder) {
  const OrderCase cases[] = {
      {8, kScanBinary, {7, 3, 1, 5, 0, 2, 4, 6}},
      {5, kScanBinary, {3, 1, 0, 2, 4}},
      {1, kScanBinary, {0}},
      {0, kScanBinary, {}},
      {7, kScanBinary, {3, 1, 5, 0, 2, 4, 6}},
      {5, kScanSequential, {0, 1, 2, 3, 4}},
      {5, kScanBidirectional, {0, 1, 2, 3, 4}},
      {5, kScanReverse, {0, 1, 2, 3, 4}},
      {3, 7, {0, 1, 2}},
  };
  for (const OrderCase& c : cases) {
    EXPECT_EQ(buildMeasureOrder(c.count, c.scan), c.order) << "count " << c.count << " scan " << c.scan;
  }
}

// Every index exactly once, whatever the count (a count of a power of two and
// its neighbours are where the mask changes).
TEST(BuildMeasureOrder, BinaryIsAPermutation) {
  for (const uint64_t count : {2u, 3u, 15u, 16u, 17u, 200u, 1025u}) {
    std::vector<uint64_t> order = buildMeasureOrder(count, kScanBinary);
    ASSERT_EQ(order.size(), count);
    std::sort(order.begin(), order.end());
    std::vector<uint64_t> all(count);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(order, all) << count;
  }
}

struct GridCase {
  double start;
  double stop;
  uint64_t count;
  bool logarithmic;
  std::vector<double> grid;
};

TEST(MakeSweepGrid, IncludesBothEnds) {
  const GridCase cases[] = {
      {0.1, 0.5, 5, false, {0.1, 0.2, 0.3, 0.4, 0.5}},
      {10, -10, 3, false, {10, 0, -10}},
      {1000, 1e6, 4, true, {1000, 1e4, 1e5, 1e6}},
      {1000, 100000, 3, true, {1000, 10000, 100000}},
      // A non-positive start is taken as 1e-15, a non-positive stop as 1e-12.
      {0, 1e-12, 4, true, {1e-15, 1e-14, 1e-13, 1e-12}},
      {1e-3, -5, 2, true, {1e-3, 1e-12}},
  };
  for (const GridCase& c : cases) {
    const std::vector<double> grid = makeSweepGrid(c.start, c.stop, c.count, c.logarithmic);
    ASSERT_EQ(grid.size(), c.grid.size());
    for (size_t i = 0; i < grid.size(); ++i) {
      EXPECT_NEAR(grid[i], c.grid[i], std::abs(c.grid[i]) * 1e-12 + 1e-15)
          << c.start << ".." << c.stop << " log " << c.logarithmic << " point " << i;
    }
  }
}

// Each point is computed from the start, so a long grid still ends on stop.
TEST(MakeSweepGrid, LongLinearGridEndsOnStop) {
  const std::vector<double> grid = makeSweepGrid(0.1, 0.7, 100001, false);
  EXPECT_DOUBLE_EQ(grid.back(), 0.7);
  EXPECT_DOUBLE_EQ(grid[50000], 0.4);
}

TEST(MakeSweepGrid, RejectsFewerThanTwoPoints) {
  for (const uint64_t count : {0u, 1u}) {
    for (const bool logarithmic : {false, true}) {
      try {
        makeSweepGrid(1, 2, count, logarithmic);
        ADD_FAILURE() << count;
      } catch (const QZAPIException& e) {
        EXPECT_STREQ(e.what(), "At least two samples must be recorded in a sweep.");
      }
    }
  }
}

// The plan lists move together: each grid value keeps its own bandwidth and flag.
TEST(ApplyScanOrder, MirrorsOrReversesEveryListAlike) {
  struct Case {
    int64_t scan;
    std::vector<double> grid;
    std::vector<bool> flags;
  };
  const Case cases[] = {
      {kScanSequential, {1, 2, 3}, {true, false, false}},
      {kScanBinary, {1, 2, 3}, {true, false, false}},
      {kScanBidirectional, {1, 2, 3, 3, 2, 1}, {true, false, false, false, false, true}},
      {kScanReverse, {3, 2, 1}, {false, false, true}},
  };
  for (const Case& c : cases) {
    std::vector<double> grid{1, 2, 3};
    std::vector<bool> flags{true, false, false};
    applyScanOrder(grid, c.scan);
    applyScanOrder(flags, c.scan);
    EXPECT_EQ(grid, c.grid) << "scan " << c.scan;
    EXPECT_EQ(flags, c.flags) << "scan " << c.scan;
  }
  std::vector<double> empty;
  applyScanOrder(empty, kScanBidirectional);
  EXPECT_TRUE(empty.empty());
}

// A fast sweep with automatic bandwidth, every order's maximum out of reach.
PointPlanSettings fastAuto() {
  PointPlanSettings settings;
  settings.fastMode = true;
  settings.bandwidthControl = 2;
  settings.sweepBandwidth = 10;
  settings.maxBandwidth.fill(1e6);
  settings.demodInUse = true;
  settings.settlingFactor = 5;
  return settings;
}

struct BandwidthCase {
  std::string name;
  PointPlanSettings settings;
  std::vector<double> grid;
  std::vector<double> bandwidth;  // the one asked for, before the hardware rounds it
  std::vector<bool> sinc;
};

std::vector<BandwidthCase> bandwidthCases() {
  std::vector<BandwidthCase> cases;
  {
    // Below 50 Hz the sinc filter takes over: the bandwidth is the frequency.
    // Above, with overlap allowed, the bandwidth damps the frequency by 40 dB.
    PointPlanSettings s = fastAuto();
    s.sincFilter = true;
    s.bandwidthOverlap = true;
    s.omegaSuppression = 40;
    cases.push_back({"sinc below 50 Hz", s, {20, 1000}, {20, 1000 / std::sqrt(9999.0) * DemodulatorFilter(1).factorNEBW()},
                     {true, false}});
  }
  {
    // Without overlap a point stays within half the spacing to its neighbour,
    // the first point with the spacing to the second, times the smallest harmonic.
    PointPlanSettings s = fastAuto();
    s.smallestHarmonic = 2;
    cases.push_back({"half the spacing", s, {1000, 1010, 1030}, {10, 10, 20}, {false, false, false}});
  }
  {
    PointPlanSettings s = fastAuto();
    s.maxBandwidth[0] = 3;
    cases.push_back({"order maximum", s, {1000, 1010, 1030}, {3, 3, 3}, {false, false, false}});
  }
  {
    // Synchronous mode keeps the bandwidth, limited by the order's maximum.
    PointPlanSettings s = fastAuto();
    s.fastMode = false;
    s.sweepBandwidth = 500;
    s.filterOrder = 4;
    s.maxBandwidth[3] = 200;
    s.sincFilter = true;
    s.anySincFilter = true;
    cases.push_back({"synchronous", s, {0.1, 0.5, 1.0}, {200, 200, 200}, {false, false, false}});
  }
  {
    // Fixed bandwidth in fast mode: the sinc filter is needed where the bandwidth
    // would not damp the frequency enough.
    PointPlanSettings s = fastAuto();
    s.bandwidthControl = 1;
    s.sweepBandwidth = 100;
    s.sincFilter = true;
    s.omegaSuppression = 40;
    cases.push_back({"fixed with sinc", s, {100, 100000}, {100, 100}, {true, false}});
  }
  return cases;
}

TEST(PlanSweepPoints, BandwidthPerPoint) {
  const HwTimeConstant hardware(DeviceFamily::Vesk);
  for (const BandwidthCase& c : bandwidthCases()) {
    const PointPlan plan = planSweepPoints(c.grid, c.settings, hardware);
    ASSERT_EQ(plan.bandwidth.size(), c.grid.size()) << c.name;
    for (size_t m = 0; m < c.grid.size(); ++m) {
      // The time constant is the realised one nearest to the bandwidth asked for,
      // and the planned bandwidth is that time constant's own.
      const DemodulatorFilter filter(c.settings.filterOrder);
      const double t = hardware.toTimeConstant(hardware.toRegisterCode(filter.timeConstantToBandwidthNEBW(c.bandwidth[m])));
      EXPECT_DOUBLE_EQ(plan.timeConstant[m], t) << c.name << " point " << m;
      EXPECT_DOUBLE_EQ(plan.bandwidth[m], filter.timeConstantToBandwidthNEBW(t)) << c.name << " point " << m;
    }
    EXPECT_EQ(plan.sinc, c.sinc) << c.name;
    EXPECT_EQ(plan.onePeriod, std::vector<bool>(c.grid.size(), false)) << c.name;
  }
}

// Settling covers the filter, the sinc window and any boxcar; averaging is the
// longer of the window and the time constant; the total adds both per point.
TEST(PlanSweepPoints, SettlingAveragingAndTotalTime) {
  const HwTimeConstant hardware(DeviceFamily::Vesk);
  PointPlanSettings s = fastAuto();
  s.fastMode = false;
  s.sweepBandwidth = 100;
  s.settlingTime = 0.001;
  s.averagingTc = 3;
  s.sincWindow = 0.05;
  const std::vector<double> grid{1, 2};

  PointPlan plan = planSweepPoints(grid, s, hardware);
  double total = 0;
  for (size_t m = 0; m < grid.size(); ++m) {
    const double t = plan.timeConstant[m];
    EXPECT_DOUBLE_EQ(plan.settlingTime[m], t * 5 + 2 * 0.05);
    EXPECT_DOUBLE_EQ(plan.averagingTc[m], 0.05);
    total += 3 * 0.05 + plan.settlingTime[m];
  }
  EXPECT_DOUBLE_EQ(plan.totalTime, total);

  // A boxcar on a fixed oscillator, and one that follows the swept oscillator
  // over 10 periods, outlast the filter.
  s.sincWindow = 0;
  s.boxcarTime = 2.5;
  plan = planSweepPoints(grid, s, hardware);
  EXPECT_EQ(plan.settlingTime, (std::vector<double>{2.5, 2.5}));
  s.boxcarFollows = true;
  s.followPeriods = 10;
  plan = planSweepPoints(grid, s, hardware);
  EXPECT_EQ(plan.settlingTime, (std::vector<double>{20, 10}));

  // Without a demodulator in use only the settling time and boxcars count.
  s = fastAuto();
  s.fastMode = false;
  s.demodInUse = false;
  s.settlingTime = 0.4;
  s.averagingTc = 3;
  plan = planSweepPoints(grid, s, hardware);
  EXPECT_EQ(plan.settlingTime, (std::vector<double>{0.4, 0.4}));
  EXPECT_EQ(plan.averagingTc, (std::vector<double>{0, 0}));
  EXPECT_DOUBLE_EQ(plan.totalTime, 0.8);
}

// Three planned points, each with bandwidth 5, time constant 0.03, settling 0.5,
// averaging unit 0.03 and the sinc filter on; averaging/tc 2 makes the total 1.68.
PointPlan threePoints() {
  PointPlan plan;
  plan.bandwidth.assign(3, 5.0);
  plan.timeConstant.assign(3, 0.03);
  plan.settlingTime.assign(3, 0.5);
  plan.sinc.assign(3, true);
  plan.onePeriod.assign(3, false);
  plan.averagingTc.assign(3, 0.03);
  plan.totalTime = 3 * (0.03 * 2 + 0.5);
  return plan;
}

// With rate 1000 Hz, the 1 Hz point (a thousand times below) and the 0 Hz point
// are measured over one period; the 2 Hz point keeps its plan.
TEST(ApplyOnePeriodSettling, MarksPointsFarBelowTheRate) {
  struct Case {
    std::string name;
    int32_t bandwidthControl;
    double maxBandwidth;
    int32_t filterMode;
    double bandwidth3dB;  // of a marked point with automatic control; else 0
  };
  const Case cases[] = {
      {"auto, application", 2, 1000, 0, 100},
      {"auto below 100 Hz, advanced", 2, 50, 1, 50},
      {"fixed, advanced", 1, 1000, 1, 0},
  };
  const std::vector<double> grid{1, 2, 0};
  const DemodulatorFilter filter(2);
  for (const Case& c : cases) {
    PointPlan plan = threePoints();
    OnePeriodSettings settings;
    settings.filterOrder = 2;
    settings.bandwidthControl = c.bandwidthControl;
    settings.maxBandwidth = c.maxBandwidth;
    settings.filterMode = c.filterMode;
    settings.settlingInaccuracy = 1e-3;
    settings.settlingTime = 0.1;
    settings.averagingTc = 2;
    applyOnePeriodSettling(plan, grid, 1000, settings);

    EXPECT_EQ(plan.onePeriod, (std::vector<bool>{true, false, true})) << c.name;
    EXPECT_EQ(plan.sinc, (std::vector<bool>{false, true, false})) << c.name;
    const double tc = c.bandwidth3dB > 0 ? filter.timeConstantToBandwidth3dB(c.bandwidth3dB) : 0.03;
    const double bandwidth = c.bandwidth3dB > 0 ? filter.convert3dBToNEBW(c.bandwidth3dB) : 5.0;
    const double settle = c.filterMode == 0 ? 0.2 : std::max(filter.settlingTimeFactor(1e-3) * tc, 0.2);
    const double averaging = c.filterMode == 0 ? 0.0 : tc;
    for (const size_t i : {size_t{0}, size_t{2}}) {
      EXPECT_DOUBLE_EQ(plan.timeConstant[i], tc) << c.name;
      EXPECT_DOUBLE_EQ(plan.bandwidth[i], bandwidth) << c.name;
      EXPECT_DOUBLE_EQ(plan.settlingTime[i], settle) << c.name;
      EXPECT_DOUBLE_EQ(plan.averagingTc[i], averaging) << c.name;
    }
    EXPECT_DOUBLE_EQ(plan.timeConstant[1], 0.03) << c.name;
    EXPECT_DOUBLE_EQ(plan.settlingTime[1], 0.5) << c.name;
    // The 1 Hz point adds its period of 1 s; the 0 Hz point has none.
    EXPECT_NEAR(plan.totalTime, 0.56 + 2 * (averaging * 2 + settle) + 1.0, 1e-12) << c.name;
  }
}

TEST(ApplyOnePeriodSettling, RefusesAPlanOfAnotherLength) {
  PointPlan plan = threePoints();
  EXPECT_THROW(applyOnePeriodSettling(plan, {1, 2}, 1000, OnePeriodSettings{}), QZAPIException);
}

TEST(PlanSweepPoints, FilterOrderOutsideOneToEightIsRefused) {
  const HwTimeConstant hardware(DeviceFamily::Vesk);
  for (const int64_t order : {0, 9, -1}) {
    PointPlanSettings s = fastAuto();
    s.filterOrder = order;
    EXPECT_THROW(planSweepPoints({1, 2}, s, hardware), std::out_of_range) << order;
  }
}

}  // namespace
}  // namespace vorlix::detail
