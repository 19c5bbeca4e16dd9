/*
 * Compares readXmlText and readJsonText with Boost.PropertyTree's read_xml and read_json, and
 * checks that text nested beyond 64 levels is refused. Reads to be compared go through outcomeOf,
 * which turns a returned tree or a thrown parser error into one Outcome, so trees, messages and
 * lines can be compared as plain values. The two parameterised XML suites run each text under
 * flags 0 to 7; the nesting cases state the expected depth or refusal line by hand. Other tests
 * catch the thrown error directly to check its type and file name, and one goes through files on
 * disk.
 */
#include "foundation/text_readers.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "foundation/read_xml.h"
#include "foundation/testsupport/log_capture.h"
#include "foundation/text_nesting.h"

namespace vorlix {
namespace {

namespace pt = boost::property_tree;
using pt::xml_parser::no_comments;
using pt::xml_parser::no_concat_text;
using pt::xml_parser::trim_whitespace;

// The number is written out, not built from kMaxTextNesting, so a change of the bound or the
// wording has to be carried here and into the literal copies further down.
const std::string kRefused = "nesting too deep (more than 64 levels)";

// Reserving first avoids repeated regrowth: "<a>" taken 200,000 times is 600,000 bytes.
std::string repeated(const std::string& piece, size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// The inner text lands inside the deepest element, so an element passed there adds one more level:
// two levels around "<b/>" give "<a><a><b/></a></a>", which is three deep.
std::string nestedXml(size_t levels, const std::string& inner = "x") {
  return repeated("<a>", levels) + inner + repeated("</a>", levels);
}
// Two levels give {"a":{"a":1}}; the number in the middle opens no level of its own.
std::string nestedJson(size_t levels) { return repeated("{\"a\":", levels) + "1" + repeated("}", levels); }

// What a reader made of a text: the tree, or the message and line of its fault.
struct Outcome {
  // Stays empty after a fault, because the assignment in outcomeOf takes place only once the read
  // has returned.
  std::optional<pt::ptree> tree;
  std::string message;
  unsigned long line = 0;
};

// Catches file_parser_error, the common base of the XML and JSON parser errors, so one wrapper
// serves both formats. An exception of another type passes through and fails the test.
template <class Read>
Outcome outcomeOf(Read read) {
  Outcome outcome;
  try {
    outcome.tree = read();
  } catch (const pt::file_parser_error& error) {
    // message() is the bare reason; what() would mix in the file name and line, which the tests
    // check separately.
    outcome.message = error.message();
    outcome.line = error.line();
  }
  return outcome;
}

Outcome libraryXml(const std::string& text, int flags) {
  return outcomeOf([&] {
    std::istringstream input(text);
    pt::ptree tree;
    pt::read_xml(input, tree, flags);
    return tree;
  });
}

Outcome libraryJson(const std::string& text) {
  return outcomeOf([&] {
    std::istringstream input(text);
    pt::ptree tree;
    pt::read_json(input, tree);
    return tree;
  });
}

struct TextCase {
  const char* name;
  std::string text;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// The XML reader builds the tree that Boost.PropertyTree's read_xml builds, with
// every combination of its flags, and fails where it fails with its message.
class XmlReaderAgreesWithReadXml : public ::testing::TestWithParam<TextCase> {};

TEST_P(XmlReaderAgreesWithReadXml, WithEveryFlagCombination) {
  const TextCase& c = GetParam();
  // The three flags are the bits 1, 2 and 4, so the numbers 0 to 7 cover each way to combine them.
  for (const int flags : {0, 1, 2, 3, 4, 5, 6, 7}) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    const Outcome expected = libraryXml(c.text, flags);
    const Outcome actual = outcomeOf([&] { return readXmlText(c.text, flags); });
    // Must be an ASSERT: the comparison below dereferences both optionals, which is undefined when
    // one is empty. On a mismatch just one side has a message, so printing both shows the fault.
    ASSERT_EQ(actual.tree.has_value(), expected.tree.has_value()) << actual.message << expected.message;
    if (expected.tree) {
      // Tree equality is recursive and covers data, keys and the order of the children.
      EXPECT_TRUE(*actual.tree == *expected.tree);
    } else {
      EXPECT_EQ(actual.message, expected.message);
    }
  }
}

// The explicit length in nulEndsTheText carries the string past the NUL byte at index 4; built
// from the bare literal it would end there and test nothing. The name of a case becomes part of
// its test name, so names must be unique and consist of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Documents, XmlReaderAgreesWithReadXml,
    ::testing::Values(
        TextCase{"settingsFile",
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<settings format=\"6\">\n  <head>\n    "
                 "<version>22.8</version>\n  </head>\n  <deviceSettings deviceType=\"LornLI\" deviceSerial='dev1'>\n"
                 "    <nodes><demods><ch0><rate>1000.5</rate></ch0></demods></nodes>\n  </deviceSettings>\n"
                 "</settings>\n"},
        TextCase{"entities",
                 "<r a=\"x &amp; &lt;&gt;&quot;&apos; &#65;&#x42;&#xe9;&#x20AC;&#x1F600; &unknown; & &#1a;\" "
                 "b = 'it&apos;s \"quoted\"'>&amp;&#x;&#0;end &#32;</r>"},
        TextCase{"whiteSpace", "<r>  a \n\t b  &#32; <c> x </c>\n  tail\t</r>"},
        TextCase{"mixedContent", "<r>one<b/>two<!-- c -->three<![CDATA[ <raw> & ]]>four</r>"},
        TextCase{"skippedMarkup",
                 "<?xml version='1.0'?><!DOCTYPE r [<!ELEMENT r ANY> <!ENTITY e '>'>]><?pi x <y> ?>"
                 "<r><!x \"y\"><?target data?><!---->text</r>"},
        TextCase{"topLevelCommentAndCdata", "<!-- top --><![CDATA[top text]]><r/><!-- tail -->"},
        TextCase{"byteOrderMark", "\xEF\xBB\xBF<r>\xC3\xA9</r>"},
        TextCase{"nulEndsTheText", std::string("<r/>\0<unclosed>", 14)},
        TextCase{"endTagsAreNotMatched", "<a><b></c></>"},
        TextCase{"namesAndSiblings", "<r x:y='1' _='2'><a.b/><a.b/><c-d e='1' e='2'/></r>"},
        TextCase{"emptyText", ""},
        TextCase{"textOutsideElements", "<r/>text"},
        TextCase{"cutInsideAnElement", "<r><a>x"},
        TextCase{"noName", "<r><></r>"},
        TextCase{"endTagAtTheTop", "</r>"},
        TextCase{"attributeWithoutValue", "<r a></r>"},
        TextCase{"unquotedValue", "<a<b c=1>"},
        TextCase{"unclosedValue", "<r a=\"1></r>"},
        TextCase{"badSlash", "<r/x>"},
        TextCase{"badEndTag", "<r></r x>"},
        TextCase{"characterOutOfRange", "<r>ab&#x110000;</r>"},
        TextCase{"referenceWithoutSemicolon", "<r>&#65 </r>"},
        TextCase{"cutComment", "<r><!-- x"},
        TextCase{"cutCdata", "<r><![CDATA[x]]"},
        TextCase{"cutInstruction", "<?xml version='1.0'"},
        TextCase{"cutDoctypeSubset", "<!DOCTYPE r [ [ ] >"},
        TextCase{"cutDeclaration", "<!x y"}),
    [](const auto& info) { return std::string(info.param.name); });

// A fault's line is the line of the text where the reading stopped.
TEST(XmlTextReader, FaultsGiveTheirMessageFileAndLine) {
  struct Case {
    std::string text;
    std::string message;
    unsigned long line;
  };
  const Case cases[] = {
      {"<r>\n<a>\n", "unexpected end of data", 3},
      {"<r>\n  a\n\n  b <c \n d>", "expected =", 5},
      {"<r>\nab\n&#x110000;</r>", "invalid numeric character entity", 3},
      {"\n\n<r a='1' b>", "expected =", 3},
  };
  for (const Case& c : cases) {
    try {
      readXmlText(c.text, trim_whitespace, "file.xml");
      // ADD_FAILURE, unlike FAIL, does not leave the function, so the remaining cases still run.
      ADD_FAILURE() << "no fault in " << c.text;
    } catch (const pt::xml_parser_error& error) {
      EXPECT_EQ(error.message(), c.message) << c.text;
      EXPECT_EQ(error.filename(), "file.xml");
      EXPECT_EQ(error.line(), c.line) << c.text;
    }
  }
}

// The deepest element of a tree the XML reader built: elements below elements,
// without the attribute, text and comment entries.
size_t elementDepth(const pt::ptree& tree) {
  size_t deepest = 0;
  for (const auto& [key, child] : tree) {
    // These keys hold what is not an element. Whether text and comments get entries depends on the
    // flags, so counting them would make the depth differ from one flag value to the next.
    if (key == "<xmlattr>" || key == "<xmltext>" || key == "<xmlcomment>") continue;
    // A childless element returns 0 and its parent counts it as 1: for "<r><b/></r>", b gives 1 +
    // 0 and r gives 1 + 1, so the document has depth 2.
    deepest = std::max(deepest, 1 + elementDepth(child));
  }
  return deepest;
}

struct NestingCase {
  const char* name;
  std::string text;
  // The line of the refusal, or 0 when the text is read.
  unsigned long refusedAt;
  // Not looked at for a refused text; those cases pass 0.
  size_t depth;  // of the tree read
};

// Prints the name alone, as the texts can be huge: nestedXml(kEndless) is 200,000 times 7 bytes
// plus one.
void PrintTo(const NestingCase& c, std::ostream* os) { *os << c.name; }

// Far beyond the bound, so a reader that recursed once per level without a limit would risk
// exhausting the stack.
constexpr size_t kEndless = 200000;

// Markup that RapidXML ends at its first '>', whatever quotes or brackets it
// holds, hides no elements: they count. What comments, CDATA sections and
// processing instructions hold is no element.
class XmlNesting : public ::testing::TestWithParam<NestingCase> {};

TEST_P(XmlNesting, IsBoundedInTheReadersOwnReading) {
  const NestingCase& c = GetParam();
  for (const int flags : {0, 1, 2, 3, 4, 5, 6, 7}) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    const Outcome outcome = outcomeOf([&] { return readXmlText(c.text, flags); });
    if (c.refusedAt == 0) {
      ASSERT_TRUE(outcome.tree) << outcome.message;
      EXPECT_EQ(elementDepth(*outcome.tree), c.depth);
    } else {
      // The message is empty when a tree was read, so this also fails for a text that should have
      // been refused but was not.
      EXPECT_EQ(outcome.message, kRefused);
      EXPECT_EQ(outcome.line, c.refusedAt);
    }
  }
}

// The cases sit right at the bound. 64 elements around "<b/>" make 65 levels, while 63 around
// three b siblings make 64, since siblings share a level. A leading "<r>" uses one level, so the
// 64th "<a>" after it is refused. In declarationHides the declaration ends at the ">" inside its
// quotes, so the elements behind it are real. In cutInsideATag the 65th opening is refused before
// the missing end of the text is noticed.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlNesting,
    ::testing::Values(
        NestingCase{"atTheBound", nestedXml(kMaxTextNesting), 0, kMaxTextNesting},
        NestingCase{"oneBeyond", nestedXml(kMaxTextNesting + 1), 1, 0},
        NestingCase{"emptyElementBeyond", nestedXml(kMaxTextNesting, "<b/>"), 1, 0},
        NestingCase{"siblingsDoNotAddUp", nestedXml(kMaxTextNesting - 1, "<b></b><b/><b x='1'>t<!--c--></b>"), 0,
                    kMaxTextNesting},
        NestingCase{"refusedOnItsOwnLine", "<r>\n" + nestedXml(kMaxTextNesting), 2, 0},
        NestingCase{"declarationHides", "<settings><!x \"> " + nestedXml(kEndless) + " \"></settings>", 1, 0},
        NestingCase{"doctypeHides", "<!DOCTYPE settings '>\n" + nestedXml(kEndless) + "'>", 2, 0},
        NestingCase{"doctypeSubsetHides", "<!DOCTYPE r [<!ENTITY e '" + nestedXml(kEndless) + "'>]><r/>", 0, 1},
        NestingCase{"quotedGreaterThanInAttributes", "<r a=\"x>y\" b='/>'>" + nestedXml(kEndless) + "</r>", 1, 0},
        NestingCase{"commentHides", "<r><!-- " + nestedXml(kEndless) + " --></r>", 0, 1},
        NestingCase{"cdataHides", "<r><![CDATA[" + nestedXml(kEndless) + "]]></r>", 0, 1},
        NestingCase{"instructionHides", "<r><?pi " + nestedXml(kEndless) + " ?></r>", 0, 1},
        NestingCase{"declarationBefore", "<!x \"y\">" + nestedXml(kEndless), 1, 0},
        NestingCase{"doctypeBefore", "<!DOCTYPE r [<!ELEMENT r ANY>]>\n" + nestedXml(kEndless), 2, 0},
        NestingCase{"commentBefore", "<!-- x -->" + nestedXml(kEndless), 1, 0},
        NestingCase{"cdataBefore", "<r><![CDATA[x]]>" + nestedXml(kEndless) + "</r>", 1, 0},
        NestingCase{"instructionBefore", "<?xml version='1.0'?>\n" + nestedXml(kEndless), 2, 0},
        NestingCase{"unclosed", "<settings>" + repeated("<a>", kEndless), 1, 0},
        NestingCase{"cutInsideATag", repeated("<a>", kMaxTextNesting) + "<a b=\"", 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextReaders, RefusalsAreTheReadersOwnErrorsWithFileAndLine) {
  EXPECT_NO_THROW(readXmlText(nestedXml(kMaxTextNesting), 0));
  EXPECT_NO_THROW(readJsonText(nestedJson(kMaxTextNesting)));
  try {
    readXmlText("<r>\n" + nestedXml(kMaxTextNesting), 0, "deep.xml");
    FAIL() << "not refused";
  } catch (const boost::property_tree::xml_parser_error& error) {
    EXPECT_EQ(error.message(), "nesting too deep (more than 64 levels)");
    EXPECT_EQ(error.filename(), "deep.xml");
    EXPECT_EQ(error.line(), 2u);
  }
  try {
    readJsonText("\n\n" + nestedJson(100000), "deep.json");
    FAIL() << "not refused";
  } catch (const boost::property_tree::json_parser_error& error) {
    EXPECT_EQ(error.message(), "nesting too deep (more than 64 levels)");
    EXPECT_EQ(error.filename(), "deep.json");
    EXPECT_EQ(error.line(), 3u);
  }
}

// A settings file nested 100,000 elements deep is refused before the XML reader
// recurses into it; one at the bound is read.
TEST(TextNesting, ReadXmlRefusesEndlessNesting) {
  testing::TemporaryDirectory folder;
  const std::string deep = folder.path() + "/deep.xml";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before readXml opens it.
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
  // 63 times "a/" plus a last "a" names 64 nested elements. get without a default throws when a
  // step of the path is missing, so finding "x" shows that the full depth was read.
  EXPECT_EQ(tree.get<std::string>(boost::property_tree::ptree::path_type(repeated("a/", 63) + "a", '/')), "x");
}

// The JSON reader is read_json's own parser: the same trees and faults.
TEST(JsonTextReader, AgreesWithReadJson) {
  const std::string texts[] = {
      R"({"/dev1/a": {"Description": "x \"q\" \u00e9", "Options": {"0": "off", "1": [1, -2.5e3, true, null]}}})",
      "\xEF\xBB\xBF[1, {\"a\": []}, \"\\n\"]",
      "",
      "{\"a\": }",
      "[1, 2",
      "{\"a\": 1} x",
      "\n\n[\"\\q\"]",
  };
  for (const std::string& text : texts) {
    const Outcome expected = libraryJson(text);
    const Outcome actual = outcomeOf([&] { return readJsonText(text); });
    ASSERT_EQ(actual.tree.has_value(), expected.tree.has_value()) << text;
    if (expected.tree) {
      EXPECT_TRUE(*actual.tree == *expected.tree) << text;
    } else {
      EXPECT_EQ(actual.message, expected.message) << text;
      // Lines are compared as well here, unlike in the XML comparison.
      EXPECT_EQ(actual.line, expected.line) << text;
    }
  }
}

TEST(JsonTextReader, RefusesTheLevelBeyondTheBound) {
  struct Case {
    std::string text;
    bool read;
  };
  // Arrays and objects both count, and siblings do not add up: the third text has 1001 empty
  // arrays, all on level 2. Brackets inside a string open nothing. The last text is never closed,
  // yet it is refused for its depth.
  const Case cases[] = {
      {nestedJson(kMaxTextNesting), true},
      {repeated("[", kMaxTextNesting) + repeated("]", kMaxTextNesting), true},
      {"[" + repeated("[],", 1000) + "[]]", true},
      {"[\"" + repeated("[{", kEndless) + "\"]", true},
      {nestedJson(kMaxTextNesting + 1), false},
      {repeated("[", kMaxTextNesting + 1) + repeated("]", kMaxTextNesting + 1), false},
      {repeated("[{\"a\":", kEndless), false},
  };
  for (const Case& c : cases) {
    const Outcome outcome = outcomeOf([&] { return readJsonText(c.text); });
    // Prints only the first 80 characters, as the last case alone is 1,200,000 bytes long.
    EXPECT_EQ(outcome.tree.has_value(), c.read) << c.text.substr(0, 80);
    if (!c.read) {
      EXPECT_EQ(outcome.message, kRefused);
    }
  }
}

}  // namespace
}  // namespace vorlix
