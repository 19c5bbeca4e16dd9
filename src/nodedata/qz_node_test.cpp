/*
 * Checks the operations that node classes share, on nodes of many sample types and on the null
 * node. The typed suites run each test once per type of a list from the test support. There
 * nodeWithChunks builds a node from lists of timestamps, one chunk per inner list, and
 * timestampsOf reads them back from a chunk. The tests change a node through its interface or
 * directly in its chunks, then compare counts, stream status and pointers. Comparing pointers
 * shows whether chunks and headers are shared or copied.
 */
#include "nodedata/qz_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "foundation/qz_exception.h"
#include "nodedata/core_node_visitor.h"
#include "nodedata/qz_data.h"
#include "nodedata/testsupport/node_test_util.h"

namespace vorlix {
namespace {

using testing::nodeWithChunks;
using testing::sampleAt;
using testing::timestampsOf;

// Records the position of the visit operation that a node called.
class SlotVisitor : public CoreNodeVisitor {
 public:
  // No visit stores zero, so a node that calls no visit can be told from one that calls the wrong
  // one.
  int slot = 0;
  void visit(const qzData<DorvanDemodulatorVectorData>&) override { slot = 1; }
  void visit(const qzData<DorvanScopeVectorData>&) override { slot = 2; }
  void visit(const qzData<DorvanResultLoggerVectorData>&) override { slot = 3; }
  void visit(const qzData<DorvanWaveformVectorData>&) override { slot = 4; }
  void visit(const qzData<CoreTriggerSample>&) override { slot = 5; }
  void visit(const qzData<CoreCounterSample>&) override { slot = 6; }
  void visit(const qzData<CoreImpedanceSample>&) override { slot = 7; }
  void visit(const qzData<CoreVectorData>&) override { slot = 8; }
  void visit(const qzData<CoreAsyncReply>&) override { slot = 9; }
  void visit(const qzData<CoreAdvisorWave>&) override { slot = 10; }
  void visit(const qzData<CoreSpectrumWave>&) override { slot = 11; }
  void visit(const qzData<CoreSweeperWave>&) override { slot = 12; }
  void visit(const qzData<CoreTreeChange>&) override { slot = 13; }
  void visit(const qzData<CoreScopeWave>&) override { slot = 14; }
  void visit(const qzData<CorePwaWave>&) override { slot = 15; }
  void visit(const qzData<CoreComplex>&) override { slot = 16; }
  void visit(const qzData<CoreDouble>&) override { slot = 17; }
  void visit(const qzData<CoreDioSample>&) override { slot = 18; }
  void visit(const qzData<CoreAuxInSample>&) override { slot = 19; }
  void visit(const qzData<CoreDemodSample>&) override { slot = 20; }
  void visit(const qzData<uint64_t>&) override { slot = 21; }
  void visit(const qzData<CoreInteger>&) override { slot = 22; }
  void visit(const qzData<std::string>&) override { slot = 23; }
  void visit(const qzData<CoreString>&) override { slot = 24; }
  void visit(const QzNodeNone&) override { slot = 25; }
};

// Maps a sample type to the number that its visit stores in SlotVisitor. The two tables must
// change together: when a number moves in only one of them, AcceptCallsTheVisitOfItsOwnClass fails
// for that type.
template <class T>
constexpr int expectedSlot() {
  if constexpr (std::is_same_v<T, DorvanDemodulatorVectorData>) return 1;
  if constexpr (std::is_same_v<T, DorvanScopeVectorData>) return 2;
  if constexpr (std::is_same_v<T, DorvanResultLoggerVectorData>) return 3;
  if constexpr (std::is_same_v<T, DorvanWaveformVectorData>) return 4;
  if constexpr (std::is_same_v<T, CoreTriggerSample>) return 5;
  if constexpr (std::is_same_v<T, CoreCounterSample>) return 6;
  if constexpr (std::is_same_v<T, CoreImpedanceSample>) return 7;
  if constexpr (std::is_same_v<T, CoreVectorData>) return 8;
  if constexpr (std::is_same_v<T, CoreAsyncReply>) return 9;
  if constexpr (std::is_same_v<T, CoreAdvisorWave>) return 10;
  if constexpr (std::is_same_v<T, CoreSpectrumWave>) return 11;
  if constexpr (std::is_same_v<T, CoreSweeperWave>) return 12;
  if constexpr (std::is_same_v<T, CoreTreeChange>) return 13;
  if constexpr (std::is_same_v<T, CoreScopeWave>) return 14;
  if constexpr (std::is_same_v<T, CorePwaWave>) return 15;
  if constexpr (std::is_same_v<T, CoreComplex>) return 16;
  if constexpr (std::is_same_v<T, CoreDouble>) return 17;
  if constexpr (std::is_same_v<T, CoreDioSample>) return 18;
  if constexpr (std::is_same_v<T, CoreAuxInSample>) return 19;
  if constexpr (std::is_same_v<T, CoreDemodSample>) return 20;
  if constexpr (std::is_same_v<T, CoreInteger>) return 22;
  if constexpr (std::is_same_v<T, std::string>) return 23;
  if constexpr (std::is_same_v<T, CoreString>) return 24;
  // A type without a line above ends here with 0, which no visit stores, so its test fails as soon
  // as the node calls a visit.
  return 0;
}

// The fixture holds no state; each test builds its own nodes, so the order of the tests does not
// matter.
template <class T>
class NodeTest : public ::testing::Test {};
TYPED_TEST_SUITE(NodeTest, testing::AllSampleTypes);

TYPED_TEST(NodeTest, NewNodeHasDefaultFieldsAndNoChunk) {
  for (bool timestamped : {false, true}) {
    const qzData<TypeParam> node(timestamped);
    // The number is written out instead of naming kDefaultTimeBase, so a change of that constant
    // is noticed: 1 / 210e6 is 4.7619e-09. The comparison is exact, not within a tolerance.
    EXPECT_EQ(4.761904761904762e-09, node.timeBase());
    EXPECT_EQ("", node.path());
    EXPECT_FALSE(node.flag());
    EXPECT_FALSE(node.equisampled());
    EXPECT_EQ(timestamped, node.timestamped());
    EXPECT_EQ(0u, node.chunkCount());
    EXPECT_TRUE(node.empty());
    EXPECT_TRUE(node.allChunksEmpty());
  }
}

TYPED_TEST(NodeTest, AcceptCallsTheVisitOfItsOwnClass) {
  const qzData<TypeParam> node(true);
  SlotVisitor visitor;
  node.accept(visitor);
  EXPECT_EQ(expectedSlot<TypeParam>(), visitor.slot);
}

TYPED_TEST(NodeTest, EveryPushBackIsRefused) {
  auto node = nodeWithChunks<TypeParam>({{1}});
  // The braces pick the overload. A plain 1 would be ambiguous, since an int converts equally well
  // to each of the four parameter types.
  VORLIX_EXPECT_THROW_TEXT(node->push_back(uint64_t{1}), QZException, "Illegal mixing of types.");
  VORLIX_EXPECT_THROW_TEXT(node->push_back(int64_t{-1}), QZException, "Illegal mixing of types.");
  VORLIX_EXPECT_THROW_TEXT(node->push_back(1.5), QZException, "Illegal mixing of types.");
  VORLIX_EXPECT_THROW_TEXT(node->push_back(uint8_t{1}), QZException, "Illegal mixing of types.");
  // The one sample from the setup is still alone, so a refused push_back leaves nothing behind in
  // the chunk.
  EXPECT_EQ(1u, node->lastDataChunk().samples.size());
}

// Copying works at two depths. Copying a node copies the pointers to its chunks, so both nodes see
// later changes to a chunk. Copying a chunk makes a new header and a sample list of its own.
TYPED_TEST(NodeTest, CopiedNodeSharesChunksWhileCopiedChunkOwnsItsHeader) {
  auto source = nodeWithChunks<TypeParam>({{1}, {2}, {3}});
  source->setPath("/dev1/x");
  source->setEquisampled(true);
  const qzData<TypeParam> copy(*source);
  ASSERT_EQ(3u, copy.chunkCount());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(source->chunks()[i].get(), copy.chunks()[i].get());
  EXPECT_EQ("/dev1/x", copy.path());
  EXPECT_TRUE(copy.equisampled());
  // The append goes through the source only, yet the copy then counts two samples, 3 and 4, in its
  // last chunk, because it is the same chunk object.
  source->lastDataChunk().samples.push_back(sampleAt<TypeParam>(4));
  EXPECT_EQ(2u, copy.lastDataChunk().samples.size());

  source->lastDataChunk().header->name = "original";
  // Renaming the header of the chunk copy must leave the source's name alone; a copied header
  // pointer would change both.
  qzDataChunk<TypeParam> chunkCopy(source->lastDataChunk());
  EXPECT_NE(source->lastDataChunk().header.get(), chunkCopy.header.get());
  chunkCopy.header->name = "changed";
  EXPECT_EQ("original", source->lastDataChunk().header->name);
  EXPECT_EQ((std::vector<uint64_t>{3, 4}), timestampsOf(chunkCopy));
}

TYPED_TEST(NodeTest, ValueConstructorHoldsOneChunkWithTheValue) {
  const qzData<TypeParam> node(true, sampleAt<TypeParam>(42));
  ASSERT_EQ(1u, node.chunkCount());
  EXPECT_EQ((std::vector<uint64_t>{42}), timestampsOf(node.lastDataChunk()));
  EXPECT_EQ(0u, node.lastDataChunk().header->flags);
  EXPECT_EQ(0u, node.lastDataChunk().header->systemtime);
  // The value given to the constructor goes into the chunk only. The current value stays at its
  // default, which is an empty text for std::string and timestamp 0 for the other types.
  if constexpr (std::is_same_v<TypeParam, std::string>) {
    EXPECT_EQ("", node.currentValue());
  } else {
    EXPECT_EQ(0u, detail::sampleTimestamp(node.currentValue()));
  }
  // The default of a double is NaN and not 0, which lets a reader tell "no value yet" from a real
  // zero.
  if constexpr (std::is_same_v<TypeParam, CoreDouble>) {
    EXPECT_TRUE(std::isnan(node.currentValue().value));
  }
}

// Both clones take over the node's settings but not its path, so a clone accepts data of any
// origin. They differ in chunks: cloneEmpty has none, while cloneLastChunk has a separate copy of
// the last one, with its samples, stream status and header.
TYPED_TEST(NodeTest, CloneEmptyAndCloneLastChunkTakeTypeFlagsAndTimeBase) {
  auto source = nodeWithChunks<TypeParam>({{1}, {2, 3}});
  source->setPath("/dev1/x");
  source->setTimeBase(1.0 / 60e6);
  source->setFlag(true);
  source->setEquisampled(true);
  source->lastDataChunk().continuousTime.mindelta = 8;
  source->lastDataChunk().header->name = "last";

  for (bool lastChunk : {false, true}) {
    SCOPED_TRACE(lastChunk ? "cloneLastChunk" : "cloneEmpty");
    std::shared_ptr<QzNode> clone = lastChunk ? source->cloneLastChunk() : source->cloneEmpty();
    auto* typed = dynamic_cast<qzData<TypeParam>*>(clone.get());
    ASSERT_NE(nullptr, typed);
    EXPECT_TRUE(typed->timestamped());
    EXPECT_EQ(1.0 / 60e6, typed->timeBase());
    EXPECT_TRUE(typed->flag());
    EXPECT_TRUE(typed->equisampled());
    EXPECT_EQ("", typed->path());
    if (!lastChunk) {
      EXPECT_EQ(0u, typed->chunkCount());
      continue;
    }
    ASSERT_EQ(1u, typed->chunkCount());
    EXPECT_NE(source->chunks().back().get(), typed->chunks().back().get());
    EXPECT_EQ((std::vector<uint64_t>{2, 3}), timestampsOf(typed->lastDataChunk()));
    EXPECT_EQ(8u, typed->lastDataChunk().continuousTime.mindelta);
    EXPECT_EQ("last", typed->lastDataChunk().header->name);
    // Writing through the clone shows that its header is its own and not shared with the source.
    typed->lastDataChunk().header->name = "changed";
    EXPECT_EQ("last", source->lastDataChunk().header->name);
  }

  // Without a last chunk to copy, cloneLastChunk gives a node with no chunks instead of throwing
  // as lastDataChunk does.
  const qzData<TypeParam> withoutChunks(true);
  EXPECT_EQ(0u, withoutChunks.cloneLastChunk()->chunkCount());
}

// The chunks are judged from the last one backwards, and the walk ends at the first that is not
// newer. With creation times 5, 9, 7 and limit 6, it takes 7 and 9 and stops at 5, so two chunks
// come back in their old order.
TYPED_TEST(NodeTest, CloneChunksCreatedAfterCopiesTheTrailingNewerRun) {
  auto source = nodeWithChunks<TypeParam>({{1}, {2}, {3}});
  source->setTimeBase(1.0 / 60e6);
  // The times are deliberately not ascending: with 9 before 7, a walk from the back gives another
  // result than a filter over all chunks.
  const uint64_t created[] = {5, 9, 7};
  for (size_t i = 0; i < 3; ++i) source->chunks()[i]->header->createdtimestamp = created[i];

  auto newer = std::dynamic_pointer_cast<qzData<TypeParam>>(source->cloneChunksCreatedAfter(6));
  ASSERT_NE(nullptr, newer);
  ASSERT_EQ(2u, newer->chunkCount());
  EXPECT_EQ(9u, newer->chunks()[0]->header->createdtimestamp);
  EXPECT_EQ(7u, newer->chunks()[1]->header->createdtimestamp);
  EXPECT_NE(source->chunks()[1]->header.get(), newer->chunks()[0]->header.get());
  EXPECT_EQ(1.0 / 60e6, newer->timeBase());

  // The middle chunk is newer than 8, but the walk stops at the last chunk.
  for (uint64_t t : {uint64_t{8}, uint64_t{7}}) {
    auto none = source->cloneChunksCreatedAfter(t);
    // Limit 7 also yields the null node, because a chunk created exactly at the limit does not
    // count as newer. That node has default settings, not the time base of the source, which the
    // next lines check.
    ASSERT_NE(nullptr, dynamic_cast<QzNodeNone*>(none.get()));
    EXPECT_FALSE(none->timestamped());
    EXPECT_EQ(4.761904761904762e-09, none->timeBase());
    EXPECT_TRUE(none->empty());
  }
  EXPECT_NE(nullptr, dynamic_cast<QzNodeNone*>(qzData<TypeParam>(true).cloneChunksCreatedAfter(0).get()));
}

// Growing adds chunks at the end that continue the stream of the last one; shrinking removes
// chunks from the front. From 2 to 5 chunks, three are added; from 5 to 4, the first is dropped
// and the former second one leads.
TYPED_TEST(NodeTest, SetChunkCountAddsContinuingChunksAndDropsOldest) {
  auto node = nodeWithChunks<TypeParam>({{1}, {2}});
  node->setFillGaps(true);
  ContinuousTime& last = node->lastDataChunk().continuousTime;
  last.mindelta = 100;
  last.lastTimestamp = 1000;
  // The address identifies this chunk after the count changes, when its index is no longer the
  // same.
  auto* second = node->chunks()[1].get();

  node->setChunkCount(5);
  ASSERT_EQ(5u, node->chunkCount());
  for (size_t i = 2; i < 5; ++i) {
    const auto& chunk = *node->chunks()[i];
    EXPECT_TRUE(chunk.continuousTime.fillGaps);
    EXPECT_EQ(1000u, chunk.continuousTime.lastTimestamp);
    // The added chunks inherit fillGaps and the last timestamp but start with mindelta 0, while
    // the old chunk keeps its 100.
    EXPECT_EQ(0u, chunk.continuousTime.mindelta);
    EXPECT_TRUE(chunk.samples.empty());
    EXPECT_NE(node->chunks()[i - 1]->header.get(), chunk.header.get());
  }
  EXPECT_EQ(100u, node->chunks()[1]->continuousTime.mindelta);

  node->setChunkCount(4);
  EXPECT_EQ(second, node->chunks()[0].get());
  // Asking for the present count must change nothing, so the same chunk stays in front.
  node->setChunkCount(4);
  EXPECT_EQ(second, node->chunks()[0].get());
  node->setChunkCount(0);
  EXPECT_TRUE(node->empty());
  // After the count was 0 there is no last chunk to continue from, so the new chunk starts with
  // default status: timestamp 0 and fillGaps off.
  node->setChunkCount(1);
  EXPECT_EQ(0u, node->lastDataChunk().continuousTime.lastTimestamp);
  EXPECT_FALSE(node->lastDataChunk().continuousTime.fillGaps);
}

// Separates what a new chunk inherits from what it starts anew. The sample loss settings and the
// last timestamp are carried over, so that the stream goes on; mindelta, trigger and dataloss
// describe the old chunk and are reset.
TYPED_TEST(NodeTest, GrowByContinuesTheStreamOfTheLastChunk) {
  auto node = nodeWithChunks<TypeParam>({{1}});
  ContinuousTime& status = node->lastDataChunk().continuousTime;
  status.detectSampleLoss = true;
  status.throwOnSampleLoss = true;
  status.lastTimestamp = 1000;
  status.mindelta = 8;
  status.trigger = 5;
  status.dataloss = true;

  // Growing by zero is allowed on these nodes and adds nothing, whereas the null node throws even
  // for zero.
  node->growBy(0);
  EXPECT_EQ(1u, node->chunkCount());
  node->growBy(3);
  ASSERT_EQ(4u, node->chunkCount());
  for (size_t i = 1; i < 4; ++i) {
    const ContinuousTime& added = node->chunks()[i]->continuousTime;
    EXPECT_TRUE(added.detectSampleLoss);
    EXPECT_FALSE(added.fillGaps);
    EXPECT_TRUE(added.throwOnSampleLoss);
    EXPECT_EQ(1000u, added.lastTimestamp);
    EXPECT_EQ(0u, added.mindelta);
    EXPECT_EQ(0u, added.trigger);
    EXPECT_FALSE(added.dataloss);
    EXPECT_EQ(0u, node->chunks()[i]->header->flags);
  }
  EXPECT_EQ(8u, node->chunks()[0]->continuousTime.mindelta);

  // Flags live only in chunks: set on a node without chunks, they are lost.
  qzData<TypeParam> bare(true);
  bare.setFillGaps(true);
  bare.growBy(1);
  EXPECT_FALSE(bare.lastDataChunk().continuousTime.fillGaps);
  // Now one chunk exists to hold the flag, so it stays set and both chunks added next inherit it.
  bare.setFillGaps(true);
  bare.growBy(2);
  for (const auto& chunk : bare.chunks()) EXPECT_TRUE(chunk->continuousTime.fillGaps);
}

TYPED_TEST(NodeTest, PollFlagSettersReachEveryChunk) {
  auto node = nodeWithChunks<TypeParam>({{}, {}});
  node->setDetectSampleLoss(true);
  node->setThrowOnSampleLoss(true);
  node->setFillGaps(true);
  // Turning the flag on and off again proves that the setter stores its argument in each chunk and
  // does not only switch on.
  node->setFillGaps(false);
  for (const auto& chunk : node->chunks()) {
    EXPECT_TRUE(chunk->continuousTime.detectSampleLoss);
    EXPECT_TRUE(chunk->continuousTime.throwOnSampleLoss);
    EXPECT_FALSE(chunk->continuousTime.fillGaps);
  }
}

// The two queries differ: empty() asks whether the node has chunks, allChunksEmpty() whether any
// chunk has samples. Three chunks without samples give false and true.
TYPED_TEST(NodeTest, AllChunksEmptyUntilAnyChunkHoldsASample) {
  auto node = nodeWithChunks<TypeParam>({{}, {}, {}});
  EXPECT_TRUE(node->allChunksEmpty());
  EXPECT_FALSE(node->empty());
  // The sample goes into the middle chunk, so a check of only the first or last chunk would not
  // pass.
  node->chunks()[1]->samples.push_back(sampleAt<TypeParam>(1));
  EXPECT_FALSE(node->allChunksEmpty());
}

// These calls throw here, also the plain queries, while the null node answers the same queries
// with 0 or a fresh header. Code that handles both kinds must check chunkCount or empty first.
TYPED_TEST(NodeTest, LastChunkOperationsRefuseANodeWithoutChunks) {
  qzData<TypeParam> node(true);
  const std::string text = "Accessing last data chunk on empty data.";
  VORLIX_EXPECT_THROW_TEXT(node.getLastChunkHeader(), QZAPIException, text);
  VORLIX_EXPECT_THROW_TEXT(node.lastChunkMinDelta(), QZAPIException, text);
  VORLIX_EXPECT_THROW_TEXT(node.lastChunkTimestamp(), QZAPIException, text);
  VORLIX_EXPECT_THROW_TEXT(node.lastDataChunk(), QZAPIException, text);
  VORLIX_EXPECT_THROW_TEXT(node.setLastChunkHeader(std::make_shared<ChunkHeader>()), QZAPIException, text);
  VORLIX_EXPECT_THROW_TEXT(node.setLastContinuousTime(ContinuousTime{}), QZAPIException, text);
  VORLIX_EXPECT_THROW_TEXT(node.setLastTimestamp(5), QZAPIException, text);
  VORLIX_EXPECT_THROW_TEXT(node.setLastChunkTimestamp(5), QZAPIException, text);
  VORLIX_EXPECT_THROW_TEXT(node.clearLastBuffer(), QZAPIException, text);
  VORLIX_EXPECT_THROW_TEXT(node.shiftBuffer(), QZAPIException, text);
  // No refused call may have created a chunk on the way.
  EXPECT_TRUE(node.empty());
}

TYPED_TEST(NodeTest, HeadersAreHandedOutShared) {
  auto node = nodeWithChunks<TypeParam>({{1}, {2}});
  // The flag is set through one pointer and read through another call, so the getters must hand
  // out the chunk's own header and not a copy.
  node->getLastChunkHeader()->setFlag(ChunkHeader::kFinished, true);
  EXPECT_TRUE(node->getChunkHeader(node->chunkCount() - 1)->isFinished());
  EXPECT_FALSE(node->getChunkHeader(0)->isFinished());
  // Two chunks have the indices 0 and 1, so 2 is the first illegal one.
  EXPECT_THROW(node->getChunkHeader(2), QZAPIException);

  auto shared = std::make_shared<ChunkHeader>(7, "shared");
  node->setLastChunkHeader(shared);
  // The node keeps the given header object itself, so the caller still shares it afterwards.
  EXPECT_EQ(shared.get(), node->getLastChunkHeader().get());

  ContinuousTime status;
  status.mindelta = 3;
  status.ratechange = true;
  status.lastTimestamp = 99;
  // The whole status is replaced, so fields that the caller left at their defaults overwrite the
  // old values as well.
  node->setLastContinuousTime(status);
  EXPECT_EQ(3u, node->lastChunkMinDelta());
  EXPECT_EQ(99u, node->lastChunkTimestamp());
  EXPECT_TRUE(node->lastDataChunk().continuousTime.ratechange);
}

// Kept apart from NodeTest because these checks read a stamp back from the sample itself; a text
// sample has none and is tested separately below.
template <class T>
class TimestampedNodeTest : public ::testing::Test {};
TYPED_TEST_SUITE(TimestampedNodeTest, testing::TimestampedSampleTypes);

TYPED_TEST(TimestampedNodeTest, SetLastTimestampStampsSampleHeaderAndChunk) {
  auto node = nodeWithChunks<TypeParam>({{1, 2}});
  // One call writes three places: the last sample, the chunk's stream status and the header's
  // changed timestamp. The earlier sample keeps its 1.
  node->setLastTimestamp(500);
  const auto& chunk = node->lastDataChunk();
  EXPECT_EQ((std::vector<uint64_t>{1, 500}), timestampsOf(chunk));
  EXPECT_EQ(500u, chunk.continuousTime.lastTimestamp);
  // A scope wave keeps its header's changed timestamp.
  const uint64_t stamped = std::is_same_v<TypeParam, CoreScopeWave> ? 0u : 500u;
  EXPECT_EQ(stamped, chunk.header->changedtimestamp);

  node->growBy(1);
  // The new chunk has no sample to stamp, and the call must not add one; the status and the header
  // are still stamped.
  node->setLastTimestamp(600);
  EXPECT_TRUE(node->lastDataChunk().samples.empty());
  EXPECT_EQ(600u, node->lastChunkTimestamp());

  node->setLastChunkTimestamp(700);
  EXPECT_EQ(700u, node->lastChunkTimestamp());
  // setLastChunkTimestamp moves only the stream status to 700, so the header still shows the 600
  // of the call before.
  const uint64_t restamped = std::is_same_v<TypeParam, CoreScopeWave> ? 0u : 600u;
  EXPECT_EQ(restamped, node->getLastChunkHeader()->changedtimestamp);
}

// Covers the two special cases. A scope wave has three time fields that all take the new time; a
// text keeps its content and its header unchanged, and only the chunk's status moves to 900.
TEST(SetLastTimestamp, ScopeWaveTakesAllThreeTimestampsAndTextOnlyTheChunk) {
  auto scope = nodeWithChunks<CoreScopeWave>({{1}});
  scope->setLastTimestamp(900);
  const CoreScopeWave& wave = scope->lastDataChunk().samples.back();
  EXPECT_EQ(900u, wave.timestamp);
  EXPECT_EQ(900u, wave.startTimestamp);
  EXPECT_EQ(900u, wave.triggertimestamp);

  auto text = nodeWithChunks<std::string>({{1}}, false);
  text->setLastTimestamp(900);
  EXPECT_EQ("s1", text->lastDataChunk().samples.back());
  EXPECT_EQ(0u, text->lastDataChunk().header->changedtimestamp);
  EXPECT_EQ(900u, text->lastChunkTimestamp());
}

TEST(LastValue, OnlyDoubleAndIntegerNodesHaveOne) {
  auto doubles = nodeWithChunks<CoreDouble>({{1}, {}});
  doubles->chunks()[0]->samples[0].value = 2.5;
  doubles->currentValue().value = 7.5;
  // The current value answers here, not the 2.5 in the older chunk: lastValue does not search back
  // through earlier chunks.
  EXPECT_EQ(7.5, doubles->lastValue());  // the last chunk is empty
  doubles->lastDataChunk().samples.push_back(CoreDouble{3, 1.25});
  EXPECT_EQ(1.25, doubles->lastValue());
  EXPECT_TRUE(std::isnan(qzData<CoreDouble>(true).lastValue()));

  auto integers = nodeWithChunks<CoreInteger>({{1}});
  integers->lastDataChunk().samples.back().value = -5;
  // The integer is returned as a double, since lastValue has one result type for all node classes.
  EXPECT_EQ(-5.0, integers->lastValue());

  EXPECT_TRUE(std::isnan(nodeWithChunks<CoreDemodSample>({{1}})->lastValue()));
  EXPECT_TRUE(std::isnan(QzNodeNone().lastValue()));
}

TEST(NodePath, SetPathLowerCasesLettersOnly) {
  QzNodeNone node;
  node.setPath("/DEV1234/Demods/0/SAMPLE_x.Y");
  EXPECT_EQ("/dev1234/demods/0/sample_x.y", node.path());
}

TEST(NodePath, CheckAppendOriginAcceptsTheSamePathInAnyCase) {
  QzNodeNone node;
  // Before a path is set, even an empty origin passes; the same empty origin is refused further
  // down, once the node has a path.
  EXPECT_NO_THROW(node.checkAppendOrigin(""));
  EXPECT_NO_THROW(node.checkAppendOrigin("/dev9/any"));
  node.setPath("/dev1/demods/0/sample");
  EXPECT_NO_THROW(node.checkAppendOrigin("/DEV1/DEMODS/0/SAMPLE"));
  // This origin has the right length and differs in one digit, so the character comparison must
  // catch it; the next one is longer and fails on length alone.
  VORLIX_EXPECT_THROW_TEXT(node.checkAppendOrigin("/dev1/demods/1/sample"), QZException,
                           "Attempting to append data from node `/dev1/demods/1/sample' to node "
                           "'/dev1/demods/0/sample'.");
  VORLIX_EXPECT_THROW_TEXT(node.checkAppendOrigin("/dev1/demods/0/sample/x"), QZException,
                           "Attempting to append data from node `/dev1/demods/0/sample/x' to node "
                           "'/dev1/demods/0/sample'.");
  VORLIX_EXPECT_THROW_TEXT(node.checkAppendOrigin(""), QZException,
                           "Attempting to append data to node '/dev1/demods/0/sample' from unspecified origin.");
}

// The operations of the null node, with what each answers.
TEST(QzNodeNoneTest, ChunkOperationsThrowAndQueriesAnswerAsWithoutChunks) {
  QzNodeNone node(true);
  node.setTimeBase(0.5);
  node.setFlag(true);
  node.setEquisampled(true);
  node.setPath("/dev1/x");
  auto target = std::make_shared<QzNodeNone>();
  std::vector<std::shared_ptr<QzNode>> results;
  ChunkMetaData meta;
  // Each call is paired with its name, so a failure in the shared loop below tells which operation
  // misbehaved. Counts of 0 and a null header are passed on purpose: the refusal does not depend
  // on the arguments.
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"setLastChunkHeader", [&] { node.setLastChunkHeader(nullptr); }},
      {"setLastContinuousTime", [&] { node.setLastContinuousTime({}); }},
      {"shiftBuffer", [&] { node.shiftBuffer(); }},
      {"clearLastBuffer", [&] { node.clearLastBuffer(); }},
      {"split", [&] { node.split(results, {StreamingTransition{}}, ""); }},
      {"copyTo", [&] { node.copyTo(target, 0); }},
      {"copySelectedTo", [&] { node.copySelectedTo(target, 0); }},
      {"transfer", [&] { node.transfer(target, 0); }},
      {"transferRecycle", [&] { node.transferRecycle(target, 0); }},
      {"transferAndClear", [&] { node.transferAndClear(target, 0); }},
      {"moveFirstChunkData", [&] { node.moveFirstChunkData(target); }},
      {"removeEmptyChunks", [&] { node.removeEmptyChunks(); }},
      {"removeUnfinishedChunks", [&] { node.removeUnfinishedChunks(); }},
      {"removeChunk", [&] { node.removeChunk(0); }},
      {"makeDataChunk", [&] { node.makeDataChunk(target.get(), 0, 1, 0, false); }},
      {"makeDataChunkResampled",
       [&] {
         node.makeDataChunkResampled(target.get(), meta, 0, 1, 0, 1, GridMode::nearest, GridOperation::replace,
                                     true, 0, 1, GridDirection::forward);
       }},
      {"appendToDataChunk", [&] { node.appendToDataChunk(target.get(), 0, 1, 0, false); }},
  };
  for (const auto& [name, operation] : refused) {
    SCOPED_TRACE(name);
    try {
      operation();
      ADD_FAILURE() << "no exception";
    } catch (const QZAPIException&) {
      ADD_FAILURE() << "a plain QZException was expected";
    } catch (const QZException& e) {
      EXPECT_EQ(std::string("qzNodeNone does not contain data chunks."), e.what());
      EXPECT_EQ(0x8000u, e.getCode());
    }
  }
  // growBy has a text of its own and so stays out of the table above. The push_back after it is
  // not overridden by the null node and reaches the default of QzNode.
  VORLIX_EXPECT_THROW_TEXT(node.growBy(0), QZException, "qzNodeNone cannot grow.");
  VORLIX_EXPECT_THROW_TEXT(node.push_back(1.0), QZException, "Illegal mixing of types.");

  EXPECT_TRUE(node.empty());
  EXPECT_TRUE(node.allChunksEmpty());
  EXPECT_EQ(0u, node.chunkCount());
  EXPECT_EQ(0u, node.lastChunkMinDelta());
  EXPECT_EQ(0u, node.lastChunkTimestamp());
  uint64_t timestamp = 17;
  EXPECT_TRUE(node.alignToTimestamp(timestamp));
  // The call reports success without touching its argument, so the caller's 17 must survive.
  EXPECT_EQ(17u, timestamp);
  EXPECT_EQ(0u, node.getLastChunkHeader()->createdtimestamp);
  // Both headers are alive during the comparison, so different addresses mean that each call
  // builds a new one.
  EXPECT_NE(node.getLastChunkHeader().get(), node.getLastChunkHeader().get());
  // The index is not checked, although the node has no chunk 3; a typed node would throw here.
  EXPECT_EQ(0u, node.getChunkHeader(3)->flags);
  // These setters are ignored without an exception, unlike the refused operations above, and the
  // count stays 0 even after 4 was asked for.
  node.setChunkCount(4);
  node.setFillGaps(true);
  node.setLastTimestamp(5);
  node.setLastChunkTimestamp(5);
  EXPECT_EQ(0u, node.chunkCount());

  for (const auto& clone : {node.cloneEmpty(), node.cloneLastChunk()}) {
    ASSERT_NE(nullptr, dynamic_cast<QzNodeNone*>(clone.get()));
    EXPECT_TRUE(clone->timestamped());
    EXPECT_EQ(0.5, clone->timeBase());
    EXPECT_TRUE(clone->flag());
    EXPECT_TRUE(clone->equisampled());
    // The node was given "/dev1/x", but clones start without a path; extractAll below keeps it.
    EXPECT_EQ("", clone->path());
  }
  // Here the answer is a null pointer, while a typed node with nothing newer returns a null node
  // object; callers must expect both.
  EXPECT_EQ(nullptr, node.cloneChunksCreatedAfter(0));
  auto [extracted, complete] = node.extractAll();
  EXPECT_TRUE(complete);
  EXPECT_EQ("/dev1/x", extracted->path());
  EXPECT_EQ(0.5, extracted->timeBase());

  SlotVisitor visitor;
  node.accept(visitor);
  EXPECT_EQ(25, visitor.slot);
}

// The typed node tests expect the first text as well, so changing it here also means changing it
// there.
TEST(ThrowHelpers, TextsOfTheSharedThrowers) {
  VORLIX_EXPECT_THROW_TEXT(throwLastDataChunkNotFound(), QZAPIException, "Accessing last data chunk on empty data.");
  VORLIX_EXPECT_THROW_TEXT(throwExceptionIllegalIndex(12), QZAPIException, "Illegal signal index 12.");
}

}  // namespace
}  // namespace vorlix
