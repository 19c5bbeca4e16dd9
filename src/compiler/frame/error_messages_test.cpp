/*
 * Exercises the message catalogue through its public format and count calls. Chosen templates show
 * how each kind of value is rendered and how the numbered placeholders are filled; wrong ids and
 * wrong value counts must throw. The last test walks the whole catalogue, reads each raw template
 * to find how many values it needs, and formats it with that many.
 */
#include "compiler/frame/error_messages.h"

#include <boost/format/exceptions.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <vector>

#include "foundation/testsupport/expect_throw.h"

namespace vorlix::compiler {
namespace {

TEST(ErrorMessages, FormatsValuesIntoTheirPlaceholders) {
  EXPECT_EQ(ErrorMessages::format(39, 2, 1), "invalid device nr 2, just 1 devices activated");
  // Unsigned values travel as another variant alternative than the plain ints above, yet must
  // print the same digits.
  EXPECT_EQ(ErrorMessages::format(39, uint64_t{1}, uint64_t{1}), "invalid device nr 1, just 1 devices activated");
  EXPECT_EQ(ErrorMessages::format(245), "unexpected error");
  // No values: the template itself, placeholders included.
  EXPECT_EQ(ErrorMessages::format(39), "invalid device nr %1%, just %2% devices activated");
  // A placeholder used twice, and placeholders out of order.
  EXPECT_EQ(ErrorMessages::format(1, "addi"), "opcode addi register addi not given");
  // Values are matched by placeholder number, not by position in the sentence: the third value
  // opens this message.
  EXPECT_EQ(ErrorMessages::format(96, 5, 3, std::string("repeat")),
            "repeat value 5 is larger than the maximum possible value 3, will be capped to 3");
  // Doubles as a default stream shows them.
  EXPECT_EQ(ErrorMessages::format(28, 2.5, 3), "case should be a natural number, gets rounded from 2.5 to 3");
  // A default stream keeps six significant digits, hence 0.333333, and turns a million into
  // exponent form.
  EXPECT_EQ(ErrorMessages::format(28, 1.0 / 3.0, 1000000.0),
            "case should be a natural number, gets rounded from 0.333333 to 1e+06");
  EXPECT_EQ(ErrorMessages::format(129, "sines/0/oscselect"), "node 'sines/0/oscselect' requires MF option installed");
}

TEST(ErrorMessages, RefusesUnknownIdsAndWrongValueCounts) {
  // The last valid id is 245, so 246 is the first one past the end.
  VORLIX_EXPECT_THROW_TEXT(ErrorMessages::format(246), std::out_of_range, "invalid map<K, T> key");
  VORLIX_EXPECT_THROW_TEXT(ErrorMessages::format(-1, 3), std::out_of_range, "invalid map<K, T> key");
  // Template 39 needs two values and template 245 none, so one value is too few for the first and
  // too many for the second.
  EXPECT_THROW(ErrorMessages::format(39, 1), boost::io::too_few_args);
  EXPECT_THROW(ErrorMessages::format(245, 1), boost::io::too_many_args);
}

// Every template takes as many values as its highest placeholder names.
TEST(ErrorMessages, EveryTemplateFormatsWithItsPlaceholderCount) {
  ASSERT_EQ(ErrorMessages::count(), 246U);
  const std::regex placeholder("%([1-4])%");
  for (int32_t id = 0; id < 246; ++id) {
    // Called without values, format returns the raw template, so its placeholders can still be
    // seen.
    const std::string text = ErrorMessages::format(id);
    int highest = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
      // The highest number counts, not the number of matches: template 1 uses its only placeholder
      // twice and takes one value.
      highest = std::max(highest, std::stoi((*it)[1]));
    }
    const std::string v = "v";
    std::string formatted;
    // The number of values is fixed at compile time by the parameter pack, so each count needs a
    // call of its own.
    switch (highest) {
      case 0:
        formatted = ErrorMessages::format(id);
        break;
      case 1:
        formatted = ErrorMessages::format(id, v);
        break;
      case 2:
        formatted = ErrorMessages::format(id, v, v);
        break;
      case 3:
        formatted = ErrorMessages::format(id, v, v, v);
        break;
      default:
        formatted = ErrorMessages::format(id, v, v, v, v);
        break;
    }
    // After formatting with values no percent sign may remain; "v" brings in none itself. A
    // template without placeholders comes back unformatted, so a literal percent sign must stay
    // where it was.
    EXPECT_EQ(formatted.find('%'), highest == 0 ? text.find('%') : std::string::npos) << id << ": " << text;
  }
}

}  // namespace
}  // namespace vorlix::compiler
