#include "modules/sweeper/event_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "nodedata/core_scope_wave.h"
#include "nodedata/qz_event.h"

namespace vorlix::detail {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An event of the given type holding the records in its data area.
template <class Record>
std::unique_ptr<QZEvent> eventOf(QZValueType_enum type, const std::vector<Record>& records) {
  auto event = std::make_unique<QZEvent>();
  event->valueType = type;
  event->count = static_cast<uint32_t>(records.size());
  event->value = event->data;
  if (!records.empty()) std::memcpy(event->data, records.data(), records.size() * sizeof(Record));
  return event;
}

std::vector<CoreDouble> doubles(std::initializer_list<std::pair<uint64_t, double>> samples) {
  std::vector<CoreDouble> records;
  for (const auto& [timestamp, value] : samples) records.push_back({timestamp, value});
  return records;
}

CoreDemodSample demod(uint64_t timestamp, double x, double y = 0.0) {
  CoreDemodSample sample;
  sample.timestamp = timestamp;
  sample.x = x;
  sample.y = y;
  sample.frequency = 1e3;
  sample.phase = 0.0;
  sample.auxin0 = 0.0;
  sample.auxin1 = 0.0;
  return sample;
}

// The edge cases of one process call on timestamped doubles: which samples a
// point takes, where it stops and what it remembers.
struct ScalarCase {
  const char* name;
  std::vector<CoreDouble> samples;
  uint64_t settle;
  uint64_t target;
  uint64_t nextIndexBefore;
  bool complete;
  uint64_t count;
  uint64_t nextIndexAfter;
  uint64_t lastTimestamp;
};

class ScalarProcess : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarProcess, TakesTheSamplesAfterTheSettleTime) {
  const ScalarCase& c = GetParam();
  BasicEventStatistics<double> statistics(true);
  statistics.setNextIndex(c.nextIndexBefore);
  const auto event = eventOf(QZ_VALUE_TYPE_DOUBLE_DATA_TS, c.samples);
  EXPECT_EQ(statistics.process(*event, c.settle, c.target), c.complete);
  EXPECT_EQ(statistics.sampleCount(), c.count);
  EXPECT_EQ(statistics.nextIndex(), c.nextIndexAfter);
  EXPECT_EQ(statistics.lastTimestamp(), c.lastTimestamp);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScalarProcess,
    ::testing::Values(
        // A point that wants nothing completes at once without consuming a sample...
        ScalarCase{"TargetZero", doubles({{10, 1}, {20, 2}}), 0, 0, 1, true, 0, 1, 0},
        // ... but only when the event has a sample left.
        ScalarCase{"TargetZeroEventUsedUp", doubles({{10, 1}}), 0, 0, 1, false, 0, 1, 0},
        // Nothing after the settle time: nothing taken, the last timestamp rises
        // at most to the sample at nextIndex.
        ScalarCase{"AllBeforeSettling", doubles({{10, 1}, {20, 2}, {30, 3}}), 30, 5, 1, false, 0, 1, 20},
        // A sample exactly at the settle time does not count.
        ScalarCase{"EqualToSettleTime", doubles({{10, 1}, {11, 2}}), 10, 5, 0, false, 1, 0, 11},
        // More samples than wanted: nextIndex stops at the first one not taken.
        ScalarCase{"MoreThanTarget", doubles({{10, 1}, {20, 2}, {30, 3}, {40, 4}}), 0, 2, 0, true, 2, 2, 20},
        // NaN is skipped and does not move the last timestamp.
        ScalarCase{"NaNSkipped", doubles({{10, 1}, {20, kNaN}}), 0, 5, 0, false, 1, 0, 10},
        // Infinities count.
        ScalarCase{"InfinityCounts", doubles({{10, INFINITY}}), 0, 5, 0, false, 1, 0, 10}),
    [](const ::testing::TestParamInfo<ScalarCase>& info) { return std::string(info.param.name); });

TEST(EventStatistics, PlainValuesCountOnceTheNodeIsPastTheSettleTime) {
  BasicEventStatistics<double> statistics(false);
  const auto event = eventOf(QZ_VALUE_TYPE_DOUBLE_DATA, std::vector<double>{1.0, kNaN, 3.0});
  statistics.setLastTimestamp(5);
  EXPECT_FALSE(statistics.process(*event, 10, 10));
  EXPECT_EQ(statistics.sampleCount(), 0u);
  statistics.setLastTimestamp(11);
  EXPECT_FALSE(statistics.process(*event, 10, 10));
  EXPECT_EQ(statistics.sampleCount(), 2u);
  EXPECT_DOUBLE_EQ(std::get<0>(statistics.statistics()).mean(), 2.0);
  EXPECT_EQ(statistics.lastTimestamp(), 11u);

  BasicEventStatistics<long long> integers(false);
  integers.setLastTimestamp(11);
  const auto plain = eventOf(QZ_VALUE_TYPE_INTEGER_DATA, std::vector<int64_t>{4, -2});
  EXPECT_FALSE(integers.process(*plain, 10, 10));
  EXPECT_DOUBLE_EQ(std::get<0>(integers.statistics()).mean(), 1.0);
}

TEST(EventStatistics, TimestampedIntegersAndCountersAccumulateTheirValues) {
  BasicEventStatistics<long long> integers(true);
  const auto event = eventOf(QZ_VALUE_TYPE_INTEGER_DATA_TS, std::vector<CoreInteger>{{5, 100}, {15, 7}, {25, 9}});
  EXPECT_FALSE(integers.process(*event, 10, 5));
  EXPECT_EQ(integers.sampleCount(), 2u);
  EXPECT_DOUBLE_EQ(std::get<0>(integers.statistics()).mean(), 8.0);
  EXPECT_EQ(integers.lastTimestamp(), 25u);

  BasicEventStatistics<CoreCounterSample> counters(true);
  const auto counts = eventOf(QZ_VALUE_TYPE_CNT_SAMPLE, std::vector<CoreCounterSample>{{20, -4, 0}, {30, 6, 0}});
  EXPECT_TRUE(counters.process(*counts, 0, 1));
  EXPECT_DOUBLE_EQ(std::get<0>(counters.statistics()).mean(), -4.0);
  EXPECT_EQ(counters.nextIndex(), 1u);
}

// A demodulator sample with NaN x after the settle time moves the last
// timestamp but is not counted; the point completes on the following samples.
TEST(EventStatistics, DemodulatorSamplesSkipNaNButMoveTheTimestamp) {
  BasicEventStatistics<CoreDemodSample> statistics(true, 1, 3, false);
  EXPECT_EQ(statistics.deviceIndex(), 1u);
  EXPECT_EQ(statistics.channelIndex(), 3u);
  const auto event = eventOf(QZ_VALUE_TYPE_DEMOD_SAMPLE, std::vector<CoreDemodSample>{
                                                             demod(10, 1.0), demod(20, kNaN), demod(30, 3.0), demod(40, 5.0)});
  EXPECT_FALSE(statistics.process(*event, 15, 5));
  EXPECT_EQ(statistics.sampleCount(), 2u);
  EXPECT_EQ(statistics.lastTimestamp(), 40u);
  const auto& s = std::get<1>(statistics.statistics());
  EXPECT_DOUBLE_EQ(s.x.mean(), 4.0);
}

// The calling order of a sweep: a complete point, reset, the next point on the
// same event from where the first stopped.
TEST(EventStatistics, ResetStartsTheNextPointOnTheSameEvent) {
  BasicEventStatistics<CoreDemodSample> statistics(true, 0, 0, true);
  const auto event = eventOf(QZ_VALUE_TYPE_DEMOD_SAMPLE,
                             std::vector<CoreDemodSample>{demod(10, 1.0), demod(20, 1.0), demod(30, 2.0), demod(40, 2.0)});
  ASSERT_TRUE(statistics.process(*event, 0, 2));
  EXPECT_DOUBLE_EQ(std::get<1>(statistics.statistics()).x.mean(), 1.0);
  statistics.reset();
  statistics.setPointIndex(statistics.pointIndex() + 1);
  EXPECT_EQ(statistics.sampleCount(), 0u);
  EXPECT_EQ(statistics.nextIndex(), 2u);  // reset leaves the position
  EXPECT_FALSE(statistics.process(*event, 20, 2));
  EXPECT_EQ(statistics.sampleCount(), 2u);
  EXPECT_DOUBLE_EQ(std::get<1>(statistics.statistics()).x.mean(), 2.0);
  EXPECT_EQ(statistics.pointIndex(), 1u);
}

TEST(EventStatistics, AuxiliaryAndImpedanceSamplesFillTheirKinds) {
  BasicEventStatistics<CoreAuxInSample> aux(true);
  const auto auxEvent = eventOf(QZ_VALUE_TYPE_AUXIN_SAMPLE, std::vector<CoreAuxInSample>{{10, 1.0, 2.0}, {20, 3.0, 4.0}});
  EXPECT_FALSE(aux.process(*auxEvent, 0, 5));
  const auto& channels = std::get<2>(aux.statistics());
  EXPECT_DOUBLE_EQ(channels[0].mean(), 2.0);
  EXPECT_DOUBLE_EQ(channels[1].mean(), 3.0);
  EXPECT_EQ(aux.sampleCount(), 2u);

  BasicEventStatistics<CoreImpedanceSample> impedance(true);
  CoreImpedanceSample good;
  good.timestamp = 10;
  good.realz = 1.0;
  good.imagz = 1.0;
  good.flags = 4;
  CoreImpedanceSample bad = good;
  bad.timestamp = 20;
  bad.realz = kNaN;
  bad.flags = 8;
  const auto impEvent = eventOf(QZ_VALUE_TYPE_IMPEDANCE_SAMPLE, std::vector<CoreImpedanceSample>{good, bad});
  EXPECT_FALSE(impedance.process(*impEvent, 0, 5));
  EXPECT_EQ(impedance.sampleCount(), 1u);
  EXPECT_EQ(impedance.lastTimestamp(), 20u);
  EXPECT_EQ(std::get<4>(impedance.statistics()).flags(), 4u);
}

// A point's phase unwrapper starts fresh after reset: angles unwrapped across
// one point do not carry their offset into the next.
TEST(EventStatistics, EveryPointUnwrapsItsPhaseAfresh) {
  BasicEventStatistics<CoreDemodSample> statistics(true, 0, 0, true);
  const double nearPi = 3.0;
  const auto wrapping = eventOf(QZ_VALUE_TYPE_DEMOD_SAMPLE,
                                std::vector<CoreDemodSample>{demod(10, std::cos(nearPi), std::sin(nearPi)),
                                                             demod(20, std::cos(-nearPi), std::sin(-nearPi))});
  ASSERT_FALSE(statistics.process(*wrapping, 0, 5));
  EXPECT_NEAR(std::get<1>(statistics.statistics()).angle.mean(), (nearPi + (2 * M_PI - nearPi)) / 2, 1e-9);
  statistics.reset();
  statistics.setNextIndex(1);
  ASSERT_FALSE(statistics.process(*wrapping, 0, 5));
  EXPECT_NEAR(std::get<1>(statistics.statistics()).angle.mean(), -nearPi, 1e-9);
}

TEST(EventStatistics, TypesWithoutStatisticsNeverCompleteAPoint) {
  BasicEventStatistics<CoreScopeWave> scope(true);
  const auto event = eventOf(QZ_VALUE_TYPE_DOUBLE_DATA_TS, doubles({{10, 1}, {20, 2}}));
  for (const uint64_t target : {0u, 1u, 100u}) {
    EXPECT_FALSE(scope.process(*event, 0, target));
    EXPECT_EQ(scope.sampleCount(), 0u);
  }
  EXPECT_EQ(scope.lastTimestamp(), 0u);
}

// A count beyond what the data area holds reads only what fits.
TEST(EventStatistics, ACountBeyondTheDataAreaIsBounded) {
  BasicEventStatistics<CoreDemodSample> statistics(true);
  auto event = eventOf(QZ_VALUE_TYPE_DEMOD_SAMPLE, std::vector<CoreDemodSample>{demod(10, 1.0)});
  event->count = std::numeric_limits<uint32_t>::max();
  EXPECT_FALSE(statistics.process(*event, 0, std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(statistics.sampleCount(), 1u);  // the zero-filled rest has timestamp 0
}

}  // namespace
}  // namespace vorlix::detail
