// Every byte the CSV saver writes for a tree of every node type (data files,
// chunk-header files, structure.xml with its date blanked), against golden
// files, under three separators.
#include <gtest/gtest.h>

#include <string>

#include "save/csv/csv_saver.h"
#include "save/testsupport/every_type_tree.h"
#include "save/testsupport/save_test_util.h"

namespace vorlix {
namespace {

struct GoldenCase {
  const char* golden;
  const char* separator;
};

const GoldenCase kCases[] = {{"csv_semicolon", ";"}, {"csv_comma", ","}, {"csv_long_separator", "\t|"}};

std::string blankDate(const std::string& file, std::string text) {
  if (file != "structure.xml") return text;
  const size_t begin = text.find("<date>");
  const size_t end = text.find("</date>");
  if (begin != std::string::npos && end != std::string::npos && end > begin) text.erase(begin + 6, end - begin - 6);
  return text;
}

// The folder golden_000 of one save of the tree, twice written (a second write of
// the same saver appends and continues the chunk numbers).
std::string saveEveryType(const testing::SaveFolder& folder, const std::string& separator) {
  CSVSaver saver(folder.directory(), "golden", 0, 0, separator, false);
  saver.write(testing::everyTypeTree(), "C");
  saver.write(testing::everyTypeTree(), "C");
  saver.finish();
  return folder.directory() + "/golden_000";
}

class CsvGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(CsvGolden, EveryByteOfEveryFile) {
  testing::SaveFolder folder;
  testing::expectSameAsGolden(saveEveryType(folder, GetParam().separator), GetParam().golden, blankDate);
}

INSTANTIATE_TEST_SUITE_P(Separators, CsvGolden, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.golden); });

TEST(CsvGoldenFiles, DISABLED_Write) {
  for (const GoldenCase& c : kCases) {
    testing::SaveFolder folder;
    testing::writeGolden(saveEveryType(folder, c.separator), c.golden);
  }
}

}  // namespace
}  // namespace vorlix
