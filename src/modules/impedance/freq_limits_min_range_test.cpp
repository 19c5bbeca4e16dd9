#include "modules/impedance/freq_limits_min_range.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_messages.h"
#include "session/testsupport/session_fixture.h"

namespace vorlix {
namespace {

using C = std::complex<double>;

// ---- movingAverage

struct AverageCase {
  const char* name;
  CalibComplexList x;
  CalibComplexList expected;
  bool logsError;
};

void PrintTo(const AverageCase& c, std::ostream* os) { *os << c.name; }

class MovingAverageTest : public ::testing::TestWithParam<AverageCase> {};

TEST_P(MovingAverageTest, AveragesOverACentredWindow) {
  const AverageCase& c = GetParam();
  testing::LogMessages log;
  CalibComplexList y;
  movingAverage(MovingAverageFilter{}, c.x, y);
  ASSERT_EQ(y.size(), c.expected.size());
  for (size_t i = 0; i < y.size(); ++i) {
    EXPECT_NEAR(y[i].real(), c.expected[i].real(), 1e-12) << i;
    EXPECT_NEAR(y[i].imag(), c.expected[i].imag(), 1e-12) << i;
  }
  EXPECT_EQ(log.contains("error", "Filter.hpp: Vector x is smaller than the order of Moving Average Filter."),
            c.logsError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MovingAverageTest,
    ::testing::Values(
        // x0, mean(x0..x2), mean(x0..x4), mean(x2..x4), x4; real and imaginary apart.
        AverageCase{"five", {{1, 10}, {2, 20}, {6, 30}, {4, 40}, {12, 50}},
                    {{1, 10}, {3, 20}, {5, 30}, {22.0 / 3, 40}, {12, 50}}, false},
        // Fewer points than the order: returned as they are.
        AverageCase{"four", {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, true},
        // Inside, five points wide; the end shrinks to 3 and 1.
        AverageCase{"seven", {{0, 0}, {5, 0}, {0, 0}, {0, 0}, {10, 0}, {0, 0}, {7, 0}},
                    {{0, 0}, {5.0 / 3, 0}, {3, 0}, {3, 0}, {3.4, 0}, {17.0 / 3, 0}, {7, 0}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MovingAverage, ResizesAnOutputOfAnotherLength) {
  testing::LogMessages log;
  CalibComplexList y(2);
  movingAverage(MovingAverageFilter{}, CalibComplexList(6, C{1, 0}), y);
  EXPECT_EQ(y.size(), 6u);
  EXPECT_TRUE(log.contains("warning", "Filter.hpp: y.size != x.size. Will resize y to x.size."));
}

// ---- ComputeBandwidth::computeIndex

struct IndexCase {
  const char* name;
  std::vector<double> avg;
  std::vector<double> orig;
  double compare;
  bool logMultiple;
  bool unique;
  int32_t index;
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class ComputeIndexTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(ComputeIndexTest, FindsTheLastPointAboveTheCompareValue) {
  const IndexCase& c = GetParam();
  const auto found = ComputeBandwidth::computeIndex(c.avg, c.orig, c.compare, c.logMultiple);
  EXPECT_EQ(found.unique, c.unique);
  EXPECT_EQ(found.index, c.index);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComputeIndexTest,
    ::testing::Values(
        IndexCase{"allAbove", {5, 5, 5}, {5, 5, 5}, 5, true, true, -1},
        IndexCase{"empty", {}, {}, 1, true, true, -1},
        IndexCase{"noneAbove", {1, 1, 1}, {1, 1, 1}, 2, true, false, -1},
        IndexCase{"crossesOnce", {5, 5, 4.9, 1}, {5, 5, 5, 1}, 4.95, true, true, 1},
        // Drops after 0, recovers at 2 and 3, drops again: the smallest unfiltered
        // value before index 3 is 5.2, and the last filtered value reaching it is
        // index 2 (the last one above the compare value is 3).
        IndexCase{"crossesTwice", {5, 4, 5.5, 5, 1}, {5.2, 6, 6, 5, 1}, 4.95, true, false, 2},
        IndexCase{"crossesTwiceWithoutLogRule", {5, 4, 5.5, 5, 1}, {5.2, 6, 6, 5, 1}, 4.95, false, false, 3},
        IndexCase{"crossesTwiceNothingReachesMinimum", {5, 4, 5, 1}, {6, 7, 5, 1}, 4.95, true, false, -1},
        IndexCase{"firstBelowThenAbove", {1, 5, 1}, {1, 5, 1}, 4.95, true, false, 2},
        IndexCase{"lengthsDiffer", {5, 1}, {5}, 4.95, true, false, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- computeFreqLimitsMinRange and findFreqLimitsMinRange

// `points` frequencies spaced logarithmically from `start` to `stop`.
std::vector<double> logGrid(double start, double stop, size_t points) {
  std::vector<double> grid(points);
  for (size_t k = 0; k < points; ++k) {
    grid[k] = start * std::pow(stop / start, static_cast<double>(k) / static_cast<double>(points - 1));
  }
  return grid;
}

// A load of magnitude 1 that drops to 0.5 from point `dropAt` on (never when
// dropAt is the length).
CalibComplexList dropAfter(size_t points, size_t dropAt) {
  CalibComplexList load(points, C{0.6, 0.8});
  for (size_t k = dropAt; k < points; ++k) load[k] = C{0.3, 0.4};
  return load;
}

TEST(ComputeFreqLimitsMinRange, GivesTheFrequencyWhereTheFilteredLoadDrops) {
  const auto grid = logGrid(1000, 1e6, 75);
  // The filtered magnitude is whole up to two points before the drop.
  EXPECT_DOUBLE_EQ(computeFreqLimitsMinRange(dropAfter(75, 40), grid, 1e7), grid[37]);
  // Points above the old limit do not count.
  EXPECT_DOUBLE_EQ(computeFreqLimitsMinRange(dropAfter(75, 40), grid, grid[30]), grid[30]);
  EXPECT_DOUBLE_EQ(computeFreqLimitsMinRange(dropAfter(75, 75), grid, 1e7), 1e7);
}

TEST(ComputeFreqLimitsMinRange, KeepsTheOldLimitForUnusableInput) {
  testing::LogMessages log;
  const auto grid = logGrid(1000, 1e6, 75);
  EXPECT_EQ(computeFreqLimitsMinRange({}, {}, 5e5), 5e5);
  EXPECT_EQ(computeFreqLimitsMinRange(dropAfter(74, 40), grid, 5e5), 5e5);
  EXPECT_EQ(log.count("[error] ImpedanceModule::computeFreqLimitsMinRange: input not usable. Return std. "
                      "frequency limit."),
            2u);
  // Frequencies above the old limit from the first point on, and less than a
  // decade below it.
  EXPECT_EQ(computeFreqLimitsMinRange(dropAfter(75, 40), grid, 500), 500);
  EXPECT_EQ(computeFreqLimitsMinRange(dropAfter(75, 40), grid, 9000), 9000);
  EXPECT_EQ(log.count("[warning] Less than 1 decade covered for actual range. Return std. Freq Limit."), 2u);
}

// A compensation from 1 kHz to 1 MHz with one trace per range 1e-2 ... 1e-7 A,
// every load flat unless changed, and the four-terminal open limits as list.
CalibTraces compensation(size_t points) {
  CalibTraces data;
  data.START = 1000;
  data.STOP = 1e6;
  data.POINTS = static_cast<int64_t>(points);
  for (double range : {1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7}) {
    CalibTrace trace("", points);
    trace.CURRENTRANGES = {static_cast<float>(range)};
    trace.FREQUENCY = logGrid(1000, 1e6, points);
    trace.LOAD = dropAfter(points, points);
    data.traces.push_back(trace);
  }
  data.FREQLIMIT4T = {{0.01, 1e7}, {0.001, 300000}, {1e-5, 2000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  data.FREQLIMIT2T = data.FREQLIMIT4T;
  return data;
}

TEST(FindFreqLimitsMinRange, NeedsTwentyFivePointsPerDecade) {
  for (const auto& [points, searched] : std::vector<std::pair<size_t, bool>>{{75, true}, {74, false}}) {
    testing::LogMessages log;
    CalibTraces data = compensation(points);
    data.traces[1].LOAD = dropAfter(points, 40);
    EXPECT_EQ(findFreqLimitsMinRange(data, false, 1e6), searched) << points;
    EXPECT_EQ(log.contains("warning",
                           "Not enough points (need 25pts/decade minimum) are measured to execute "
                           "findFreqLimitsMinRange. Use standard limits in Cal Data."),
              !searched)
        << points;
  }
}

TEST(FindFreqLimitsMinRange, WalksTheRangesOfTheListWithTheirPartners) {
  testing::LogMessages log;
  CalibTraces data = compensation(75);
  EXPECT_FALSE(findFreqLimitsMinRange(data, false, 1e6));
  // The (0, 0) after 2000 Hz stands for 1e-7 A; the next (0, 0) ends the walk.
  EXPECT_EQ(log.messages("status"),
            (std::vector<std::string>{
                "Search freq limit for setting minimum current range for range = 0.001 A and partnerRange = 0.01A.",
                "Search freq limit for setting minimum current range for range = 1e-05 A and partnerRange = 0.0001A.",
                "Search freq limit for setting minimum current range for range = 1e-07 A and partnerRange = 1e-06A.",
            }));
  EXPECT_TRUE(log.contains("debug", "Kept original limit (1e+07Hz) for range 0.001A."));
}

TEST(FindFreqLimitsMinRange, LowersTheLimitAboveARangeToItsMeasuredBandwidth) {
  CalibTraces data = compensation(75);
  const auto grid = data.traces[0].FREQUENCY;
  // Range 1e-3 drops at point 66 (about 470 kHz): the limit of 1e-2 above it,
  // 10 MHz, becomes the last point before the filtered drop.
  data.traces[1].LOAD = dropAfter(75, 66);
  const auto before2T = data.FREQLIMIT2T;
  EXPECT_TRUE(findFreqLimitsMinRange(data, false, 1e6));
  EXPECT_DOUBLE_EQ(data.FREQLIMIT4T[0].second, grid[63]);
  EXPECT_EQ(data.FREQLIMIT4T[1], (CalibPair{0.001, 300000}));
  EXPECT_EQ(data.FREQLIMIT2T, before2T);
}

TEST(FindFreqLimitsMinRange, MovesBothLimitsWhenTheNextRangeLimitLiesAbove) {
  CalibTraces data = compensation(75);
  const auto grid = data.traces[0].FREQUENCY;
  // Range 1e-5 (limit 300 kHz above it, 2 kHz below) drops well below 300 kHz,
  // but above 2 kHz: only its upper limit moves. Range 1e-3's trace is flat.
  data.traces[3].LOAD = dropAfter(75, 30);
  EXPECT_TRUE(findFreqLimitsMinRange(data, true, 1e6));
  EXPECT_EQ(data.FREQLIMIT2T[0], (CalibPair{0.01, 1e7}));
  EXPECT_DOUBLE_EQ(data.FREQLIMIT2T[1].second, grid[27]);
  EXPECT_EQ(data.FREQLIMIT2T[2], (CalibPair{1e-5, 2000}));

  // When range 1e-5 drops below its own lower limit (2 kHz) and the entry after
  // it lies below the new limit, both of its limits take the new one.
  CalibTraces steep = compensation(75);
  steep.FREQLIMIT4T = {{0.01, 1e7}, {0.001, 300000}, {1e-5, 20000}, {1e-7, 1000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  steep.traces[3].LOAD = dropAfter(75, 14);  // grid[11] is about 2.8 kHz
  EXPECT_TRUE(findFreqLimitsMinRange(steep, false, 1e6));
  EXPECT_DOUBLE_EQ(steep.FREQLIMIT4T[1].second, grid[11]);
  EXPECT_DOUBLE_EQ(steep.FREQLIMIT4T[2].second, grid[11]);
}

TEST(FindFreqLimitsMinRange, AbandonsTheListOnAStrongLowPass) {
  testing::LogMessages log;
  CalibTraces data = compensation(75);
  // Range 1e-5 drops at 2.8 kHz, below its lower limit of 20 kHz, and the entry
  // after it keeps 5 kHz, above the new limit: nothing changes, not even the
  // limit already found for range 1e-3.
  data.FREQLIMIT4T = {{0.01, 1e7}, {0.001, 300000}, {1e-5, 20000}, {1e-7, 5000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  data.traces[1].LOAD = dropAfter(75, 66);
  data.traces[3].LOAD = dropAfter(75, 14);
  const auto before = data.FREQLIMIT4T;
  EXPECT_FALSE(findFreqLimitsMinRange(data, false, 1e6));
  EXPECT_EQ(data.FREQLIMIT4T, before);
  EXPECT_TRUE(log.contains("warning",
                           "Seems like a strong low pass efffect was measured during compensation. Will not change "
                           "limit frequencies."));
}

TEST(FindFreqLimitsMinRange, KeepsEntriesItCannotSearch) {
  {
    // The stop frequency lies below the limit of range 1e-3: its entry is kept.
    testing::LogMessages log;
    CalibTraces data = compensation(75);
    data.STOP = 1e5;
    data.traces[1].LOAD = dropAfter(75, 66);
    findFreqLimitsMinRange(data, false, 1e5);
    EXPECT_EQ(data.FREQLIMIT4T[0], (CalibPair{0.01, 1e7}));
    EXPECT_TRUE(log.contains("warning",
                             "Compensated range does not cover frequency range in which 0.001A is minimum range. "
                             "Keep std. Limit Freq."));
  }
  {
    // No trace of range 1e-3 nor of its partner 1e-2.
    testing::LogMessages log;
    CalibTraces data = compensation(75);
    data.traces.erase(data.traces.begin(), data.traces.begin() + 2);
    findFreqLimitsMinRange(data, false, 1e6);
    EXPECT_TRUE(log.contains("warning", "No matching trace was found for current range 0.001A. Keep original limit."));
  }
  {
    // A list whose first entry has no frequency and whose second has no range.
    CalibTraces data = compensation(75);
    data.FREQLIMIT4T = {{0.01, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
    data.traces[1].LOAD = dropAfter(75, 66);
    EXPECT_FALSE(findFreqLimitsMinRange(data, false, 1e6));
  }
}

TEST(FindFreqLimitsMinRange, FallsBackToThePartnerRangeTrace) {
  // Without a trace of 1e-3, the 1e-2 trace just before where it would be serves.
  CalibTraces data = compensation(75);
  const auto grid = data.traces[0].FREQUENCY;
  data.traces.erase(data.traces.begin() + 1);
  data.traces[0].LOAD = dropAfter(75, 66);
  EXPECT_TRUE(findFreqLimitsMinRange(data, false, 1e6));
  EXPECT_DOUBLE_EQ(data.FREQLIMIT4T[0].second, grid[63]);
}

// ---- SetOpenFreqLimits on a scripted session

class SetOpenFreqLimitsTest : public testsupport::SessionFixture {
 protected:
  SetOpenFreqLimitsTest() {
    connect();
    for (int index = 0; index < 8; ++index) {
      const std::string i = std::to_string(index);
      fake_->doubles["/dev3/system/impedance/freqlimit4T/" + i + "/freq"] = 100.0 + index;
      fake_->doubles["/dev3/system/impedance/freqlimit4T/" + i + "/range"] = 0.5 + index;
      fake_->doubles["/dev3/system/impedance/freqlimit2T/" + i + "/freq"] = 200.0 + index;
      fake_->doubles["/dev3/system/impedance/freqlimit2T/" + i + "/range"] = 0.25 + index;
    }
  }

  // The raw limit list (range, frequency) of one terminal kind as the device holds it.
  std::vector<CalibPair> raw(const std::string& kind) const {
    std::vector<CalibPair> limits;
    for (int index = 0; index < 8; ++index) {
      const std::string at = "/dev3/raw/impedance/calib/freqlimit" + kind + "/" + std::to_string(index) + "/";
      const auto freq = fake_->doubles.find(at + "freq");
      const auto range = fake_->doubles.find(at + "range");
      limits.emplace_back(range == fake_->doubles.end() ? -1 : range->second,
                          freq == fake_->doubles.end() ? -1 : freq->second);
    }
    return limits;
  }

  std::vector<CalibPair> saved(double freq, double range) const {
    std::vector<CalibPair> limits;
    for (int index = 0; index < 8; ++index) limits.emplace_back(range + index, freq + index);
    return limits;
  }

  static void refuse() { VORLIX_THROW(QZException("refused")); }
};

TEST_F(SetOpenFreqLimitsTest, WritesTheOpenLimitsAndRestoresTheSavedOnes) {
  {
    SetOpenFreqLimits guard("dev3", *session_);
    EXPECT_EQ(raw("4T"), (std::vector<CalibPair>{{0.01, 1e7}, {0.001, 300000}, {1e-5, 2000}, {0, 0}, {0, 0},
                                                 {0, 0}, {0, 0}, {0, 0}}));
    EXPECT_EQ(raw("2T"), (std::vector<CalibPair>{{0.01, 1e7}, {0.001, 300000}, {1e-4, 50000}, {1e-5, 2000},
                                                 {0, 0}, {0, 0}, {0, 0}, {0, 0}}));
    EXPECT_EQ(guard.saved4T(), saved(100, 0.5));
  }
  EXPECT_EQ(raw("4T"), saved(100, 0.5));
  EXPECT_EQ(raw("2T"), saved(200, 0.25));
}

TEST_F(SetOpenFreqLimitsTest, ARefusedOpenLimitWriteLeavesTheSavedLimits) {
  // Fail the fifth write of the open limits (the frequency of 4T index 2).
  for (int i = 0; i < 4; ++i) fake_->failNext("setDoubleData", [] {});
  fake_->failNext("setDoubleData", refuse);
  EXPECT_THROW(SetOpenFreqLimits("dev3", *session_), QZException);
  EXPECT_EQ(raw("4T"), saved(100, 0.5));
  EXPECT_EQ(raw("2T"), saved(200, 0.25));
}

TEST_F(SetOpenFreqLimitsTest, AnUnreadableLimitWritesNothing) {
  fake_->doubles.erase("/dev3/system/impedance/freqlimit2T/7/range");
  EXPECT_ANY_THROW(SetOpenFreqLimits("dev3", *session_));
  EXPECT_EQ(fake_->count("setDoubleData"), 0u);
}

TEST_F(SetOpenFreqLimitsTest, AnExplicitRestoreReportsItsFailureAndRunsOnce) {
  {
    SetOpenFreqLimits guard("dev3", *session_);
    fake_->failNext("setDoubleData", refuse);
    EXPECT_THROW(guard.restore(), QZException);
    const size_t writes = fake_->count("setDoubleData");
    guard.restore();
    EXPECT_EQ(fake_->count("setDoubleData"), writes);
  }
  // The destructor does not try again after the explicit restore.
  EXPECT_EQ(fake_->count("setDoubleData"), 32u + 1u);
}

TEST_F(SetOpenFreqLimitsTest, TheDestructorSwallowsARestoreFailure) {
  testing::LogMessages log;
  auto measure = [&] {
    SetOpenFreqLimits guard("dev3", *session_);
    fake_->failNext("setDoubleData", refuse);
    VORLIX_THROW(QZInterruptException("interrupted"));
  };
  // The measurement's own failure reaches the caller, not the restore's.
  EXPECT_THROW(measure(), QZInterruptException);
  EXPECT_FALSE(log.messages("error").empty());
}

}  // namespace
}  // namespace vorlix
