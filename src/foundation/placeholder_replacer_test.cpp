/*
 * Runs templates through the replacer and compares whole results, first from a table of patterns,
 * then for overwritten keys and the limits of the number setters. The table shares one replacer,
 * which works because replace() leaves the stored values alone.
 */
#include "foundation/placeholder_replacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorlix {
namespace {

TEST(PlaceholderReplacer, Templates) {
  PlaceholderReplacer replacer("device", "dev2345");
  replacer.setUnsigned("index", 0);
  replacer.setSigned("offset", -5);
  // A stored empty value differs from no value: "$empty$" vanishes, while "$unset$" stays in the
  // text.
  replacer.set("empty", "");
  struct Case {
    const char* pattern;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"/$device$/system/properties/timebase", "/dev2345/system/properties/timebase"},
      {"/dev1/demods/0/sample", "/dev1/demods/0/sample"},
      {"/$device$/sigouts/$index$/offset/$offset$", "/dev2345/sigouts/0/offset/-5"},
      {"$device$$device$", "dev2345dev2345"},
      {"/$unset$/x", "/$unset$/x"},              // no value: unchanged, dollar signs included
      {"a$b", "a$b"},                            // a "$" alone
      {"a$$b", "a$$b"},                          // nothing between two "$"
      {"$x$device$", "$x$device$"},              // the "$" closing $x$ does not open $device$
      {"$$device$", "$$device$"},                // "$$device$" is one unknown placeholder
      {"$empty$|", "|"},
      {"$dev\nice$", "$dev\nice$"},              // line feeds may lie inside a placeholder
      {"", ""},
  };
  // The pattern is streamed into the failure message to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(replacer.replace(c.pattern), c.expected) << c.pattern;
}

TEST(PlaceholderReplacer, LastValueOfAKeyWins) {
  PlaceholderReplacer replacer("device", "dev1");
  replacer.set("device", "dev2");
  replacer.set("line\nbreak", "ok");
  EXPECT_EQ(replacer.replace("/$device$/$line\nbreak$"), "/dev2/ok");
  EXPECT_EQ(PlaceholderReplacer("max", "").replace("$max$"), "");
  // The key starts with an empty text that setUnsigned must overwrite. The two limits show that
  // neither setter narrows its number or passes it through the other signedness.
  PlaceholderReplacer numbers("big", "");
  numbers.setUnsigned("big", UINT64_MAX);
  numbers.setSigned("small", INT64_MIN);
  EXPECT_EQ(numbers.replace("$big$ $small$"), "18446744073709551615 -9223372036854775808");
}

}  // namespace
}  // namespace vorlix
