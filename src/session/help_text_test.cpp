#include "session/help_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "foundation/qz_exception.h"
#include "foundation/text_nesting.h"

namespace vorlix {
namespace {

std::string readTestFile(const std::string& name) {
  std::ifstream file(std::string(VORLIX_TESTDATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file.good()) << name;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream input(text);
  for (std::string line; std::getline(input, line);) result.push_back(line);
  return result;
}

// Device nodes as a data server describes them and module parameters as a module
// does: wrapped descriptions, options with and without keywords, an empty option
// list, continuation indents of long options.
TEST(NodeHelpText, MatchesGoldenText) {
  for (const std::string stem : {"help_nodes", "help_module"}) {
    SCOPED_TRACE(stem);
    EXPECT_EQ(nodeHelpText(readTestFile(stem + ".json")), readTestFile(stem + ".txt"));
  }
}

TEST(NodeHelpText, NoNodeGivesTheNotFoundText) {
  EXPECT_EQ(nodeHelpText("{}"), "\nNo corresponding node has been found. \n");
}

TEST(NodeHelpText, OptionsHeadingOnlyWhenTheEntryHasOptions) {
  const std::string entry = R"("Description":"d","Properties":"Read","Type":"Double","Unit":"V")";
  EXPECT_EQ(nodeHelpText("{\"/a\":{" + entry + "}}"), "\n/a\nd\nProperties: Read\nType: Double\nUnit: V\n");
  EXPECT_EQ(nodeHelpText("{\"/a\":{" + entry + ",\"Options\":{}}}"),
            "\n/a\nd\nProperties: Read\nType: Double\nUnit: V\nOptions:\n");
  EXPECT_EQ(nodeHelpText("{\"/a\":{" + entry + R"(,"Options":{"0":"\"on\", \"yes\": Enabled","1":"Disabled"}}})"),
            "\n/a\nd\nProperties: Read\nType: Double\nUnit: V\nOptions:\n  0 = \"on\", \"yes\": Enabled\n"
            "  1: Disabled\n");
}

TEST(NodeHelpText, LongDescriptionIsWrappedAtBlanks) {
  std::string description;
  while (description.size() < 200) description += "word" + std::to_string(description.size() % 7) + " ";
  description.resize(200);
  ASSERT_NE(description.back(), ' ');
  const std::string json = R"({"/a":{"Description":")" + description +
                           R"(","Properties":"Read","Type":"Double","Unit":"None"}})";
  const auto text = lines(nodeHelpText(json));
  ASSERT_GE(text.size(), 5u);
  // An empty line, the path, three description lines, then the properties.
  EXPECT_EQ(text[4].rfind("Properties: ", 0), std::string::npos);
  EXPECT_EQ(text[5], "Properties: Read");
  std::string joined;
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_LE(text[i].size(), 80u) << text[i];
    joined += (i == 2 ? "" : " ") + text[i];
  }
  EXPECT_EQ(joined, description);
}

// A broken entry or text fails as a whole; no partial help is returned.
TEST(NodeHelpText, IncompleteEntriesAndBrokenJsonFail) {
  const std::vector<std::pair<std::string, std::string>> members = {
      {"Description", "d"}, {"Properties", "Read"}, {"Type", "Double"}, {"Unit", "V"}};
  const auto entry = [&](const std::string& without) {
    std::string json;
    for (const auto& [key, value] : members) {
      if (key == without) continue;
      json += (json.empty() ? "" : ",") + ("\"" + key + "\":\"" + value + "\"");
    }
    return "{" + json + "}";
  };
  for (const auto& [missing, value] : members) {
    SCOPED_TRACE(missing);
    const std::string json = "{\"/a\":" + entry("") + ",\"/b\":" + entry(missing) + "}";
    try {
      nodeHelpText(json);
      ADD_FAILURE() << "no failure for " << json;
    } catch (const QZException&) {
      ADD_FAILURE() << "the reader's own error is expected";
    } catch (const std::exception& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(missing));
    }
  }
  EXPECT_THROW(nodeHelpText("{\"/a\": "), std::exception);
  EXPECT_THROW(nodeHelpText("not json"), std::exception);
}

// A text that nests without end is refused before the reader recurses into it.
TEST(NodeHelpText, EndlessNestingIsRefused) {
  const auto nested = [](size_t levels) {
    std::string json;
    for (size_t i = 0; i < levels; ++i) json += "{\"a\":";
    json += "\"}{[\"";  // brackets inside a text do not count
    for (size_t i = 0; i < levels; ++i) json += "}";
    return json;
  };
  // Deep but bounded: the reader's own verdict (entries lack their members).
  EXPECT_THAT(failureOf([&] { nodeHelpText(nested(kMaxTextNesting)); }), ::testing::HasSubstr("No such node"));
  EXPECT_THAT(failureOf([&] { nodeHelpText(nested(kMaxTextNesting + 1)); }),
              ::testing::HasSubstr("nesting too deep (more than 64 levels)"));
  EXPECT_THAT(failureOf([&] { nodeHelpText(nested(200000)); }), ::testing::HasSubstr("nesting too deep"));
}

}  // namespace
}  // namespace vorlix
