#include <gtest/gtest.h>

#include <vector>

#include "compiler/schedule/optimizer_terms.h"
#include "compiler/testsupport/optimizer_fixture.h"

namespace vorlix::compiler::optimizer {
namespace {

class NodeFieldIndexTest : public ::testing::Test, public testsupport::OptimizerFixture {
 protected:
  AsmEntry placeholder(NodeType type) const {
    AsmEntry entry(asm_.line);
    entry.node = makeNode(type, entry);
    return entry;
  }
};

// The node index answers as the nodes do, for entries that turn into
// placeholders by removal as well, and reads the nodes of a list it was not
// taken of.
TEST_F(NodeFieldIndexTest, AnswersAsTheNodes) {
  AsmList list{placeholder(NodeType::play), placeholder(NodeType::branch), asm_.ST(5, 3), asm_.ST(6, 4),
               addi(7, 0, 1)};
  list[0].node->param1 = 11;
  list[0].node->param3 = 12;
  list[2].node = list[0].node;               // an instruction carrying a play node
  list[3].node = placeholder(NodeType::table).node;
  list[3].node->param1 = 13;
  const NodeFieldIndex index(list);
  const auto named = [&](size_t p) {
    std::vector<int32_t> registers;
    index.forEachRead(list, p, [&](int32_t reg) { registers.push_back(reg); });
    return registers;
  };
  EXPECT_EQ(named(0), (std::vector<int32_t>{11, 12}));
  EXPECT_TRUE(named(1).empty());
  EXPECT_TRUE(named(2).empty());  // not a placeholder while it runs
  EXPECT_TRUE(named(4).empty());
  remove(list[2]);
  remove(list[3]);
  EXPECT_EQ(named(2), (std::vector<int32_t>{11, 12}));
  EXPECT_EQ(named(3), (std::vector<int32_t>{13}));
  for (size_t p = 0; p < list.size(); ++p) {
    EXPECT_EQ(index.fields(list, p), nodeRegisterFields(list[p]));
  }
  list.push_back(placeholder(NodeType::load));
  list.back().node->param1 = 14;
  EXPECT_EQ(named(list.size() - 1), (std::vector<int32_t>{14}));
}

}  // namespace
}  // namespace vorlix::compiler::optimizer
