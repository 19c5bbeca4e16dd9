// Cutting node data into segments at streaming transitions.
#include "nodedata/streaming_transition.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "foundation/qz_exception.h"
#include "nodedata/qz_data.h"
#include "nodedata/testsupport/node_test_util.h"

namespace vorlix {
namespace {

using testing::nodeWithChunks;
using testing::sampleAt;
using testing::timestampOf;
using testing::timestampsOf;
using Timestamps = std::vector<uint64_t>;
using Pairs = std::vector<std::pair<std::string, uint64_t>>;

// Leaves the properties at their defaults, so the cases differ only in times, states and the
// unchanged mark.
StreamingTransition transition(bool streamingOn, Pairs timestamps, bool unchanged = false) {
  StreamingTransition t;
  t.timestamps = std::move(timestamps);
  t.streamingOn = streamingOn;
  t.unchanged = unchanged;
  return t;
}

// Transitions at `at` for the device "dev2"; another device is listed first so
// that the lookup by device shows.
StreamingTransition on(uint64_t at) { return transition(true, {{"dev1", 1}, {"dev2", at}}); }
// A device id that matches neither pair gets dev1's 1, which lies before sample 10 of the tables
// below.
StreamingTransition off(uint64_t at) { return transition(false, {{"dev1", 1}, {"dev2", at}}); }

TEST(StreamingTransitionTest, TimestampForTakesTheDevicesPairElseTheFirst) {
  // The second dev2 pair tells first match from last match: a scan that ran on would answer 30.
  const StreamingTransition t = transition(true, {{"dev1", 10}, {"dev2", 20}, {"dev2", 30}});
  EXPECT_EQ(20u, t.timestampFor("dev2"));
  EXPECT_EQ(10u, t.timestampFor("dev1"));
  EXPECT_EQ(10u, t.timestampFor("DEV2"));  // case matters
  // A prefix of an id and an empty id are no matches, so both fall back to dev1's 10.
  EXPECT_EQ(10u, t.timestampFor("dev"));
  EXPECT_EQ(10u, t.timestampFor(""));
  EXPECT_EQ(0u, transition(true, {}).timestampFor("dev1"));
}

using SplitTypes =
    ::testing::Types<CoreDouble, CoreDemodSample, CoreAsyncReply, CoreTreeChange, CoreString, CoreScopeWave,
                     CorePwaWave, CoreSweeperWave, CoreSpectrumWave, CoreVectorData, DorvanDemodulatorVectorData>;

// Fixture instantiated once per type in SplitTypes. It reduces segments to their timestamps, so
// one table of expectations serves all sample types.
template <class T>
class SplitTest : public ::testing::Test {
 protected:
  // Timestamps of the samples of each segment appended to `segments`.
  static std::vector<Timestamps> segmentsOf(const std::vector<std::shared_ptr<QzNode>>& segments) {
    std::vector<Timestamps> result;
    for (const auto& segment : segments) {
      // The cast also checks the type: a segment must hold the same sample type as the node it was
      // cut from.
      auto* node = dynamic_cast<const qzData<T>*>(segment.get());
      if (node == nullptr || node->chunkCount() != 1) {
        // ASSERT macros need a void function, so this records the failure and goes on; the bad
        // segment is missing from the result.
        ADD_FAILURE() << "a segment is no node of one chunk";
        continue;
      }
      result.push_back(timestampsOf(*node->chunks()[0]));
    }
    return result;
  }
};
TYPED_TEST_SUITE(SplitTest, SplitTypes);

// The table pins down half-open segments: a start takes the sample at its own time, an end does
// not, so on(20), off(40) gives 20 and 30. Each off closes a segment, and a final on opens one
// that runs to the last sample. A cut with no samples in it still yields an empty segment.
TYPED_TEST(SplitTest, TimestampedNodesAreCutAtEachTransition) {
  // The wrap case starts at 2^64 - 10 and ends at 10, which is 20 ticks later. Sample 5 lies
  // between them only by wrapped difference; a plain less-than would put the end before the start.
  constexpr uint64_t kNearEnd = ~uint64_t{0} - 19;  // 2^64 - 20
  struct Case {
    const char* name;
    Timestamps samples;
    std::vector<StreamingTransition> transitions;
    std::vector<Timestamps> segments;
    std::string device = "dev2";
  };
  // Cuts never run backwards. After off(30), an off(20) is moved up to 30 and gives an empty
  // segment, and on(20) starts at 30. A transition without pairs reads as time 0 and is moved up
  // the same way, so the following off(100) yields 30 and 40.
  const Case cases[] = {
      {"on and off", {10, 20, 30, 40}, {on(20), off(40)}, {{20, 30}}},
      {"off only", {10, 20, 30, 40}, {off(25)}, {{10, 20}}},
      {"off at a sample: the sample is after the cut", {10, 20, 30, 40}, {off(30)}, {{10, 20}}},
      {"on only: the tail", {10, 20, 30, 40}, {on(25)}, {{30, 40}}},
      {"on, off, on, off", {10, 20, 30, 40}, {on(15), off(25), on(35), off(45)}, {{20}, {40}}},
      {"on, off, on", {10, 20, 30, 40}, {on(15), off(25), on(35)}, {{20}, {40}}},
      {"two offs: the second segment starts at the first cut", {10, 20, 30, 40}, {off(20), off(40)}, {{10}, {20, 30}}},
      {"three offs", {10, 20, 30, 40}, {off(15), off(25), off(100)}, {{10}, {20}, {30, 40}}},
      {"off before the previous cut ends there", {10, 20, 30, 40}, {off(30), off(20)}, {{10, 20}, {}}},
      {"on before the previous cut starts there", {10, 20, 30, 40}, {off(30), on(20), off(45)}, {{10, 20}, {30, 40}}},
      {"all before the first sample", {10, 20, 30, 40}, {on(5), off(8)}, {{}}},
      {"all after the last sample", {10, 20, 30, 40}, {on(50)}, {{}}},
      {"a transition without timestamps cuts where the last one did",
       {10, 20, 30, 40},
       {off(30), transition(true, {}), off(100)},
       {{10, 20}, {30, 40}}},
      {"an unlisted device takes the first pair",
       {10, 20, 30, 40},
       {transition(false, {{"dev7", 25}, {"dev8", 35}})},
       {{10, 20}},
       "dev2"},
      {"device ids are compared with case", {10, 20, 30, 40}, {off(35)}, {{}}, "DEV2"},
      {"timestamps across the wrap of the counter",
       {kNearEnd, kNearEnd + 10, 5, 15},
       {on(kNearEnd + 10), off(10)},
       {{kNearEnd + 10, 5}}},
      {"an empty chunk", {}, {off(10), off(20), on(30)}, {{}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh node for each case, so that no case depends on what an earlier split did.
    auto node = nodeWithChunks<TypeParam>({c.samples});
    std::vector<std::shared_ptr<QzNode>> segments;
    node->split(segments, c.transitions, c.device);
    // The fixture is a template base here, so its members are found only through this->.
    EXPECT_EQ(c.segments, this->segmentsOf(segments));
    // Splitting copies: the source must still hold all its samples afterwards.
    EXPECT_EQ(c.samples, timestampsOf(node->lastDataChunk()));
  }
}

// Without timestamps there is nothing to cut by, so the outcome is one whole copy or none. The
// unchanged mark of the last transition alone decides; the same mark on an earlier one has no
// effect.
TYPED_TEST(SplitTest, NodesWithoutTimestampsAreKeptWholeUnlessTheLastStateIsUnchanged) {
  struct Case {
    std::vector<StreamingTransition> transitions;
    size_t segments;
  };
  // Neither the times nor the on/off states matter; the samples' timestamps
  // are never read.
  const Case cases[] = {
      {{on(20), off(30)}, 1},
      {{off(20)}, 1},
      {{transition(true, {}, false)}, 1},
      {{on(20), transition(false, {}, true)}, 0},
      {{transition(false, {}, true), transition(true, {}, true)}, 0},
      {{transition(true, {}, true), off(10)}, 1},
  };
  // The samples are out of order on purpose, so that cutting or sorting by time would show. The
  // second chunk {40} must not appear in the segment. All cases share this node, which works only
  // while split leaves it intact.
  auto node = nodeWithChunks<TypeParam>({{30, 10, 20}, {40}}, false);
  for (const Case& c : cases) {
    std::vector<std::shared_ptr<QzNode>> segments;
    node->split(segments, c.transitions, "dev2");
    // Fatal, because segments[0] is read below and must exist.
    ASSERT_EQ(c.segments, segments.size());
    if (c.segments == 1) {
      EXPECT_EQ((std::vector<Timestamps>{{30, 10, 20}}), this->segmentsOf(segments));
      EXPECT_FALSE(segments[0]->timestamped());
    }
  }
}

// Separates what a segment inherits (time base, current value, continuity state) from what starts
// afresh (path, flags, header). The source gets values that can be recognised for each, and both
// nodes are compared after the split.
TYPED_TEST(SplitTest, SegmentsAreNewNodesWithTheSourcesTimeBaseValueAndStatus) {
  auto node = nodeWithChunks<TypeParam>({{10, 20, 30}, {40}, {50}});
  node->setTimeBase(0.5);
  node->setPath("/dev2/x");
  node->setFlag(true);
  node->setEquisampled(true);
  node->currentValue() = sampleAt<TypeParam>(77);
  auto& first = *node->chunks()[0];
  first.continuousTime = ContinuousTime{true, true, true, 10, true, true, true, true, true, 4, 30};
  first.header->name = "first";
  first.header->createdtimestamp = 8;
  // Addresses taken before the split show later that the source kept its very chunk objects, not
  // equal replacements.
  std::vector<const void*> objects;
  for (const auto& chunk : node->chunks()) objects.push_back(chunk.get());

  auto earlier = std::make_shared<QzNodeNone>();
  std::vector<std::shared_ptr<QzNode>> segments{earlier};
  // Only the first chunk is cut: 20 and 30 fall between 15 and 35, while the last chunk, {50},
  // would have given an empty segment.
  node->split(segments, {on(15), off(35)}, "dev2");
  ASSERT_EQ(2u, segments.size());
  EXPECT_EQ(earlier, segments[0]);  // appended, never replaced
  auto* segment = dynamic_cast<qzData<TypeParam>*>(segments[1].get());
  ASSERT_NE(nullptr, segment);
  EXPECT_EQ("", segment->path());
  EXPECT_FALSE(segment->flag());
  EXPECT_FALSE(segment->equisampled());
  EXPECT_TRUE(segment->timestamped());
  EXPECT_EQ(0.5, segment->timeBase());
  EXPECT_EQ(77u, timestampOf(segment->currentValue()));
  ASSERT_EQ(1u, segment->chunkCount());
  const auto& chunk = *segment->chunks()[0];
  EXPECT_EQ((Timestamps{20, 30}), timestampsOf(chunk));
  // Compares the state field by field; a field added to ContinuousTime is checked only once it is
  // listed here too.
  const auto fields = [](const ContinuousTime& s) {
    return std::make_tuple(s.detectSampleLoss, s.fillGaps, s.throwOnSampleLoss, s.mindelta, s.pendingDelta, s.dataloss,
                           s.blockloss, s.ratechange, s.invalidtimestamp, s.trigger, s.lastTimestamp);
  };
  EXPECT_EQ(fields(first.continuousTime), fields(chunk.continuousTime));
  // The header must be a separate object, and the source's name and creation time must not come
  // along.
  EXPECT_NE(first.header.get(), chunk.header.get());
  EXPECT_EQ("", chunk.header->name);
  EXPECT_EQ(0u, chunk.header->createdtimestamp);

  // The source keeps everything; the segment's samples are its own.
  segment->chunks()[0]->samples[0] = sampleAt<TypeParam>(99);
  // Checked after the segment's 20 was overwritten with 99. If the two shared samples, the source
  // would now read 10, 99, 30.
  ASSERT_EQ(3u, node->chunkCount());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(objects[i], node->chunks()[i].get());
  EXPECT_EQ((Timestamps{10, 20, 30}), timestampsOf(first));
  EXPECT_EQ("first", first.header->name);
  EXPECT_EQ(77u, timestampOf(node->currentValue()));
  EXPECT_EQ("/dev2/x", node->path());
}

// Both an empty chunk list and an empty transition list are refused with the same text, whether or
// not the node is timestamped.
TYPED_TEST(SplitTest, NothingToSplitIsRefused) {
  std::vector<std::shared_ptr<QzNode>> segments{std::make_shared<QzNodeNone>()};
  qzData<TypeParam> withoutChunks(true);
  VORLIX_EXPECT_THROW_TEXT(withoutChunks.split(segments, {on(1)}, "dev2"), QZAPIException,
                           "No chunk available to split.");
  auto node = nodeWithChunks<TypeParam>({{1, 2}});
  VORLIX_EXPECT_THROW_TEXT(node->split(segments, {}, "dev2"), QZAPIException, "No chunk available to split.");
  auto untimestamped = nodeWithChunks<TypeParam>({{1, 2}}, false);
  VORLIX_EXPECT_THROW_TEXT(untimestamped->split(segments, {}, "dev2"), QZAPIException, "No chunk available to split.");
  // The entry present from the start is still the only one, so none of the three refusals appended
  // a segment before throwing.
  EXPECT_EQ(1u, segments.size());
}

}  // namespace
}  // namespace vorlix
