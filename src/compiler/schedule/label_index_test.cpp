#include "compiler/schedule/label_index.h"

#include <gtest/gtest.h>

#include "compiler/schedule/optimizer_terms.h"
#include "compiler/testsupport/optimizer_fixture.h"

namespace vorlix::compiler::optimizer {
namespace {

class LabelIndexTest : public ::testing::Test, public testsupport::OptimizerFixture {};

TEST_F(LabelIndexTest, NumbersTheLabelsNamesAndTheLiveEntriesNamingThem) {
  AsmCommands& a = asm_;
  AsmList list{a.label("a"), a.BRZ(0, "b"), a.label("b"), a.label("a"), a.BRZ(0, "a"),
               a.BRZ(0, "nowhere"), a.BRZ(0, "a"), addi(5, 0, 1)};
  remove(list[6]);
  const LabelIndex index(list);
  EXPECT_TRUE(index.covers(list));
  EXPECT_EQ(index.names(), 2u);
  const uint32_t none = LabelIndex::kNoLabel;
  const uint32_t expected[] = {0, 1, 1, 0, 0, none, none, none};
  for (size_t p = 0; p < list.size(); ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(index.at(p), expected[p]);
  }
  // A later removal leaves the numbers as they were.
  remove(list[4]);
  EXPECT_EQ(index.at(4), 0u);

  // Entries without a label share the number of a label without a name.
  const AsmList unnamed{a.label(""), addi(5, 0, 1), a.BRZ(0, "")};
  const LabelIndex blank(unnamed);
  EXPECT_EQ(blank.at(1), 0u);
  EXPECT_EQ(blank.at(2), 0u);

  // An index covers lists of the length it was taken of.
  list.push_back(a.label("c"));
  EXPECT_FALSE(index.covers(list));
  EXPECT_FALSE(LabelIndex().covers(list));
  EXPECT_TRUE(LabelIndex().covers(AsmList()));
  EXPECT_EQ(LabelIndex(AsmList()).names(), 0u);
}

}  // namespace
}  // namespace vorlix::compiler::optimizer
