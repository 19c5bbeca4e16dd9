/*
 * Checks the scope processors by feeding them small hand-made records and comparing the last
 * history entry with values worked out by hand. Most tests go through a fixture that owns the
 * settings, history, name generator and time tracker, and that takes a record through newRecord, a
 * copy into the returned chunk, and processRecord. A processor refers to the fixture's settings,
 * so a test can change a weight or a restart flag between two records of the same processor. All
 * processors of one test write to the same history, which is why loops over cases empty it first.
 * Refusals and lost segments are observed through captured log messages, and time moves only when
 * a test moves it.
 */
#include "modules/scope/scope_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "foundation/chunk_name_generator.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_messages.h"
#include "foundation/time_tracker.h"
#include "nodedata/chunk_header.h"

namespace vorlix::detail {
namespace {


// One record of `n` samples per channel in `format` (0 int16, 1 int32, 2 float),
// channel-major, channels as enabled; dt 4 ticks at time base 1.
CoreScopeWave record(const std::vector<std::vector<double>>& channels, uint8_t format = 2,
                     std::array<uint8_t, 4> enable = {1, 0, 0, 0}) {
  CoreScopeWave w(1.0);
  w.dt = 4.0;
  w.channelenable = enable;
  w.channelCount = w.enabledChannelCount(4);
  // The first channel sets the length for all of them. The others must be as long, or the
  // channel-major data would not match the counts.
  const uint64_t n = channels.empty() ? 0 : channels[0].size();
  w.totalsamples = n;
  w.sampleCount = static_cast<uint32_t>(n);
  w.segmentCount = 1;
  w.sampleformat = format;
  w.startTimestamp = 1000;
  // The trigger lies on the first sample, so by default the kernels copy and do no interpolation.
  // Tests of resampling move it.
  w.triggertimestamp = 1000;
  w.timestamp = 1000 + 4 * n;
  w.channelscaling = {1.0f, 1.0f, 1.0f, 1.0f};
  w.channeloffset = {0.0, 0.0, 0.0, 0.0};
  for (const auto& values : channels) {
    for (double v : values) {
      if (format == 0) w.dataInt16.push_back(static_cast<int16_t>(v));
      if (format == 1) w.dataInt32.push_back(static_cast<int32_t>(v));
      if (format == 2) w.dataFloat.push_back(static_cast<float>(v));
    }
  }
  return w;
}

class ScopeProcessorTest : public ::testing::Test {
 protected:
  std::unique_ptr<ScopeProcessor> make(int32_t mode, QZValueType_enum type = QZ_VALUE_TYPE_SCOPE_WAVE_EX) {
    settings.mode = mode;
    return makeScopeProcessor(settings, history, names, tracker, type);
  }
  // Runs one whole record through newRecord (in-place: the work chunk) and processRecord.
  void feed(ScopeProcessor& p, const CoreScopeWave& wave) {
    // For modes 1 and 3 the chunk is the work chunk and the assignment leaves the history alone;
    // for pass-through and Dorvan it is the new history entry itself. The whole wave is replaced,
    // header fields included, so changes a test made to the wave are what processRecord sees.
    std::shared_ptr<ScopeChunk> chunk = p.newRecord(wave);
    chunk->samples.back() = wave;
    p.processRecord(*chunk);
  }
  // Needs at least one entry: back() on an empty history is undefined. Tests that expect a refused
  // entry check chunkCount instead.
  const CoreScopeWave& output() const { return history->chunks().back()->samples.back(); }
  // The rank counts the channels present in the output, not the channel number. Channels lie one
  // after another, so with totalsamples 8 rank 1 covers values 8 to 15.
  std::vector<float> channel(int rank) const {
    const CoreScopeWave& out = output();
    const auto first = out.dataFloat.begin() + static_cast<std::ptrdiff_t>(rank * out.totalsamples);
    return {first, first + static_cast<std::ptrdiff_t>(out.totalsamples)};
  }

  ScopeSettings settings;
  std::shared_ptr<ScopeHistory> history = std::make_shared<ScopeHistory>(true);
  std::shared_ptr<ChunkNameGenerator> names = std::make_shared<ChunkNameGenerator>();
  int64_t now = 0;
  // The clock reads the member now, so a test advances time by setting it and then calling
  // tracker->update(). The tracker has to be held by a shared_ptr, which the processor's
  // constructor requires.
  std::shared_ptr<TimeTracker> tracker = SharedMaker<TimeTracker>::make([this] { return now; });
};

TEST_F(ScopeProcessorTest, FactoryChoosesByModeAndValueType) {
  EXPECT_NE(dynamic_cast<PassThroughScopeProcessor*>(make(0).get()), nullptr);
  EXPECT_NE(dynamic_cast<MovingAverageScopeProcessor*>(make(1).get()), nullptr);
  EXPECT_NE(dynamic_cast<PassThroughScopeProcessor*>(make(2).get()), nullptr);
  EXPECT_NE(dynamic_cast<RealFftScopeProcessor*>(make(3).get()), nullptr);
  // Mode 7 is included because the value type is looked at before the mode: the same 7 that throws
  // below is accepted here.
  for (int32_t mode : {0, 1, 3, 7}) {
    EXPECT_NE(dynamic_cast<DorvanScopeProcessor*>(make(mode, QZ_VALUE_TYPE_DORVAN_SCOPE_VECTOR_DATA).get()), nullptr);
  }
  try {
    make(7);
    FAIL() << "mode 7 made a processor";
  } catch (const QZException& e) {
    EXPECT_STREQ(e.what(), "Unsupported scope module mode.");
  }
}

// The expected values fit alpha = 2 / (weight + 1). Weight 10 gives 2/11, so 1 followed by 12
// becomes 9/11 + 24/11 = 3; weight 3 gives 1/2, so 0.5 + 6 = 6.5. Weights 0, 1 and -5 leave
// averaging off and return the new value.
TEST(ChannelAveragerTest, WeightsDecideAveraging) {
  struct Case {
    int64_t weight;
    bool enabled;
    float second;  // after 1.0 then 12.0
  };
  for (const Case& c : {Case{0, false, 12.0f}, Case{1, false, 12.0f}, Case{-5, false, 12.0f},
                        Case{10, true, 9.0f / 11.0f + 24.0f / 11.0f}, Case{3, true, 0.5f + 6.0f}}) {
    SCOPED_TRACE(c.weight);
    ChannelAverager a;
    a.checkWeight(c.weight);
    a.checkLength(4, false);
    EXPECT_EQ(a.enabled(), c.enabled);
    EXPECT_FLOAT_EQ(a.accumulate(0, 1.0f), 1.0f);
    EXPECT_NEAR(a.accumulate(0, 12.0f), c.second, 1e-5);
  }
}

TEST(ChannelAveragerTest, NanNeverChangesAnAverageAndGapsAreFilled) {
  testing::LogMessages log;
  ChannelAverager a;
  a.checkWeight(10);
  a.checkLength(8, false);
  EXPECT_TRUE(std::isnan(a.accumulate(0, NAN)));
  EXPECT_FLOAT_EQ(a.accumulate(0, 5.0f), 5.0f);  // a stored NaN takes the value
  EXPECT_FLOAT_EQ(a.accumulate(0, NAN), 5.0f);
  // Only index 0 is stored so far, so writing index 3 first puts NaN at 1 and 2 and leaves a size
  // of 4.
  EXPECT_FLOAT_EQ(a.accumulate(3, 7.0f), 7.0f);
  ASSERT_EQ(a.values().size(), 4u);
  EXPECT_TRUE(std::isnan(a.values()[1]) && std::isnan(a.values()[2]));
  EXPECT_TRUE(log.contains("warning", "Averager: data continuity violation, filling missing data with NaNs"));
  // A weight change or a restart empties the average.
  a.checkLength(8, true);
  EXPECT_TRUE(a.values().empty());
  // The 5 held before is gone, so the first value after the restart is taken whole.
  EXPECT_FLOAT_EQ(a.accumulate(0, 2.0f), 2.0f);
}

// Moving average: the first record after a restart is copied; the kernels read
// the record at the trigger's offset from the nearest sample.
struct KernelCase {
  // With a spacing of 4 ticks, a trigger 1 tick after the first sample is nearest to sample 0 and
  // reads 0.25 of a sample later. At 3 ticks it is nearest to sample 1 and reads 0.25 earlier. The
  // time stamps move by the same distance, +1 or -1 tick.
  const char* name;
  int32_t resampling;
  uint64_t triggerTicks;  // after the first sample; dt is 4 ticks
  std::vector<double> input;
  std::vector<float> expected;
  int64_t shift;  // of the output's time stamps
};

class ScopeKernelTest : public ScopeProcessorTest, public ::testing::WithParamInterface<KernelCase> {};

TEST_P(ScopeKernelTest, EveryFormatGivesTheSameResampledValues) {
  const KernelCase& c = GetParam();
  for (uint8_t format : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(format));
    // Leaves only the entry of this format, so output() cannot show one from the previous pass.
    history->setChunkCount(0);
    settings.resamplingMode = c.resampling;
    auto p = make(1);
    CoreScopeWave r = record({c.input}, format);
    r.triggertimestamp = r.startTimestamp + c.triggerTicks;
    feed(*p, r);
    const CoreScopeWave& out = output();
    EXPECT_EQ(out.sampleformat, 2);
    // Averaging is on here, yet the expected values are the plain resampled ones, because a new
    // processor's first record is copied into the empty average.
    EXPECT_EQ(out.channelmath[0], 1);
    const std::vector<float> got = channel(0);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-4) << "at " << i;
    EXPECT_EQ(static_cast<int64_t>(out.startTimestamp - r.startTimestamp), c.shift);
    EXPECT_TRUE(history->chunks().back()->header->isFinished());
  }
}

// Ends are extrapolated from the nearest interval: LinearAfter ends in 40 + 0.25 × 20 = 45,
// LinearBefore begins with 0 - 0.25 × 10 = -2.5. In the PCHIP step the slopes at both corners are
// zero, which gives 10 × (3 × 0.25² - 2 × 0.25³) = 1.5625 where linear gives 2.5. A single sample
// has no neighbour, so its value stays while its stamp still moves.
INSTANTIATE_TEST_SUITE_P(
    Kernels, ScopeKernelTest,
    ::testing::Values(
        KernelCase{"OnASampleCopies", 0, 0, {0, 10, 20, 40}, {0, 10, 20, 40}, 0},
        KernelCase{"LinearAfter", 0, 1, {0, 10, 20, 40}, {2.5f, 12.5f, 25, 45}, 1},
        KernelCase{"LinearBefore", 0, 3, {0, 10, 20, 40}, {-2.5f, 7.5f, 17.5f, 35}, -1},
        KernelCase{"PchipKeepsALine", 1, 1, {0, 10, 20, 30}, {2.5f, 12.5f, 22.5f, 32.5f}, 1},
        KernelCase{"PchipStepDoesNotOvershoot", 1, 1, {0, 0, 10, 10}, {0, 1.5625f, 10, 10}, 1},
        KernelCase{"LinearStep", 0, 1, {0, 0, 10, 10}, {0, 2.5f, 10, 10}, 1},
        // Two samples have no third for the cubic's slopes: linear.
        KernelCase{"PchipOfTwoSamplesIsLinear", 1, 1, {0, 10}, {2.5f, 12.5f}, 1},
        KernelCase{"OneSample", 1, 1, {7}, {7}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// With weight 10 the old value keeps 9/11 and the new one gets 2/11: 11 then 0 gives 9, and 0 then
// 11 gives 2.
TEST_F(ScopeProcessorTest, AveragesRecordsAndFollowsTheWeight) {
  settings.averagerWeight = 10;
  auto p = make(1);
  feed(*p, record({{11, 0}}));
  feed(*p, record({{0, 11}}));
  EXPECT_NEAR(channel(0)[0], 9.0f, 1e-5);
  EXPECT_NEAR(channel(0)[1], 2.0f, 1e-5);
  // Weight 1: no averaging, scale × raw + offset.
  settings.averagerWeight = 1;
  // Scale 2 and offset 1 turn 3 and 4 into 7 and 9. No trace of the earlier average may remain.
  CoreScopeWave r = record({{3, 4}});
  r.channelscaling[0] = 2.0f;
  r.channeloffset[0] = 1.0;
  feed(*p, r);
  EXPECT_EQ(channel(0), (std::vector<float>{7.0f, 9.0f}));
  EXPECT_EQ(output().channelmath[0], 0);
  // Restart: the next record is copied.
  settings.averagerWeight = 10;
  feed(*p, record({{5, 5}}));
  // Without the restart the result would be 5 × 9/11 + 1 × 2/11, about 4.27, instead of 1.
  settings.averagerRestart = true;
  feed(*p, record({{1, 1}}));
  EXPECT_EQ(channel(0), (std::vector<float>{1.0f, 1.0f}));
}

// NaN asks for externalScaling / full scale. With 2.0 that is 16384 × 2 / 32768 = 1 for int16,
// 2^30 × 2 / 2^31 = 1 for int32, and 0.25 × 2 / 1 = 0.5 for float.
TEST_F(ScopeProcessorTest, DefaultScalingPerFormat) {
  settings.averagerWeight = 1;
  settings.externalScaling = 2.0;
  struct Case {
    uint8_t format;
    double raw;
    float expected;
  };
  for (const Case& c : {Case{0, 16384, 1.0f}, Case{1, 1073741824.0, 1.0f}, Case{2, 0.25, 0.5f}}) {
    auto p = make(1);
    CoreScopeWave r = record({{c.raw}}, c.format);
    r.channelscaling[0] = NAN;
    feed(*p, r);
    EXPECT_FLOAT_EQ(channel(0)[0], c.expected) << static_cast<int>(c.format);
  }
}

TEST_F(ScopeProcessorTest, SegmentsFillOneEntry) {
  testing::LogMessages log;
  settings.averagerWeight = 1;
  auto p = make(1);
  auto segment = [](uint32_t s, uint32_t of, float v) {
    CoreScopeWave r = record({{v, v}});
    r.segmentnumber = s;
    r.segmentCount = of;
    return r;
  };
  feed(*p, segment(0, 3, 1));
  EXPECT_FALSE(history->chunks().back()->header->isFinished());
  // Progress counts segments: one of three is done, and the entry stays unfinished until the last
  // one arrives.
  EXPECT_DOUBLE_EQ(p->progress(), 1.0 / 3.0);
  feed(*p, segment(2, 3, 3));  // segment 1 lost
  EXPECT_TRUE(log.contains("warning", "Segments lost: received segment 2, expected 1"));
  ASSERT_EQ(history->chunkCount(), 1u);
  const CoreScopeWave& out = output();
  EXPECT_EQ(out.totalsamples, 6u);
  // Segment 2 goes to its own place, values 4 and 5, and the lost segment 1 stays zero instead of
  // being closed up. Bit 0 of the flags marks the loss.
  EXPECT_EQ(channel(0), (std::vector<float>{1, 1, 0, 0, 3, 3}));
  EXPECT_EQ(out.flags & 1, 1);
  EXPECT_TRUE(history->chunks().back()->header->isFinished());
  EXPECT_EQ(history->chunks().back()->header->gridrows, 3u);
  EXPECT_EQ(history->chunks().back()->header->gridcols, 2u);
  // The count goes up once per completed entry, not once per segment.
  EXPECT_EQ(p->recordCount(), 1);
  // A new record at segment 0 starts a new entry.
  feed(*p, segment(0, 3, 5));
  EXPECT_EQ(history->chunkCount(), 2u);
}

TEST_F(ScopeProcessorTest, RecordsWithoutSegmentsOrWithFlagsAreNotProcessed) {
  testing::LogMessages log;
  settings.averagerWeight = 1;
  auto p = make(1);
  CoreScopeWave noSegments = record({{1, 2}});
  // Segment number 0 is already not below a count of 0, so no segment can be valid. The warning
  // comes for each such record, twice here, and none is counted.
  noSegments.segmentCount = 0;  // value type 35
  feed(*p, noSegments);
  feed(*p, noSegments);
  EXPECT_EQ(log.count("[warning] Scope segment number higher than configured segments - skipping until next record. "
                      "Using API level larger than 4 may resolve this issue."),
            2u);
  EXPECT_EQ(p->recordCount(), 0);

  auto q = make(1);
  history->setChunkCount(0);
  CoreScopeWave flagged = record({{1, 2}});
  // A flagged record still makes an entry, but its samples are left out and the output stays zero.
  // The flag value is passed to settings.error, and the output carries both the record's bit 1 and
  // the loss bit 0.
  flagged.flags = 2;
  feed(*q, flagged);
  EXPECT_EQ(settings.error, 2);
  EXPECT_TRUE(settings.errorChanged);
  EXPECT_EQ(channel(0), (std::vector<float>{0, 0}));
  EXPECT_EQ(output().flags & 3, 3);
}

TEST_F(ScopeProcessorTest, EntriesAboveTheCapAreRefused) {
  testing::LogMessages log;
  auto p = make(1);
  CoreScopeWave r = record({{1, 2}});
  // Two samples in each of 4294967295 segments make about 8.6 × 10^9 values, far above the limit
  // of 2^26 = 67108864. The refusal must come before an entry is appended, so the history stays
  // empty.
  r.segmentCount = 0xFFFFFFFFu;
  feed(*p, r);
  EXPECT_EQ(history->chunkCount(), 0u);
  EXPECT_EQ(log.startingWith("[error] Scope record of 4294967295 segments").size(), 1u);
}

TEST_F(ScopeProcessorTest, HistoryLengthBoundsTheEntries) {
  struct Case {
    uint64_t length;
    size_t afterFive;
  };
  // The history is cut to length - 1 before the new entry is appended, so lengths 3 and 2 hold
  // exactly that many. For 1 and 0 no bound applies and all five shots stay.
  for (const Case& c : {Case{3, 3}, Case{1, 5}, Case{0, 5}, Case{2, 2}}) {
    SCOPED_TRACE(c.length);
    history->setChunkCount(0);
    settings.historyLength = c.length;
    auto p = make(0);
    for (uint64_t shot = 0; shot < 5; ++shot) {
      CoreScopeWave r = record({{static_cast<double>(shot)}});
      // Distinct start stamps show which shots survive: the last entry must be the fifth, 100 + 4
      // = 104.
      r.startTimestamp = 100 + shot;
      feed(*p, r);
    }
    ASSERT_EQ(history->chunkCount(), c.afterFive);
    EXPECT_EQ(history->chunks().back()->header->createdtimestamp, 104u);
  }
}

// Each record has two segments. Segment 0 of the next record reopens the finished entry, so the
// finished bit has to go off and come on again in every round, while the history keeps its single
// entry.
TEST_F(ScopeProcessorTest, LastReplaceRewritesOneEntry) {
  settings.lastReplace = true;
  settings.averagerWeight = 1;
  auto p = make(1);
  for (float v : {1.0f, 2.0f, 3.0f}) {
    CoreScopeWave r = record({{v}});
    r.segmentnumber = 0;
    r.segmentCount = 2;
    feed(*p, r);
    EXPECT_FALSE(history->chunks().back()->header->isFinished());
    r.segmentnumber = 1;
    feed(*p, r);
    EXPECT_TRUE(history->chunks().back()->header->isFinished());
  }
  EXPECT_EQ(history->chunkCount(), 1u);
  EXPECT_EQ(channel(0), (std::vector<float>{3, 3}));
}

TEST_F(ScopeProcessorTest, PassThroughScalesOnlyOnUpdates) {
  settings.externalScaling = 1.0;
  auto p = make(0);
  CoreScopeWave r = record({{1, 2, 3, 4}}, 0);
  r.channelscaling[0] = NAN;
  std::shared_ptr<ScopeChunk> chunk = p->newRecord(r);
  // Unlike the averaging processors, pass-through hands out the history entry itself, so the
  // samples written below are already in the history.
  EXPECT_EQ(chunk, history->chunks().back());
  EXPECT_FALSE(chunk->header->name.empty());
  chunk->samples.back() = r;
  // Two of four samples have arrived, which is the progress of 0.5 checked below.
  chunk->samples.back().sampleCount = 2;
  p->updateRecord(*chunk);
  EXPECT_FLOAT_EQ(chunk->samples.back().channelscaling[0], 1.0f / 32768.0f);
  EXPECT_DOUBLE_EQ(p->progress(), 0.5);
  // Updates stamp the entry at most every 10 s.
  EXPECT_EQ(history->lastChunkTimestamp(), 0u);
  // One nanosecond past the interval. The tracker takes up the new time only at update(), so the
  // next updateRecord finds the deadline expired.
  now = ScopeProcessor::kTimestampIntervalNs + 1;
  tracker->update();
  p->updateRecord(*chunk);
  EXPECT_EQ(history->lastChunkTimestamp(), r.timestamp);
  p->processRecord(*chunk);
  EXPECT_TRUE(chunk->header->isFinished());
  EXPECT_DOUBLE_EQ(p->progress(), 1.0);

  // A one-block shot keeps its scaling and stamps nothing.
  r.timestamp = 5;
  std::shared_ptr<ScopeChunk> single = p->newRecord(r);
  // Read after newRecord, so that the comparison covers processRecord alone.
  const uint64_t before = history->lastChunkTimestamp();
  single->samples.back() = r;
  p->processRecord(*single);
  EXPECT_TRUE(std::isnan(single->samples.back().channelscaling[0]));
  EXPECT_EQ(history->lastChunkTimestamp(), before);
}

// A sine of amplitude (c + 1) / 8 on bin 64 of each enabled channel.
CoreScopeWave sines(uint64_t n, uint8_t format, double period = 32.0) {
  std::vector<std::vector<double>> channels;
  for (int c = 0; c < 2; ++c) {
    std::vector<double> v(n);
    for (uint64_t k = 0; k < n; ++k) {
      v[k] = (c + 1) / 8.0 * std::sin(2 * std::numbers::pi * static_cast<double>(k) / period);
    }
    channels.push_back(v);
  }
  return record(channels, format, {1, 1, 0, 0});
}

// The 3000 samples are cut to the power of two below, 2048, and give bins 0 to 1023. E is the
// width of one bin, 1 / 8192. For channel 0 with amplitude 1/8 the four cases expect 0.125, 1/64,
// 0.125 × √8192 ≈ 11.3 and 8192 / 64 = 128.
TEST_F(ScopeProcessorTest, FftFindsTheSineOfEachChannel) {
  struct Case {
    bool power;
    bool density;
  };
  const double dt = 4.0;
  const double E = 1.0 / (2048 * dt);  // rectangular window: nebw 1
  for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::to_string(c.power) + std::to_string(c.density));
    history->setChunkCount(0);
    settings.fftPower = c.power;
    settings.fftSpectralDensity = c.density;
    auto p = make(3);
    feed(*p, sines(3000, 2));
    const CoreScopeWave& out = output();
    EXPECT_EQ(out.totalsamples, 1024u);
    EXPECT_EQ(history->chunks().back()->header->gridcols, 1024u);
    EXPECT_EQ(out.channelmath[0], 3);  // spectrum, averaged
    for (int ch = 0; ch < 2; ++ch) {
      const double a = (ch + 1) / 8.0;
      double expected = c.power ? a * a : a;
      if (c.density) expected = c.power ? expected / E : expected / std::sqrt(E);
      const std::vector<float> s = channel(ch);
      EXPECT_NEAR(s[64], expected, 1e-3 * expected);
      // 64 whole periods fit the transform, so nothing leaks into the neighbouring bin.
      EXPECT_LT(s[63], 1e-3 * expected);
    }
  }
}

TEST_F(ScopeProcessorTest, FftOfIntegerFormatsUsesTheirFullScale) {
  auto p = make(3);
  CoreScopeWave r = record({std::vector<double>(2048, 0.0)}, 0);
  for (uint64_t k = 0; k < 2048; ++k) {
    // Half of the int16 full scale of 32768, so the default scaling brings the peak to 0.5.
    r.dataInt16[k] = static_cast<int16_t>(16384 * std::sin(2 * std::numbers::pi * k / 32.0));
  }
  r.channelscaling[0] = NAN;
  feed(*p, r);
  EXPECT_NEAR(channel(0)[64], 0.5, 1e-3);
}

TEST_F(ScopeProcessorTest, UnknownWindowFailsTheRecord) {
  settings.fftWindow = 7;
  // Stays outside the try block: an unknown window must not fail the making of the processor, only
  // the record that uses it.
  auto p = make(3);
  try {
    feed(*p, sines(64, 2));
    FAIL() << "window 7 was used";
  } catch (const QZAPIException& e) {
    EXPECT_STREQ(e.what(), "Unknown FFT window function.");
  }
}

// A Dorvan record: 2 segments of 4 complex samples (k + 1, -(k + 1)).
CoreScopeWave dorvanRecord(uint32_t segments = 2, uint64_t samples = 8) {
  // totalsamples counts complex samples over all segments, so 8 of them occupy 16 values in
  // dataInt32, with real and imaginary parts alternating.
  CoreScopeWave w(1.0);
  w.dt = 1e-9;
  w.channelCount = 2;
  w.channelenable = {1, 1, 0, 0};
  w.channelinput = {3, 3, 0, 0};
  w.channelscaling = {0.5f, 0.5f, 1.0f, 1.0f};
  w.segmentCount = segments;
  w.totalsamples = samples;
  w.flags = 8;
  w.sampleformat = 5;
  w.timestamp = 777;
  for (uint64_t k = 0; k < samples; ++k) {
    w.dataInt32.push_back(static_cast<int32_t>(k + 1));
    w.dataInt32.push_back(-static_cast<int32_t>(k + 1));
  }
  return w;
}

TEST_F(ScopeProcessorTest, DorvanTracesAreRealThenImaginary) {
  auto p = make(1, QZ_VALUE_TYPE_DORVAN_SCOPE_VECTOR_DATA);
  feed(*p, dorvanRecord());
  const CoreScopeWave& out = output();
  EXPECT_EQ(out.totalsamples, 8u);
  EXPECT_EQ(out.sampleformat, 2);
  // The factor 0.5 is already worked into the floats, so the output scaling is 1. Keeping 0.5
  // would apply it twice.
  EXPECT_EQ(out.channelscaling, (std::array<float, 4>{1, 1, 0, 0}));
  EXPECT_EQ(channel(0), (std::vector<float>{0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f, 4}));
  EXPECT_EQ(channel(1), (std::vector<float>{-0.5f, -1, -1.5f, -2, -2.5f, -3, -3.5f, -4}));
  const auto& header = *history->chunks().back()->header;
  EXPECT_EQ(header.gridrows, 2u);
  EXPECT_EQ(header.gridcols, 4u);
  EXPECT_TRUE(header.isFinished());
  // The clock has not moved from 0, so this stamp does not depend on the 10 s interval.
  EXPECT_EQ(history->lastChunkTimestamp(), 777u);
}

TEST_F(ScopeProcessorTest, DorvanSpectrumCentresZeroFrequency) {
  settings.mode = 3;
  auto p = make(3, QZ_VALUE_TYPE_DORVAN_SCOPE_VECTOR_DATA);
  CoreScopeWave r = dorvanRecord();
  // Every sample becomes 2 + 0i, which is 1.0 after scaling by 0.5: a constant, with all its
  // content at zero frequency.
  for (size_t i = 0; i < r.dataInt32.size(); i += 2) r.dataInt32[i] = 2, r.dataInt32[i + 1] = 0;
  feed(*p, r);
  const CoreScopeWave& out = output();
  EXPECT_EQ(out.channelCount, 1u);
  EXPECT_EQ(out.channelenable, (std::array<uint8_t, 4>{0, 0, 1, 0}));
  EXPECT_EQ(out.channelinput[2], 3);
  EXPECT_EQ(out.channelmath[2], 6);
  ASSERT_EQ(out.dataFloat.size(), 8u);
  // Each of the two segments gives 4 bins, and centring puts zero frequency at index 4 / 2 = 2, so
  // the ones stand at 2 and 6.
  for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(out.dataFloat[i], i % 4 == 2 ? 1.0f : 0.0f, 1e-6) << i;
}

TEST_F(ScopeProcessorTest, DorvanRecordsThatDoNotAddUpAreRefused) {
  testing::LogMessages log;
  struct Case {
    uint32_t segments;
    uint64_t claimed;
  };
  // Zero segments leave nothing to divide by; 9 samples neither split into 2 segments nor fit the
  // 8 pairs present; 0 samples leave the segments empty.
  for (const Case& c : {Case{0, 8}, Case{2, 9}, Case{2, 0}}) {
    auto p = make(1, QZ_VALUE_TYPE_DORVAN_SCOPE_VECTOR_DATA);
    CoreScopeWave r = dorvanRecord(c.segments);
    r.totalsamples = c.claimed;
    feed(*p, r);
    // newRecord has already appended the entry, so a refused record leaves an unfinished one
    // behind.
    EXPECT_FALSE(history->chunks().back()->header->isFinished());
  }
  EXPECT_EQ(log.startingWith("[error] Scope vector of").size(), 3u);
}

}  // namespace
}  // namespace vorlix::detail
