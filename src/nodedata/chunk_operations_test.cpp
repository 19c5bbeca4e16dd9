// Chunks cut from other nodes, chunk clearing, shrinking and shifting, alignment
// of demodulator nodes, and splitting of byte-array nodes.
#include <gtest/gtest.h>

#include <cmath>

#include "foundation/qz_exception.h"
#include "nodedata/qz_data.h"
#include "nodedata/testsupport/node_test_util.h"

namespace vorlix {
namespace {

using testing::nodeWithChunks;
using testing::sampleAt;
using testing::timestampsOf;
using Timestamps = std::vector<uint64_t>;

// The fixture holds no state. It exists so that each typed test below runs once for every sample
// type in the list.
template <class T>
class ChunkCutTest : public ::testing::Test {};
TYPED_TEST_SUITE(ChunkCutTest, testing::TimestampedSampleTypes);

TYPED_TEST(ChunkCutTest, MakeDataChunkCopiesTheWindow) {
  struct Case {
    uint64_t start, end;
    bool withNeighbours;
    Timestamps expected;
  };
  // The window includes its start and excludes its end: 20..40 yields 20 and 30. With neighbours,
  // the last sample before the window and the first at or after its end are added, so 20..40 gives
  // 10 to 40 and the empty window 25..25 gives 20 and 30. A window wholly behind the last sample
  // stays empty even with neighbours.
  const Case cases[] = {
      {20, 40, false, {20, 30}},        {20, 40, true, {10, 20, 30, 40}}, {0, 25, true, {10, 20, 30}},
      {0, 25, false, {10, 20}},         {50, 60, false, {}},              {50, 60, true, {}},
      {25, 25, false, {}},              {25, 25, true, {20, 30}},         {0, 100, true, {10, 20, 30, 40}},
      {40, 20, false, {}},              {11, 12, true, {10, 20}},
  };
  auto source = nodeWithChunks<TypeParam>({{10, 20, 30, 40}});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << ".." << c.end << (c.withNeighbours ? " with" : " without"));
    qzData<TypeParam> target(true);
    // The target already has a chunk with fillGaps set. The cut must add a second chunk with fresh
    // stream state instead of continuing this one.
    target.growBy(1);
    target.lastDataChunk().continuousTime.fillGaps = true;
    EXPECT_TRUE(target.makeDataChunk(source.get(), c.start, c.end, 77, c.withNeighbours));
    ASSERT_EQ(2u, target.chunkCount());
    const auto& chunk = target.lastDataChunk();
    EXPECT_EQ(c.expected, timestampsOf(chunk));
    EXPECT_EQ(77u, chunk.continuousTime.trigger);
    EXPECT_FALSE(chunk.continuousTime.fillGaps);  // not inherited
    EXPECT_EQ(0u, chunk.continuousTime.lastTimestamp);
    EXPECT_EQ(0u, chunk.header->flags);
  }
}

TYPED_TEST(ChunkCutTest, MakeDataChunkJoinsSourceChunksAndKeepsWrappedOrder) {
  auto source = nodeWithChunks<TypeParam>({{10, 20}, {30, 40}});
  qzData<TypeParam> target(true);
  // The window spans both source chunks: 20 comes from the first and 30 from the second, and they
  // end up in one new chunk.
  target.makeDataChunk(source.get(), 15, 35, 0, false);
  EXPECT_EQ((Timestamps{20, 30}), timestampsOf(target.lastDataChunk()));

  const uint64_t nearEnd = ~uint64_t{0} - 19;  // 2^64 - 20
  auto wrapped = nodeWithChunks<TypeParam>({{nearEnd, 5}});
  // The window starts at 2^64 - 30 and ends at 10, past the wrap of the 64-bit counter. Its start
  // is numerically greater than its end, yet it is 40 ticks long, so a plain comparison of start
  // and end would lose both samples. The reversed window 40..20 above must still give nothing.
  target.makeDataChunk(wrapped.get(), ~uint64_t{0} - 29, 10, 0, false);
  EXPECT_EQ((Timestamps{nearEnd, 5}), timestampsOf(target.lastDataChunk()));

  const qzData<TypeParam> withoutChunks(true);
  // A source without chunks is no error: the call succeeds and adds an empty chunk, the third in
  // this target.
  EXPECT_TRUE(target.makeDataChunk(&withoutChunks, 0, 10, 3, true));
  EXPECT_TRUE(target.lastDataChunk().samples.empty());
  EXPECT_EQ(3u, target.chunkCount());

  QzNodeNone none;
  VORLIX_EXPECT_THROW_TEXT(target.makeDataChunk(&none, 0, 10, 0, false), QZAPIException,
                           "Nodes of different types cannot be transferred.");
}

TYPED_TEST(ChunkCutTest, AppendToDataChunkContinuesOrStartsAChunk) {
  auto source = nodeWithChunks<TypeParam>({{300, 400, 500}, {600, 700, 800, 900}});

  qzData<TypeParam> fresh(true);
  // The result tells whether a new chunk was started. A node without chunks has nothing to
  // continue, so it gets one, and the trigger 9 is stored in it.
  EXPECT_TRUE(fresh.appendToDataChunk(source.get(), 400, 800, 9, false));
  EXPECT_EQ((Timestamps{400, 500, 600, 700}), timestampsOf(fresh.lastDataChunk()));
  EXPECT_EQ(9u, fresh.lastDataChunk().continuousTime.trigger);

  // The node's last sample, 500, lies inside the window 400..800, so the chunk is continued with
  // what comes after it: 600 and 700, plus 800 as the neighbour behind the window. The neighbour
  // in front, 300, is older than what the node holds and is not added. The chunk keeps its own
  // trigger and last timestamp.
  for (bool withNeighbours : {false, true}) {
    auto node = nodeWithChunks<TypeParam>({{400, 500}});
    node->lastDataChunk().continuousTime.lastTimestamp = 123;
    EXPECT_FALSE(node->appendToDataChunk(source.get(), 400, 800, 9, withNeighbours));
    const Timestamps expected = withNeighbours ? Timestamps{400, 500, 600, 700, 800} : Timestamps{400, 500, 600, 700};
    EXPECT_EQ(expected, timestampsOf(node->lastDataChunk()));  // 500 is not appended twice
    EXPECT_EQ(123u, node->lastChunkTimestamp());
    EXPECT_EQ(0u, node->lastDataChunk().continuousTime.trigger);
  }

  // Here the node ends at 500, before the window starts at 600. Appending would hide the break
  // between them, so a second chunk is started.
  auto behind = nodeWithChunks<TypeParam>({{400, 500}});
  EXPECT_TRUE(behind->appendToDataChunk(source.get(), 600, 800, 1, false));
  EXPECT_EQ(2u, behind->chunkCount());
  EXPECT_EQ((Timestamps{600, 700}), timestampsOf(behind->lastDataChunk()));
}

// Cutting goes by sample timestamps. For plain strings all three cutting calls return false and
// leave the target without a chunk, even though the source has one.
TEST(ChunkCut, TextNodesAreNotCut) {
  auto source = nodeWithChunks<std::string>({{1, 2}}, false);
  qzData<std::string> target(false);
  EXPECT_FALSE(target.makeDataChunk(source.get(), 0, 10, 0, true));
  EXPECT_FALSE(target.appendToDataChunk(source.get(), 0, 10, 0, true));
  ChunkMetaData meta;
  EXPECT_FALSE(target.makeDataChunkResampled(source.get(), meta, 0, 1, 0, 1, GridMode::nearest,
                                             GridOperation::replace, true, 0, 1, GridDirection::forward));
  EXPECT_TRUE(target.empty());
}

TYPED_TEST(ChunkCutTest, ClearLastBufferKeepsTheStreamStateOnly) {
  auto node = nodeWithChunks<TypeParam>({{1}, {2, 3}});
  auto& chunk = node->lastDataChunk();
  ContinuousTime& status = chunk.continuousTime;
  // Sets every flag, with mindelta 100, trigger 5 and lastTimestamp 3, so that each field shows
  // whether clearing kept or reset it. The three settings and the last timestamp survive; the
  // measured state does not.
  status = ContinuousTime{true, true, true, 100, true, true, true, true, true, 5, 3};
  auto* oldHeader = chunk.header.get();
  node->clearLastBuffer();
  EXPECT_TRUE(chunk.samples.empty());
  EXPECT_TRUE(status.detectSampleLoss && status.fillGaps && status.throwOnSampleLoss);
  EXPECT_EQ(3u, status.lastTimestamp);
  EXPECT_EQ(0u, status.mindelta);
  EXPECT_EQ(0u, status.trigger);
  EXPECT_FALSE(status.pendingDelta || status.dataloss || status.blockloss || status.ratechange ||
               status.invalidtimestamp);
  EXPECT_NE(oldHeader, chunk.header.get());
  // The current value outlives the cleared samples, so the node can still report its latest value.
  // Only the newest chunk is emptied; the older one keeps its sample.
  EXPECT_EQ(3u, testing::timestampOf(node->currentValue()));
  EXPECT_EQ((Timestamps{1}), timestampsOf(*node->chunks()[0]));
}

TEST(ChunkBuffers, ClearLastBufferShrinksOnlyFarOversizedBuffers) {
  struct Case {
    size_t capacity, held, capacityAfter;
  };
  // A buffer is cut to twice the samples it held once its capacity exceeds four times that number:
  // 4001 for 1000 samples becomes 2000, while 4000 stays. The buffer of 64 for 8 samples is also
  // beyond the factor of four but stays, so small buffers are left alone.
  const Case cases[] = {{8192, 1000, 2000}, {3000, 1000, 3000}, {64, 8, 64}, {4001, 1000, 2000}, {4000, 1000, 4000}};
  for (const Case& c : cases) {
    qzData<CoreDouble> node(true);
    node.growBy(1);
    auto& samples = node.lastDataChunk().samples;
    samples.reserve(c.capacity);
    samples.resize(c.held);
    node.clearLastBuffer();
    EXPECT_EQ(c.capacityAfter, samples.capacity()) << c.capacity << "/" << c.held;
  }
}

TEST(ChunkBuffers, ShrinkBufferThresholds) {
  struct Case {
    size_t capacity, wanted, capacityAfter;
  };
  // The buffer shrinks to the wanted size only if its capacity is more than twice that size and
  // the size is above 20. So 43 for 21 shrinks while 42 does not, and 1000 for 20 is kept.
  const Case cases[] = {{1000, 100, 100}, {1000, 500, 1000}, {1000, 20, 1000}, {43, 21, 21}, {42, 21, 42}};
  for (const Case& c : cases) {
    qzDataChunk<CoreDemodSample> chunk;
    chunk.samples.reserve(c.capacity);
    // The five samples are fewer than any wanted size, so shrinking may move them to new storage
    // but must not lose or change them.
    chunk.samples.resize(5);
    chunk.samples[4].timestamp = 44;
    chunk.shrinkBuffer(c.wanted);
    EXPECT_EQ(c.capacityAfter, chunk.samples.capacity()) << c.capacity << "/" << c.wanted;
    ASSERT_EQ(5u, chunk.samples.size());
    EXPECT_EQ(44u, chunk.samples[4].timestamp);
  }
}

TEST(ChunkBuffers, ResizeAppendsDefaultSamples) {
  qzDataChunk<CoreDouble> chunk;
  chunk.samples = {{1, 1.0}, {2, 2.0}, {3, 3.0}};
  chunk.resize(1);
  // Growing back must not bring the old samples to light: the third slot held 3.0 at timestamp 3
  // and now reads NaN at timestamp 0.
  chunk.resize(3);
  EXPECT_EQ(1.0, chunk.samples[0].value);
  EXPECT_TRUE(std::isnan(chunk.samples[2].value));
  EXPECT_EQ(0u, chunk.samples[2].timestamp);
}

TEST(ShiftBuffer, OldestChunkBecomesAnEmptyNewestChunk) {
  auto node = nodeWithChunks<CoreDemodSample>({{1}, {2}, {}});
  auto* a = node->chunks()[0].get();
  auto* b = node->chunks()[1].get();
  auto* c = node->chunks()[2].get();
  a->samples.reserve(1000);
  a->continuousTime.mindelta = 9;
  a->header->name = "a";
  // The newest chunk's sample count sets the size for the recycled buffer: the capacity of 1000 is
  // more than twice 30, so it is cut to 30.
  c->samples.resize(30);
  // The recycled chunk continues this chunk's stream. It takes over the detection, gap and throw
  // settings and the last timestamp 500, but not the dataloss mark or mindelta.
  c->continuousTime = ContinuousTime{true, false, true, 7, false, true, false, false, false, 4, 500};
  node->shiftBuffer();
  ASSERT_EQ(3u, node->chunkCount());
  // The chunk objects themselves rotate, from a, b, c to b, c, a, so pointers to them stay valid.
  EXPECT_EQ(b, node->chunks()[0].get());
  EXPECT_EQ(c, node->chunks()[1].get());
  EXPECT_EQ(a, node->chunks()[2].get());
  EXPECT_TRUE(a->samples.empty());
  EXPECT_EQ(30u, a->samples.capacity());
  EXPECT_EQ("", a->header->name);
  EXPECT_TRUE(a->continuousTime.detectSampleLoss);
  EXPECT_FALSE(a->continuousTime.fillGaps);
  EXPECT_TRUE(a->continuousTime.throwOnSampleLoss);
  EXPECT_EQ(500u, a->continuousTime.lastTimestamp);
  EXPECT_EQ(0u, a->continuousTime.mindelta);
  EXPECT_FALSE(a->continuousTime.dataloss);
}

// With one chunk, the oldest is also the newest, and no other chunk is left to take the stream
// state from. The refusal has to come before the chunk is taken out, or the node would lose its
// samples.
TEST(ShiftBuffer, NodeWithOneChunkIsRefusedAndLeftAsItWas) {
  auto node = nodeWithChunks<CoreDouble>({{1, 2}});
  auto* only = node->chunks()[0].get();
  VORLIX_EXPECT_THROW_TEXT(node->shiftBuffer(), QZAPIException, "Accessing last data chunk on empty data.");
  ASSERT_EQ(1u, node->chunkCount());
  EXPECT_EQ(only, node->chunks()[0].get());
  EXPECT_EQ((Timestamps{1, 2}), timestampsOf(*only));
}

TEST(AlignToTimestamp, DemodulatorNodesDropSamplesBeforeTheCommonStart) {
  struct Case {
    const char* name;
    bool filled;
    uint64_t requested;
    bool result;
    uint64_t timestampAfter;
    Timestamps remaining;
  };
  // The timestamp is passed in and out. Between samples, 250 goes back to 200 in a filled chunk
  // and forward to 300 in an unfilled one, and older samples are dropped. Before the first sample
  // the call returns false but moves the timestamp up to 100, so a caller can retry with it.
  // Beyond the last sample nothing changes.
  const Case cases[] = {
      {"before the first sample", true, 50, false, 100, {100, 200, 300, 400}},
      {"at the first sample", true, 100, true, 100, {100, 200, 300, 400}},
      {"between samples, filled chunk", true, 250, true, 200, {200, 300, 400}},
      {"between samples, unfilled chunk", false, 250, true, 300, {300, 400}},
      {"beyond the last sample, filled", true, 550, false, 550, {100, 200, 300, 400}},
      {"beyond the last sample, unfilled", false, 450, false, 450, {100, 200, 300, 400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = nodeWithChunks<CoreDemodSample>({{100, 200, 300, 400}});
    node->setFillGaps(c.filled);
    node->lastDataChunk().continuousTime.mindelta = 100;
    node->lastDataChunk().continuousTime.lastTimestamp = 400;
    uint64_t timestamp = c.requested;
    EXPECT_EQ(c.result, node->alignToTimestamp(timestamp));
    EXPECT_EQ(c.timestampAfter, timestamp);
    EXPECT_EQ(c.remaining, timestampsOf(node->lastDataChunk()));
    // Dropping samples at the front does not touch the chunk's last timestamp, so the stream can
    // continue from where it was.
    EXPECT_EQ(400u, node->lastChunkTimestamp());
  }
  // A chunk without samples gives false, whereas a node without any chunk throws.
  auto empty = nodeWithChunks<CoreDemodSample>({{}});
  uint64_t timestamp = 5;
  EXPECT_FALSE(empty->alignToTimestamp(timestamp));
  qzData<CoreDemodSample> withoutChunks(true);
  EXPECT_THROW(withoutChunks.alignToTimestamp(timestamp), QZAPIException);

  // Nodes of doubles accept any timestamp: 150 matches no sample, yet the call succeeds, keeps the
  // timestamp and drops nothing.
  auto doubles = nodeWithChunks<CoreDouble>({{100, 200}});
  timestamp = 150;
  EXPECT_TRUE(doubles->alignToTimestamp(timestamp));
  EXPECT_EQ(150u, timestamp);
  EXPECT_EQ(2u, doubles->lastDataChunk().samples.size());
}

TEST(SplitText, EveryIntervalGetsACopyOfTheFirstChunk) {
  auto node = nodeWithChunks<std::string>({{1, 2, 3}, {4, 5, 6, 7, 8}}, false);
  node->setTimeBase(1.0 / 60e6);
  node->currentValue() = "current";
  node->chunks()[0]->header->name = "first";
  node->chunks()[0]->continuousTime.lastTimestamp = 33;
  // Two transitions make one interval, and an unpaired last one makes another: 5 transitions give
  // 3 nodes, 4 give 2 and 1 gives 1.
  for (const auto& [transitions, nodes] : std::vector<std::pair<size_t, size_t>>{{5, 3}, {4, 2}, {1, 1}, {0, 0}}) {
    // The list starts with an entry of its own, because split must append to the results and not
    // replace them. The parts therefore begin at index 1.
    std::vector<std::shared_ptr<QzNode>> results{std::make_shared<QzNodeNone>()};
    node->split(results, std::vector<StreamingTransition>(transitions), "dev1");
    ASSERT_EQ(1 + nodes, results.size()) << transitions;
    for (size_t i = 1; i < results.size(); ++i) {
      auto* part = dynamic_cast<qzData<std::string>*>(results[i].get());
      ASSERT_NE(nullptr, part);
      ASSERT_EQ(1u, part->chunkCount());
      EXPECT_EQ((Timestamps{1, 2, 3}), timestampsOf(part->lastDataChunk()));
      EXPECT_EQ(33u, part->lastChunkTimestamp());
      EXPECT_EQ("current", part->currentValue());
      // The parts do not take over the source's time base of 1/60e6, nor its path. This value
      // equals 1/210e6.
      EXPECT_EQ(4.761904761904762e-09, part->timeBase());
      EXPECT_FALSE(part->timestamped());
      EXPECT_EQ("", part->path());
      EXPECT_EQ("first", part->getLastChunkHeader()->name);
      // Renaming the part's header must not reach the source, which shows that every part has a
      // header of its own.
      part->getLastChunkHeader()->name = "changed";
      EXPECT_EQ("first", node->chunks()[0]->header->name);
    }
  }
  EXPECT_EQ(2u, node->chunkCount());

  qzData<std::string> withoutChunks(true);
  std::vector<std::shared_ptr<QzNode>> results;
  // Without transitions there is nothing to split, so a missing chunk goes unnoticed. With one
  // transition it throws and leaves the results empty.
  withoutChunks.split(results, {}, "");
  VORLIX_EXPECT_THROW_TEXT(withoutChunks.split(results, {StreamingTransition{}}, ""), QZAPIException,
                           "No chunk available to split.");
  EXPECT_TRUE(results.empty());
}

TEST(CopyAndTransfer, CopyToChecksCountBeforeTypeThenAppendsDeepCopies) {
  auto source = nodeWithChunks<CoreDouble>({{1}, {2}});
  source->setFlag(true);
  source->setEquisampled(true);
  source->chunks()[1]->header->name = "b";
  // This target has the wrong type as well, but the count is compared first, so the count error is
  // the one reported. The count must equal the source's number of chunks, here 2.
  VORLIX_EXPECT_THROW_TEXT(source->copyTo(std::make_shared<QzNodeNone>(), 3), QZAPIException,
                           "Not enough or too many chunks available to copy.");
  VORLIX_EXPECT_THROW_TEXT(source->copyTo(std::make_shared<qzData<CoreInteger>>(true), 2), QZAPIException,
                           "Nodes of different types cannot be transferred.");
  auto target = nodeWithChunks<CoreDouble>({{0}});
  source->copyTo(target, 2);
  ASSERT_EQ(3u, target->chunkCount());
  EXPECT_TRUE(target->flag());
  EXPECT_TRUE(target->equisampled());
  EXPECT_NE(source->chunks()[1].get(), target->chunks()[2].get());
  EXPECT_EQ("b", target->chunks()[2]->header->name);
  EXPECT_NE(source->chunks()[1]->header.get(), target->chunks()[2]->header.get());
}

TEST(CopyAndTransfer, TransferMovesChunkObjects) {
  auto source = nodeWithChunks<CoreDouble>({{1}, {2}, {3}});
  source->currentValue() = CoreDouble{3, 3.0};
  auto* second = source->chunks()[1].get();
  // The type is checked before anything moves, so the source still has its three chunks after the
  // refusal.
  VORLIX_EXPECT_THROW_TEXT(source->transfer(std::make_shared<qzData<CoreInteger>>(true), 1), QZAPIException,
                           "Nodes of different types cannot be transferred.");
  EXPECT_EQ(3u, source->chunkCount());
  auto target = std::make_shared<qzData<CoreDouble>>(true);
  source->transfer(target, 2);
  EXPECT_EQ(1u, source->chunkCount());
  ASSERT_EQ(2u, target->chunkCount());
  EXPECT_EQ(second, target->chunks()[1].get());
  EXPECT_EQ(3.0, target->currentValue().value);
  // One chunk is left and two are asked for. The one is moved before the call throws, so the
  // target ends up with three and the source with none.
  VORLIX_EXPECT_THROW_TEXT(source->transfer(target, 2), QZAPIException, "Not enough chunks available to transfer.");
  EXPECT_EQ(0u, source->chunkCount());
  EXPECT_EQ(3u, target->chunkCount());
}

}  // namespace
}  // namespace vorlix
