/*
 * Checks the nesting scans of XML and JSON texts at three heights. Tables of short texts compare
 * the offset a scan returns with the one counted by hand; the throwing checks are then run at the
 * shared bound for their message, file name and line; the last test goes through files on disk.
 * Texts of a chosen depth come from repeating one opening and one closing piece.
 */
#include "foundation/text_nesting.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <fstream>
#include <string>

#include "foundation/read_xml.h"
#include "foundation/testsupport/log_capture.h"

namespace vorlix {
namespace {

constexpr size_t kNone = std::string::npos;

std::string repeated(const std::string& piece, size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// An opening tag takes 3 bytes, so level n starts at 3 * (n - 1): level 4 at offset 9.
std::string nestedXml(size_t levels) { return repeated("<a>", levels) + "x" + repeated("</a>", levels); }
// A level opens with 5 bytes, which puts level 65 at 5 * 64 = 320.
std::string nestedJson(size_t levels) { return repeated("{\"a\":", levels) + "1" + repeated("}", levels); }

struct ScanCase {
  const char* name;
  std::string text;
  size_t bound;
  size_t overflow;  // offset of the level beyond the bound, or kNone
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would show the struct's
// raw bytes.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class XmlNestingTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(XmlNestingTest, FindsTheFirstElementBeyondTheBound) {
  const ScanCase& c = GetParam();
  EXPECT_EQ(xmlNestingOverflow(c.text, c.bound), c.overflow);
}

// In quotedGreaterThanInAttributes the '>' at 7 and 15 are quoted and must not end the tag of r,
// which closes at 17; c at 18 is then level 2, beyond bound 1. In
// endTagsWithoutStartDoNotGoNegative r at 8 must still count as level 1, so that a at 11 is the
// overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlNestingTest,
    ::testing::Values(
        ScanCase{"atTheBound", nestedXml(3), 3, kNone},
        ScanCase{"oneBeyond", nestedXml(4), 3, 9},
        ScanCase{"siblingsDoNotAddUp", "<r><a></a><a></a><a><b/></a></r>", 2, kNone},
        ScanCase{"selfClosingOpensNoLevel", "<r><a><b/><b x='1'/></a></r>", 2, kNone},
        ScanCase{"declarationAndInstructions", "<?xml version=\"1.0\"?><r><?pi <a><a><a> ?></r>", 1, kNone},
        ScanCase{"commentsHoldNoElements", "<r><!-- <a><a><a> --><a/></r>", 1, kNone},
        ScanCase{"cdataHoldsNoElements", "<r><![CDATA[<a><a><a>]]></r>", 1, kNone},
        ScanCase{"doctypeSubsetHoldsNoElements", "<!DOCTYPE r [<!ELEMENT r ANY>]><r/>", 1, kNone},
        ScanCase{"quotedGreaterThanInAttributes", "<r a=\"x>y\" b='/>'><c></c></r>", 1, 18},
        ScanCase{"endTagsWithoutStartDoNotGoNegative", "</a></a><r><a>", 1, 11},
        ScanCase{"cutInsideATag", "<r><a b=\"", 1, 3},
        ScanCase{"atTheSharedBound", nestedXml(kMaxTextNesting), kMaxTextNesting, kNone},
        ScanCase{"beyondTheSharedBound", nestedXml(kMaxTextNesting + 1), kMaxTextNesting, 3 * kMaxTextNesting}),
    [](const auto& info) { return std::string(info.param.name); });

class JsonNestingTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(JsonNestingTest, FindsTheFirstContainerBeyondTheBound) {
  const ScanCase& c = GetParam();
  EXPECT_EQ(jsonNestingOverflow(c.text, c.bound), c.overflow);
}

// In oneBeyond the containers open at 0, 1, 6 and 7, so the fourth passes bound 3. The escaped
// quote in bracketsInStringsDoNotCount must not end the string, or the braces after it would
// count.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonNestingTest,
    ::testing::Values(ScanCase{"atTheBound", "[[[]]]", 3, kNone}, ScanCase{"oneBeyond", "[{\"a\":[[1]]}]", 3, 7},
                      ScanCase{"siblingsDoNotAddUp", "[[],[],{\"a\":[]}]", 3, kNone},
                      ScanCase{"bracketsInStringsDoNotCount", "[\"[[[\\\"{{{\"]", 1, kNone},
                      ScanCase{"closingWithoutOpeningDoesNotGoNegative", "]]][[", 1, 4},
                      ScanCase{"beyondTheSharedBound", nestedJson(kMaxTextNesting + 1), kMaxTextNesting,
                               5 * kMaxTextNesting}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextNesting, RefusalsAreTheReadersOwnErrorsWithFileAndLine) {
  EXPECT_NO_THROW(checkXmlNesting(nestedXml(kMaxTextNesting)));
  EXPECT_NO_THROW(checkJsonNesting(nestedJson(kMaxTextNesting)));
  try {
    checkXmlNesting("<r>\n" + nestedXml(kMaxTextNesting), "deep.xml");
    FAIL() << "not refused";
  } catch (const boost::property_tree::xml_parser_error& error) {
    EXPECT_EQ(error.message(), "nesting too deep (more than 64 levels)");
    EXPECT_EQ(error.filename(), "deep.xml");
    EXPECT_EQ(error.line(), 2u);
  }
  try {
    checkJsonNesting("\n\n" + nestedJson(100000));
    FAIL() << "not refused";
  } catch (const boost::property_tree::json_parser_error& error) {
    EXPECT_EQ(error.message(), "nesting too deep (more than 64 levels)");
    EXPECT_EQ(error.line(), 3u);
  }
}

// A settings file nested 100,000 elements deep is refused before the XML reader
// recurses into it; one at the bound is read.
TEST(TextNesting, ReadXmlRefusesEndlessNesting) {
  testing::TemporaryDirectory folder;
  const std::string deep = folder.path() + "/deep.xml";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(deep) << "<?xml version=\"1.0\"?>\n" << nestedXml(100000);
  try {
    util::filesystem::readXml(deep, boost::property_tree::xml_parser::trim_whitespace);
    FAIL() << "not refused";
  } catch (const boost::property_tree::xml_parser_error& error) {
    EXPECT_EQ(error.message(), "nesting too deep (more than 64 levels)");
    EXPECT_EQ(error.filename(), deep);
  }
  const std::string bounded = folder.path() + "/bounded.xml";
  std::ofstream(bounded) << nestedXml(kMaxTextNesting);
  const boost::property_tree::ptree tree = util::filesystem::readXml(bounded, 0);
  // 63 times "a/" and a last "a" name 64 levels, down to the innermost element with its text.
  EXPECT_EQ(tree.get<std::string>(boost::property_tree::ptree::path_type(repeated("a/", 63) + "a", '/')), "x");
}

}  // namespace
}  // namespace vorlix
