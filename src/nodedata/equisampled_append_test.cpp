// Equisampled appending: spacing, gap filling, sample loss and rate changes.
#include <gtest/gtest.h>

#include <cmath>

#include "foundation/qz_exception.h"
#include "nodedata/gap_detector.h"
#include "foundation/testsupport/log_messages.h"
#include "nodedata/qz_data.h"
#include "nodedata/testsupport/node_test_util.h"
#include "nodedata/testsupport/test_event.h"

namespace vorlix {
namespace {

using testing::demodEvent;
using testing::timestampsOf;

// The constants and table rows fill these by position, and all three are bool, so reordering them
// would still compile but change what the cases test.
struct Flags {
  bool fill;
  bool detect;
  bool throwOnLoss;
};

// Builds a node with a single chunk, so that successive events of a test land in the chunk that
// lastDataChunk returns until the test itself grows the node.
std::unique_ptr<qzData<CoreDemodSample>> demodNode(Flags flags) {
  auto node = std::make_unique<qzData<CoreDemodSample>>(true);
  node->setChunkCount(1);
  node->setFillGaps(flags.fill);
  node->setDetectSampleLoss(flags.detect);
  node->setThrowOnSampleLoss(flags.throwOnLoss);
  return node;
}

// Expected status flags of the chunk after the last event. The defaults describe an undisturbed
// stream, so a row with {} expects none of them; the rows set them by position.
struct Indicators {
  bool dataloss = false;
  bool blockloss = false;
  bool ratechange = false;
  bool invalidtimestamp = false;
  bool pendingDelta = false;
};

struct ReplayCase {
  const char* name;
  Flags flags;
  // One inner list per event, holding its sample timestamps. The split matters because the
  // tolerance differs: with spacing 100, a jump of 115 between events is accepted and 116 is a
  // loss, while inside an event 116 is accepted and 117 deviates.
  std::vector<std::vector<uint64_t>> events;
  std::vector<uint64_t> samples;  // timestamps in the chunk afterwards
  std::vector<uint64_t> fills;    // those of them that are fill samples
  // Spacing the chunk ends with: the new one after a rate change, and 0 when the flags leave the
  // stream untested.
  uint64_t mindelta;
  // pendingDelta stands for a deviating step that is not yet settled. After 0, 100, 200, 317 it is
  // set; a following 417 returns to the old spacing and makes it a loss, whereas two equal
  // deviations such as 200, 400, 600 make a rate change.
  Indicators indicators;
  int firstThrowingEvent;  // -1: no event throws; else this and every later one
  // Differs from the last sample's timestamp where detection is off: that row ends with sample
  // 500, but the detector stays at 0.
  uint64_t gapDetectorLast;
};

constexpr Flags kFillDetect{true, true, false};
constexpr Flags kDetect{false, true, false};

// Spacing 100 ticks throughout.
const ReplayCase kReplay[] = {
    {"spacing learned from the first event", kFillDetect, {{0, 100, 200}, {300, 400}},
     {0, 100, 200, 300, 400}, {}, 100, {}, -1, 400},
    {"gap between events filled", kFillDetect, {{0, 100, 200}, {500, 600, 700}},
     {0, 100, 200, 300, 400, 500, 600, 700}, {300, 400}, 100, {true, true, false, false, false}, -1, 700},
    {"two deviations in a row are a rate change", kFillDetect, {{0, 100, 200}, {400, 600, 800}},
     {0, 100, 200, 400, 600, 800}, {}, 200, {false, false, true, false, false}, -1, 800},
    // The gap of 10 ticks cannot be filled: the samples are kept unfilled and the
    // detector moves on, so that the next event is judged against 310.
    {"gap that is no multiple of the spacing", kFillDetect, {{0, 100, 200}, {210, 310}, {410, 510}},
     {0, 100, 200, 210, 310, 410, 510}, {}, 100, {true, true, false, true, false}, -1, 510},
    {"jump of 115 between events is normal", kDetect, {{0, 100, 200}, {315, 415}},
     {0, 100, 200, 315, 415}, {}, 100, {}, -1, 415},
    {"jump of 116 between events is a loss", kDetect, {{0, 100, 200}, {316, 416}},
     {0, 100, 200, 316, 416}, {}, 100, {true, true, false, false, false}, -1, 416},
    {"step of 116 inside an event is normal", kDetect, {{0, 100, 200, 316}},
     {0, 100, 200, 316}, {}, 100, {}, -1, 316},
    {"step of 117 inside an event deviates", kDetect, {{0, 100, 200, 317}},
     {0, 100, 200, 317}, {}, 100, {false, false, false, false, true}, -1, 317},
    {"deviation then the old spacing is a loss", kDetect, {{0, 100, 200, 317}, {417}},
     {0, 100, 200, 317, 417}, {}, 100, {true, true, false, false, false}, -1, 417},
    {"loss detected without filling throws from then on", {false, true, true},
     {{0, 100, 200}, {500, 600, 700}, {800}},
     {0, 100, 200, 500, 600, 700, 800}, {}, 100, {true, true, false, false, false}, 1, 800},
    {"filling implies detection and throws too", {true, false, true}, {{0, 100, 200}, {500, 600}},
     {0, 100, 200, 300, 400, 500, 600}, {300, 400}, 100, {true, true, false, false, false}, 1, 600},
    {"throw alone tests nothing", {false, false, true}, {{0, 100, 200}, {500}},
     {0, 100, 200, 500}, {}, 0, {}, -1, 0},
    {"a backward first timestamp is appended", kFillDetect, {{0, 100, 200}, {150, 250}},
     {0, 100, 200, 150, 250}, {}, 100, {}, -1, 250},
    // After the first loss every gap of k spacings is filled, also a flagged one.
    {"loss is sticky and later gaps are filled", kFillDetect, {{0, 100, 200}, {500, 600}, {700, 900}},
     {0, 100, 200, 300, 400, 500, 600, 700, 800, 900}, {300, 400, 800}, 100,
     {true, true, false, false, true}, -1, 900},
    {"rate change after a loss stops filling", kFillDetect, {{0, 100, 200}, {500, 600}, {800, 1000, 1200}},
     {0, 100, 200, 300, 400, 500, 600, 800, 1000, 1200}, {300, 400}, 200,
     {true, true, true, true, false}, -1, 1200},
};

// Replays each row on a fresh node, then compares the samples, the chunk's status and the
// detector's position. Only the end state is checked, apart from whether each event throws.
TEST(EquisampledAppend, EventReplay) {
  for (const ReplayCase& c : kReplay) {
    SCOPED_TRACE(c.name);
    auto node = demodNode(c.flags);
    for (size_t e = 0; e < c.events.size(); ++e) {
      testing::TestEvent event = demodEvent(c.events[e]);
      // A loss keeps throwing, so one index is enough: with 1 and three events, event 0 must pass
      // and events 1 and 2 must throw.
      const bool throws = c.firstThrowingEvent >= 0 && e >= static_cast<size_t>(c.firstThrowingEvent);
      if (throws) {
        // The samples of a throwing event are still listed in c.samples, so the exception must not
        // cost the received data.
        VORLIX_EXPECT_THROW_TEXT(event.appendTo(*node), QZAPISampleLoss,
                                 "Sample loss in '/dev1/demods/0/sample' detected.");
      } else {
        EXPECT_NO_THROW(event.appendTo(*node)) << "event " << e;
      }
    }
    const auto& chunk = node->lastDataChunk();
    EXPECT_EQ(c.samples, timestampsOf(chunk));
    std::vector<uint64_t> fills;
    for (const CoreDemodSample& s : chunk.samples) {
      // Received samples carry a real x and fill samples a NaN, which is the only way to tell them
      // apart here.
      if (std::isnan(s.x)) fills.push_back(s.timestamp);
    }
    EXPECT_EQ(c.fills, fills);
    const ContinuousTime& status = chunk.continuousTime;
    EXPECT_EQ(c.mindelta, status.mindelta);
    EXPECT_EQ(c.indicators.dataloss, status.dataloss);
    EXPECT_EQ(c.indicators.blockloss, status.blockloss);
    EXPECT_EQ(c.indicators.ratechange, status.ratechange);
    EXPECT_EQ(c.indicators.invalidtimestamp, status.invalidtimestamp);
    EXPECT_EQ(c.indicators.pendingDelta, status.pendingDelta);
    EXPECT_EQ(c.samples.back(), status.lastTimestamp);
    EXPECT_EQ(c.samples.back(), node->currentValue().timestamp);
    // Checked apart from status.lastTimestamp because the detector belongs to the node and keeps
    // its own position.
    EXPECT_EQ(c.gapDetectorLast, node->gapDetector().lastTimestamp);
  }
}

// The first event teaches a spacing of 100, so the step from 100 to 300 lacks one sample, which
// lands at index 2 with timestamp 200.
TEST(EquisampledAppend, FillSamplesAreDefaultRecords) {
  auto node = demodNode(kFillDetect);
  demodEvent({0, 100}).appendTo(*node);
  demodEvent({300, 400}).appendTo(*node);
  const CoreDemodSample& fill = node->lastDataChunk().samples.at(2);
  EXPECT_EQ(200u, fill.timestamp);
  // Floating-point fields of a fill sample are NaN and the integer fields below are 0.
  EXPECT_TRUE(std::isnan(fill.y) && std::isnan(fill.frequency) && std::isnan(fill.phase));
  EXPECT_TRUE(std::isnan(fill.auxin0) && std::isnan(fill.auxin1));
  EXPECT_EQ(0u, fill.dio);
  EXPECT_EQ(0u, fill.trigger);
  // The received neighbour carries 7, which shows that the zero above was not copied from it.
  EXPECT_EQ(7u, node->lastDataChunk().samples.at(3).dio);
}

// Filling this gap completely would take 1,999,999 samples. Four per sample of the two-sample
// event would be just 8, so the limit of 9,999 applies and the rest of the gap stays open.
TEST(EquisampledAppend, HugeGapIsFilledOnlyAtItsStart) {
  auto node = demodNode(kFillDetect);
  demodEvent({0, 100, 200}).appendTo(*node);
  const uint64_t far = 200 + 2'000'000ull * 100;
  demodEvent({far, far + 100}).appendTo(*node);
  const auto& samples = node->lastDataChunk().samples;
  // Three samples of the first event, the fills, then two of the second. This must be an ASSERT
  // because the indices below rely on the size.
  ASSERT_EQ(3u + 9999u + 2u, samples.size());
  EXPECT_EQ(300u, samples[3].timestamp);
  // Fills occupy indices 3 to 10001, the last one at 1,000,100 ticks; the next sample jumps
  // straight to far.
  EXPECT_EQ(200u + 9999u * 100u, samples[3 + 9998].timestamp);
  EXPECT_EQ(far, samples[3 + 9999].timestamp);
}

// Once a chunk has lost data every gap of each event is filled; an event whose
// gaps would need more fills than it may add (9,999, or four per sample of the
// event when that is more) keeps all its samples, fills only up to that number
// and marks the chunk's timestamps invalid, with one warning.
TEST(EquisampledAppend, FillSamplesPerEventAreCapped) {
  testing::LogMessages log;
  auto node = demodNode(kFillDetect);
  demodEvent({0, 100, 200}).appendTo(*node);
  demodEvent({500, 600}).appendTo(*node);  // a loss: filling from now on
  ASSERT_TRUE(node->lastDataChunk().continuousTime.dataloss);
  // Five received samples and the fills at 300 and 400.
  ASSERT_EQ(7u, node->lastDataChunk().samples.size());
  // Pairs of samples one spacing apart, the pairs 5,000 spacings apart: each gap
  // between two pairs is a loss of 4,998 samples.
  constexpr uint64_t kPairDistance = 5000 * 100;
  // Integer division picks the pair and the remainder the sample within it: pairs(700, 4) gives
  // 700, 800, 500700, 500800. From 800 to 500700 are 4,999 spacings, hence 4,998 missing samples.
  const auto pairs = [](uint64_t first, size_t n) {
    std::vector<uint64_t> timestamps;
    for (size_t i = 0; i < n; ++i) timestamps.push_back(first + i / 2 * kPairDistance + i % 2 * 100);
    return timestamps;
  };
  // 100 samples: about 245,000 fills without the cap.
  demodEvent(pairs(700, 100)).appendTo(*node);
  const auto& chunk = node->lastDataChunk();
  // 49 gaps of 4,998 samples would need 244,902 fills. Four per sample is only 400, so the fixed
  // limit of 9,999 wins, and the 100 received samples are kept on top of it.
  EXPECT_EQ(7u + 9999u + 100u, chunk.samples.size());
  EXPECT_TRUE(chunk.continuousTime.invalidtimestamp);
  // The long steps alternate with steps of 100, so two deviations never follow each other and the
  // spacing is kept.
  EXPECT_FALSE(chunk.continuousTime.ratechange);
  const uint64_t last = 700 + 49 * kPairDistance + 100;
  EXPECT_EQ(last, chunk.continuousTime.lastTimestamp);
  size_t received = 0;
  // Counts the samples that are not fills: 3 + 2 from the first two events plus the 100 of the
  // large one, so none was dropped at the cap.
  for (const CoreDemodSample& sample : chunk.samples) received += std::isnan(sample.x) ? 0 : 1;
  EXPECT_EQ(5u + 100u, received);
  // A large event may add four fills per sample.
  demodEvent(pairs(last + 100, 5000)).appendTo(*node);
  // With 5,000 samples, four per sample gives 20,000, which now exceeds 9,999. The 2,499 gaps
  // would need far more, so this limit is reached as well. The event starts one spacing after the
  // previous one and adds no gap of its own.
  EXPECT_EQ(7u + 9999u + 100u + 20000u + 5000u, chunk.samples.size());
  // Both large events ran into their limit, yet the warning must not be repeated for the same
  // chunk.
  EXPECT_EQ(1u, log.startingWith("[warning] Gaps in '/dev1/demods/0/sample' need more fill samples").size());
}

// The step from 200 to 317 is still unsettled when a new, empty chunk is started. The step from
// 317 to 417 matches the old spacing of 100 and settles it as a loss, which must be recorded in
// the chunk that receives 417.
TEST(EquisampledAppend, EmptyChunkContinuesThePreviousChunksSpacing) {
  auto node = demodNode(kDetect);
  demodEvent({0, 100, 200, 317}).appendTo(*node);
  node->growBy(1);
  demodEvent({417}).appendTo(*node);
  const ContinuousTime& first = node->chunks()[0]->continuousTime;
  const ContinuousTime& second = node->chunks()[1]->continuousTime;
  // The earlier chunk is not updated afterwards: it keeps its open deviation and reports no loss.
  EXPECT_TRUE(first.pendingDelta);
  EXPECT_FALSE(first.dataloss);
  EXPECT_EQ(100u, second.mindelta);
  EXPECT_TRUE(second.dataloss);
  EXPECT_TRUE(second.blockloss);
  EXPECT_EQ((std::vector<uint64_t>{417}), timestampsOf(node->lastDataChunk()));
}

// Clearing forgets the chunk's spacing but not the node's gap detector, which still stands at 200.
// The first step of the next event can therefore be measured across the clearing.
TEST(EquisampledAppend, ClearedChunkRelearnsTheSpacingFromTheDetector) {
  auto node = demodNode(kFillDetect);
  demodEvent({0, 100, 200}).appendTo(*node);
  node->clearLastBuffer();
  EXPECT_EQ(0u, node->lastChunkMinDelta());
  // The setting has to survive the clearing, or later gaps would stay unfilled.
  EXPECT_TRUE(node->lastDataChunk().continuousTime.fillGaps);
  demodEvent({300, 400}).appendTo(*node);
  EXPECT_EQ(100u, node->lastChunkMinDelta());  // learned from 300 - 200
  EXPECT_FALSE(node->lastDataChunk().continuousTime.dataloss);
}

// With the three flags off, a timestamp running backwards is neither judged nor refused. The last
// timestamp and the current value follow the order of appending, so they become 50 although 100
// came before.
TEST(EquisampledAppend, WithoutDetectionTheGapDetectorIsNotTouched) {
  auto node = demodNode({false, false, false});
  demodEvent({0, 100}).appendTo(*node);
  demodEvent({50}).appendTo(*node);
  EXPECT_FALSE(node->gapDetector().hasLastTimestamp);
  EXPECT_EQ(50u, node->lastChunkTimestamp());
  EXPECT_EQ(50u, node->currentValue().timestamp);
}

// Calls the helper directly with the new timestamp first and the previous one second. From 10 to
// 40 with spacing 10 it adds what lies strictly between, 20 and 30.
TEST(GapDetector, FillTimestampsAndTheirLimit) {
  ContinuousTime status;
  status.mindelta = 10;
  std::vector<uint64_t> fills;
  GapDetector::addFillTimestamps(40, 10, status, fills, 0);
  EXPECT_EQ((std::vector<uint64_t>{20, 30}), fills);
  GapDetector::addFillTimestamps(50, 50, status, fills, 1);  // equal timestamps add nothing
  EXPECT_EQ(2u, fills.size());
  // Caught by hand because the exception's contents matter: it carries the index passed in and the
  // fills collected so far.
  try {
    // 65 - 50 = 15 is no multiple of the spacing 10, so the call must throw and mark the status as
    // invalid.
    GapDetector::addFillTimestamps(65, 50, status, fills, 7);
    ADD_FAILURE() << "no exception";
  } catch (const detail::InvalidTimeDeltaException& e) {
    EXPECT_EQ(7u, e.index());
    EXPECT_EQ((std::vector<uint64_t>{20, 30}), e.fillTimestamps());
  }
  EXPECT_TRUE(status.invalidtimestamp);
}

// One element of each equisampled type in its event layout; `marked` samples
// carry a non-default value so they can be told from fill samples.
template <class T>
struct Equisampled;
template <>
struct Equisampled<CoreDouble> {
  static constexpr uint32_t kValueType = QZ_VALUE_TYPE_DOUBLE_DATA_TS;
  static void add(testing::TestEvent& e, uint64_t ts) { e.add(CoreDouble{ts, 1.0}); }
  static bool isFill(const CoreDouble& s) { return std::isnan(s.value); }
};
template <>
struct Equisampled<CoreInteger> {
  static constexpr uint32_t kValueType = QZ_VALUE_TYPE_INTEGER_DATA_TS;
  static void add(testing::TestEvent& e, uint64_t ts) { e.add(CoreInteger{ts, 1}); }
  // An integer has no NaN, so a fill is 0 and add has to write a nonzero value.
  static bool isFill(const CoreInteger& s) { return s.value == 0; }
};
template <>
struct Equisampled<CoreComplex> {
  static constexpr uint32_t kValueType = QZ_VALUE_TYPE_COMPLEX_DATA;
  static void add(testing::TestEvent& e, uint64_t ts) { e.add(CoreComplex{ts, 1.0, 2.0}); }
  // A complex fill is NaN in the real part only; its imaginary part is 0.
  static bool isFill(const CoreComplex& s) { return std::isnan(s.real) && s.imag == 0.0; }
};
template <>
struct Equisampled<CoreDemodSample> {
  static constexpr uint32_t kValueType = QZ_VALUE_TYPE_DEMOD_SAMPLE;
  static void add(testing::TestEvent& e, uint64_t ts) {
    CoreDemodSample s;
    s.timestamp = ts;
    s.x = 1.0;
    e.add(s);
  }
  static bool isFill(const CoreDemodSample& s) { return std::isnan(s.x); }
};
template <>
struct Equisampled<CoreAuxInSample> {
  static constexpr uint32_t kValueType = QZ_VALUE_TYPE_AUXIN_SAMPLE;
  static void add(testing::TestEvent& e, uint64_t ts) { e.add(CoreAuxInSample{ts, 1.0, 2.0}); }
  static bool isFill(const CoreAuxInSample& s) { return std::isnan(s.auxin0) && std::isnan(s.auxin1); }
};
template <>
struct Equisampled<CoreDioSample> {
  static constexpr uint32_t kValueType = QZ_VALUE_TYPE_DIO_SAMPLE;
  static void add(testing::TestEvent& e, uint64_t ts) {
    // The timestamp is split into its low and high 32-bit words, low word first: 100 becomes 100,
    // 0. Both words after it are nonzero, so that the received dio cannot look like a fill.
    const uint32_t element[4] = {static_cast<uint32_t>(ts), static_cast<uint32_t>(ts >> 32), 1, 0xFFFFFFFF};
    e.add(element);
  }
  static bool isFill(const CoreDioSample& s) { return s.dio == 0; }
};
template <>
struct Equisampled<CoreCounterSample> {
  static constexpr uint32_t kValueType = QZ_VALUE_TYPE_CNT_SAMPLE;
  static void add(testing::TestEvent& e, uint64_t ts) { e.add(CoreCounterSample{ts, 1, 2}); }
  static bool isFill(const CoreCounterSample& s) { return s.counter == 0 && s.trigger == 0; }
};
template <>
struct Equisampled<CoreImpedanceSample> {
  static constexpr uint32_t kValueType = QZ_VALUE_TYPE_IMPEDANCE_SAMPLE;
  static void add(testing::TestEvent& e, uint64_t ts) {
    CoreImpedanceSample s;
    s.timestamp = ts;
    s.realz = 1.0;
    // The flags are nonzero because a fill has them at 0.
    s.flags = 3;
    e.add(s);
  }
  static bool isFill(const CoreImpedanceSample& s) {
    return std::isnan(s.realz) && std::isnan(s.bias) && s.flags == 0 && s.trigger == 0;
  }
};

// Holds no state and only carries the sample type. A type added to the list below also needs an
// Equisampled specialization, since the primary template has no definition.
template <class T>
class EquisampledTypes : public ::testing::Test {};
using EquisampledSampleTypes = ::testing::Types<CoreDouble, CoreInteger, CoreComplex, CoreDemodSample, CoreAuxInSample,
                                                CoreDioSample, CoreCounterSample, CoreImpedanceSample>;
TYPED_TEST_SUITE(EquisampledTypes, EquisampledSampleTypes);

// Runs the same two events for each sample type. The spacing of 100 comes from the first event,
// and the step from 200 to 500 has to yield fills at 300 and 400.
TYPED_TEST(EquisampledTypes, GapIsFilledWithDefaultSamples) {
  using E = Equisampled<TypeParam>;
  qzData<TypeParam> node(true);
  node.setChunkCount(1);
  node.setEquisampled(true);  // needed by doubles, integers and complex values
  node.setFillGaps(true);
  // The first list names its type because the element type is deduced from it; a bare inner list
  // offers nothing to deduce from.
  for (const std::vector<uint64_t>& timestamps : {std::vector<uint64_t>{0, 100, 200}, {500, 600}}) {
    testing::TestEvent event(E::kValueType, "/dev1/stream");
    for (uint64_t ts : timestamps) E::add(event, ts);
    event.appendTo(node);
  }
  const auto& samples = node.lastDataChunk().samples;
  ASSERT_EQ(7u, samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    // Once the gap is closed, the seven samples lie evenly at 0 to 600, so an index gives its
    // timestamp and the fills sit at 3 and 4.
    EXPECT_EQ(100 * i, samples[i].timestamp);
    EXPECT_EQ(i == 3 || i == 4, E::isFill(samples[i])) << i;
  }
  EXPECT_TRUE(node.lastDataChunk().continuousTime.dataloss);
  EXPECT_EQ(600u, node.currentValue().timestamp);
  // The current value must be the last received sample, not a generated one.
  EXPECT_FALSE(E::isFill(node.currentValue()));
}

}  // namespace
}  // namespace vorlix
