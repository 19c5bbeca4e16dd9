/*
 * Checks the resampler on small hand-built nodes whose expected rows can be worked out on paper. A
 * test builds chunks, runs one resampler over them through the resample helper and compares the
 * returned row; where messages matter, a LogMessages object is set up before the run. The groups
 * follow the decisions in the code: copying on the grid, choosing between the two ways,
 * interpolating or averaging, and the treatment of different sample types.
 */
#include "modules/daq/data_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_messages.h"
#include "modules/daq/trigger_meta_data.h"
#include "nodedata/qz_data.h"
#include "nodedata/testsupport/node_test_util.h"

namespace vorlix::detail {
namespace {

using ::vorlix::testing::LogMessages;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Sample {
  uint64_t ts;
  double value;
};

// A node of doubles with one chunk per list; value = the given value.
std::shared_ptr<qzData<CoreDouble>> doubles(const std::vector<std::vector<Sample>>& chunks, uint64_t mindelta = 0) {
  auto node = std::make_shared<qzData<CoreDouble>>(true);
  for (const auto& samples : chunks) {
    node->growBy(1);
    auto& chunk = node->lastDataChunk();
    // The default of 0 cannot equal a nonzero grid spacing, so such a node is interpolated even
    // when its samples lie on the grid.
    chunk.continuousTime.mindelta = mindelta;
    for (const Sample& s : samples) chunk.samples.push_back(CoreDouble{s.ts, s.value});
  }
  return node;
}

// Samples every `step` ticks from `first` to `last`, value = timestamp.
std::vector<Sample> ramp(uint64_t first, uint64_t last, uint64_t step) {
  // Both ends are included, and step must not be 0 or the loop would not end. As value equals
  // timestamp, linear interpolation has to return the column's own time, for example 15 between 10
  // and 20.
  std::vector<Sample> result;
  for (uint64_t ts = first; ts <= last; ts += step) result.push_back({ts, static_cast<double>(ts)});
  return result;
}

// Tests fill this by position as {start, spacing, columns, mode, preview}, so the order of the
// fields matters.
struct Grid {
  uint64_t start;
  uint64_t spacing;
  uint64_t columns;
  int32_t mode = kGridModeLinear;
  bool preview = false;
};

NodeTrigMetaData resample(const QzNode& node, const Grid& grid, double* frequency = nullptr,
                          const std::vector<uint64_t>& signals = {0}) {
  // The row is sized from the same signals and columns as the resampler gets, so the constructor's
  // clamping does not shorten the grid here.
  NodeTrigMetaData row(signals.size(), grid.columns);
  DataResampler resampler(row, signals, grid.start, grid.spacing, grid.columns, grid.mode, frequency, grid.preview);
  node.accept(resampler);
  return row;
}

// Values of signal 0 with NaN written as -1, for comparison.
std::vector<double> values(const NodeTrigMetaData& row) {
  // NaN is unequal to itself, so rows with empty columns could not be compared directly. Test data
  // must not use -1 as a real value.
  std::vector<double> result;
  for (double v : row.valueColumns.at(0)) result.push_back(std::isnan(v) ? -1.0 : v);
  return result;
}

// Spacing matches mindelta and 1040 - 1000 is a multiple of 10, so the grid mode plays no part.
// Five samples for five columns give no warning.
TEST(DataResamplerOnGrid, CopiesSamplesOnTheGridInEveryMode) {
  auto node = doubles({ramp(1000, 1040, 10)}, 10);
  for (int32_t mode : {kGridModeNearest, kGridModeLinear, kGridModeExact}) {
    SCOPED_TRACE(mode);
    LogMessages log;
    const auto row = resample(*node, {1000, 10, 5, mode});
    EXPECT_EQ((std::vector<uint64_t>{1000, 1010, 1020, 1030, 1040}), row.columnTimestamps);
    EXPECT_EQ((std::vector<double>{1000, 1010, 1020, 1030, 1040}), values(row));
    EXPECT_EQ(5u, row.pointCount());
    EXPECT_TRUE(row.onGrid());
    EXPECT_TRUE(log.messages("warning").empty());
  }
}

// The hole at 1020 does not affect the choice of way, because only the newest chunk's mindelta and
// last timestamp are checked. The sample at 1030 steps over column 2 and lands in column 3.
TEST(DataResamplerOnGrid, MissingSampleLeavesAnEmptyColumnAndWarnsUnlessPreview) {
  std::vector<Sample> samples = {{1000, 1}, {1010, 2}, {1030, 4}, {1040, 5}};
  auto node = doubles({samples}, 10);
  for (bool preview : {false, true}) {
    SCOPED_TRACE(preview);
    LogMessages log;
    const auto row = resample(*node, {1000, 10, 5, kGridModeExact, preview});
    EXPECT_EQ((std::vector<uint64_t>{1000, 1010, 0, 1030, 1040}), row.columnTimestamps);
    EXPECT_EQ((std::vector<double>{1, 2, -1, 4, 5}), values(row));
    EXPECT_EQ(4u, row.pointCount());
    EXPECT_EQ(preview, row.preview());
    EXPECT_EQ(preview ? 0u : 1u, log.count("[warning] Missed samples in on grid sampling. Number of samples: 4, cols: 5"));
  }
}

TEST(DataResamplerOnGrid, SampleBeyondTheLastColumnIsReportedAndSkipped) {
  // The grid is 5 columns of 10 ticks, but the samples came at 5 ticks: each
  // sample takes the next free column, and the sixth has none left.
  auto node = doubles({ramp(1000, 1045, 5)}, 10);
  node->chunks().back()->continuousTime.mindelta = 10;
  // With 1045 as last timestamp the remainder would be 5 and the row would be interpolated; 1050
  // gives 0. The window ends before 1050, so this sample is neither copied nor counted.
  node->chunks().back()->samples.push_back({1050, 1050});  // last timestamp on the grid
  LogMessages log;
  const auto row = resample(*node, {1000, 10, 5});
  EXPECT_TRUE(row.onGrid());
  EXPECT_EQ((std::vector<uint64_t>{1000, 1005, 1010, 1015, 1020}), row.columnTimestamps);
  // The sample at 1025 finds no free column and ends the loop after one message. The point count
  // is still 10, the samples from 1000 to 1045.
  EXPECT_EQ(1u, log.messages("error").size());
  EXPECT_EQ(10u, row.pointCount());
}

// Each case breaks one condition for copying and keeps the others. In the last one 1100 - 1003 is
// 97, which leaves a remainder of 7.
TEST(DataResamplerChoice, FallsBackToInterpolationWhenTheGridDoesNotMatch) {
  struct Case {
    const char* name;
    uint64_t mindelta;
    bool rateChange;
    uint64_t gridStart;
  };
  const Case cases[] = {
      {"rate change on the grid", 10, true, 1000},
      {"other spacing", 5, false, 1000},
      {"grid shifted off the samples", 10, false, 1003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = doubles({ramp(1000, 1100, 10)}, c.mindelta);
    node->chunks().front()->continuousTime.ratechange = c.rateChange;
    const auto row = resample(*node, {c.gridStart, 10, 5});
    EXPECT_FALSE(row.onGrid());
    EXPECT_EQ(5u, row.pointCount());
  }
}

// A single column with a wide spacing of 100 isolates one pair of samples. The linear cases use a
// gap of 8 so that fractions are exact in binary: at 2 the value is 1 + 2 * 2/8 = 1.5, at 6 it is
// 2.5.
TEST(DataResamplerInterpolation, NearestAndLinearValues) {
  struct Case {
    const char* name;
    int32_t mode;
    std::vector<Sample> samples;
    uint64_t column;
    double expected;
  };
  const Case cases[] = {
      {"nearest at half the gap keeps the earlier sample", kGridModeNearest, {{0, 1}, {10, 3}}, 5, 1},
      {"nearest past half the gap takes the later sample", kGridModeNearest, {{0, 1}, {10, 3}}, 6, 3},
      {"linear", kGridModeLinear, {{0, 1}, {8, 3}}, 2, 1.5},
      {"exact mode interpolates linearly", kGridModeExact, {{0, 1}, {8, 3}}, 6, 2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = resample(*doubles({c.samples}), {c.column, 100, 1, c.mode});
    EXPECT_EQ(c.expected, row.valueColumns[0][0]);
    EXPECT_EQ(c.column, row.columnTimestamps[0]);
    EXPECT_EQ(1u, row.pointCount());
    EXPECT_FALSE(row.onGrid());
  }
}

// Column 90 has no earlier sample and stays empty. Columns 100 and 110 fall exactly on samples and
// take their values, and 120 serves as the later neighbour of the last column.
TEST(DataResamplerInterpolation, ColumnsBeforeTheFirstSampleStayEmpty) {
  const auto row = resample(*doubles({{{100, 1}, {110, 2}, {120, 3}}}), {90, 10, 3, kGridModeNearest});
  EXPECT_EQ((std::vector<uint64_t>{0, 100, 110}), row.columnTimestamps);
  EXPECT_EQ((std::vector<double>{-1, 1, 2}), values(row));
  EXPECT_EQ(2u, row.pointCount());
}

// The filled columns up to 25 set the smallest spacing to 10. Columns 35 to 65 lie between samples
// 30 and 70, a gap of 40, so four losses go into one message; 75 lies between 70 and 80 again.
TEST(DataResamplerInterpolation, GapsStayEmptyAndAreCountedOncePerChunk) {
  std::vector<Sample> samples = ramp(0, 30, 10);
  for (const Sample& s : ramp(70, 120, 10)) samples.push_back(s);
  LogMessages log;
  const auto row = resample(*doubles({samples}), {5, 10, 10, kGridModeLinear});
  EXPECT_EQ((std::vector<double>{5, 15, 25, -1, -1, -1, -1, 75, 85, 95}), values(row));
  EXPECT_EQ((std::vector<uint64_t>{5, 15, 25, 0, 0, 0, 0, 75, 85, 95}), row.columnTimestamps);
  EXPECT_EQ(6u, row.pointCount());
  EXPECT_EQ(1u, log.count("[debug] DataResampler detected sample loss 4 times."));
}

// Column 25 finds no later sample in the first chunk and is taken up again in the second, between
// the kept sample 20 and the new sample 30.
TEST(DataResamplerInterpolation, ThePreviousSampleCarriesOverToTheNextChunk) {
  const auto row = resample(*doubles({ramp(0, 20, 10), ramp(30, 40, 10)}), {5, 10, 4, kGridModeLinear});
  EXPECT_EQ((std::vector<double>{5, 15, 25, 35}), values(row));
  EXPECT_EQ(4u, row.pointCount());
}

TEST(DataResamplerInterpolation, DenseSamplesAreAveragedAroundEachColumn) {
  const auto row = resample(*doubles({ramp(0, 200, 1)}), {50, 10, 5, kGridModeNearest});
  // The first column's walk starts one sample before its search start, so it
  // averages only the eight samples from t - 3 to t + 4.
  EXPECT_EQ(50.5, row.valueColumns[0][0]);
  EXPECT_EQ(47u, row.columnTimestamps[0]);
  // For column 60 the walk goes on at 51: the first three samples are not averaged and 54 is
  // outside the window, so 55 to 64 count, with mean 59.5.
  for (uint64_t c = 1; c < 5; ++c) {
    const uint64_t t = 50 + 10 * c;
    EXPECT_EQ(static_cast<double>(t) - 0.5, row.valueColumns[0][c]) << c;  // mean of t-5 .. t+4
    EXPECT_EQ(t - 5, row.columnTimestamps[c]) << c;
  }
  EXPECT_EQ(5u, row.pointCount());
}

// Without chunks the choice falls to interpolation, which clears the on-grid flag even though it
// fills nothing.
TEST(DataResamplerInterpolation, NodeWithoutChunksFillsNothing) {
  const auto row = resample(qzData<CoreDouble>(true), {0, 10, 4});
  EXPECT_EQ(0u, row.pointCount());
  EXPECT_FALSE(row.onGrid());
  EXPECT_EQ((std::vector<double>(4, -1)), values(row));
}

TEST(DataResamplerTypes, WavesPlaceTimestampsWithNaNValues) {
  qzData<CoreScopeWave> node(true);
  node.growBy(1);
  for (uint64_t ts : {0, 10, 20}) node.lastDataChunk().samples.push_back(::vorlix::testing::sampleAt<CoreScopeWave>(ts));
  const auto row = resample(node, {5, 10, 3, kGridModeNearest});
  // The last column, 25, has no sample after it, so its timestamp stays 0 and only two points
  // count.
  EXPECT_EQ((std::vector<uint64_t>{5, 15, 0}), row.columnTimestamps);
  EXPECT_EQ((std::vector<double>(3, -1)), values(row));
  EXPECT_EQ(2u, row.pointCount());
}

TEST(DataResamplerTypes, IgnoredTypesAndZeroSpacingLeaveTheRowAsCreated) {
  // The runs below ask for a preview row, so a false preview flag shows that the resampler
  // returned without touching the row.
  auto expectUntouched = [](const NodeTrigMetaData& row) {
    EXPECT_EQ(std::vector<uint64_t>(3, 0), row.columnTimestamps);
    EXPECT_EQ(std::vector<double>(3, -1), values(row));
    EXPECT_TRUE(row.onGrid());
    EXPECT_FALSE(row.preview());
    EXPECT_EQ(0u, row.pointCount());
  };
  qzData<std::string> texts(true, std::string("x"));
  expectUntouched(resample(texts, {0, 10, 3, kGridModeLinear, true}));
  qzData<DorvanDemodulatorVectorData> vectors(true);
  vectors.growBy(1);
  expectUntouched(resample(vectors, {0, 10, 3, kGridModeLinear, true}));
  // A spacing of 0 has no grid to place samples on.
  expectUntouched(resample(*doubles({ramp(0, 20, 10)}, 0), {0, 0, 3, kGridModeLinear, true}));
}

TEST(DataResamplerTypes, DemodulatorSignalsAndFrequency) {
  qzData<CoreDemodSample> node(true);
  node.growBy(1);  // an empty chunk first: the frequency comes from the first chunk with samples
  node.growBy(1);
  for (uint64_t ts : {0, 10, 20}) {
    CoreDemodSample s;
    s.timestamp = ts;
    s.x = static_cast<double>(ts);
    s.y = 2.0 * static_cast<double>(ts);
    s.frequency = 1000.0 + static_cast<double>(ts);
    node.lastDataChunk().samples.push_back(s);
  }
  // A later chunk with another frequency shows that the search stops at the first chunk with
  // samples, whose last sample has 1020.
  node.growBy(1);
  node.lastDataChunk().samples.push_back(CoreDemodSample{.timestamp = 30, .frequency = 5.0});

  // Starting from NaN makes the comparison fail if no frequency is written.
  double frequency = kNaN;
  // Signals are asked for in reverse order, so y must come first in the row. At column 5, halfway
  // between samples 0 and 10, y is 10 and x is 5.
  const auto row = resample(node, {5, 10, 2, kGridModeLinear}, &frequency, {1, 0});
  EXPECT_EQ(1020.0, frequency);
  EXPECT_EQ((std::vector<double>{10, 30}), row.valueColumns[0]);  // y
  EXPECT_EQ((std::vector<double>{5, 15}), row.valueColumns[1]);   // x

  qzData<CoreDemodSample> empty(true);
  empty.growBy(1);
  frequency = 7.0;
  resample(empty, {5, 10, 2}, &frequency);
  EXPECT_EQ(7.0, frequency);
}

// The column at 5 lies between the two samples, so a value is really looked up; the exception
// comes out through accept.
TEST(DataResamplerTypes, UnknownSignalIndexThrows) {
  qzData<CoreAuxInSample> node(true);
  node.growBy(1);
  node.lastDataChunk().samples = {{0, 1, 2}, {10, 1, 2}};
  EXPECT_THROW(resample(node, {5, 10, 1}, nullptr, {7}), QZAPIException);
}

}  // namespace
}  // namespace vorlix::detail
