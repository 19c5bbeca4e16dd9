/*
 * Sends nodes through MATVisitor and checks the element tree it leaves in its result. The visit
 * helper builds a new visitor for each node, so no state passes from one check to the next. The
 * helpers dimsOf, valuesOf and isPlaceholder then read that tree by child position, which ties
 * them to the order in which MAT elements keep their children.
 */
#include "save/mat/mat_visitor.h"

#include <gtest/gtest.h>

#include "nodedata/qz_data.h"
#include "save/mat/mat_element.h"
#include "save/testsupport/save_test_util.h"

namespace vorlix {
namespace {

using testing::nodeOf;

// The dimensions are the second child of an array element. The cast is unchecked, so pass only
// elements laid out that way.
const MATDimension& dimsOf(const MATBase& element) {
  return static_cast<const MATDimension&>(*element.children.at(1));
}

// A null element fails the cast and gives false, so a visit without a result does not pass for a
// placeholder.
bool isPlaceholder(const std::shared_ptr<MATBase>& element) {
  auto array = std::dynamic_pointer_cast<MATArray<uint8_t>>(element);
  return array && dimsOf(*array).rows == 0 && dimsOf(*array).columns == 0 && array->real.empty();
}

// The "value" array of a CoreDouble chunk structure.
std::vector<double> valuesOf(const std::shared_ptr<MATBase>& element) {
  auto structure = std::dynamic_pointer_cast<MATStruct>(element);
  if (!structure) return {};
  // The fields follow the header children, so + 2 takes the third field.
  return std::dynamic_pointer_cast<MATColumn<double>>(structure->children.at(structure->headerCount + 2))
      ->realValues();
}

std::shared_ptr<MATBase> visit(const QzNode& node) {
  MATVisitor visitor;
  node.accept(visitor);
  return visitor.result;
}

TEST(MATVisitor, ResultNodesBecomeACellOfTheirChunks) {
  auto three = nodeOf<CoreDouble>({{{1, 1.0}}, {{2, 2.0}, {3, 3.0}}, {{4, 4.0}}});
  three->setFlag(true);
  auto cell = std::dynamic_pointer_cast<MATCell>(visit(*three));
  ASSERT_TRUE(cell);
  EXPECT_EQ(dimsOf(*cell).rows, 1);
  EXPECT_EQ(dimsOf(*cell).columns, 3);
  // Three header children come first, so the three chunks sit at 3, 4 and 5.
  EXPECT_EQ(valuesOf(cell->children.at(3)), std::vector<double>{1});
  EXPECT_EQ(valuesOf(cell->children.at(4)), (std::vector<double>{2, 3}));
  EXPECT_EQ(valuesOf(cell->children.at(5)), std::vector<double>{4});

  auto one = nodeOf<CoreDouble>({{{1, 5.0}}});
  one->setFlag(true);
  cell = std::dynamic_pointer_cast<MATCell>(visit(*one));
  ASSERT_TRUE(cell);
  EXPECT_EQ(dimsOf(*cell).columns, 1);

  // A single empty chunk gives a 0 x 0 cell, whereas the two empty chunks below keep their places
  // in a cell of two columns.
  auto oneEmpty = nodeOf<CoreDouble>({{}});
  oneEmpty->setFlag(true);
  cell = std::dynamic_pointer_cast<MATCell>(visit(*oneEmpty));
  ASSERT_TRUE(cell);
  EXPECT_EQ(dimsOf(*cell).rows, 0);
  EXPECT_EQ(dimsOf(*cell).columns, 0);

  auto twoEmpty = nodeOf<CoreDouble>({{}, {}});
  twoEmpty->setFlag(true);
  cell = std::dynamic_pointer_cast<MATCell>(visit(*twoEmpty));
  ASSERT_TRUE(cell);
  EXPECT_EQ(dimsOf(*cell).columns, 2);
  EXPECT_TRUE(std::dynamic_pointer_cast<MATStruct>(cell->children.at(4)));
}

TEST(MATVisitor, OtherNodesWriteTheirLastChunkOnly) {
  auto three = nodeOf<CoreDouble>({{{1, 1.0}}, {{2, 2.0}}, {{3, 3.0}}});
  EXPECT_EQ(valuesOf(visit(*three)), std::vector<double>{3});
  // Without the flag an empty chunk still gives a structure, with no values in it.
  auto empty = nodeOf<CoreDouble>({{}});
  auto structure = std::dynamic_pointer_cast<MATStruct>(visit(*empty));
  ASSERT_TRUE(structure);
  EXPECT_TRUE(valuesOf(structure).empty());
}

TEST(MATVisitor, NodesWithoutMATFormArePlaceholders) {
  EXPECT_TRUE(isPlaceholder(visit(qzData<CoreDouble>(true))));
  EXPECT_TRUE(isPlaceholder(visit(QzNodeNone())));
  EXPECT_TRUE(isPlaceholder(visit(*nodeOf<DorvanDemodulatorVectorData>({{DorvanDemodulatorVectorData()}}))));
  EXPECT_TRUE(isPlaceholder(visit(*nodeOf<DorvanScopeVectorData>({{DorvanScopeVectorData()}}))));
  EXPECT_TRUE(
      isPlaceholder(visit(*nodeOf<DorvanResultLoggerVectorData>({{DorvanResultLoggerVectorData()}}))));
  EXPECT_TRUE(isPlaceholder(visit(*nodeOf<DorvanWaveformVectorData>({{DorvanWaveformVectorData()}}))));
}

}  // namespace
}  // namespace vorlix
