/*
 * Checks how chunks of samples are cut into named columns, on small chunks built in memory, so no
 * HDF5 file is touched. chunkOf wraps a list of samples in a chunk, splitColumns cuts it for one
 * value category, and namesOf or allColumns reduces the result to names for comparison. Stream
 * types are checked sample by sample; the wave types get chunks with later waves that must leave
 * no trace in the result.
 */
#include "save/hdf5/hdf5_columns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "nodedata/core_samples.h"
#include "nodedata/core_scope_wave.h"
#include "nodedata/core_sweeper_wave.h"
#include "nodedata/sweep_point.h"

namespace vorlix {
namespace {

// Takes the list by value and moves it in. A call with {{}} gives a chunk of one default sample,
// while {} gives a chunk without samples.
template <class T>
qzDataChunk<T> chunkOf(std::vector<T> samples) {
  qzDataChunk<T> chunk;
  chunk.samples = std::move(samples);
  return chunk;
}

template <class V>
std::vector<std::string> namesOf(const ColumnMap<V>& columns) {
  std::vector<std::string> names;
  for (const auto& entry : columns) names.push_back(entry.first);
  return names;
}

// Every column name of T over all nine categories.
template <class T>
std::set<std::string> allColumns(const qzDataChunk<T>& chunk) {
  std::set<std::string> names;
  forEachCategory([&]<class V>() {
    // insert gives second == false for a name that another category has already given, so a field
    // split into two categories fails here instead of vanishing in the set.
    for (const auto& entry : splitColumns<T, V>(chunk)) EXPECT_TRUE(names.insert(entry.first).second) << entry.first;
  });
  return names;
}

std::set<std::string> setOf(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

TEST(HDF5ColumnsTest, EveryListedFieldIsOneColumnOfOneCategory) {
  EXPECT_EQ(allColumns(chunkOf<CoreDemodSample>({{}})), setOf(demodSampleFieldNames()));
  EXPECT_EQ(allColumns(chunkOf<CoreImpedanceSample>({{}})), setOf(impedanceSampleFieldNames()));
  EXPECT_EQ(allColumns(chunkOf<CoreDouble>({{}})), setOf(valueFieldNames()));
  EXPECT_EQ(allColumns(chunkOf<CoreInteger>({{}})), setOf(valueFieldNames()));
  EXPECT_EQ(allColumns(chunkOf<CoreString>({{}})), setOf(valueFieldNames()));
  EXPECT_EQ(allColumns(chunkOf<CoreScopeWave>({CoreScopeWave()})), setOf(scopeWaveFieldNames()));
  EXPECT_EQ(demodSampleFieldNames().front(), "timestamp");
  EXPECT_EQ(scopeWaveFieldNames().size(), 24u);
  EXPECT_TRUE(allColumns(chunkOf<CoreAuxInSample>({{}})).empty());
  EXPECT_TRUE(allColumns(chunkOf<CoreComplex>({{}})).empty());
}

TEST(HDF5ColumnsTest, SampleStreamsGiveOneElementPerSample) {
  const auto demod = chunkOf<CoreDemodSample>(
      {{1, 0.5, 1.5, 2.5, 3.5, 4294967295u, 7, 8.5, 9.5}, {2, NAN, 0, 0, 0, 0, 0, 0, 0}, {3, 1, 1, 1, 1, 1, 1, 1, 1}});
  const auto doubles = splitColumns<CoreDemodSample, double>(demod);
  EXPECT_EQ(namesOf(doubles), (std::vector<std::string>{"auxin0", "auxin1", "frequency", "phase", "x", "y"}));
  EXPECT_EQ(doubles.at("x").size(), 3u);
  // NaN is unequal to itself, so comparing the whole vector would fail even on a correct split.
  EXPECT_TRUE(std::isnan(doubles.at("x")[1]));
  EXPECT_EQ(doubles.at("auxin1"), (std::vector<double>{9.5, 0, 1}));
  const auto integers = splitColumns<CoreDemodSample, uint64_t>(demod);
  EXPECT_EQ(namesOf(integers), (std::vector<std::string>{"dio", "timestamp", "trigger"}));
  EXPECT_EQ(integers.at("dio"), (std::vector<uint64_t>{4294967295u, 0, 1}));  // widened, not sign-extended
  EXPECT_EQ(integers.at("timestamp"), (std::vector<uint64_t>{1, 2, 3}));

  const auto impedance = chunkOf<CoreImpedanceSample>({{}});
  EXPECT_EQ(namesOf(splitColumns<CoreImpedanceSample, uint32_t>(impedance)),
            (std::vector<std::string>{"flags", "trigger"}));
  EXPECT_EQ(namesOf(splitColumns<CoreImpedanceSample, uint64_t>(impedance)), std::vector<std::string>{"timestamp"});
  EXPECT_EQ((splitColumns<CoreImpedanceSample, double>(impedance).size()), 8u);

  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments. In {4, -5} the 4 is the timestamp and the -5 the value.
  EXPECT_EQ((splitColumns<CoreInteger, int64_t>(chunkOf<CoreInteger>({{4, -5}})).at("value")),
            std::vector<int64_t>{-5});
  EXPECT_EQ((splitColumns<CoreString, std::string>(chunkOf<CoreString>({{1, ""}, {2, "b"}})).at("value")),
            (std::vector<std::string>{"", "b"}));
  // An empty stream still has its columns, of length 0; at() would throw if "x" were missing.
  EXPECT_TRUE((splitColumns<CoreDemodSample, double>(chunkOf<CoreDemodSample>({})).at("x").empty()));
}

// Builds a wave with float samples. The unsigned timestamp - 10 would wrap for a timestamp below
// 10. For integer samples, pass an empty list and fill the integer data afterwards.
CoreScopeWave scopeWave(uint64_t timestamp, uint8_t sampleformat, std::vector<float> samples) {
  CoreScopeWave wave;
  wave.timestamp = timestamp;
  wave.startTimestamp = timestamp - 10;
  wave.dt = 1e-6;
  wave.channelCount = 2;
  wave.channelenable = {1, 1, 0, 0};
  wave.channelscaling = {1.f, 2.f, 3.f, 4.f};
  wave.channeloffset = {0.1, 0.2, 0.3, 0.4};
  wave.segmentCount = 5;
  wave.sampleformat = sampleformat;
  wave.sampleCount = static_cast<uint32_t>(samples.size());
  wave.dataFloat.assign(samples.begin(), samples.end());
  return wave;
}

// The waves have 3, 1 and 0 samples, so a split that also read a later one would change the values
// or the count.
TEST(HDF5ColumnsTest, ScopeWavesGiveTheColumnsOfTheFirstWave) {
  const auto chunk = chunkOf<CoreScopeWave>(
      {scopeWave(100, 2, {0.5f, 1.5f, 2.5f}), scopeWave(200, 2, {9.f}), scopeWave(300, 2, {})});
  const auto floats = splitColumns<CoreScopeWave, float>(chunk);
  EXPECT_EQ(floats.at("wave"), (std::vector<float>{0.5f, 1.5f, 2.5f}));
  EXPECT_EQ(floats.at("channelscaling"), (std::vector<float>{1.f, 2.f, 3.f, 4.f}));
  EXPECT_EQ((splitColumns<CoreScopeWave, double>(chunk).at("channeloffset")), (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
  const auto bytes = splitColumns<CoreScopeWave, uint8_t>(chunk);
  for (const char* name : {"channelenable", "channelinput", "channelbwlimit", "channelmath"}) {
    EXPECT_EQ(bytes.at(name).size(), 4u) << name;
  }
  EXPECT_EQ(bytes.at("triggerenable").size(), 1u);
  // Column names differ from the wave's fields: channelCount 2 becomes enabledchannels and
  // segmentCount 5 totalsegments; below, startTimestamp 100 - 10 = 90 becomes
  // firstsampletimestamp.
  const auto words = splitColumns<CoreScopeWave, uint32_t>(chunk);
  EXPECT_EQ(words.at("enabledchannels"), std::vector<uint32_t>{2});
  EXPECT_EQ(words.at("totalsegments"), std::vector<uint32_t>{5});
  EXPECT_EQ(words.at("samplecount"), std::vector<uint32_t>{3});
  const auto stamps = splitColumns<CoreScopeWave, uint64_t>(chunk);
  EXPECT_EQ(stamps.at("timestamp"), std::vector<uint64_t>{100});
  EXPECT_EQ(stamps.at("firstsampletimestamp"), std::vector<uint64_t>{90});

  // Integer samples are the int32_t "wave" column, widened from 16 bits.
  CoreScopeWave integers = scopeWave(100, 0, {});
  integers.dataInt16 = {-3, 4};
  const auto integerWave = chunkOf<CoreScopeWave>({integers});
  // The float category also holds channelscaling, so the test asks for the missing name; int32_t
  // has nothing but "wave", so for float samples its whole map is empty.
  EXPECT_FALSE((splitColumns<CoreScopeWave, float>(integerWave).contains("wave")));
  EXPECT_EQ((splitColumns<CoreScopeWave, int32_t>(integerWave).at("wave")), (std::vector<int32_t>{-3, 4}));
  EXPECT_TRUE((splitColumns<CoreScopeWave, int32_t>(chunk).empty()));
}

// The first wave has 50 grid points, the second 3 and another kind of statistics, so a length of
// 50 points to the first. The timestamp is one value per wave, not per grid point.
TEST(HDF5ColumnsTest, SweeperWavesGiveTheirColumnsAndOneTimestamp) {
  CoreSweeperWave first(SweepPointStatistics(std::in_place_index<0>), 50, 0, 0, 0);
  first.setTimestamp(1234);
  first.getIntegerSignal("count")[3] = 9;
  CoreSweeperWave second(SweepPointStatistics(std::in_place_index<1>), 3, 0, 0, 0);
  const auto chunk = chunkOf<CoreSweeperWave>({first, second});
  const auto doubles = splitColumns<CoreSweeperWave, double>(chunk);
  EXPECT_EQ(namesOf(doubles), (std::vector<std::string>{"bandwidth", "grid", "pwr", "stddev", "value"}));
  EXPECT_EQ(doubles.at("grid").size(), 50u);
  const auto integers = splitColumns<CoreSweeperWave, uint64_t>(chunk);
  EXPECT_EQ(namesOf(integers), (std::vector<std::string>{"count", "timestamp"}));
  EXPECT_EQ(integers.at("count").size(), 50u);
  EXPECT_EQ(integers.at("count")[3], 9u);
  EXPECT_EQ(integers.at("timestamp"), std::vector<uint64_t>{1234});
  // A default wave gives no "count" column, yet its timestamp is still there.
  EXPECT_EQ(namesOf(splitColumns<CoreSweeperWave, uint64_t>(chunkOf<CoreSweeperWave>({CoreSweeperWave()}))),
            std::vector<std::string>{"timestamp"});
}

}  // namespace
}  // namespace vorlix
