// Resampling node data onto the rows of a grid (makeDataChunkResampled).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "foundation/qz_exception.h"
#include "nodedata/qz_data.h"
#include "foundation/testsupport/log_messages.h"
#include "nodedata/testsupport/node_test_util.h"

namespace vorlix {
namespace {

using testing::sampleAt;
using testing::timestampOf;

// The main value of the plain sample types, for building sources and reading
// cells.
template <class T>
double& mainValue(T& s) {
  if constexpr (std::is_same_v<T, CoreDemodSample>) return s.x;
  if constexpr (std::is_same_v<T, CoreDouble>) return s.value;
  if constexpr (std::is_same_v<T, CoreAuxInSample>) return s.auxin0;
  if constexpr (std::is_same_v<T, CoreImpedanceSample>) return s.realz;
  if constexpr (std::is_same_v<T, CoreComplex>) return s.real;
}

using Points = std::vector<std::pair<uint64_t, double>>;

// A source with one chunk per entry; the last chunk's spacing and last
// timestamp are set as appending would set them.
template <class T>
std::shared_ptr<qzData<T>> source(const std::vector<Points>& chunks, uint64_t mindelta = 0) {
  auto node = std::make_shared<qzData<T>>(true);
  for (const Points& points : chunks) {
    node->growBy(1);
    for (const auto& [ts, value] : points) {
      T sample{};
      sample.timestamp = ts;
      if constexpr (std::is_same_v<T, CoreInteger>) {
        sample.value = static_cast<int64_t>(value);
      } else if constexpr (std::is_same_v<T, CoreDioSample>) {
        sample.dio = static_cast<uint32_t>(value);
      } else {
        mainValue(sample) = value;
      }
      node->lastDataChunk().samples.push_back(sample);
    }
    if (!points.empty()) node->lastDataChunk().continuousTime.lastTimestamp = points.back().first;
  }
  node->lastDataChunk().continuousTime.mindelta = mindelta;
  return node;
}

// Samples every `step` ticks from `first` to `last`, each with its timestamp as value.
Points ramp(uint64_t first, uint64_t last, uint64_t step = 1) {
  Points points;
  for (uint64_t ts = first; ts <= last; ts += step) points.emplace_back(ts, static_cast<double>(ts));
  return points;
}

struct Grid {
  uint64_t start = 0;
  uint64_t delta = 10;
  uint64_t cols = 1;
  uint64_t rows = 1;
  uint64_t row = 0;
  GridMode mode = GridMode::nearest;
  GridOperation operation = GridOperation::replace;
  GridDirection direction = GridDirection::forward;
  bool newChunk = false;
  uint64_t trigger = 0;
};

// The grid node with its bookkeeping.
template <class T>
struct Target {
  qzData<T> node{true};
  ChunkMetaData meta;

  bool fill(const QzNode& from, const Grid& g) {
    return node.makeDataChunkResampled(&from, meta, g.start, g.delta, g.trigger, g.cols, g.mode, g.operation,
                                       g.newChunk, g.row, g.rows, g.direction);
  }
  const std::vector<T>& cells() const { return node.lastDataChunk().samples; }
  std::vector<double> values() const {
    std::vector<double> result;
    for (T cell : cells()) {
      if constexpr (std::is_same_v<T, CoreInteger>) {
        result.push_back(static_cast<double>(cell.value));
      } else {
        result.push_back(mainValue(cell));
      }
    }
    return result;
  }
  std::vector<uint64_t> timestamps() const { return testing::timestampsOf(node.lastDataChunk()); }
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares value lists treating NaN as equal to NaN.
void expectValues(const std::vector<double>& expected, const std::vector<double>& actual) {
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << "cell " << i << " is " << actual[i];
    } else {
      EXPECT_DOUBLE_EQ(expected[i], actual[i]) << "cell " << i;
    }
  }
}

TEST(GridResample, NewGridsAndContinuingOnes) {
  const auto from = source<CoreDouble>({ramp(1000, 1010)});
  Target<CoreDouble> target;
  Grid g{.start = 0, .delta = 10, .cols = 4, .rows = 3, .trigger = 77};
  EXPECT_TRUE(target.fill(*from, g));  // no chunk yet
  ASSERT_EQ(1u, target.node.chunkCount());
  EXPECT_EQ(12u, target.cells().size());
  EXPECT_EQ(std::vector<uint32_t>(12, 0), target.meta.cellCounts);
  EXPECT_EQ(3u, target.meta.rowValues.size());
  EXPECT_EQ(0u, target.meta.maxCellCount);
  EXPECT_EQ(77u, target.node.lastDataChunk().continuousTime.trigger);
  EXPECT_TRUE(std::isnan(target.cells()[5].value));
  EXPECT_EQ(0u, target.cells()[5].timestamp);

  // The same grid goes on in the same chunk, keeping its storage.
  const CoreDouble* storage = target.cells().data();
  const uint32_t* counts = target.meta.cellCounts.data();
  target.meta.rowValues[2] = 5;
  g.row = 1;
  g.trigger = 78;
  EXPECT_FALSE(target.fill(*from, g));
  EXPECT_EQ(1u, target.node.chunkCount());
  EXPECT_EQ(storage, target.cells().data());
  EXPECT_EQ(counts, target.meta.cellCounts.data());
  EXPECT_EQ(5u, target.meta.rowValues[2]);
  EXPECT_EQ(78u, target.node.lastDataChunk().continuousTime.trigger);

  // Another size begins a new grid without being asked to; so does newChunk.
  g.cols = 5;
  EXPECT_TRUE(target.fill(*from, g));
  EXPECT_EQ(2u, target.node.chunkCount());
  EXPECT_EQ(15u, target.cells().size());
  EXPECT_EQ(0u, target.meta.rowValues[2]);
  EXPECT_EQ(12u, target.node.chunks().front()->samples.size());
  g.newChunk = true;
  EXPECT_TRUE(target.fill(*from, g));
  EXPECT_EQ(3u, target.node.chunkCount());
  const ContinuousTime& status = target.node.lastDataChunk().continuousTime;
  EXPECT_EQ(0u, status.lastTimestamp);
  EXPECT_FALSE(status.detectSampleLoss);
  EXPECT_EQ(0u, target.node.getLastChunkHeader()->createdtimestamp);
}

TEST(GridResample, RefusalsAndTheirEffects) {
  Target<CoreDouble> target;
  // A source without chunks fails when its spacing is asked for; the grid chunk
  // is prepared already.
  const qzData<CoreDouble> empty(true);
  VORLIX_EXPECT_THROW_TEXT(target.fill(empty, Grid{.cols = 2, .rows = 2, .trigger = 9}), QZAPIException,
                           "Accessing last data chunk on empty data.");
  EXPECT_EQ(4u, target.cells().size());
  EXPECT_EQ(9u, target.node.lastDataChunk().continuousTime.trigger);

  const auto integers = source<CoreInteger>({ramp(0, 10)});
  VORLIX_EXPECT_THROW_TEXT(target.fill(*integers, Grid{.cols = 2, .rows = 2}), QZAPIException,
                           "Nodes of different types cannot be transferred.");
  const auto from = source<CoreDouble>({ramp(0, 10)});
  VORLIX_EXPECT_THROW_TEXT(target.fill(*from, Grid{.cols = 2, .rows = 2, .row = 2}), QZAPIException,
                           "Grid row 2 does not lie in a grid of 2 x 2 samples.");
  VORLIX_EXPECT_THROW_TEXT(target.fill(*from, Grid{.cols = uint64_t{1} << 33, .rows = uint64_t{1} << 31}),
                           QZAPIException, "Grid row 0 does not lie in a grid of 2147483648 x 8589934592 samples.");
  EXPECT_EQ(1u, target.node.chunkCount());

  Target<std::string> text;
  const qzData<std::string> texts(false);
  EXPECT_FALSE(text.node.makeDataChunkResampled(&texts, text.meta, 0, 1, 0, 1, GridMode::nearest,
                                                GridOperation::replace, true, 0, 1, GridDirection::forward));
  EXPECT_TRUE(text.node.empty());
}

// Column index 0 of row r lands in cell r × cols (forward) or r × cols + cols - 1.
TEST(GridResample, Directions) {
  const auto from = source<CoreDouble>({ramp(100, 130, 10)}, 10);
  struct Case {
    GridDirection direction;
    std::vector<double> row0, row1, row2;
  };
  const std::vector<double> up{100, 110, 120, 130};
  const std::vector<double> down{130, 120, 110, 100};
  const Case cases[] = {
      {GridDirection::forward, up, up, up},
      {GridDirection::reverse, down, down, down},
      {GridDirection::bidirectional, up, down, up},
      {static_cast<GridDirection>(7), up, up, up},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.direction));
    Target<CoreDouble> target;
    for (uint64_t row = 0; row < 3; ++row) {
      target.fill(*from, Grid{.start = 100, .delta = 10, .cols = 4, .rows = 3, .row = row, .direction = c.direction});
    }
    std::vector<double> expected = c.row0;
    expected.insert(expected.end(), c.row1.begin(), c.row1.end());
    expected.insert(expected.end(), c.row2.begin(), c.row2.end());
    expectValues(expected, target.values());
  }
  // Both paths place by direction: the general one too.
  Target<CoreDouble> general;
  general.fill(*from, Grid{.start = 105, .delta = 10, .cols = 3, .rows = 2, .row = 1, .mode = GridMode::linear,
                           .direction = GridDirection::reverse});
  expectValues({kNaN, kNaN, kNaN, 125, 115, 105}, general.values());
}

class GridLogTest : public ::testing::Test {
 protected:
  testing::LogMessages log_;
};

TEST_F(GridLogTest, UltraFastPathPlacesWholeSamples) {
  // Two chunks on the grid's spacing; the first sample of each chunk is off by
  // one column from the previous one (a lost sample).
  auto from = source<CoreDemodSample>({ramp(100, 120, 10), ramp(140, 150, 10)}, 10);
  from->chunks()[0]->samples[1].dio = 5;
  Target<CoreDemodSample> target;
  target.fill(*from, Grid{.start = 100, .delta = 10, .cols = 6, .rows = 2});
  EXPECT_EQ(std::vector<std::string>{"[status] Ultra fast grid assignment possible"}, log_.take());
  expectValues({100, 110, 120, kNaN, 140, 150, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}, target.values());
  EXPECT_EQ(110u, target.cells()[1].timestamp);
  EXPECT_EQ(5u, target.cells()[1].dio);
  EXPECT_EQ(0u, target.meta.cellCounts[3]);
  EXPECT_EQ(1u, target.meta.maxCellCount);

  // Samples off the grid times: each takes the next free column, and one that
  // finds no column left is not written into the next row.
  auto off = source<CoreDouble>({{{100, 1}, {105, 2}, {110, 3}, {120, 4}}}, 10);
  Target<CoreDouble> row0;
  row0.fill(*off, Grid{.start = 100, .delta = 10, .cols = 2, .rows = 2});
  expectValues({1, 2, kNaN, kNaN}, row0.values());
  EXPECT_EQ(105u, row0.cells()[1].timestamp);
  EXPECT_EQ(std::vector<std::string>{"[status] Ultra fast grid assignment possible"}, log_.take());

  // Not on the grid's spacing, or the last sample not on a grid time: general path.
  Target<CoreDouble> general;
  general.fill(*source<CoreDouble>({ramp(100, 130, 10)}, 5), Grid{.start = 100, .delta = 10, .cols = 2});
  general.fill(*source<CoreDouble>({ramp(100, 130, 10)}, 10), Grid{.start = 101, .delta = 10, .cols = 2});
  EXPECT_TRUE(log_.take().empty());
}

TEST(GridResample, NearestAndLinear) {
  const auto from = source<CoreDouble>({{{0, 0.0}, {10, 10.0}}});
  struct Case {
    GridMode mode;
    uint64_t gridTime;
    double value;
  };
  const Case cases[] = {
      {GridMode::nearest, 5, 0.0},   // halfway takes the earlier sample
      {GridMode::nearest, 6, 10.0},  // one tick later the later one
      {GridMode::nearest, 0, 0.0},
      {GridMode::lanczos, 6, 10.0},  // every mode but linear takes the nearest
      {GridMode::exact, 5, 0.0},
      {static_cast<GridMode>(9), 6, 10.0},
      {GridMode::linear, 3, 3.0},
      {GridMode::linear, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + " at " + std::to_string(c.gridTime));
    Target<CoreDouble> target;
    target.fill(*from, Grid{.start = c.gridTime, .delta = 3, .mode = c.mode});
    EXPECT_EQ(c.value, target.cells()[0].value);
    EXPECT_EQ(c.gridTime, target.cells()[0].timestamp);
    EXPECT_EQ(1u, target.meta.cellCounts[0]);
  }
}

TEST(GridResample, FieldsThatAreNotInterpolatedComeFromOneSample) {
  auto from = source<CoreDemodSample>({{{0, 0.0}, {10, 10.0}}});
  for (CoreDemodSample& s : from->lastDataChunk().samples) {
    s.y = 2.0 * s.x;
    s.frequency = 100.0 + s.x;
    s.phase = -s.x;
    s.auxin0 = 1.0;
    s.auxin1 = s.x;
    s.dio = s.timestamp == 0 ? 1 : 2;
    s.trigger = s.timestamp == 0 ? 3 : 4;
  }
  Target<CoreDemodSample> linear;
  linear.fill(*from, Grid{.start = 8, .delta = 3, .mode = GridMode::linear});
  const CoreDemodSample& l = linear.cells()[0];
  EXPECT_DOUBLE_EQ(8.0, l.x);
  EXPECT_DOUBLE_EQ(16.0, l.y);
  EXPECT_DOUBLE_EQ(108.0, l.frequency);
  EXPECT_DOUBLE_EQ(-8.0, l.phase);
  EXPECT_DOUBLE_EQ(8.0, l.auxin1);
  EXPECT_EQ(1u, l.dio);  // from the earlier sample under linear
  EXPECT_EQ(3u, l.trigger);
  Target<CoreDemodSample> nearest;
  nearest.fill(*from, Grid{.start = 8, .delta = 3});
  EXPECT_EQ(2u, nearest.cells()[0].dio);  // from the sample nearest chooses
  EXPECT_EQ(10.0, nearest.cells()[0].x);
  EXPECT_EQ(8u, nearest.cells()[0].timestamp);

  auto impedance = source<CoreImpedanceSample>({{{0, 0.0}, {10, 10.0}}});
  for (CoreImpedanceSample& s : impedance->lastDataChunk().samples) {
    s.bias = s.realz;
    s.flags = s.timestamp == 0 ? 7 : 8;
  }
  Target<CoreImpedanceSample> z;
  z.fill(*impedance, Grid{.start = 4, .delta = 3, .mode = GridMode::linear});
  EXPECT_DOUBLE_EQ(4.0, z.cells()[0].bias);
  EXPECT_EQ(7u, z.cells()[0].flags);
}

TEST(GridResample, IntegerInterpolationRoundsHalfAwayFromZero) {
  struct Case {
    double before, after;
    uint64_t gridTime;
    GridMode mode;
    int64_t value;
  };
  const Case cases[] = {
      {0, 3, 5, GridMode::linear, 2},  {0, -3, 5, GridMode::linear, -2}, {0, 3, 3, GridMode::linear, 1},
      {0, 3, 5, GridMode::nearest, 0}, {0, 3, 6, GridMode::nearest, 3},  {7, 7, 5, GridMode::linear, 7},
  };
  for (const Case& c : cases) {
    Target<CoreInteger> target;
    target.fill(*source<CoreInteger>({{{0, c.before}, {10, c.after}}}), Grid{.start = c.gridTime, .mode = c.mode});
    EXPECT_EQ(c.value, target.cells()[0].value) << c.before << " " << c.after << " at " << c.gridTime;
    EXPECT_EQ(c.gridTime, target.cells()[0].timestamp);
  }
}

TEST(GridResample, ColumnsWithoutDataAroundThemStayUntouched) {
  // Data from 30 to 40: the grid runs from 0 to 60.
  const auto from = source<CoreDouble>({{{30, 30.0}, {40, 40.0}}});
  Target<CoreDouble> target;
  target.fill(*from, Grid{.start = 0, .delta = 10, .cols = 7, .mode = GridMode::linear});
  expectValues({kNaN, kNaN, kNaN, 30, kNaN, kNaN, kNaN}, target.values());
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 1, 0, 0, 0}), target.meta.cellCounts);

  // Samples 10 apart, then 20 (a gap), then 19, then 10.
  const auto gappy = source<CoreDouble>({{{0, 0.0}, {10, 10.0}, {30, 30.0}, {49, 49.0}, {59, 59.0}}});
  Target<CoreDouble> gaps;
  gaps.fill(*gappy, Grid{.start = 5, .delta = 10, .cols = 5});
  expectValues({0, kNaN, kNaN, 30, 49}, gaps.values());
  EXPECT_EQ((std::vector<uint32_t>{1, 0, 0, 1, 1}), gaps.meta.cellCounts);
}

TEST(GridResample, SamplesNearTheGridTimeAreAveraged) {
  // One sample per tick, valued by its timestamp; columns 20 ticks apart.
  const auto from = source<CoreDouble>({ramp(0, 200)});
  Target<CoreDouble> target;
  target.fill(*from, Grid{.start = 50, .delta = 20, .cols = 2, .mode = GridMode::linear});
  // Column at 50: from the fourth sample of the pass (42) up to 59; column at
  // 70: from 60 (within half a column before) up to 79.
  expectValues({50.5, 69.5}, target.values());
  EXPECT_EQ(50u, target.cells()[0].timestamp);

  // With at most three samples passed per column the column is interpolated.
  const auto sparse = source<CoreDouble>({ramp(0, 200, 10)});
  Target<CoreDouble> interpolated;
  interpolated.fill(*sparse, Grid{.start = 25, .delta = 10, .cols = 2, .mode = GridMode::linear});
  expectValues({25, 35}, interpolated.values());

  // The window's dio and trigger are those of its first sample.
  auto demod = source<CoreDemodSample>({ramp(0, 200)});
  for (CoreDemodSample& s : demod->lastDataChunk().samples) s.dio = static_cast<uint32_t>(s.timestamp);
  Target<CoreDemodSample> window;
  window.fill(*demod, Grid{.start = 50, .delta = 20});
  EXPECT_DOUBLE_EQ(50.5, window.cells()[0].x);
  EXPECT_EQ(42u, window.cells()[0].dio);
  EXPECT_EQ(50u, window.cells()[0].timestamp);
}

// Types that do not average take the sample a column would take without a
// window, instead of a default sample.
TEST(GridResample, TypesThatDoNotAverageTakeTheSampleBeforeTheGridTime) {
  Target<CoreComplex> complex;
  complex.fill(*source<CoreComplex>({ramp(0, 200)}), Grid{.start = 50, .delta = 20});
  EXPECT_EQ(50.0, complex.cells()[0].real);
  EXPECT_EQ(50u, complex.cells()[0].timestamp);

  Target<CoreInteger> integer;
  integer.fill(*source<CoreInteger>({ramp(0, 200)}), Grid{.start = 51, .delta = 20, .cols = 2});
  EXPECT_EQ(51, integer.cells()[0].value);
  EXPECT_EQ(71, integer.cells()[1].value);

  // Downsampling a counter: every cell holds the sample at or before its time.
  Target<CoreDioSample> dio;
  dio.fill(*source<CoreDioSample>({ramp(0, 100)}), Grid{.start = 0, .delta = 25, .cols = 4});
  std::vector<uint32_t> values;
  for (const CoreDioSample& s : dio.cells()) values.push_back(s.dio);
  EXPECT_EQ((std::vector<uint32_t>{0, 25, 50, 75}), values);
  EXPECT_EQ((std::vector<uint64_t>{0, 25, 50, 75}), dio.timestamps());
}

TEST(GridResample, AveragingRepeatedRows) {
  // Two repetitions of a one-column grid from sources of x 1.0 and 3.0.
  auto first = source<CoreDemodSample>({{{100, 1.0}}}, 10);
  first->lastDataChunk().samples[0].dio = 1;
  auto second = source<CoreDemodSample>({{{110, 3.0}}}, 10);
  second->lastDataChunk().samples[0].dio = 2;
  second->lastDataChunk().samples[0].trigger = 9;
  Target<CoreDemodSample> target;
  target.fill(*first, Grid{.start = 100, .operation = GridOperation::average});
  EXPECT_EQ(1.0, target.cells()[0].x);
  EXPECT_EQ(1u, target.meta.cellCounts[0]);
  target.fill(*second, Grid{.start = 110, .operation = GridOperation::average});
  EXPECT_EQ(2.0, target.cells()[0].x);
  EXPECT_EQ(100u, target.cells()[0].timestamp);
  EXPECT_EQ(1u, target.cells()[0].dio);
  EXPECT_EQ(0u, target.cells()[0].trigger);
  EXPECT_EQ(2u, target.meta.cellCounts[0]);
  EXPECT_EQ(2u, target.meta.maxCellCount);
  // stdev averages like average; replace takes the newest.
  target.fill(*first, Grid{.start = 100, .operation = GridOperation::stdev});
  EXPECT_DOUBLE_EQ(5.0 / 3.0, target.cells()[0].x);
  target.fill(*second, Grid{.start = 110, .operation = GridOperation::replace});
  EXPECT_EQ(3.0, target.cells()[0].x);
  EXPECT_EQ(4u, target.meta.maxCellCount);

  // Integers keep the rounded running mean: 1, 2 gives 2 (1.5), then 0 gives 1.
  Target<CoreInteger> integers;
  for (auto [ts, value] : Points{{100, 1}, {110, 2}, {120, 0}}) {
    integers.fill(*source<CoreInteger>({{{ts, value}}}, 10), Grid{.start = ts, .operation = GridOperation::average});
  }
  EXPECT_EQ(1, integers.cells()[0].value);
  EXPECT_EQ(100u, integers.cells()[0].timestamp);
  // The other types keep the first value.
  Target<CoreComplex> complex;
  for (auto [ts, value] : Points{{100, 1}, {110, 2}}) {
    complex.fill(*source<CoreComplex>({{{ts, value}}}, 10), Grid{.start = ts, .operation = GridOperation::average});
  }
  EXPECT_EQ(1.0, complex.cells()[0].real);
  EXPECT_EQ(2u, complex.meta.cellCounts[0]);

  // The general path averages the same way.
  Target<CoreDouble> general;
  const auto ramp1 = source<CoreDouble>({ramp(0, 100, 10)});
  general.fill(*ramp1, Grid{.start = 15, .mode = GridMode::linear, .operation = GridOperation::average});
  general.fill(*ramp1, Grid{.start = 25, .mode = GridMode::linear, .operation = GridOperation::average});
  EXPECT_EQ(20.0, general.cells()[0].value);
  EXPECT_EQ(15u, general.cells()[0].timestamp);
}

TEST(GridResample, SourcesOfSeveralChunks) {
  // The grid time lies between the chunks: the last sample of the first and the
  // first of the second chunk surround it.
  const auto split = source<CoreDouble>({{{0, 0.0}, {10, 10.0}}, {{20, 20.0}, {30, 30.0}}});
  Target<CoreDouble> target;
  target.fill(*split, Grid{.start = 15, .delta = 10, .cols = 2, .mode = GridMode::linear});
  expectValues({15, 25}, target.values());

  // Of two chunks wholly before the grid, the later one precedes the data.
  const auto early = source<CoreDouble>({{{0, 0.0}, {5, 0.0}}, {{8, 1000.0}, {9, 1000.0}}, {{100, 100.0}}});
  Target<CoreDouble> stale;
  stale.fill(*early, Grid{.start = 50, .delta = 10});
  EXPECT_EQ(1000.0, stale.cells()[0].value);

  // An empty chunk in between changes nothing.
  const auto holes = source<CoreDouble>({{{0, 0.0}, {10, 10.0}}, {}, {{20, 20.0}}});
  Target<CoreDouble> across;
  across.fill(*holes, Grid{.start = 12, .delta = 4, .cols = 2, .mode = GridMode::linear});
  expectValues({12, 16}, across.values());
}

TEST(GridResample, ZeroColumnSpacingSamplesOneInstant) {
  const auto from = source<CoreDouble>({{{0, 0.0}, {10, 10.0}}});
  Target<CoreDouble> target;
  EXPECT_NO_THROW(target.fill(*from, Grid{.start = 4, .delta = 0, .cols = 3, .mode = GridMode::linear}));
  EXPECT_EQ(4.0, target.cells()[0].value);
  Target<CoreDouble> fast;
  EXPECT_NO_THROW(fast.fill(*source<CoreDouble>({{{0, 0.0}}}, 0), Grid{.start = 0, .delta = 0, .cols = 2}));
  EXPECT_TRUE(fast.fill(*from, Grid{.cols = 0}));
}

template <class T>
class GridResampleTypes : public ::testing::Test {};
TYPED_TEST_SUITE(GridResampleTypes, testing::TimestampedSampleTypes);

// Every sample type: whole samples on the fast path; on the general path the
// nearest sample (interpolating types, with the grid time) or the one before the
// grid time (with its own timestamp).
TYPED_TEST(GridResampleTypes, BothPathsAndRepetitions) {
  using T = TypeParam;
  auto from = std::make_shared<qzData<T>>(true);
  from->growBy(1);
  for (uint64_t ts : {100u, 110u, 120u, 130u}) from->lastDataChunk().samples.push_back(sampleAt<T>(ts));
  from->lastDataChunk().continuousTime.mindelta = 10;
  from->lastDataChunk().continuousTime.lastTimestamp = 130;

  Target<T> fast;
  EXPECT_TRUE(fast.fill(*from, Grid{.start = 100, .delta = 10, .cols = 4, .rows = 2, .row = 1}));
  EXPECT_EQ((std::vector<uint64_t>{0, 0, 0, 0, 100, 110, 120, 130}), fast.timestamps());

  Target<T> general;
  const Grid g{.start = 106, .delta = 10, .cols = 3, .direction = GridDirection::reverse};
  general.fill(*from, g);
  constexpr bool interpolates = std::is_same_v<T, CoreDouble> || std::is_same_v<T, CoreDemodSample> ||
                                std::is_same_v<T, CoreAuxInSample> || std::is_same_v<T, CoreImpedanceSample> ||
                                std::is_same_v<T, CoreInteger>;
  EXPECT_EQ(interpolates ? (std::vector<uint64_t>{126, 116, 106}) : (std::vector<uint64_t>{120, 110, 100}),
            general.timestamps());
  Grid again = g;
  again.operation = GridOperation::average;
  EXPECT_FALSE(general.fill(*from, again));
  EXPECT_EQ((std::vector<uint32_t>{2, 2, 2}), general.meta.cellCounts);
  EXPECT_EQ(2u, general.meta.maxCellCount);
}

}  // namespace
}  // namespace vorlix
