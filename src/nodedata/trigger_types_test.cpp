// The trigger kinds: which samples fire, at which time, with which word, and
// how each kind fills the pending queue.
#include "nodedata/trigger_types.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"
#include "nodedata/core_pwa_wave.h"
#include "nodedata/core_scope_wave.h"
#include "nodedata/testsupport/trigger_test_events.h"

namespace vorlix {
namespace {

using testing::TestEvent;

// Zero hold-off and zero delay let neighbouring crossings fire at their own times, so expected
// times follow from the sample lists alone. Tests override single fields afterwards and otherwise
// rely on the TriggerParams defaults.
TriggerParams plainParams() {
  TriggerParams p;
  p.holdoffTime = 0.0;
  p.delay = 0.0;
  p.source = 0;  // x
  return p;
}

// Keeps queue order, so comparing the result also checks the order in which triggers were
// appended.
std::vector<uint64_t> timesOf(const std::deque<TriggerEvent>& queue) {
  std::vector<uint64_t> times;
  for (const TriggerEvent& e : queue) times.push_back(e.timestamp);
  return times;
}

// Counts from 1, so no sample sits at time 0: n = 3 gives 10, 20, 30.
std::vector<uint64_t> tensFrom10(size_t n) {
  std::vector<uint64_t> times;
  for (size_t i = 1; i <= n; ++i) times.push_back(10 * i);
  return times;
}

// ---------------------------------------------------------------------------
// Level crossings: samples 10 ticks apart, x values as listed.

struct CrossingCase {
  const char* name;
  int kind;  // 1 edge, 3 pulse
  // Bit 1 selects rising and bit 2 falling, so 3 selects both; for pulses the same bits select
  // positive and negative ones.
  int64_t edge;
  double hysteresis;
  // With 0 the cases expect interpolated times, with 4 the time of the sample that crossed.
  int32_t gridMode;
  std::vector<double> xs;
  // Expected trigger times relative to kStart, where sample i (from 0) lies at 10 × (i + 1).
  std::vector<uint64_t> fires;
};

class TriggerCrossings : public ::testing::TestWithParam<CrossingCase> {};

// Drives the edge and pulse kinds through the same table, so a case differs only in its
// parameters, its x values and its expected times.
TEST_P(TriggerCrossings, FireAtTheInterpolatedCrossing) {
  const CrossingCase& c = GetParam();
  TriggerParams p = plainParams();
  p.edge = c.edge;
  p.setHysteresis(c.hysteresis);
  p.gridMode = c.gridMode;
  // At 1 ms per tick this allows 1000 ticks. The 10-tick pulses of the table fit, while one
  // counted from the initial pulseStart_ of 0 is over 5000 ticks long and must be rejected.
  p.pulseMax = 1.0;
  // Stays null for a kind other than 1 or 3, so a case of a new kind needs its own branch here
  // before the process call below.
  std::unique_ptr<qzTrigger> trigger;
  if (c.kind == 1) trigger = std::make_unique<qzAnalogTrigger<CoreDemodSample>>(1e-3, p);
  if (c.kind == 3) trigger = std::make_unique<qzPulseTrigger<CoreDemodSample>>(1e-3, p);
  std::deque<TriggerEvent> queue;
  // One sample per event: the trigger carries its state across events. Times
  // start late enough that a pulse whose start was never seen is too long.
  constexpr uint64_t kStart = 5000;
  const auto times = tensFrom10(c.xs.size());
  for (size_t i = 0; i < c.xs.size(); ++i) {
    // The fourth list is the trigger word, different for each sample; this test compares only
    // times.
    TestEvent event = testing::demodSamples({kStart + times[i]}, {c.xs[i]}, {}, {uint32_t(100 + i)});
    trigger->process(event.event(), event.bytes(), queue, 100, 0);
  }
  std::vector<uint64_t> fires;
  // Takes the offset off again so that the table can use small numbers.
  for (uint64_t t : timesOf(queue)) fires.push_back(t - kStart);
  EXPECT_EQ(c.fires, fires);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TriggerCrossings,
    ::testing::Values(
        CrossingCase{"RisingHalfway", 1, 1, 0.0, 0, {-1, 1, -1, 1}, {15, 35}},
        CrossingCase{"FallingOnly", 1, 2, 0.0, 0, {-1, 1, -1, 1}, {25}},
        CrossingCase{"BothEdges", 1, 3, 0.0, 0, {-1, 1, -1}, {15, 25}},
        CrossingCase{"NotArmedBeforeAThreshold", 1, 1, 0.5, 0, {0.6, -0.4, 0.6}, {}},
        // 40 - trunc(10 × -0.6 / 0.7) = 48.
        CrossingCase{"ReArmedBelowTheHysteresis", 1, 1, 0.5, 0, {0.6, -0.4, 0.6, -0.6, 0.1}, {48}},
        CrossingCase{"ExactGridKeepsTheSampleTime", 1, 1, 0.0, 4, {-1, 1}, {20}},
        CrossingCase{"ZeroIsNoCrossing", 1, 1, 0.0, 0, {-1, 0, -1}, {}},
        // Positive pulse from 20 to its end below 0 at 30 (interpolated to 25).
        CrossingCase{"PositivePulse", 3, 1, 0.0, 0, {-1, 1, -1}, {25}},
        // The rise first ends a negative pulse that began before the first sample
        // (far too long), then starts a positive one, whose end edge 2 ignores.
        CrossingCase{"PositivePulseNotSelected", 3, 2, 0.0, 0, {-1, 1, -1}, {}},
        CrossingCase{"NegativePulse", 3, 2, 0.0, 0, {1, -1, 1}, {25}}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks both ends of the width range: with a 5-tick minimum, 5 ticks are rejected and 6 accepted;
// with a 10-tick maximum, exactly 10 are accepted and 20 rejected.
TEST(TriggerPulse, WidthLimitsMinimumExclusiveMaximumInclusive) {
  const double tb = 1e-4;
  struct Case {
    uint64_t widthTicks;
    double minimum, maximum;
    bool fires;
  };
  // Pulse maximum 0.001 s = 10 ticks.
  for (const Case& c : {Case{5, 0.0, 10 * tb, true}, Case{20, 0.0, 10 * tb, false}, Case{10, 0.0, 10 * tb, true},
                        Case{5, 5 * tb, 10 * tb, false}, Case{6, 5 * tb, 10 * tb, true}}) {
    TriggerParams p = plainParams();
    p.pulseMin = c.minimum;
    p.pulseMax = c.maximum;
    // Keeps sample times, so the positive stretch runs from 110 to 110 + widthTicks.
    p.gridMode = 4;
    // A new trigger for each case, since pulse start and previous sample would otherwise carry
    // over from the case before.
    qzPulseTrigger<CoreDemodSample> trigger(tb, p);
    std::deque<TriggerEvent> queue;
    // The leading -1 gives the rise at 110 a sample below the level to start from; the last sample
    // ends the pulse.
    TestEvent event = testing::demodSamples({100, 110, 110 + c.widthTicks}, {-1, 1, -1});
    trigger.process(event.event(), event.bytes(), queue, 10, 0);
    EXPECT_EQ(c.fires, queue.size() == 1) << c.widthTicks << " ticks";
  }
}

// The tracking kinds compare the sample minus its filtered value with the level, so a constant
// input of whatever height gives a deviation of 0 once the filter has settled.
TEST(TriggerTracking, DeviationFromTheRunningAverage) {
  TriggerParams p = plainParams();
  // An unfiltered value equals the sample, so the deviation is 0 and its difference from the level
  // is 0 - (-0.5) = 0.5 throughout.
  p.level = -0.5;
  // With the filter off the deviation is always -level: above 0, never crossing.
  qzTrackingEdgeTrigger<CoreDemodSample> trigger(1e-3, p);
  std::deque<TriggerEvent> queue;
  TestEvent event = testing::demodSamples(tensFrom10(6), {-1, 1, -1, 1, -1, 1});
  trigger.process(event.event(), event.bytes(), queue, 10, 0);
  EXPECT_TRUE(queue.empty());

  // A step on a slow average rises through the level.
  TriggerParams q = plainParams();
  q.level = 0.5;
  q.bandwidth = 10.0;  // settles within 60 samples
  qzTrackingEdgeTrigger<CoreDemodSample> tracking(1e-3, q);
  std::vector<uint64_t> times;
  std::vector<double> xs;
  // Samples are one tick, 1 ms, apart. The step at 300 comes long after the filter has settled on
  // 0, so the deviation jumps from 0 to nearly 1, past the level 0.5, and then decays as the
  // average catches up.
  for (uint64_t t = 1; t <= 400; ++t) {
    times.push_back(t);
    xs.push_back(t < 300 ? 0.0 : 1.0);
  }
  TestEvent steps = testing::demodSamples(times, xs);
  // Reuses the queue, which the first half has just shown to be empty, so the count below belongs
  // to this trigger alone.
  tracking.process(steps.event(), steps.bytes(), queue, 10, 0);
  // An assertion that ends the test, because the next line reads queue[0].
  ASSERT_EQ(1u, queue.size());
  // The crossing lies a fraction of one tick after 299, and truncating that fraction leaves 299.
  EXPECT_EQ(299u, queue[0].timestamp) << "interpolated between 299 and 300, toward the earlier sample";
}

// ---------------------------------------------------------------------------
// Word triggers

struct WordCase {
  const char* name;
  int kind;  // 2 digital, 6 hardware, 8 event count
  // The mode matters to the event count kind only; the table gives the other kinds 1.
  int64_t edge, mode;
  // The word each kind judges: the DIO word for digital, the trigger word for hardware, the
  // counter value for event count.
  std::vector<uint32_t> words;
  std::vector<uint64_t> fires;
  // The word each fired trigger must carry, in the order of the fire times.
  std::vector<uint32_t> passedOn;
};

class TriggerWords : public ::testing::TestWithParam<WordCase> {};

// Checks two things for each kind: when it fires, and which word it reports, which need not be the
// word it compares.
TEST_P(TriggerWords, FireOnTheWordRule) {
  const WordCase& c = GetParam();
  TriggerParams p = plainParams();
  p.edge = c.edge;
  p.eventCountMode = c.mode;
  // Bits and mask of 1 make the digital comparison look at bit 0 alone, so going from 1 to 3 is no
  // edge, while 3 to 2 is a falling one.
  p.bits = 1;
  p.bitMask = 1;
  // Hardware cases look at the bit of value 4: 4 to 5 keeps it set, 5 to 1 clears it.
  p.hwTriggerBits = 4;
  const auto times = tensFrom10(c.words.size());
  std::deque<TriggerEvent> queue;
  if (c.kind == 8) {
    qzEventCountTrigger<CoreCounterSample> trigger(1e-3, p);
    std::vector<int32_t> counters(c.words.begin(), c.words.end());
    // A constant unlike the counter values, so finding it in the queue proves that the trigger
    // field is reported and not the count.
    std::vector<int32_t> fields(c.words.size(), 0x77);
    TestEvent event = testing::counterSamples(times, counters, fields);
    trigger.process(event.event(), event.bytes(), queue, 100, 0);
  } else if (c.kind == 2) {
    qzDigitalTrigger<CoreDemodSample> trigger(1e-3, p);
    // Differs from the DIO words for the same reason: the digital kind must report the trigger
    // word of the sample.
    std::vector<uint32_t> fields(c.words.size(), 0x10);
    TestEvent event = testing::demodSamples(times, {}, c.words, fields);
    trigger.process(event.event(), event.bytes(), queue, 100, 0);
  } else {
    qzHWTrigger<CoreDemodSample> trigger(1e-3, p);
    TestEvent event = testing::demodSamples(times, {}, {}, c.words);
    trigger.process(event.event(), event.bytes(), queue, 100, 0);
  }
  EXPECT_EQ(c.fires, timesOf(queue));
  std::vector<uint32_t> words;
  for (const TriggerEvent& e : queue) words.push_back(e.word);
  EXPECT_EQ(c.passedOn, words);
}

// DigitalRising: bit 0 of 0, 1, 3, 2, 1 reads 0, 1, 1, 0, 1, so it rises at 20 and 50.
// HardwareFalling reports 1, the field of the sample that lost the bit. Event count mode 1 fires
// on the first sample too, as it needs no previous one; mode 2 compares neighbours, so 5, 5, 6, 4,
// 7 fires at 30 and 50 but not on the repeat or the drop.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TriggerWords,
    ::testing::Values(WordCase{"DigitalRising", 2, 1, 1, {0, 1, 3, 2, 1}, {20, 50}, {0x10, 0x10}},
                      WordCase{"DigitalFalling", 2, 2, 1, {0, 1, 3, 2, 1}, {40}, {0x10}},
                      WordCase{"HardwareRising", 6, 1, 1, {0, 4, 5, 1, 4}, {20, 50}, {4, 4}},
                      WordCase{"HardwarePassesTheWholeField", 6, 1, 1, {0, 5}, {20}, {5}},
                      WordCase{"HardwareFalling", 6, 2, 1, {0, 4, 5, 1, 4}, {40}, {1}},
                      WordCase{"CountEverySample", 8, 1, 1, {5, 5, 6}, {10, 20, 30}, {0x77, 0x77, 0x77}},
                      WordCase{"CountIncrements", 8, 1, 2, {5, 5, 6, 4, 7}, {30, 50}, {0x77, 0x77}},
                      WordCase{"CountModeZeroNever", 8, 1, 0, {5, 6, 7}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The mask 6 holds only when both its bits are set: fields 2 and 4 each match one of them and must
// not fire, while 7 contains both. The reported word is the whole field, 7, not its masked part.
TEST(TriggerHardware, AllBitsOfTheMaskAtOnce) {
  TriggerParams p = plainParams();
  p.hwTriggerBits = 6;
  qzHWTrigger<CoreTriggerSample> trigger(1e-3, p);
  TestEvent event(QZ_VALUE_TYPE_TRIG_SAMPLE, "/dev1/triggers/streams/0/sample");
  for (auto [t, field] : {std::pair<uint64_t, uint32_t>{10, 0}, {20, 2}, {30, 4}, {40, 7}}) {
    // The fields add up to 8 + 8 + 5 × 4 = 36 bytes, hence the 4 bytes of padding that follow.
    event.add(t).add(uint64_t{0}).add(field).add(uint32_t{0}).add(uint32_t{0}).add(uint32_t{0}).add(uint32_t{0});
    event.add(uint32_t{0});  // padding to the 40-byte record
  }
  // Eight adds make up one record, so the count is set to the number of records.
  event.setCount(4);
  std::deque<TriggerEvent> queue;
  trigger.process(event.event(), event.bytes(), queue, 10, 0);
  EXPECT_EQ((std::vector<uint64_t>{40}), timesOf(queue));
  EXPECT_EQ(7u, queue[0].word);
}

// The samples of one integer event share the data timestamp, so of its two changes only the first
// fires. The second comes at the same time 500, and even a zero hold-off has not passed then, so
// it counts as skipped.
TEST(TriggerChange, SameTimestampFallsToTheHoldoff) {
  TriggerParams p = plainParams();
  // Both directions, since the values first go up from 1 to 2 and later back down.
  p.edge = 3;
  qzChangeTrigger<long long> trigger(1e-3, p);
  std::deque<TriggerEvent> queue;
  TestEvent event = testing::plainIntegers({1, 1, 2, 2, 1});
  trigger.process(event.event(), event.bytes(), queue, 100, 500);
  EXPECT_EQ((std::vector<uint64_t>{500}), timesOf(queue));
  EXPECT_EQ(1u, trigger.skippedCount());

  qzChangeTrigger<long long> apart(1e-3, p);
  queue.clear();
  uint64_t now = 500;
  for (int64_t v : {1, 1, 2, 2, 1}) {
    TestEvent one = testing::plainIntegers({v});
    // The time advances before the call, so the five values lie at 510 to 550 and the changes at
    // the third and fifth fall on 530 and 550.
    apart.process(one.event(), one.bytes(), queue, 100, now += 10);
  }
  EXPECT_EQ((std::vector<uint64_t>{530, 550}), timesOf(queue));
  // Plain integers carry no trigger word, so 0 is reported.
  EXPECT_EQ(0u, queue[0].word);
}

// The samples bring their own times 10 and 20, yet the change must be stamped with the 777 passed
// to process.
TEST(TriggerChange, TimestampedDoublesStillTakeTheDataTimestamp) {
  TriggerParams p = plainParams();
  qzChangeTrigger<double> trigger(1e-3, p);
  TestEvent event(QZ_VALUE_TYPE_DOUBLE_DATA_TS, "/dev1/value");
  event.add(CoreDouble{10, 1.0}).add(CoreDouble{20, 2.0});
  std::deque<TriggerEvent> queue;
  trigger.process(event.event(), event.bytes(), queue, 100, 777);
  EXPECT_EQ((std::vector<uint64_t>{777}), timesOf(queue));
}

// ---------------------------------------------------------------------------
// Queue rules: count 1, one row, one repetition, endless off gives limit 1.

TEST(TriggerQueueRule, AnalogAppendsWhileAtMostTheLimitWordKindsStopTheEvent) {
  TriggerParams p = plainParams();
  std::deque<TriggerEvent> queue;
  qzAnalogTrigger<CoreDemodSample> analog(1e-3, p);
  // Rises four times. The first is appended to an empty queue and the second while one trigger is
  // queued; the third finds two, above the limit of 1.
  TestEvent wave = testing::demodSamples(tensFrom10(8), {-1, 1, -1, 1, -1, 1, -1, 1});
  analog.process(wave.event(), wave.bytes(), queue, 1, 0);
  EXPECT_EQ(2u, queue.size()) << "limit-before: the second while one is queued, no third";

  queue.clear();
  qzDigitalTrigger<CoreDemodSample> digital(1e-3, p);
  // Bit 0 rises at 20 and 40; with limit 1 the event ends after the first.
  TestEvent words = testing::demodSamples(tensFrom10(4), {}, {0, 1, 0, 1});
  digital.process(words.event(), words.bytes(), queue, 1, 0);
  EXPECT_EQ(1u, queue.size()) << "limit-after: the event stops at the limit";

  queue.clear();
  p.endless = true;
  // A new trigger has no previous word, so the leading 0 is no edge and the same event can be run
  // again.
  qzDigitalTrigger<CoreDemodSample> endless(1e-3, p);
  endless.process(words.event(), words.bytes(), queue, 1, 0);
  EXPECT_EQ(2u, queue.size()) << "endless lifts the limit";
}

TEST(TriggerQueueRule, PlainTriggerAndPulseWidthWaveNeverAppend) {
  TriggerParams p = plainParams();
  std::deque<TriggerEvent> queue;
  // Crosses the level, so the empty queue is due to the base trigger's rule and not to the input.
  TestEvent wave = testing::demodSamples(tensFrom10(4), {-1, 1, -1, 1});
  qzTrigger plain(1e-3, p);
  plain.process(wave.event(), wave.bytes(), queue, 10, 0);
  TestEvent pwa(QZ_VALUE_TYPE_PWA_WAVE, "/dev1/pwas/0/wave");
  // Filler bytes after a header's length are enough, as this kind appends nothing whatever the
  // wave holds.
  pwa.addBytes(std::vector<uint8_t>(CorePwaWave::kHeaderBytes + 64, 0x7F).data(), CorePwaWave::kHeaderBytes + 64);
  qzAnalogTrigger<CorePwaWave> pwaTrigger(1e-3, p);
  pwaTrigger.process(pwa.event(), pwa.bytes(), queue, 10, 0);
  EXPECT_TRUE(queue.empty());
}

// ---------------------------------------------------------------------------
// Errors

TEST(TriggerErrors, SourceTheSampleLacksAndShortEvents) {
  TriggerParams p = plainParams();
  p.source = kHardwareTriggerSource;
  std::deque<TriggerEvent> queue;
  TestEvent demod = testing::demodSamples({10}, {1});
  qzAnalogTrigger<CoreDemodSample> analog(1e-3, p);
  VORLIX_EXPECT_THROW_TEXT(analog.process(demod.event(), demod.bytes(), queue, 1, 0), QZAPIException,
                           "Illegal source for demodulator trigger.");
  // Source 0 is x for a demodulator sample, but an aux-in sample has no such value, so the same
  // number is an error there.
  p.source = 0;
  TestEvent aux(QZ_VALUE_TYPE_AUXIN_SAMPLE, "/dev1/auxins/0/sample");
  aux.add(CoreAuxInSample{10, 1.0, 2.0});
  qzPulseTrigger<CoreAuxInSample> pulse(1e-3, p);
  VORLIX_EXPECT_THROW_TEXT(pulse.process(aux.event(), aux.bytes(), queue, 1, 0), QZAPIException,
                           "Illegal source for auxin trigger.");

  // Two samples claimed, one sample of bytes valid.
  TestEvent shortEvent = testing::demodSamples({10, 20}, {-1, 1});
  // The event still claims two samples, so reading must fail on the byte count instead of running
  // past the valid data.
  shortEvent.setBytes(sizeof(CoreDemodSample));
  qzAnalogTrigger<CoreDemodSample> reader(1e-3, p);
  EXPECT_THROW(reader.process(shortEvent.event(), shortEvent.bytes(), queue, 1, 0), QZAPIException);
  EXPECT_TRUE(queue.empty());
}

// ---------------------------------------------------------------------------
// Scope waves

// A record of value type 35: one channel of 16-bit samples, dt `dt` seconds.
TestEvent scopeRecord(const std::vector<int16_t>& samples, double dt) {
  TestEvent event(QZ_VALUE_TYPE_SCOPE_WAVE, "/dev1/scopes/0/wave");
  // The first argument of each put is a byte offset into the wave header. The 5000 at offset 0
  // appears in none of the expected times.
  event.putU64(0, 5000).putF64(16, dt).putU8(24, 1).putU32(84, static_cast<uint32_t>(samples.size()));
  // Samples follow the header, two bytes each; the cast keeps the bit pattern of negative values.
  for (size_t k = 0; k < samples.size(); ++k) event.putU16(CoreScopeWave::kHeaderBytes + 2 * k, uint16_t(samples[k]));
  event.setCount(1);
  return event;
}

// Sample k of a wave lies at k × dt / time base: with 5 ms and 1 ms ticks, the rises at samples 1,
// 3 and 5 give 5, 15 and 25. Neither the data timestamp 99999 nor an earlier wave shifts them.
TEST(TriggerScopeWave, TimesFromTheWaveStartAndOneLimitPerWave) {
  TriggerParams p = plainParams();
  // Compared with the raw 16-bit values, so 100 lies between the samples 0 and 200.
  p.level = 100;
  p.gridMode = 4;
  qzAnalogTrigger<CoreScopeWave> trigger(1e-3, p);
  std::deque<TriggerEvent> queue;
  TestEvent record = scopeRecord({0, 200, 0, 200, 0, 200}, 5e-3);
  trigger.process(record.event(), record.bytes(), queue, 10, 99999);
  EXPECT_EQ((std::vector<uint64_t>{5, 15, 25}), timesOf(queue));

  // With the limit reached the rest of the wave is skipped, the next wave is read.
  TriggerParams q = p;
  qzAnalogTrigger<CoreScopeWave> limited(1e-3, q);
  queue.clear();
  limited.process(record.event(), record.bytes(), queue, 1, 0);
  EXPECT_EQ(1u, queue.size());
  // The queue already holds the limit, yet this wave still adds one trigger, because the limit is
  // checked after appending. Its rise at sample 4 gives 20, later than the last trigger at 5.
  TestEvent later = scopeRecord({0, 0, 0, 0, 200}, 5e-3);
  limited.process(later.event(), later.bytes(), queue, 1, 0);
  EXPECT_EQ((std::vector<uint64_t>{5, 20}), timesOf(queue));

  TestEvent truncated = scopeRecord({0, 200, 0, 200}, 5e-3);
  // The header claims four samples, 8 bytes, but only 4 bytes of them are valid.
  truncated.setBytes(CoreScopeWave::kHeaderBytes + 4);
  EXPECT_THROW(trigger.process(truncated.event(), truncated.bytes(), queue, 10, 0), QZAPIException);
}

}  // namespace
}  // namespace vorlix
