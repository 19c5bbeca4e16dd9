// The shared parts of the software triggers: settings, hold-off, start delay,
// level search, the input low-pass and the trigger node translations.
#include "nodedata/qz_trigger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"
#include "foundation/testsupport/log_capture.h"
#include "nodedata/qz_data.h"
#include "nodedata/trigger_lowpass.h"
#include "nodedata/trigger_types.h"
#include "nodedata/testsupport/trigger_test_events.h"

namespace vorlix {
namespace {

// Level and type get other values first, so the checks prove that initTriggerParams overwrites
// what was there and does not merely leave a fresh object alone.
TEST(TriggerParams, DefaultsAndIndex) {
  TriggerParams p;
  p.level = 3.0;
  p.type = 7;
  initTriggerParams(p, 5);
  EXPECT_EQ(1, p.type);
  EXPECT_EQ(0.0, p.level);
  EXPECT_EQ(2, p.source);
  EXPECT_EQ(0.2, p.holdoffTime);
  EXPECT_EQ(-0.001, p.delay);
  EXPECT_EQ(0.01, p.duration);
  EXPECT_EQ(4, p.hwTriggerBits);
  EXPECT_EQ(512u, p.gridCols);
  EXPECT_EQ(0.001, p.pulseMax);
  EXPECT_EQ(5u, p.index);
}

// Edge 1 puts the hysteresis below the level, edge 2 above it, edge 3 on both sides and edge 0 on
// neither.
TEST(TriggerParams, HysteresisThresholdsFollowTheEdgeAtTheTimeOfTheSet) {
  struct Case {
    int64_t edge;
    double low, high;
  };
  for (const Case& c : {Case{1, -0.5, 0.0}, Case{2, 0.0, 0.5}, Case{3, -0.5, 0.5}, Case{0, 0.0, 0.0}}) {
    TriggerParams p;
    p.edge = c.edge;
    p.setHysteresis(0.5);
    EXPECT_EQ(0.5, p.hysteresis);
    EXPECT_EQ(c.low, p.lowThreshold) << "edge " << c.edge;
    EXPECT_EQ(c.high, p.highThreshold) << "edge " << c.edge;
  }
  TriggerParams p;
  p.setHysteresis(0.5);
  p.edge = 2;
  // Thresholds recomputed for edge 2 would give a low threshold of 0.0, so -0.5 proves they still
  // date from setHysteresis. Code that changes the edge has to set the hysteresis again.
  EXPECT_EQ(-0.5, p.lowThreshold) << "an edge change alone leaves the thresholds";
}

// ---------------------------------------------------------------------------
// Hold-off and start delay, on the digital trigger (no interpolation).

struct WordRun {
  std::vector<uint64_t> times;
  std::vector<uint32_t> dio;
};

// Builds a new trigger for each call, so neither hold-off nor start delay state carries over
// between runs. The limit of 1000 is far above the number of edges in these runs and cannot cut
// the result short.
std::vector<uint64_t> digitalFires(TriggerParams& p, double timeBase, const WordRun& run) {
  qzDigitalTrigger<CoreDemodSample> trigger(timeBase, p);
  std::deque<TriggerEvent> queue;
  auto event = testing::demodSamples(run.times, {}, run.dio);
  trigger.process(event.event(), event.bytes(), queue, 1000, 0);
  std::vector<uint64_t> times;
  for (const TriggerEvent& e : queue) times.push_back(e.timestamp);
  return times;
}

// The values set by initTriggerParams, 0.2 s hold-off and -0.001 s delay, would swallow triggers
// in runs as short as these, so both are zeroed and each test turns on just what it examines.
TriggerParams plainParams() {
  TriggerParams p;
  p.holdoffTime = 0.0;
  p.delay = 0.0;
  return p;
}

TEST(TriggerHoldoff, CountAndTimeBothHaveToPass) {
  TriggerParams p = plainParams();
  // The edges at 40 and 60 raise the skipped count to 2, which satisfies the hold-off at 80. With
  // the hold-off time at 0, only the count is at work.
  p.holdoffCount = 2;
  // Rising edges of bit 0 at 20, 40, 60, 80: two are skipped after the first.
  const WordRun rising{{10, 20, 30, 40, 50, 60, 70, 80}, {0, 1, 0, 1, 0, 1, 0, 1}};
  EXPECT_EQ((std::vector<uint64_t>{20, 80}), digitalFires(p, 1e-3, rising));

  // 0.2 s at 1 ms per tick: 200 ticks after the last trigger is still too early.
  p = plainParams();
  p.holdoffTime = 0.2;
  // The word falls back to 0 at 150 so that the last sample is a new rising edge; only its time
  // differs between the two runs, 200 against 201 ticks after the trigger at 100.
  EXPECT_EQ((std::vector<uint64_t>{100}), digitalFires(p, 1e-3, {{50, 100, 150, 300}, {0, 1, 0, 1}}));
  EXPECT_EQ((std::vector<uint64_t>{100, 301}), digitalFires(p, 1e-3, {{50, 100, 150, 301}, {0, 1, 0, 1}}));
}

TEST(TriggerStartDelay, NegativeDelayHidesThePreTriggerPartOfTheFirstFrame) {
  TriggerParams p = plainParams();
  p.delay = -0.001;  // 10 ticks of 0.1 ms
  // 100..110 are ignored, also as previous words; 111 is the first seen.
  EXPECT_EQ((std::vector<uint64_t>{112}),
            digitalFires(p, 1e-4, {{100, 105, 110, 111, 112}, {0, 1, 0, 0, 1}}));
  // Without a delay the sample at 100 is already seen and serves as the previous word, so the edge
  // at 101 fires at once.
  p.delay = 0.0;
  EXPECT_EQ((std::vector<uint64_t>{101}), digitalFires(p, 1e-4, {{100, 101}, {0, 1}}));
}

// ---------------------------------------------------------------------------
// Automatic level

TEST(TriggerFindLevel, LevelAndHysteresisFromTheRangeAfterATenthOfASecond) {
  // The wave spans 4, so the hysteresis is 0.4 for a single edge and 0.8 for edge 3. The middle of
  // the range is 1.0, but types 4 and 7 are expected to report level 0.
  struct Case {
    int64_t type, edge;
    double level, hysteresis;
  };
  for (const Case& c : {Case{1, 1, 1.0, 0.4}, Case{1, 3, 1.0, 0.8}, Case{4, 1, 0.0, 0.4}, Case{7, 2, 0.0, 0.4}}) {
    TriggerParams p = plainParams();
    p.type = c.type;
    p.edge = c.edge;
    p.findLevel = true;
    qzTrigger trigger(1e-3, p);
    // A sine between -1 and 3 sampled at quarter periods, 1 ms apart.
    const double wave[] = {1.0, 3.0, 1.0, -1.0};
    // The last of these samples lies exactly 100 ticks after the first, and the window has to be
    // exceeded, not just reached.
    for (uint64_t t = 1000; t <= 1100; ++t) trigger.findLevel(t, wave[t % 4]);
    EXPECT_FALSE(trigger.levelFound()) << "100 ticks are the window, not more";
    // At 101 ticks the search completes. The value 1.0 lies inside the range already seen, so it
    // does not alter the result.
    trigger.findLevel(1101, 1.0);
    ASSERT_TRUE(trigger.levelFound());
    EXPECT_EQ(c.level, trigger.autoLevel()) << c.type << "/" << c.edge;
    EXPECT_DOUBLE_EQ(c.hysteresis, trigger.autoHysteresis()) << c.type << "/" << c.edge;
    EXPECT_TRUE(trigger.takeFoundLevel());
    EXPECT_FALSE(trigger.takeFoundLevel()) << "taken once";
    p.findLevel = false;
    // Taking the level reset the search, so 1200 starts a new one and 1400, 200 ticks later,
    // completes it. A level is therefore waiting, and only the cleared setting makes
    // takeFoundLevel refuse it.
    trigger.findLevel(1200, 5.0);
    trigger.findLevel(1400, 7.0);
    EXPECT_FALSE(trigger.takeFoundLevel()) << "only while find level is set";
  }
}

// The trigger bits go from 0 to 4, the value initTriggerParams gives hwTriggerBits, yet nothing is
// queued while find level is set. Level and hysteresis keep their initial 0 because no range is
// ever gathered.
TEST(TriggerFindLevel, LevellessKindsReportZeroAtOnce) {
  TriggerParams p = plainParams();
  p.findLevel = true;
  qzHWTrigger<CoreDemodSample> trigger(1e-3, p);
  std::deque<TriggerEvent> queue;
  auto event = testing::demodSamples({10, 20}, {}, {}, {0, 4});
  trigger.process(event.event(), event.bytes(), queue, 10, 0);
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(trigger.takeFoundLevel());
  EXPECT_EQ(0.0, trigger.autoLevel());
  EXPECT_EQ(0.0, trigger.autoHysteresis());
}

// ---------------------------------------------------------------------------
// Value getters and trigger node translations

TEST(TriggerSourceValue, FieldsByIndexAndTheIllegalOnes) {
  // The field values differ from one another, so a mixed-up index shows. With x = 3 and y = 4 the
  // derived radius is 5, and the DIO value 7 is expected last, at index 8.
  CoreDemodSample d{1, 3.0, 4.0, 50.0, 0.5, 7, 9, 0.1, 0.2};
  const double demodValues[] = {3.0, 4.0, 5.0, std::atan2(4.0, 3.0), 50.0, 0.5, 0.1, 0.2, 7.0};
  for (int64_t i = 0; i <= 8; ++i) EXPECT_DOUBLE_EQ(demodValues[i], getDemodSampleValue(d, i)) << i;
  CoreImpedanceSample z;
  z.realz = 3.0;
  z.imagz = 4.0;
  z.frequency = 50.0;
  z.phase = 0.5;
  z.param0 = 0.1;
  z.param1 = 0.2;
  const double impedanceValues[] = {3.0, 4.0, 5.0, std::atan2(4.0, 3.0), 50.0, 0.5, 0.1, 0.2};
  for (int64_t i = 0; i <= 7; ++i) EXPECT_DOUBLE_EQ(impedanceValues[i], getImpedanceSampleValue(z, i)) << i;
  const CoreAuxInSample a{1, 0.25, 0.75};
  EXPECT_EQ(0.25, getAuxInSampleValue(a, 6));
  EXPECT_EQ(0.75, getAuxInSampleValue(a, 7));

  // These are the neighbours of the valid range and 254, the index signalIndexFromNode gives
  // hardware triggers, which names no sample value.
  for (int64_t bad : {-1, 9, 254}) {
    VORLIX_EXPECT_THROW_TEXT(getDemodSampleValue(d, bad), QZAPIException, "Illegal source for demodulator trigger.");
  }
  // Index 8 is valid for a demodulator sample but not for an impedance sample, which has no DIO
  // bits.
  for (int64_t bad : {8, 9, 254}) {
    VORLIX_EXPECT_THROW_TEXT(getImpedanceSampleValue(z, bad), QZAPIException, "Illegal source for impedance trigger.");
  }
  // 0 and 1 are what 6 and 7 become internally and must not be accepted from outside; 5 and 8
  // border the valid pair.
  for (int64_t bad : {0, 1, 5, 8}) {
    VORLIX_EXPECT_THROW_TEXT(getAuxInSampleValue(a, bad), QZAPIException, "Illegal source for auxin trigger.");
  }
}

TEST(TriggerNode, SignalIndex) {
  struct Case {
    const char* path;
    const char* signal;
    uint64_t index;
  };
  // Demodulator and impedance paths share one set of names, so "imagz" is accepted on a
  // demodulator. The mixed-case row checks that path and signal are both folded, and the stream
  // row that its signal name does not matter.
  const Case cases[] = {
      {"/dev1/demods/0/sample", "x", 0},       {"/dev1/imps/0/sample", "realz", 0},
      {"/dev1/demods/0/sample", "imagz", 1},   {"/dev1/demods/0/sample", "r", 2},
      {"/dev1/imps/2/sample", "absz", 2},      {"/dev1/demods/0/sample", "theta", 3},
      {"/dev1/demods/0/sample", "angle", 3},   {"/dev1/imps/0/sample", "phasez", 3},
      {"/dev1/demods/0/sample", "frequency", 4}, {"/dev1/demods/0/sample", "freq", 4},
      {"/dev1/demods/0/sample", "phase", 5},   {"/dev1/demods/0/sample", "auxin0", 6},
      {"/dev1/imps/0/sample", "param1", 7},    {"/dev1/demods/0/sample", "dio", 8},
      {"/dev1/demods/0/sample", "trigin1", 254}, {"/DEV1/Demods/0/Sample", "TrigIn1", 254},
      {"/dev1/auxins/0/sample", "auxin0", 6},  {"/dev1/auxins/0/sample", "auxin1", 7},
      {"/dev1/cnts/0/sample", "value", 9},     {"/dev1/cnts/0/sample", "trigin1", 254},
      {"/dev1/triggers/streams/0/sample", "anything", 254},
  };
  for (const Case& c : cases) EXPECT_EQ(c.index, signalIndexFromNode(c.path, c.signal)) << c.path << "." << c.signal;

  // "x" is a known name, but not for an auxiliary input: a signal is looked up only within the
  // group of its path.
  VORLIX_EXPECT_THROW_TEXT(signalIndexFromNode("/dev1/auxins/0/sample", "x"), QZAPIException,
                           "Illegal source path/signal for trigger: /dev1/auxins/0/sample.x.");
  VORLIX_EXPECT_THROW_TEXT(signalIndexFromNode("/dev1/demods/0/sample", "counter"), QZAPIException,
                           "Illegal source path/signal for trigger: /dev1/demods/0/sample.counter.");
  // The path has one segment too many, so it matches no group. With an empty signal, the dot after
  // the path is just the end of the sentence.
  VORLIX_EXPECT_THROW_TEXT(signalIndexFromNode("/dev1/demods/0/sample/x", ""), QZAPIException,
                           "Illegal source path/signal for trigger: /dev1/demods/0/sample/x.");
  VORLIX_EXPECT_THROW_TEXT(signalIndexFromNode("/dev1/cnts/0/sample", "x"), QZAPIException,
                           "Illegal source path/signal for trigger: /dev1/cnts/0/sample.x.");
}

TEST(TriggerNode, HardwareBits) {
  struct Case {
    const char* signal;
    uint64_t demod, counter, stream;  // 0: refused
  };
  // The "x" row is a valid sample signal without hardware bits, so it has to be refused in each
  // column.
  const Case cases[] = {
      {"trigin1", 4, 4, 1},          {"trigin2", 8, 8, 2},          {"trigin3", 1, 1, 4},
      {"trigin4", 2, 2, 8},          {"trigin5", 0, 0, 16},         {"trigin8", 0, 0, 128},
      {"trigdio0", 1, 0, 0},         {"trigdio1", 2, 0, 0},         {"trigout1", 64, 0, 0},
      {"trigout2", 128, 0, 0},       {"trigout3", 16, 0, 0},        {"trigout4", 32, 0, 0},
      {"trigdemod1phase", 256, 0, 0}, {"trigdemod4phase", 256, 0, 0}, {"trigdemod2phase", 512, 0, 0},
      {"trigdemod8phase", 512, 0, 0}, {"trigawgtrig1", 1024, 1024, 1}, {"trigawgtrig4", 8192, 8192, 8},
      {"trigawgmarker1", 16384, 0, 0}, {"trigawgmarker4", 131072, 0, 0}, {"triginhd1", 0, 1, 0},
      {"triginhd8", 0, 128, 0},      {"trigmiss1", 0, 0, 1},        {"trigmiss8", 0, 0, 128},
      {"x", 0, 0, 0},
  };
  // Each path names the column with its expected bits through a member pointer. Impedance paths
  // reuse the demodulator column, and the null entry means that an auxiliary input path refuses
  // each signal.
  const std::pair<const char*, uint64_t Case::*> columns[] = {
      {"/dev1/demods/0/sample", &Case::demod},
      {"/dev2/imps/1/sample", &Case::demod},
      {"/dev1/cnts/0/sample", &Case::counter},
      {"/dev1/triggers/streams/0/sample", &Case::stream},
      {"/dev1/auxins/0/sample", nullptr},
  };
  for (const Case& c : cases) {
    for (const auto& [path, column] : columns) {
      const uint64_t expected = column == nullptr ? 0 : c.*column;
      if (expected != 0) {
        EXPECT_EQ(expected, hwTriggerIndexFromNode(path, c.signal)) << path << "." << c.signal;
      } else {
        VORLIX_EXPECT_THROW_TEXT(hwTriggerIndexFromNode(path, c.signal), QZAPIException,
                                 std::string("Illegal source path/signal for HW trigger: ") + path + "." + c.signal +
                                     ".");
      }
    }
  }
  // The table above uses lowercase only, so this checks that path and signal are folded before the
  // lookup.
  EXPECT_EQ(4u, hwTriggerIndexFromNode("/DEV1/DEMODS/0/SAMPLE", "TRIGIN1"));
}

// ---------------------------------------------------------------------------
// Input low-pass

TEST(TriggerLowpass, ButterworthCoefficients) {
  // Second-order Butterworth low-pass designs, cut-off as a fraction of Nyquist.
  struct Case {
    // a0 is not listed because the design is normalised to exactly 1. The rows have unit gain at
    // DC: for m = 0.5 the b values sum to 1.17157288, the same as 1 + a1 + a2.
    double m, b0, b1, b2, a1, a2;
  };
  for (const Case& c : {Case{0.5, 0.29289322, 0.58578644, 0.29289322, 0.0, 0.17157288},
                        Case{0.1, 0.02008337, 0.04016673, 0.02008337, -1.56101808, 0.64135154},
                        Case{0.8, 0.63894553, 1.27789105, 0.63894553, 1.14298050, 0.41280160}}) {
    const TriggerLowpass::Coefficients k = TriggerLowpass::design(c.m);
    // The expected values are written to eight decimals, which sets the tolerance.
    EXPECT_NEAR(c.b0, k.b0, 1e-8) << c.m;
    EXPECT_NEAR(c.b1, k.b1, 1e-8) << c.m;
    EXPECT_NEAR(c.b2, k.b2, 1e-8) << c.m;
    EXPECT_EQ(1.0, k.a0);
    EXPECT_NEAR(c.a1, k.a1, 1e-8) << c.m;
    EXPECT_NEAR(c.a2, k.a2, 1e-8) << c.m;
  }
}

TEST(TriggerLowpass, PassThroughSettlingAndRestarts) {
  // The filter gets the address of this variable, so assigning to it later in the test changes the
  // setting of the running filter.
  double bandwidth = 0.0;
  TriggerLowpass filter(1.0 / 1024, &bandwidth);
  EXPECT_TRUE(filter.step(2.5, 10));
  EXPECT_EQ(2.5, filter.filtered()) << "bandwidth 0 passes values through";

  // 32 Hz at 1/1024 s spacing: m = 0.0625, design base 16, decimation 4.
  bandwidth = 32.0;
  // Time continues from the pass-through sample at 10 in steps of one tick. At 1024 samples per
  // second Nyquist is 512 Hz, hence m = 32 / 512.
  uint64_t t = 10;
  uint64_t invalid = 0;
  while (!filter.step(1.0, t += 1)) ++invalid;
  EXPECT_EQ(16u, filter.settleCount());
  EXPECT_EQ(4u, filter.decimation());
  // Three samples before the design, the design, then counting up to the settle count.
  EXPECT_EQ(17u, invalid);
  // A long constant input lets the transient die out, so the output can be compared with the input
  // to within 1e-9.
  for (int i = 0; i < 500; ++i) filter.step(1.0, t += 1);
  EXPECT_NEAR(1.0, filter.filtered(), 1e-9) << "unit gain at DC";

  EXPECT_FALSE(filter.step(1.0, t += 100)) << "a jump in the sample times restarts";
  // The spacing is now steady at 100 ticks, so the filter can settle again; the loop ends only
  // once step reports a valid value.
  invalid = 0;
  while (!filter.step(1.0, t += 100)) ++invalid;
  EXPECT_GT(invalid, 3u);

  bandwidth = 20.0;
  // The spacing stays at 100 ticks as before, which leaves the bandwidth as the only possible
  // cause of the restart.
  EXPECT_FALSE(filter.step(1.0, t += 100)) << "a bandwidth change restarts the settling";
}

// Sends the log output into a capture that the tests can search, because the clamping of a cut-off
// shows up as a warning in the log.
class TriggerLowpassLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is set before initLogging so that the log files land in the capture's directory.
    // Standard output is captured around the initialisation to keep its messages out of the test
    // output.
    logging::setLogPath(capture_.root() + "/logs");
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(logging::initLogging("nodedata"));
    ::testing::internal::GetCapturedStdout();
    logging::setLogLevel(0);
  }
  size_t warnings() {
    // Flushed first, since text still buffered in the stream would be missing from the count.
    std::clog.flush();
    const std::string text = capture_.consoleText();
    size_t n = 0;
    // Stepping one character past each hit keeps find from returning the same one for ever.
    for (size_t at = 0; (at = text.find("Will clamp the value.", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  testing::LogCapture capture_;
};

TEST_F(TriggerLowpassLog, ACutOffNearNyquistIsClampedOncePerDesign) {
  double bandwidth = 450.0;  // m = 0.9 at 1 ms spacing
  TriggerLowpass filter(1e-3, &bandwidth);
  // Nineteen samples run through a single design, so one warning proves that clamping is reported
  // per design and not per sample.
  for (uint64_t t = 1; t < 20; ++t) filter.step(1.0, t);
  EXPECT_EQ(1u, warnings());
  const auto clamped = TriggerLowpass::design(0.8);
  // The coefficients must equal those designed for 0.8 exactly, which shows that 0.9 was replaced
  // by that value.
  EXPECT_EQ(clamped.b0, filter.coefficients().b0);
  EXPECT_EQ(1u, filter.decimation());
  // The jump from 19 to 1000 breaks the 1 ms spacing. The following samples lead to a new design,
  // and that one warns again.
  filter.step(1.0, 1000);  // restart
  for (uint64_t t = 1001; t < 1010; ++t) filter.step(1.0, t);
  EXPECT_EQ(2u, warnings());
}

TEST(TriggerLowpass, RecordMovesIntoTheLowpassNode) {
  TriggerParams p = plainParams();
  qzAnalogTrigger<CoreDemodSample> trigger(1e-3, p);
  // Set after the trigger was built, which works because the trigger refers to these settings
  // instead of copying them. Source 0 is x, so the record holds the three x values.
  p.source = 0;
  std::deque<TriggerEvent> queue;
  auto event = testing::demodSamples({10, 11, 12}, {0.5, 1.5, 2.5});
  trigger.process(event.event(), event.bytes(), queue, 10, 0);
  qzData<CoreDouble> node(true);
  trigger.moveLowpassRecord(node);
  // moveLowpassRecord adds a chunk only when the node has none, and the three samples all go into
  // that one.
  ASSERT_EQ(1u, node.chunks().size());
  const auto& samples = node.lastDataChunk().samples;
  ASSERT_EQ(3u, samples.size());
  EXPECT_EQ(12u, samples[2].timestamp);
  EXPECT_EQ(2.5, samples[2].value);
  EXPECT_TRUE(trigger.lowpassRecord().empty());
  qzData<CoreInteger> other(true);
  // Processing the event again refills the record; without this, the final check would pass on a
  // record that was already empty.
  trigger.process(event.event(), event.bytes(), queue, 10, 0);
  trigger.moveLowpassRecord(other);
  EXPECT_TRUE(trigger.lowpassRecord().empty()) << "emptied also when the node takes no doubles";
}

}  // namespace
}  // namespace vorlix
