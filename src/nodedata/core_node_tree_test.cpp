/*
 * Runs the tree functions on small hand-built trees, where nodeWithChunks turns lists of
 * timestamps into chunks. The checks compare paths, chunk counts and timestamps, and use chunk
 * addresses to tell a chunk that was handed over from one that was copied. The failure tests also
 * pin down what a throw leaves behind, since the tree functions work node by node and undo
 * nothing.
 */
#include "nodedata/core_node_tree.h"

#include <gtest/gtest.h>

#include "foundation/qz_exception.h"
#include "nodedata/qz_data.h"
#include "nodedata/testsupport/node_test_util.h"

namespace vorlix {
namespace {

using testing::nodeWithChunks;
using testing::timestampsOf;
using Timestamps = std::vector<uint64_t>;

// Gives typed access to a node that stays owned by the shared pointer, so the reference lasts only
// as long as the node. A wrong element type throws and fails the test instead of dereferencing
// null.
template <class T>
qzData<T>& as(const std::shared_ptr<QzNode>& node) {
  auto* typed = dynamic_cast<qzData<T>*>(node.get());
  if (typed == nullptr) throw std::logic_error("unexpected node type");
  return *typed;
}

// The paths come out in map order, so comparing the result checks the order as well as the set of
// paths.
std::vector<std::string> keys(const CoreNodeTree& tree) {
  std::vector<std::string> result;
  for (const auto& entry : tree) result.push_back(entry.first);
  return result;
}

// The tree functions walk two trees side by side and depend on this order. 'D' (0x44) sorts before
// 'd' (0x64), a prefix such as /dev1/a before /dev1/a/b, and '/' (0x2F) before '0' (0x30), which
// puts /dev1/x before /dev10/x.
TEST(CoreNodeTree, KeysAreInByteOrder) {
  CoreNodeTree tree;
  for (const char* path : {"/dev10/x", "/dev1/x", "/dev1/a/b", "/dev1/a", "/dev1/b", "/Dev1/x"}) {
    tree[path] = std::make_shared<QzNodeNone>();
  }
  EXPECT_EQ((std::vector<std::string>{"/Dev1/x", "/dev1/a", "/dev1/a/b", "/dev1/b", "/dev1/x", "/dev10/x"}),
            keys(tree));
  EXPECT_EQ(0u, nodeTreeChunkCount(CoreNodeTree{}));
}

TEST(CoreNodeTree, CopyIntoAnEmptyTreeMakesIndependentCopies) {
  CoreNodeTree source;
  auto demod = nodeWithChunks<CoreDemodSample>({{1, 2}, {3}});
  demod->setTimeBase(0.5);
  demod->setEquisampled(true);
  demod->setFlag(true);
  demod->chunks()[0]->header->name = "first";
  source["/dev1/demods/0/sample"] = demod;
  // The false argument shows up as timestamped() being false, which is checked on the copy further
  // down.
  source["/dev1/text"] = nodeWithChunks<std::string>({{7}, {8}}, false);
  CoreNodeTree target;
  copyNodeTree(source, target);

  ASSERT_EQ(keys(source), keys(target));
  auto& copy = as<CoreDemodSample>(target["/dev1/demods/0/sample"]);
  EXPECT_EQ(0.5, copy.timeBase());
  EXPECT_TRUE(copy.equisampled());
  EXPECT_TRUE(copy.flag());
  ASSERT_EQ(2u, copy.chunkCount());
  EXPECT_EQ((Timestamps{1, 2}), timestampsOf(*copy.chunks()[0]));
  // Distinct addresses alone would still allow a shared header, so the name is changed in the copy
  // and read back from the source.
  EXPECT_NE(demod->chunks()[0].get(), copy.chunks()[0].get());
  copy.chunks()[0]->header->name = "changed";
  EXPECT_EQ("first", demod->chunks()[0]->header->name);
  EXPECT_FALSE(as<std::string>(target["/dev1/text"]).timestamped());
  EXPECT_EQ(2u, demod->chunkCount());
}

// The source has two chunks per node, so n is 2. /a is grown before the first source path and /z
// after the last, both from 1 to 3; /m is created empty and ends with 2; /n keeps its own chunk
// and gains two.
TEST(CoreNodeTree, CopyGrowsTargetNodesThatTheSourceLacks) {
  CoreNodeTree source;
  source["/m"] = nodeWithChunks<CoreDouble>({{1}, {2}});
  source["/n"] = nodeWithChunks<CoreDouble>({{3}, {4}});
  CoreNodeTree target;
  target["/a"] = nodeWithChunks<CoreDouble>({{5}});
  target["/z"] = nodeWithChunks<CoreInteger>({{6}});
  target["/n"] = nodeWithChunks<CoreDouble>({{9}});
  copyNodeTree(source, target);
  EXPECT_EQ(3u, target["/a"]->chunkCount());
  EXPECT_EQ(3u, target["/z"]->chunkCount());
  EXPECT_EQ(2u, target["/m"]->chunkCount());
  ASSERT_EQ(3u, target["/n"]->chunkCount());
  // Index 0 is still the target's own chunk and index 2 the source's second, so copies are
  // appended behind existing chunks in source order.
  EXPECT_EQ((Timestamps{9}), timestampsOf(*as<CoreDouble>(target["/n"]).chunks()[0]));
  EXPECT_EQ((Timestamps{4}), timestampsOf(*as<CoreDouble>(target["/n"]).chunks()[2]));
}

// The count is taken from the first node, here 2. /a is already copied and /b already inserted as
// an empty clone when the three chunks of /b make copyTo throw, hence the counts 2 and 0
// afterwards.
TEST(CoreNodeTree, CopyFailsAtTheFirstNodeWithAnotherChunkCount) {
  CoreNodeTree source;
  source["/a"] = nodeWithChunks<CoreDouble>({{1}, {2}});
  source["/b"] = nodeWithChunks<CoreDouble>({{1}, {2}, {3}});
  CoreNodeTree target;
  VORLIX_EXPECT_THROW_TEXT(copyNodeTree(source, target), QZAPIException,
                           "Not enough or too many chunks available to copy.");
  EXPECT_EQ(2u, target["/a"]->chunkCount());
  ASSERT_EQ(1u, target.count("/b"));
  EXPECT_EQ(0u, target["/b"]->chunkCount());
}

TEST(CoreNodeTree, TransferMovesTheOldestChunks) {
  CoreNodeTree source;
  auto node = nodeWithChunks<CoreDouble>({{1}, {2}, {3}});
  // Kept only for comparison: finding the same address in the target shows that the chunk object
  // itself moved.
  auto* first = node->chunks()[0].get();
  source["/dev1/m"] = node;
  CoreNodeTree target;
  target["/dev1/a"] = nodeWithChunks<CoreDouble>({{4}});  // grown
  target["/dev1/b"] = std::make_shared<qzData<CoreDouble>>(true);  // removed: no chunk
  target["/dev1/z"] = std::make_shared<qzData<CoreDouble>>(true);  // removed: no chunk
  transferNodeTree(source, target, 1);
  EXPECT_EQ((std::vector<std::string>{"/dev1/a", "/dev1/m"}), keys(target));
  EXPECT_EQ(2u, target["/dev1/a"]->chunkCount());
  ASSERT_EQ(1u, target["/dev1/m"]->chunkCount());
  EXPECT_EQ(first, as<CoreDouble>(target["/dev1/m"]).chunks()[0].get());
  EXPECT_EQ(2u, source["/dev1/m"]->chunkCount());
}

// Two chunks are asked for and one exists. It is moved before the exception, so the target holds
// it while the source keeps its path with an empty node.
TEST(CoreNodeTree, TransferReportsTooFewChunksAfterMovingThem) {
  CoreNodeTree source;
  source["/m"] = nodeWithChunks<CoreDouble>({{1}});
  CoreNodeTree target;
  VORLIX_EXPECT_THROW_TEXT(transferNodeTree(source, target, 2), QZAPIException,
                           "Not enough chunks available to transfer.");
  EXPECT_EQ(1u, target["/m"]->chunkCount());
  EXPECT_EQ(1u, source.count("/m"));
  EXPECT_TRUE(source["/m"]->empty());

  CoreNodeTree mismatched;
  mismatched["/m"] = nodeWithChunks<CoreInteger>({{1}});
  // The transfer above emptied the old node; a fresh chunk leaves the element type as the only
  // obstacle.
  source["/m"] = nodeWithChunks<CoreDouble>({{1}});
  VORLIX_EXPECT_THROW_TEXT(transferNodeTree(source, mismatched, 1), QZAPIException,
                           "Nodes of different types cannot be transferred.");
}

// Recycling hands the same chunk objects over emptied; target nodes past the
// last source path are left alone, unlike a transfer.
TEST(CoreNodeTree, RecycleEmptiesChunksAndLeavesTrailingTargets) {
  CoreNodeTree source;
  source["/dev1/m"] = nodeWithChunks<CoreDouble>({{1, 2}, {3}});
  const auto* first = as<CoreDouble>(source["/dev1/m"]).chunks()[0].get();
  CoreNodeTree target;
  target["/dev1/a"] = nodeWithChunks<CoreDouble>({{4}});           // grown
  target["/dev1/b"] = std::make_shared<qzData<CoreDouble>>(true);  // removed: no chunk
  target["/dev1/z"] = std::make_shared<qzData<CoreDouble>>(true);  // kept: after the last source path
  recycleNodeTree(source, target, 1);
  EXPECT_EQ((std::vector<std::string>{"/dev1/a", "/dev1/m", "/dev1/z"}), keys(target));
  EXPECT_EQ(2u, target["/dev1/a"]->chunkCount());
  ASSERT_EQ(1u, target["/dev1/m"]->chunkCount());
  EXPECT_EQ(first, as<CoreDouble>(target["/dev1/m"]).chunks()[0].get());
  // The chunk held timestamps 1 and 2 in the source, so an empty one here shows it was cleared on
  // the way.
  EXPECT_TRUE(target["/dev1/m"]->allChunksEmpty());
  EXPECT_EQ(1u, source["/dev1/m"]->chunkCount());

  // The source still has its {3} chunk, so one chunk is available and the type mismatch is what
  // throws.
  CoreNodeTree mismatched;
  mismatched["/dev1/m"] = nodeWithChunks<CoreInteger>({{1}});
  VORLIX_EXPECT_THROW_TEXT(recycleNodeTree(source, mismatched, 1), QZAPIException,
                           "Nodes of different types cannot be transferred.");
}

TEST(CoreNodeTree, GrowAndShiftEveryNode) {
  CoreNodeTree tree;
  growNodeTree(tree);
  shiftNodeTree(tree);
  EXPECT_TRUE(tree.empty());

  tree["/a"] = nodeWithChunks<CoreDouble>({{1}});
  tree["/b"] = nodeWithChunks<CoreDemodSample>({{2}});
  // Set apart from the sample timestamp 1, so that reading 10 after growing shows the new chunk
  // continuing from this value.
  as<CoreDouble>(tree["/a"]).lastDataChunk().continuousTime.lastTimestamp = 10;
  growNodeTree(tree);
  EXPECT_EQ(2u, nodeTreeChunkCount(tree));
  EXPECT_EQ(2u, tree["/b"]->chunkCount());
  EXPECT_EQ(10u, tree["/a"]->lastChunkTimestamp());

  // With two chunks, a shift takes the one at index 0 to index 1, and the count stays at 2.
  auto* oldest = as<CoreDouble>(tree["/a"]).chunks()[0].get();
  shiftNodeTree(tree);
  EXPECT_EQ(2u, tree["/a"]->chunkCount());
  EXPECT_EQ(oldest, as<CoreDouble>(tree["/a"]).chunks()[1].get());
  EXPECT_TRUE(tree["/a"]->allChunksEmpty());

  // /c sorts last, so growNodeTree has already grown /a and /b when this node throws.
  tree["/c"] = std::make_shared<QzNodeNone>();
  VORLIX_EXPECT_THROW_TEXT(growNodeTree(tree), QZException, "qzNodeNone cannot grow.");
}

}  // namespace
}  // namespace vorlix
