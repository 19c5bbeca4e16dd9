// Every byte of the MAT files the writer makes for a tree of every node type
// and for the shapes of the path-to-structure mapping, against golden files.
#include <gtest/gtest.h>

#include <string>

#include "nodedata/qz_data.h"
#include "save/mat/mat_interface_wrapper.h"
#include "save/testsupport/every_type_tree.h"
#include "save/testsupport/save_test_util.h"

namespace vorlix {
namespace {

// Paths that exercise index gaps, fields of unequal length, a number before the
// first name (the root written whole) and a node above another.
CoreNodeTree pathShapesTree() {
  auto value = [](double v) { return testing::nodeOf<CoreDouble>({{CoreDouble{1, v}}}); };
  return CoreNodeTree{{"/3/x", value(1)},
                      {"/dev1/demods/0/sample", value(2)},
                      {"/dev1/demods/2/rate", value(3)},
                      {"/dev1/a.b", value(4)},
                      {"/dev1/x", value(5)},
                      {"/dev1/x/y", value(6)},
                      {"/dev1/empty", std::make_shared<qzData<CoreDouble>>(true)}};
}

struct GoldenCase {
  const char* golden;
  CoreNodeTree (*tree)();
};

const GoldenCase kCases[] = {{"mat_every_type", testing::everyTypeTree}, {"mat_path_shapes", pathShapesTree}};

std::string saveTree(const testing::SaveFolder& folder, const CoreNodeTree& tree) {
  MATInterfaceWrapper(folder.directory(), "golden", 0, 0).save(tree);
  return folder.directory() + "/golden_000";
}

class MatGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(MatGolden, EveryByteOfTheFile) {
  testing::SaveFolder folder;
  testing::expectSameAsGolden(saveTree(folder, GetParam().tree()), GetParam().golden);
}

INSTANTIATE_TEST_SUITE_P(Trees, MatGolden, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.golden); });

TEST(MatGoldenFiles, DISABLED_Write) {
  for (const GoldenCase& c : kCases) {
    testing::SaveFolder folder;
    testing::writeGolden(saveTree(folder, c.tree()), c.golden);
  }
}

}  // namespace
}  // namespace vorlix
