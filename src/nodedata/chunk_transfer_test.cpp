// Chunks carried between nodes: copies, moves, transfers with and without
// clearing, extraction, removal and the shifting of the oldest chunk.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/qz_exception.h"
#include "nodedata/qz_data.h"
#include "nodedata/qz_event.h"
#include "nodedata/qz_vector_data.h"
#include "nodedata/testsupport/node_test_util.h"
#include "nodedata/testsupport/test_event.h"

namespace vorlix {
namespace {

using testing::nodeWithChunks;
using testing::sampleAt;
using testing::timestampOf;
using testing::timestampsOf;
using testing::vectorBlockEvent;
using Timestamps = std::vector<uint64_t>;

// The copying operations use the first text and the transfers the last; a target of the wrong type
// gives the second in both. The cases below refer to these strings by reference, so they must
// outlive the tests.
const std::string kCountText = "Not enough or too many chunks available to copy.";
const std::string kTypeText = "Nodes of different types cannot be transferred.";
const std::string kShortText = "Not enough chunks available to transfer.";

// One of each kind of sample: plain records, texts, byte arrays without
// timestamp, waves with buffers, module waves and shared-buffer vectors.
using MoveTypes = ::testing::Types<CoreDouble, CoreDemodSample, CoreTreeChange, CoreString, std::string, CoreScopeWave,
                                   CorePwaWave, CoreSweeperWave, CoreVectorData, DorvanScopeVectorData>;

// The fixture is empty. Being a template, it lets each test run once for every entry of MoveTypes.
template <class T>
class ChunkMoveTest : public ::testing::Test {};
TYPED_TEST_SUITE(ChunkMoveTest, MoveTypes);

// A node whose sample type is close to T's but not T.
template <class T>
std::shared_ptr<QzNode> otherTypeNode() {
  // A close relative is a harder check than an unrelated type: strings are paired with CoreString
  // in both directions and one vector type with another. CoreDouble is the fallback for the rest,
  // so it needs CoreInteger for itself.
  if constexpr (std::is_same_v<T, std::string>) {
    return nodeWithChunks<CoreString>({{1}});
  } else if constexpr (std::is_same_v<T, CoreString>) {
    return nodeWithChunks<std::string>({{1}});
  } else if constexpr (std::is_same_v<T, CoreVectorData>) {
    return nodeWithChunks<DorvanDemodulatorVectorData>({{1}});
  } else if constexpr (std::is_same_v<T, CoreDouble>) {
    return nodeWithChunks<CoreInteger>({{1}});
  } else {
    return nodeWithChunks<CoreDouble>({{1}});
  }
}

// The targets that every type check refuses.
template <class T>
std::vector<std::pair<const char*, std::shared_ptr<QzNode>>> refusedTargets() {
  // The last entry is an empty pointer, so tests that loop over this list must check it before
  // asking for a chunk count.
  return {{"other type", otherTypeNode<T>()}, {"null node", std::make_shared<QzNodeNone>(true)}, {"no node", nullptr}};
}

// Gathers the fields into a tuple so that whole status blocks compare in one step. A field added
// to ContinuousTime has to be added here too, or the comparisons would pass without looking at it.
auto statusFields(const ContinuousTime& s) {
  return std::make_tuple(s.detectSampleLoss, s.fillGaps, s.throwOnSampleLoss, s.mindelta, s.pendingDelta, s.dataloss,
                         s.blockloss, s.ratechange, s.invalidtimestamp, s.trigger, s.lastTimestamp);
}

// Every flag is set and every number is nonzero, so a status that was copied cannot be mistaken
// for one that was reset.
const ContinuousTime kBusyStatus{true, true, true, 100, true, true, true, true, true, 5, 3000};

// Addresses tell a moved chunk from a copied one. The pointers do not own the chunks and are only
// good while a node or a test still holds them.
template <class T>
std::vector<const qzDataChunk<T>*> chunkObjects(const qzData<T>& node) {
  std::vector<const qzDataChunk<T>*> result;
  for (const auto& chunk : node.chunks()) result.push_back(chunk.get());
  return result;
}

// --- copyTo, copySelectedTo ---

TYPED_TEST(ChunkMoveTest, CopyChecksTheCountBeforeTheTypeAndChangesNothingWhenRefused) {
  using CopyOperation = void (QzNode::*)(std::shared_ptr<QzNode>, uint64_t) const;
  struct Case {
    const char* name;
    // A factory instead of a node: every run gets a fresh target, so flags or chunks left by one
    // operation cannot affect the next.
    std::function<std::shared_ptr<QzNode>()> target;
    uint64_t n;
    const std::string& text;
  };
  const auto sameType = [] { return std::shared_ptr<QzNode>(nodeWithChunks<TypeParam>({{9}})); };
  const auto other = [] { return otherTypeNode<TypeParam>(); };
  const auto none = [] { return std::shared_ptr<QzNode>(std::make_shared<QzNodeNone>()); };
  const auto nothing = [] { return std::shared_ptr<QzNode>(); };
  // The source has two chunks, so 2 is the only right count. The cases with both a wrong count and
  // a wrong target expect the count text, which fixes the order of the checks.
  const Case cases[] = {
      {"one chunk more", sameType, 3, kCountText},
      {"one chunk less", sameType, 1, kCountText},
      {"other type, wrong count", other, 4, kCountText},
      {"empty pointer, wrong count", nothing, 0, kCountText},
      {"other type", other, 2, kTypeText},
      {"null node", none, 2, kTypeText},
      {"empty pointer", nothing, 2, kTypeText},
  };
  // Both copying operations share one signature, so a pointer to member runs the same cases
  // through each.
  const std::pair<const char*, CopyOperation> operations[] = {{"copyTo", &QzNode::copyTo},
                                                              {"copySelectedTo", &QzNode::copySelectedTo}};
  for (const auto& [operationName, operation] : operations) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << operationName << ": " << c.name);
      auto source = nodeWithChunks<TypeParam>({{1}, {2}});
      source->setFlag(true);
      source->setEquisampled(true);
      // Every chunk is selected, so copySelectedTo would have something to copy if it failed to
      // refuse.
      for (const auto& chunk : source->chunks()) chunk->header->status = ChunkHeader::kSelected;
      const auto sourceChunks = chunkObjects(*source);
      const std::shared_ptr<QzNode> target = c.target();
      const uint64_t targetChunks = target ? target->chunkCount() : 0;
      VORLIX_EXPECT_THROW_TEXT(((*source).*operation)(target, c.n), QZAPIException, c.text);
      EXPECT_EQ(sourceChunks, chunkObjects(*source));
      if (target) {
        // The source has both flags set, so a flag found here would mean the target was changed
        // before the checks were done.
        EXPECT_FALSE(target->flag());
        EXPECT_FALSE(target->equisampled());
        EXPECT_EQ(targetChunks, target->chunkCount());
      }
    }
  }
}

TYPED_TEST(ChunkMoveTest, CopyToAppendsIndependentCopiesBehindTheTargetsChunks) {
  auto source = nodeWithChunks<TypeParam>({{10, 20}, {30}});
  source->setFlag(true);
  source->setEquisampled(true);
  auto& c = *source->chunks()[0];
  c.continuousTime = kBusyStatus;
  c.header->name = "c";
  c.header->createdtimestamp = 5;
  c.header->setFlag(ChunkHeader::kFinished, true);

  // The target differs from the source in time base, path, timestamping and current value, to show
  // that copyTo leaves these alone.
  auto target = nodeWithChunks<TypeParam>({{1}, {2}}, false);
  target->setTimeBase(0.5);
  target->setPath("/dev9/x");
  target->currentValue() = sampleAt<TypeParam>(77);
  const auto targetBefore = chunkObjects(*target);

  source->copyTo(target, 2);
  ASSERT_EQ(4u, target->chunkCount());
  EXPECT_EQ(targetBefore[0], target->chunks()[0].get());
  EXPECT_EQ(targetBefore[1], target->chunks()[1].get());
  auto& copy = *target->chunks()[2];
  EXPECT_NE(&c, &copy);
  EXPECT_NE(c.header.get(), copy.header.get());
  EXPECT_EQ((Timestamps{10, 20}), timestampsOf(copy));
  EXPECT_EQ((Timestamps{30}), timestampsOf(*target->chunks()[3]));
  EXPECT_EQ(statusFields(kBusyStatus), statusFields(copy.continuousTime));
  EXPECT_EQ("c", copy.header->name);
  EXPECT_EQ(5u, copy.header->createdtimestamp);
  EXPECT_TRUE(copy.header->isFinished());
  // The target takes the two node flags and nothing else.
  EXPECT_TRUE(target->flag());
  EXPECT_TRUE(target->equisampled());
  EXPECT_FALSE(target->timestamped());
  EXPECT_EQ(0.5, target->timeBase());
  EXPECT_EQ("/dev9/x", target->path());
  EXPECT_EQ(77u, timestampOf(target->currentValue()));

  // Changes samples, header and status of the copy in turn. None may show in the source, so
  // nothing in the two chunks is shared.
  copy.samples[0] = sampleAt<TypeParam>(99);
  copy.header->name = "changed";
  copy.continuousTime.mindelta = 1;
  EXPECT_EQ((Timestamps{10, 20}), timestampsOf(c));
  EXPECT_EQ("c", c.header->name);
  EXPECT_EQ(100u, c.continuousTime.mindelta);
  EXPECT_EQ(2u, source->chunkCount());

  // Nothing to copy from an empty source, but the flags still reach the target.
  qzData<TypeParam> empty(true);
  empty.setFlag(true);
  empty.setEquisampled(true);
  auto fresh = std::make_shared<qzData<TypeParam>>(true);
  // A count of 0 matches the empty source, so the count check passes.
  empty.copyTo(fresh, 0);
  EXPECT_TRUE(fresh->empty());
  EXPECT_TRUE(fresh->flag());
  EXPECT_TRUE(fresh->equisampled());
}

TYPED_TEST(ChunkMoveTest, CopySelectedToCopiesOnlyChunksMarkedSelected) {
  auto source = nodeWithChunks<TypeParam>({{1}, {2}, {3}, {4}});
  source->setFlag(true);
  // Only bit 0x1 selects a chunk: 1 and 3 contain it, 0 and 2 do not, so the first and third
  // chunks are copied.
  const uint32_t statuses[] = {1, 0, 3, 2};
  for (size_t i = 0; i < 4; ++i) source->chunks()[i]->header->status = statuses[i];

  auto target = std::make_shared<qzData<TypeParam>>(true);
  // The count stands for all chunks of the source, not for the selected ones. Two are selected,
  // yet 2 is refused and 4 is right.
  VORLIX_EXPECT_THROW_TEXT(source->copySelectedTo(target, 2), QZAPIException, kCountText);
  source->copySelectedTo(target, 4);
  ASSERT_EQ(2u, target->chunkCount());
  EXPECT_EQ((Timestamps{1}), timestampsOf(*target->chunks()[0]));
  EXPECT_EQ((Timestamps{3}), timestampsOf(*target->chunks()[1]));
  EXPECT_EQ(3u, target->chunks()[1]->header->status);
  EXPECT_NE(source->chunks()[2]->header.get(), target->chunks()[1]->header.get());
  EXPECT_TRUE(target->flag());

  for (const auto& chunk : source->chunks()) chunk->header->status = 0;
  auto untouched = std::make_shared<qzData<TypeParam>>(true);
  // With nothing selected the call still succeeds and hands on the node flag.
  source->copySelectedTo(untouched, 4);
  EXPECT_TRUE(untouched->empty());
  EXPECT_TRUE(untouched->flag());
}

// --- moveFirstChunkData ---

TYPED_TEST(ChunkMoveTest, MoveFirstChunkDataExchangesSamplesAndKeepsMarkedColourAndName) {
  struct Case {
    uint32_t lastStatus;
    uint32_t statusAfter;
    uint32_t colorAfter;
    const char* nameAfter;
  };
  // The first chunk's header: status 0x11 (selected and a module bit), colour 3, name "f".
  const Case cases[] = {
      {6, 0x17, 7, "n"}, {0, 0x11, 3, "f"}, {2, 0x13, 7, "f"}, {4, 0x15, 3, "n"}, {1, 0x11, 3, "f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "target status " << c.lastStatus);
    auto source = nodeWithChunks<TypeParam>({{10, 20}, {30}});
    // Holding the pointer keeps the first chunk alive after the source lets go of it, so the test
    // can look at what it contains afterwards.
    const auto first = source->chunks()[0];
    const auto second = source->chunks()[1].get();
    first->continuousTime = kBusyStatus;
    const auto header = first->header;
    header->status = 0x11;
    header->color = 3;
    header->name = "f";
    header->createdtimestamp = 44;
    // Taken before the move, this address later proves that the sample buffer changed hands
    // without being copied.
    const auto* firstSamples = first->samples.data();

    auto target = nodeWithChunks<TypeParam>({{1}, {5, 6, 7}});
    const auto last = target->chunks()[1];
    last->header->status = c.lastStatus;
    last->header->color = 7;
    last->header->name = "n";

    source->moveFirstChunkData(target);
    ASSERT_EQ(1u, source->chunkCount());
    EXPECT_EQ(second, source->chunks()[0].get());
    ASSERT_EQ(2u, target->chunkCount());
    ASSERT_EQ(last.get(), target->chunks()[1].get());
    EXPECT_EQ(firstSamples, last->samples.data());  // moved, not copied
    EXPECT_EQ((Timestamps{10, 20}), timestampsOf(*last));
    // The samples are swapped: the chunk that left the source now holds the target's former ones.
    EXPECT_EQ((Timestamps{5, 6, 7}), timestampsOf(*first));
    EXPECT_EQ(statusFields(kBusyStatus), statusFields(last->continuousTime));
    // The source's header object itself replaces the target's, so its creation time 44 comes
    // along. Only the protected colour, name and status bits are written into it.
    EXPECT_EQ(header.get(), last->header.get());
    EXPECT_EQ(c.statusAfter, header->status);
    EXPECT_EQ(c.colorAfter, header->color);
    EXPECT_EQ(c.nameAfter, header->name);
    EXPECT_EQ(44u, header->createdtimestamp);
    EXPECT_EQ((Timestamps{1}), timestampsOf(*target->chunks()[0]));
  }
}

TYPED_TEST(ChunkMoveTest, MoveFirstChunkDataWithoutAMatchingPartnerChangesNothing) {
  struct Case {
    const char* name;
    std::vector<Timestamps> source;
    std::shared_ptr<QzNode> target;
  };
  // Unlike the transfers, which throw for a wrong target, this operation quietly does nothing when
  // either side lacks a chunk or the types differ.
  const Case cases[] = {
      {"target without chunks", {{1}}, std::make_shared<qzData<TypeParam>>(true)},
      {"source without chunks", {}, nodeWithChunks<TypeParam>({{2}})},
      {"other type", {{1}}, otherTypeNode<TypeParam>()},
      {"null node", {{1}}, std::make_shared<QzNodeNone>()},
      {"no node", {{1}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = nodeWithChunks<TypeParam>(c.source);
    const uint64_t targetChunks = c.target ? c.target->chunkCount() : 0;
    // The last header can only be asked for when there is a chunk, so targets without one, and the
    // empty pointer, are left out.
    const auto targetHeader = targetChunks != 0 ? c.target->getLastChunkHeader() : nullptr;
    source->moveFirstChunkData(c.target);
    EXPECT_EQ(c.source.size(), source->chunkCount());
    if (c.target) {
      EXPECT_EQ(targetChunks, c.target->chunkCount());
      if (targetHeader) {
        EXPECT_EQ(targetHeader, c.target->getLastChunkHeader());
      }
    }
  }
}

// --- transfer, transferAndClear, transferRecycle ---

TYPED_TEST(ChunkMoveTest, TransferMovesChunkObjectsAndTheCurrentValue) {
  auto source = nodeWithChunks<TypeParam>({{1, 11}, {2}, {3}});
  source->currentValue() = sampleAt<TypeParam>(3);
  const auto objects = chunkObjects(*source);
  // Records the address of each chunk's samples and header besides that of the chunk itself, so
  // that a move can be told from a copy at all three levels.
  std::vector<const void*> storage;
  std::vector<const ChunkHeader*> headers;
  for (const auto& chunk : source->chunks()) {
    storage.push_back(chunk->samples.data());
    headers.push_back(chunk->header.get());
  }
  for (const auto& [name, refused] : refusedTargets<TypeParam>()) {
    SCOPED_TRACE(name);
    const uint64_t before = refused ? refused->chunkCount() : 0;
    VORLIX_EXPECT_THROW_TEXT(source->transfer(refused, 1), QZAPIException, kTypeText);
    EXPECT_EQ(objects, chunkObjects(*source));
    if (refused) {
      EXPECT_EQ(before, refused->chunkCount());
    }
  }

  auto target = nodeWithChunks<TypeParam>({{0}});
  source->transfer(target, 0);  // moves nothing, but hands on the current value
  EXPECT_EQ(3u, source->chunkCount());
  EXPECT_EQ(1u, target->chunkCount());
  EXPECT_EQ(3u, timestampOf(target->currentValue()));

  // Resets the value set by the empty transfer above, so that the 3 found below must come from
  // this second transfer.
  target->currentValue() = sampleAt<TypeParam>(0);
  source->transfer(target, 2);
  ASSERT_EQ(3u, target->chunkCount());
  for (size_t i = 0; i < 2; ++i) {
    // The target's own chunk stays in front, so the moved ones start at index 1 and keep their
    // order.
    const auto& moved = *target->chunks()[i + 1];
    EXPECT_EQ(objects[i], &moved);
    EXPECT_EQ(storage[i], moved.samples.data());
    EXPECT_EQ(headers[i], moved.header.get());
  }
  EXPECT_EQ((Timestamps{1, 11}), timestampsOf(*target->chunks()[1]));
  EXPECT_EQ(3u, timestampOf(target->currentValue()));
  ASSERT_EQ(1u, source->chunkCount());
  EXPECT_EQ(objects[2], source->chunks()[0].get());

  // A shortfall moves what there is and assigns the current value, then refuses.
  source->currentValue() = sampleAt<TypeParam>(4);
  VORLIX_EXPECT_THROW_TEXT(source->transfer(target, 2), QZAPIException, kShortText);
  EXPECT_TRUE(source->empty());
  ASSERT_EQ(4u, target->chunkCount());
  EXPECT_EQ(objects[2], target->chunks()[3].get());
  EXPECT_EQ(4u, timestampOf(target->currentValue()));
  // The current value is copied, not taken: the source still has it after the transfer.
  EXPECT_EQ(4u, timestampOf(source->currentValue()));
}

TYPED_TEST(ChunkMoveTest, TransferAndClearHandsOnEmptiedChunksThatContinueTheTargetsStream) {
  auto source = nodeWithChunks<TypeParam>({{1, 11}, {2}, {3}});
  source->currentValue() = sampleAt<TypeParam>(3);
  std::vector<size_t> capacities;
  std::vector<std::shared_ptr<ChunkHeader>> oldHeaders;
  for (const auto& chunk : source->chunks()) {
    chunk->samples.reserve(64);
    // The capacity is read back because reserve may allocate more than asked. It must be the same
    // after clearing, since keeping the storage is the point of recycling.
    capacities.push_back(chunk->samples.capacity());
    chunk->continuousTime = kBusyStatus;
    chunk->header->name = "old";
    chunk->header->createdtimestamp = 9;
    chunk->header->setFlag(ChunkHeader::kFinished, true);
    // Holding the old headers shows that clearing gives each chunk a new header and leaves the old
    // one as it was. It also keeps their addresses from being reused, which the comparison below
    // depends on.
    oldHeaders.push_back(chunk->header);
  }
  const auto objects = chunkObjects(*source);
  const qzData<TypeParam> sharing(*source);  // shares the chunk objects

  for (const auto& [name, refused] : refusedTargets<TypeParam>()) {
    SCOPED_TRACE(name);
    VORLIX_EXPECT_THROW_TEXT(source->transferAndClear(refused, 1), QZAPIException, kTypeText);
    EXPECT_EQ(objects, chunkObjects(*source));
    EXPECT_EQ((Timestamps{1, 11}), timestampsOf(*source->chunks()[0]));
  }

  auto target = nodeWithChunks<TypeParam>({{0}});
  // The recycled chunks must follow on from the target's last chunk. Of these four fields,
  // fillGaps and lastTimestamp are carried on, while mindelta and dataloss describe the old chunk
  // and must not be.
  ContinuousTime& targetStatus = target->lastDataChunk().continuousTime;
  targetStatus.fillGaps = true;
  targetStatus.lastTimestamp = 500;
  targetStatus.mindelta = 9;
  targetStatus.dataloss = true;
  target->currentValue() = sampleAt<TypeParam>(8);

  source->transferAndClear(target, 2);
  ASSERT_EQ(3u, target->chunkCount());
  // The expected status: default values except for the two that continue the target's stream.
  // Nothing of the source's busy status may be left.
  ContinuousTime continued;
  continued.fillGaps = true;
  continued.lastTimestamp = 500;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& chunk = *target->chunks()[i + 1];
    EXPECT_EQ(objects[i], &chunk);
    EXPECT_TRUE(chunk.samples.empty());
    EXPECT_EQ(capacities[i], chunk.samples.capacity());
    EXPECT_EQ(statusFields(continued), statusFields(chunk.continuousTime));
    EXPECT_NE(oldHeaders[i].get(), chunk.header.get());
    EXPECT_EQ(0u, chunk.header->createdtimestamp);
    EXPECT_FALSE(chunk.header->isFinished());
    EXPECT_EQ("", chunk.header->name);
    EXPECT_EQ("old", oldHeaders[i]->name);  // whoever holds the old header keeps it
  }
  // The chunks were emptied in place: the node sharing them sees that too.
  EXPECT_TRUE(sharing.chunks()[0]->samples.empty());
  // The third chunk was not part of the transfer, so it keeps its sample.
  EXPECT_EQ((Timestamps{3}), timestampsOf(*sharing.chunks()[2]));
  // In contrast to transfer, the current values stay where they were: 3 in the source and 8 in the
  // target.
  EXPECT_EQ(3u, timestampOf(source->currentValue()));
  EXPECT_EQ(8u, timestampOf(target->currentValue()));

  // A target without chunks: the recycled chunks carry a zero status block.
  auto bare = std::make_shared<qzData<TypeParam>>(true);
  // One chunk is left for a request of two. It is still moved and cleared before the call throws.
  VORLIX_EXPECT_THROW_TEXT(source->transferAndClear(bare, 2), QZAPIException, kShortText);
  EXPECT_TRUE(source->empty());
  ASSERT_EQ(1u, bare->chunkCount());
  EXPECT_EQ(objects[2], bare->chunks()[0].get());
  EXPECT_TRUE(bare->chunks()[0]->samples.empty());
  EXPECT_EQ(statusFields(ContinuousTime{}), statusFields(bare->chunks()[0]->continuousTime));
}

TYPED_TEST(ChunkMoveTest, TransferRecycleRecyclesWhatThereIsAndGrowsTheRest) {
  struct Case {
    size_t sourceChunks;
    uint64_t n;
    bool targetHasChunk;
  };
  // A shortage is no error here: with 1 chunk and n = 3, one is recycled and two are new. A count
  // of 0 changes nothing, and the last case has no chunk in the target whose stream could be
  // continued.
  const Case cases[] = {{5, 2, true}, {1, 3, true}, {0, 2, true}, {3, 0, true}, {2, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sourceChunks << " chunks, n = " << c.n
                                      << (c.targetHasChunk ? "" : ", target without chunks"));
    auto source = nodeWithChunks<TypeParam>(std::vector<Timestamps>(c.sourceChunks, Timestamps{1, 2}));
    source->currentValue() = sampleAt<TypeParam>(6);
    for (const auto& chunk : source->chunks()) {
      chunk->samples.reserve(50);
      chunk->continuousTime = kBusyStatus;
      chunk->header->createdtimestamp = 9;
    }
    const auto objects = chunkObjects(*source);
    // The first min(n, source chunks) new entries of the target are recycled objects, and those
    // after them are freshly made.
    const size_t recycled = std::min<size_t>(c.n, c.sourceChunks);

    auto target =
        nodeWithChunks<TypeParam>(c.targetHasChunk ? std::vector<Timestamps>{{0}} : std::vector<Timestamps>{});
    ContinuousTime continued;
    if (c.targetHasChunk) {
      auto& status = target->lastDataChunk().continuousTime;
      // The throw setting and the last timestamp are expected in every added chunk, recycled or
      // new; mindelta is set to show that it is not passed on.
      status.throwOnSampleLoss = true;
      status.lastTimestamp = 700;
      status.mindelta = 4;
      continued.throwOnSampleLoss = true;
      continued.lastTimestamp = 700;
    }
    target->currentValue() = sampleAt<TypeParam>(8);
    const size_t before = target->chunkCount();

    source->transferRecycle(target, c.n);
    ASSERT_EQ(before + c.n, target->chunkCount());
    for (size_t i = 0; i < c.n; ++i) {
      SCOPED_TRACE(i);
      const auto& chunk = *target->chunks()[before + i];
      if (i < recycled) {
        EXPECT_EQ(objects[i], &chunk);
        // A recycled chunk is told from a new one by its storage: at least the 50 samples reserved
        // above against none at all.
        EXPECT_GE(chunk.samples.capacity(), 50u);  // storage kept
      } else {
        EXPECT_EQ(0u, chunk.samples.capacity());  // grown
      }
      EXPECT_TRUE(chunk.samples.empty());
      EXPECT_EQ(statusFields(continued), statusFields(chunk.continuousTime));
      EXPECT_EQ(0u, chunk.header->createdtimestamp);
      EXPECT_FALSE(chunk.header->isFinished());
    }
    // What the source keeps is its tail, in the old order and with its samples untouched.
    ASSERT_EQ(c.sourceChunks - recycled, source->chunkCount());
    for (size_t i = 0; i < source->chunkCount(); ++i) {
      EXPECT_EQ(objects[recycled + i], source->chunks()[i].get());
      EXPECT_EQ((Timestamps{1, 2}), timestampsOf(*source->chunks()[i]));
    }
    EXPECT_EQ(6u, timestampOf(source->currentValue()));
    EXPECT_EQ(8u, timestampOf(target->currentValue()));
  }

  auto source = nodeWithChunks<TypeParam>({{1}, {2}});
  for (const auto& [name, refused] : refusedTargets<TypeParam>()) {
    SCOPED_TRACE(name);
    const uint64_t before = refused ? refused->chunkCount() : 0;
    VORLIX_EXPECT_THROW_TEXT(source->transferRecycle(refused, 1), QZAPIException, kTypeText);
    EXPECT_EQ(2u, source->chunkCount());
    if (refused) {
      EXPECT_EQ(before, refused->chunkCount());
    }
  }
}

// --- extractAll ---

TYPED_TEST(ChunkMoveTest, ExtractAllHandsTheChunkObjectsToANewNode) {
  constexpr bool kVector = detail::kIsVector<TypeParam>;
  auto node = nodeWithChunks<TypeParam>({{1, 2}, {3}}, false);
  node->setTimeBase(0.25);
  node->setPath("/dev3/x");
  node->setFlag(true);
  node->setEquisampled(true);
  node->currentValue() = sampleAt<TypeParam>(5);
  // The gap detector's state has to travel with the chunks, so it is given values that are easy to
  // recognise in the new node.
  node->gapDetector().lastTimestamp = 42;
  node->gapDetector().hasLastTimestamp = true;
  const auto objects = chunkObjects(*node);
  const auto* storage = node->chunks()[0]->samples.data();

  auto [extracted, complete] = node->extractAll();
  // A vector node whose current value holds no element keeps it for the blocks
  // still to come.
  EXPECT_EQ(!kVector, complete);
  auto* taken = dynamic_cast<qzData<TypeParam>*>(extracted.get());
  ASSERT_NE(nullptr, taken);
  EXPECT_EQ(objects, chunkObjects(*taken));
  EXPECT_EQ(storage, taken->chunks()[0]->samples.data());
  EXPECT_EQ(0.25, taken->timeBase());
  EXPECT_EQ("/dev3/x", taken->path());
  EXPECT_TRUE(taken->flag());
  EXPECT_TRUE(taken->equisampled());
  EXPECT_FALSE(taken->timestamped());
  // For vector types the extracted node gets no current value and reads 0. For the others it gets
  // a copy, and the node itself still reads 5 in both cases.
  EXPECT_EQ(kVector ? 0u : 5u, timestampOf(taken->currentValue()));
  EXPECT_EQ(42u, taken->gapDetector().lastTimestamp);
  EXPECT_TRUE(taken->gapDetector().hasLastTimestamp);
  EXPECT_TRUE(node->empty());
  EXPECT_EQ(5u, timestampOf(node->currentValue()));

  // A node that is already empty can be extracted again: the result is a node without chunks, and
  // the second value follows the same rule as before.
  auto [again, againComplete] = node->extractAll();
  EXPECT_EQ(!kVector, againComplete);
  EXPECT_TRUE(again->empty());
}


TEST(ExtractAll, AVectorUnderReassemblyStaysWithTheNode) {
  qzData<CoreVectorData> node(true);
  node.setChunkCount(1);
  // The first block brings 6 of the vector's 10 elements. Until the rest arrives the current value
  // reports no elements, which is how extractAll recognises an unfinished vector.
  vectorBlockEvent(0, 10, 0, 6).appendTo(node);
  ASSERT_EQ(0u, node.currentValue().elementCount());

  auto [extracted, complete] = node.extractAll();
  EXPECT_FALSE(complete);
  EXPECT_EQ(1u, extracted->chunkCount());
  EXPECT_TRUE(node.empty());
  // The rest of the transfer completes the vector begun before the extraction.
  vectorBlockEvent(1, 10, 6, 4).appendTo(node);
  ASSERT_EQ(1u, node.chunkCount());
  ASSERT_EQ(1u, node.lastDataChunk().samples.size());
  EXPECT_EQ(10u, node.lastDataChunk().samples[0].elementCount());

  // A current value that holds elements goes with the chunks.
  node.currentValue() = node.lastDataChunk().samples[0];
  auto [full, fullComplete] = node.extractAll();
  EXPECT_TRUE(fullComplete);
  auto* taken = dynamic_cast<qzData<CoreVectorData>*>(full.get());
  ASSERT_NE(nullptr, taken);
  // Both nodes point at the same elements: handing over the value shares the buffer and does not
  // copy it.
  EXPECT_EQ(node.currentValue().data(), taken->currentValue().data());
}

// --- removing chunks ---

// Chunk i holds one sample at timestamp i, so the survivors name themselves.
template <class T>
std::shared_ptr<qzData<T>> numberedChunks(size_t n) {
  std::vector<Timestamps> chunks;
  for (size_t i = 0; i < n; ++i) chunks.push_back({i});
  return nodeWithChunks<T>(chunks);
}

// Lists the remaining chunks by the timestamp of their first sample. An empty chunk is reported as
// 99, a number no test reaches, so it fails the comparison instead of causing a read past the end.
template <class T>
Timestamps survivors(const qzData<T>& node) {
  Timestamps result;
  for (const auto& chunk : node.chunks()) {
    result.push_back(chunk->samples.empty() ? 99 : timestampOf(chunk->samples[0]));
  }
  return result;
}

TYPED_TEST(ChunkMoveTest, RemoveChunkTakesTheFirstChunkCreatedAtTheTimestamp) {
  struct Case {
    Timestamps created;
    uint64_t t;
    bool newest;
    Timestamps remaining;
  };
  // The result is true only when the chunk removed was the newest. False therefore covers both an
  // older chunk removed and none found. With 10, 30, 30 and time 30, the middle chunk goes because
  // it is the first match, and the result is false.
  const Case cases[] = {
      {{10, 20, 30}, 30, true, {0, 1}},
      {{10, 20, 30}, 10, false, {1, 2}},
      {{10, 20, 30}, 25, false, {0, 1, 2}},
      {{10, 10, 30}, 10, false, {1, 2}},
      {{10, 30, 30}, 30, false, {0, 2}},
      {{0, 0}, 0, false, {1}},
      {{7}, 7, true, {}},
      {{}, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "t = " << c.t << ", " << c.created.size() << " chunks");
    auto node = numberedChunks<TypeParam>(c.created.size());
    for (size_t i = 0; i < c.created.size(); ++i) node->chunks()[i]->header->createdtimestamp = c.created[i];
    EXPECT_EQ(c.newest, node->removeChunk(c.t));
    EXPECT_EQ(c.remaining, survivors(*node));
  }

  // A second call finds the next chunk of the same time; a removed chunk held
  // elsewhere keeps its samples and header.
  auto node = numberedChunks<TypeParam>(3);
  node->chunks()[0]->header->createdtimestamp = 10;
  node->chunks()[1]->header->createdtimestamp = 10;
  const auto held = node->chunks()[0];
  held->header->name = "held";
  EXPECT_FALSE(node->removeChunk(10));
  EXPECT_FALSE(node->removeChunk(10));
  EXPECT_EQ((Timestamps{2}), survivors(*node));
  EXPECT_EQ((Timestamps{0}), timestampsOf(*held));
  EXPECT_EQ("held", held->header->name);
}

TYPED_TEST(ChunkMoveTest, RemoveEmptyAndUnfinishedChunks) {
  struct EmptyCase {
    std::vector<size_t> sizes;
    Timestamps remaining;
  };
  const EmptyCase emptyCases[] = {{{3, 0, 5, 0}, {0, 2}}, {{0, 0}, {}}, {{}, {}}, {{2, 1}, {0, 1}}};
  for (const EmptyCase& c : emptyCases) {
    auto node = numberedChunks<TypeParam>(c.sizes.size());
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      // Chunks that grow are filled with samples of their own number, so the first timestamp still
      // names the chunk. Size 0 empties it.
      node->chunks()[i]->samples.resize(c.sizes[i], sampleAt<TypeParam>(i));
    }
    node->removeEmptyChunks();
    EXPECT_EQ(c.remaining, survivors(*node)) << c.sizes.size() << " chunks";
  }

  struct UnfinishedCase {
    std::vector<bool> finished;
    Timestamps remaining;
  };
  // Only the newest chunk is examined. In the first case chunk 2 goes, but chunk 1 stays although
  // it is unfinished too; in the second the newest is finished, so nothing is removed.
  const UnfinishedCase unfinishedCases[] = {
      {{true, false, false}, {0, 1}}, {{false, false, true}, {0, 1, 2}}, {{}, {}}, {{false}, {}}};
  for (const UnfinishedCase& c : unfinishedCases) {
    auto node = numberedChunks<TypeParam>(c.finished.size());
    for (size_t i = 0; i < c.finished.size(); ++i) {
      node->chunks()[i]->header->setFlag(ChunkHeader::kFinished, c.finished[i]);
    }
    node->removeUnfinishedChunks();
    EXPECT_EQ(c.remaining, survivors(*node)) << c.finished.size() << " chunks";
  }
}

// --- last-chunk settings ---

TYPED_TEST(ChunkMoveTest, LastChunkSettingsChangeOnlyTheNewestChunk) {
  // One header set on the nodes of a result is shared by all of them.
  auto header = std::make_shared<ChunkHeader>(40, "result");
  auto a = nodeWithChunks<TypeParam>({{1}, {2}});
  auto b = nodeWithChunks<TypeParam>({{3}});
  auto other = nodeWithChunks<CoreDouble>({{4}});
  // The nodes have different sample types, so they are reached through their common base. All of
  // them then hold the same header object, and marking it finished once shows in each.
  for (QzNode* node : std::initializer_list<QzNode*>{a.get(), b.get(), other.get()}) node->setLastChunkHeader(header);
  header->setFlag(ChunkHeader::kFinished, true);
  EXPECT_TRUE(b->getLastChunkHeader()->isFinished());
  EXPECT_EQ(header, other->getLastChunkHeader());
  // The older chunk keeps a header of its own.
  EXPECT_NE(header, a->getChunkHeader(0));

  // Changes the stream's last timestamp only. The sample at 2 stays, and so does the changed time
  // 40 in the shared header.
  a->setLastChunkTimestamp(900);
  EXPECT_EQ(900u, a->lastChunkTimestamp());
  EXPECT_EQ((Timestamps{2}), timestampsOf(a->lastDataChunk()));
  EXPECT_EQ(40u, header->changedtimestamp);

  a->setLastContinuousTime(kBusyStatus);
  EXPECT_EQ(statusFields(kBusyStatus), statusFields(a->lastDataChunk().continuousTime));
  EXPECT_EQ(statusFields(ContinuousTime{}), statusFields(a->chunks()[0]->continuousTime));

  // An empty header pointer is stored as such; a copy of that chunk gets a new
  // default header.
  a->setLastChunkHeader(nullptr);
  EXPECT_EQ(nullptr, a->getLastChunkHeader());
  auto copy = std::make_shared<qzData<TypeParam>>(true);
  a->copyTo(copy, 2);
  ASSERT_NE(nullptr, copy->getLastChunkHeader());
  EXPECT_EQ(0u, copy->getLastChunkHeader()->createdtimestamp);
}

TYPED_TEST(ChunkMoveTest, AChunkWithoutHeaderIsNeitherSelectedNorFinishedNorFound) {
  auto node = nodeWithChunks<TypeParam>({{1}, {2}});
  // A chunk can be without a header, so operations that read status, flags or creation time have
  // to test the pointer first. The steps below go through them one by one.
  node->setLastChunkHeader(nullptr);
  auto target = std::make_shared<qzData<TypeParam>>(true);
  node->copySelectedTo(target, 2);
  EXPECT_TRUE(target->empty());
  EXPECT_FALSE(node->removeChunk(0));  // the first chunk, created at 0
  EXPECT_FALSE(node->removeChunk(0));  // the chunk without header is not found
  EXPECT_EQ(1u, node->chunkCount());

  auto marked = nodeWithChunks<TypeParam>({{5}});
  auto headerless = nodeWithChunks<TypeParam>({{6}});
  headerless->setLastChunkHeader(nullptr);
  headerless->moveFirstChunkData(marked);  // the source's chunk has no header
  // The header is taken over as it is, so a missing one replaces the target's.
  EXPECT_EQ(nullptr, marked->getLastChunkHeader());
  auto source = nodeWithChunks<TypeParam>({{7}});
  // Without a header the target has no colour or name to protect, so the source's header arrives
  // unchanged.
  source->moveFirstChunkData(marked);  // the target's chunk has no header
  ASSERT_NE(nullptr, marked->getLastChunkHeader());
  EXPECT_EQ((Timestamps{7}), timestampsOf(marked->lastDataChunk()));

  auto unfinished = nodeWithChunks<TypeParam>({{8}});
  unfinished->setLastChunkHeader(nullptr);
  // A newest chunk without a header counts as unfinished and is removed.
  unfinished->removeUnfinishedChunks();
  EXPECT_TRUE(unfinished->empty());
}

// --- shiftBuffer ---

TYPED_TEST(ChunkMoveTest, ShiftBufferRecyclesTheOldestChunkAndShrinksItsStorage) {
  struct Case {
    size_t capacity, lastCount, capacityAfter;
  };
  // The limits are those of shrinkBuffer, with the newest chunk's sample count as the wanted size:
  // the storage is cut when it is more than twice that count and the count is above 20. So 43 for
  // 21 becomes 21, while 42 for 21 and 1000 for 20 stay.
  const Case cases[] = {{1000, 100, 100}, {1000, 500, 1000}, {1000, 20, 1000}, {43, 21, 21}, {42, 21, 42}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", last chunk " << c.lastCount);
    auto node = nodeWithChunks<TypeParam>({{1}, {2}, {}});
    const auto objects = chunkObjects(*node);
    const auto* middleStorage = node->chunks()[1]->samples.data();
    auto& oldest = *node->chunks()[0];
    oldest.samples.reserve(c.capacity);
    oldest.continuousTime = kBusyStatus;
    oldest.header->name = "oldest";
    auto& last = *node->chunks()[2];
    last.samples.resize(c.lastCount, sampleAt<TypeParam>(3));
    // Detection, throwing and the last timestamp 500 must reach the recycled chunk; mindelta,
    // dataloss and the trigger must not.
    last.continuousTime = ContinuousTime{true, false, true, 7, false, true, false, false, false, 4, 500};
    const auto* lastStorage = last.samples.data();

    node->shiftBuffer();
    // The oldest object moves to the end and the other two step forward. Their sample buffers keep
    // their addresses, so shifting copies no samples.
    EXPECT_EQ((std::vector{objects[1], objects[2], objects[0]}), chunkObjects(*node));
    EXPECT_EQ(middleStorage, node->chunks()[0]->samples.data());
    EXPECT_EQ(lastStorage, node->chunks()[1]->samples.data());
    EXPECT_TRUE(oldest.samples.empty());
    EXPECT_EQ(c.capacityAfter, oldest.samples.capacity());
    EXPECT_EQ("", oldest.header->name);
    ContinuousTime continued;
    continued.detectSampleLoss = true;
    continued.throwOnSampleLoss = true;
    continued.lastTimestamp = 500;
    EXPECT_EQ(statusFields(continued), statusFields(oldest.continuousTime));
  }

  // A single chunk cannot be recycled behind itself: the shift is refused and
  // the node keeps its chunk with its samples.
  auto single = nodeWithChunks<TypeParam>({{1, 2}});
  // Holds the chunk so that its samples can be checked even if the node had let go of it.
  const auto only = single->chunks()[0];
  VORLIX_EXPECT_THROW_TEXT(single->shiftBuffer(), QZAPIException, "Accessing last data chunk on empty data.");
  ASSERT_EQ(1u, single->chunkCount());
  EXPECT_EQ(only, single->chunks()[0]);
  EXPECT_EQ(2u, only->samples.size());
}

}  // namespace
}  // namespace vorlix
