/*
 * Checks how node paths are cut into branch steps and how trees grow, store nodes and refuse
 * access along those steps. A test addresses an element through branch() or the call operator,
 * stores a node there with set_value, and reads the result back through fields(), children(),
 * value() or get_value(). Addressing alone already changes a tree, so the order of calls within a
 * test matters. Expected failures name both the exception type and the message text, so rewording
 * a message in the tree code has to be repeated here.
 */
#include "nodedata/mat_tree.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"
#include "foundation/testsupport/log_messages.h"
#include "nodedata/qz_data.h"

namespace vorlix {
namespace {

using SharedTree = mattree<std::shared_ptr<QzNode>>;
using OwnedTree = mattree<std::unique_ptr<QzNode>>;
using Children = std::vector<std::pair<std::string, uint64_t>>;

constexpr const char* kMissingBranch = "Field does not exist. Access to a non-existent branch of the tree.";
constexpr const char* kEmptyField = "Empty field. Tried to read from an empty field.";

std::shared_ptr<QzNode> nodeWithValue(double value) {
  return std::make_shared<qzData<CoreDouble>>(true, CoreDouble{1, value});
}

// Reads the last sample of the last chunk. The cast is unchecked, so the node must hold CoreDouble
// data, and it needs a chunk with at least one sample because back() on an empty container is
// undefined.
double valueOf(const std::shared_ptr<QzNode>& node) {
  return static_cast<const qzData<CoreDouble>&>(*node).chunks().back()->samples.back().value;
}

TEST(PathToBranch, CutsPathsIntoSteps) {
  struct Case {
    const char* path;
    bool numeric;
    bool dots;
    MatTreeBranch expected;
  };
  // In the third row the 0 waits for "enables" and becomes its index, while the 3 has no level
  // after it and so ends up in an added step "value" with index 3. In the first row the same kind
  // of level stays a field named "0".
  const Case cases[] = {
      {"/dev1/demods/0/sample", false, false, {{"dev1", 0}, {"demods", 0}, {"0", 0}, {"sample", 0}}},
      {"/dev1/demods/1/sample", true, true, {{"dev1", 0}, {"demods", 0}, {"sample", 1}}},
      {"/dev1/sigouts/0/enables/3", true, true, {{"dev1", 0}, {"sigouts", 0}, {"enables", 0}, {"value", 3}}},
      {"/dev1/a.b", true, true, {{"dev1", 0}, {"a_b", 0}}},
      {"/dev1/a.b", false, false, {{"dev1", 0}, {"a.b", 0}}},
      // A second number in a row replaces the first.
      {"/a/1/2/b", true, false, {{"a", 0}, {"b", 2}}},
      {"dev1//demods/", false, false, {{"dev1", 0}, {"demods", 0}}},
      {"/", false, false, {}},
      {"", true, true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, pathToBranch(c.path, c.numeric, c.dots)) << c.path;
  }
}

TEST(PathToBranch, RefusesIndicesBeyond32Bits) {
  // 4294967295 is 2^32 - 1, the last index accepted; the next number must throw, not wrap to 0.
  EXPECT_EQ((MatTreeBranch{{"a", 4294967295u}}), pathToBranch("/4294967295/a", true, false));
  VORLIX_EXPECT_THROW_TEXT(pathToBranch("/4294967296/a", true, false), std::out_of_range,
                           "stoul argument out of range");
  // This number does not fit into 64 bits either, yet callers see the same exception and text as
  // just past the 32-bit limit.
  VORLIX_EXPECT_THROW_TEXT(pathToBranch("/a/99999999999999999999999", true, false), std::out_of_range,
                           "stoul argument out of range");
  // Without numeric indices a long number is a name like any other.
  EXPECT_EQ(1u, pathToBranch("/99999999999999999999999", false, false).size());
}

TEST(MatTree, FieldsFollowNaturalOrderAndKeepNamesThatCompareEqual) {
  SharedTree root;
  // "07" and "7" have the same numeric value, so only the byte-wise tie-break keeps both; '0'
  // sorts before '7', which puts "07" first.
  for (const char* name : {"dev10", "dev2", "sample", "demods", "07", "7"}) root(name, 0).set_value(nodeWithValue(1));
  EXPECT_EQ((Children{{"07", 1}, {"7", 1}, {"demods", 1}, {"dev2", 1}, {"dev10", 1}, {"sample", 1}}),
            root.children());
}

TEST(MatTree, NumericBranchesMakeStructArraysWithGapElements) {
  SharedTree root;
  // The 2 moves on to "sample", so "demods" keeps a single element. Creating the missing field
  // with index 2 makes three elements, of which only the last is marked addressed.
  root.branch(pathToBranch("/dev1/demods/2/sample", true, true)).set_value(nodeWithValue(2));
  const SharedTree& demods = *root.fields().at("dev1")[0]->fields().at("demods")[0];
  ASSERT_EQ((Children{{"sample", 3}}), demods.children());
  const auto& samples = demods.fields().at("sample");
  // Gap elements carry no addressed flag, so children() returns an empty list for them where an
  // addressed tree would throw.
  for (int gap = 0; gap < 2; ++gap) {
    EXPECT_EQ(0, samples[gap]->flags());
    EXPECT_TRUE(samples[gap]->children().empty());
    EXPECT_EQ(nullptr, samples[gap]->value());
    EXPECT_EQ("sample", samples[gap]->name());
    EXPECT_EQ(&demods, samples[gap]->parent());
  }
  EXPECT_EQ(2.0, valueOf(samples[2]->get_value()));

  // Element 0 exists as a gap by now, so it is returned and filled in place; the field is not
  // recreated and the reference `samples` stays valid.
  root.branch(pathToBranch("/dev1/demods/0/sample", true, true)).set_value(nodeWithValue(0));
  EXPECT_EQ(0.0, valueOf(samples[0]->get_value()));
  EXPECT_EQ(3u, samples.size());
}

TEST(MatTree, AddressedTreesRefuseReadsUntilFilled) {
  SharedTree root;
  // Stepping on to "b" creates a field in "a", which clears the addressed flag of "a"; only the
  // leaf keeps it.
  SharedTree& leaf = root.branch({{"a", 0}, {"b", 0}});
  EXPECT_TRUE(leaf.addressed());
  VORLIX_EXPECT_THROW_TEXT(leaf.children(), QZException, kMissingBranch);
  VORLIX_EXPECT_THROW_TEXT(leaf.get_value(), QZException, kMissingBranch);
  // The levels above it were given a field and are existing trees.
  EXPECT_FALSE(root.fields().at("a")[0]->addressed());

  // Storing a node clears the flag, after which a leaf without fields reports no children instead
  // of throwing.
  leaf.set_value(nodeWithValue(5));
  EXPECT_TRUE(leaf.children().empty());
  EXPECT_EQ(5.0, valueOf(leaf.get_value()));
}

TEST(MatTree, EmptyLeavesRefuseValueReads) {
  SharedTree root;
  // A root is not addressed, so the read gets past the missing-branch check and fails on the null
  // value. The second read has a node, but one without a chunk.
  VORLIX_EXPECT_THROW_TEXT(root.get_value(), QZException, kEmptyField);
  root("a", 0).set_value(std::make_shared<qzData<CoreDouble>>(true));
  VORLIX_EXPECT_THROW_TEXT(root("a", 0).get_value(), QZException, kEmptyField);
}

TEST(MatTree, CellFieldsRefuseKeyedAccess) {
  SharedTree root;
  root.setCellField();
  VORLIX_EXPECT_THROW_TEXT(root("a", 0), QZException,
                           "Field access to a cell field. Field access is not allowed for cell fields.");
  // createField does not look at the cell bit and resets all flags, so keyed access works again
  // afterwards.
  root.createField("a", 1);
  EXPECT_EQ(0, root.flags());
}

TEST(MatTree, RecreatingAFieldWarnsAndReplacesItsElements) {
  testing::LogMessages log;
  SharedTree root;
  // Index 1 creates two elements and fills the second. Recreating the field with a count of 1
  // drops both, leaving one new element without a node.
  root("a", 1).set_value(nodeWithValue(1));
  root.createField("a", 1);
  EXPECT_EQ((Children{{"a", 1}}), root.children());
  EXPECT_EQ(nullptr, root.fields().at("a")[0]->value());
  EXPECT_TRUE(
      log.contains("warning", "MATTree: Field a did already exist and was replaced by the new structure."));

  root.growField("a", 3);
  EXPECT_EQ((Children{{"a", 3}}), root.children());
}

TEST(MatTree, OwnedTreesTakeTheNodesOver) {
  OwnedTree root;
  auto node = std::make_unique<qzData<CoreDouble>>(true, CoreDouble{1, 4.0});
  // The address is taken before the move because `node` is null afterwards; finding it again in
  // the tree shows that the node itself moved in.
  const QzNode* address = node.get();
  root.branch(pathToBranch("/a/b", false, false)).set_value(std::move(node));
  EXPECT_EQ(address, root.branch(pathToBranch("/a/b", false, false)).get_value().get());
  // A second node at the same branch replaces the first.
  root.branch(pathToBranch("/a/b", false, false)).set_value(std::make_unique<qzData<CoreDouble>>(true, CoreDouble{}));
  // The new node is allocated while the tree still holds the old one, so the two addresses cannot
  // coincide.
  EXPECT_NE(address, root.branch(pathToBranch("/a/b", false, false)).value().get());
}

TEST(MatTree, SharedTreesAddAnOwner) {
  SharedTree root;
  auto node = nodeWithValue(1);
  root("a", 0).set_value(node);
  // One owner is the local variable, the other the tree; set_value moves its by-value parameter,
  // so no third owner remains.
  EXPECT_EQ(2, node.use_count());
}

}  // namespace
}  // namespace vorlix
