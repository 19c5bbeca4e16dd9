/*
 * Parses short JSON texts with JsonTree and checks what the tree then holds. Accepted documents
 * are mostly compared through dump, which walks the nodes recursively from root() and renders them
 * as one line. Since root() may be used only after a successful parse, the tests assert an empty
 * return from parse before they read the tree. Refused texts need only give some message; its
 * wording is not checked.
 */
#include "modules/impedance/json_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlix::detail {
namespace {

// The tree in one line: key=data for scalars, key{...} / key[...] for
// containers (which one is not kept: both print as {}), children joined by ",".
std::string dump(JsonValue value, std::string_view key = {}) {
  std::string out(key);
  if (!value.isContainer()) {
    return out + "=" + std::string(value.data());
  }
  out += "{";
  bool first = true;
  for (const auto& [childKey, child] : value) {
    if (!first) out += ",";
    first = false;
    out += dump(child, childKey);
  }
  return out + "}";
}

TEST(JsonTree, ValuesKeepTheirTextAndOrder) {
  struct Case {
    const char* json;
    const char* tree;
  };
  // Number texts such as 1.50 or the 23-digit integer would not survive a conversion to double, so
  // these cases show that the text is kept as written.
  const Case cases[] = {
      {R"({"b": 1, "a": 2, "b": [3, 4]})", "{b=1,a=2,b{=3,=4}}"},  // repeated keys all kept
      {R"([1.50, -0, 1E+3, 12345678901234567890123])", "{=1.50,=-0,=1E+3,=12345678901234567890123}"},
      {R"({"k": true, "l": false, "m": null, "n": ""})", "{k=true,l=false,m=null,n=}"},
      {R"({"a\"b": "x\\y\u0041\n", "": {}})", "{a\"b=x\\yA\n,{}}"},
      {R"("\ud83d\ude00")", "=\xF0\x9F\x98\x80"},
      {"  42  \n", "=42"},
      {"\xEF\xBB\xBF{\"bom\": 1}", "{bom=1}"},
      {"[[], {}, [[]]]", "{{},{},{{}}}"},
  };
  for (const Case& c : cases) {
    JsonTree tree;
    ASSERT_EQ("", tree.parse(c.json)) << c.json;
    EXPECT_EQ(c.tree, dump(tree.root())) << c.json;
  }
}

TEST(JsonTree, ChildCounts) {
  JsonTree tree;
  ASSERT_EQ("", tree.parse(R"({"pair": [1, 2], "none": [], "scalar": 5, "object": {"x": 1, "y": 2, "x": 3}})"));
  std::vector<size_t> sizes;
  for (const auto& [key, value] : tree.root()) sizes.push_back(value.size());
  // A scalar counts 0 like an empty array, and the repeated "x" counts twice, giving 3 for
  // "object".
  EXPECT_EQ((std::vector<size_t>{2, 0, 0, 3}), sizes);
  EXPECT_EQ(4u, tree.root().size());
}

TEST(JsonTree, OnlyStrictJsonIsTaken) {
  const std::string cases[] = {
      "",
      "{",
      "{\"a\": 1,}",
      "[1 2]",
      "{\"a\": NaN}",
      "{\"a\": 1} x",
      "// comment\n{}",
      "[\"\xE9\"]",          // not UTF-8
      "[\"a\nb\"]",          // raw control character in a string
      std::string(65, '[') + std::string(65, ']'),
      std::string(200000, '[') + std::string(200000, ']'),
  };
  for (const std::string& text : cases) {
    JsonTree tree;
    // The deepest case has 400000 characters, so only the first 30 are printed on failure.
    EXPECT_NE("", tree.parse(text)) << text.substr(0, 30);
  }
  // 64 levels are fine.
  JsonTree tree;
  EXPECT_EQ("", tree.parse(std::string(64, '[') + std::string(64, ']')));
}

TEST(JsonTree, ParsingAgainReplacesTheTree) {
  JsonTree tree;
  ASSERT_EQ("", tree.parse(R"({"a": [1, 2, 3]})"));
  // root() reads node 0, so nodes merely appended by this parse would leave the old object
  // showing.
  ASSERT_EQ("", tree.parse(R"(["x"])"));
  EXPECT_EQ("{=x}", dump(tree.root()));
}

}  // namespace
}  // namespace vorlix::detail
