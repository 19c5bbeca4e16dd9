/*
 * Checks the conversions at the edges of their ranges. One table-driven test runs failing inputs
 * and compares exception type and exact text; the other checks values at the limits, wrapped
 * negatives and input with trailing characters.
 */
#include "foundation/checked_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

namespace vorlix {
namespace {

// Each conversion's failure texts: no digits, and a value past its range.
struct FailureCase {
  std::string text;
  std::function<void(const std::string&)> convert;
  // Selects the expected type: std::out_of_range when true, std::invalid_argument when false.
  bool outOfRange;
  std::string message;
};

TEST(CheckedConversionTest, FailuresCarryTheStandardTexts) {
  // The integer range cases are mostly the first value past the limit, such as 4294967296 for
  // 2^32. The 23-digit text also covers digits that follow after the overflow was found. A lone
  // sign or a lone point counts as no digits.
  const FailureCase cases[] = {
      {"x1", [](const std::string& t) { textToInt32(t); }, false, "invalid stol argument"},
      {"2147483648", [](const std::string& t) { textToInt32(t); }, true, "stol argument out of range"},
      {"", [](const std::string& t) { textToUint32(t); }, false, "invalid stoul argument"},
      {"4294967296", [](const std::string& t) { textToUint32(t); }, true, "stoul argument out of range"},
      {" -", [](const std::string& t) { textToUint64(t); }, false, "invalid stoull argument"},
      {"18446744073709551616", [](const std::string& t) { textToUint64(t); }, true, "stoull argument out of range"},
      {"99999999999999999999999", [](const std::string& t) { textToUint64(t); }, true, "stoull argument out of range"},
      {"abc", [](const std::string& t) { textToFloat(t); }, false, "invalid stof argument"},
      {"1e39", [](const std::string& t) { textToFloat(t); }, true, "stof argument out of range"},
      {".", [](const std::string& t) { textToDouble(t); }, false, "invalid stod argument"},
      {"1e309", [](const std::string& t) { textToDouble(t); }, true, "stod argument out of range"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The two exception types are siblings, so the order of the handlers does not matter. Another
    // type would escape and fail the whole test.
    try {
      c.convert(c.text);
      ADD_FAILURE() << "no failure";
    } catch (const std::out_of_range& error) {
      EXPECT_TRUE(c.outOfRange);
      EXPECT_EQ(error.what(), c.message);
    } catch (const std::invalid_argument& error) {
      EXPECT_FALSE(c.outOfRange);
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST(CheckedConversionTest, ValuesAtTheLimitsAndPrefixes) {
  EXPECT_EQ(textToUint32(" 4294967295x"), 4294967295u);
  // The magnitude 1 is subtracted from 0 modulo 2^32.
  EXPECT_EQ(textToUint32("-1"), 4294967295u);
  EXPECT_EQ(textToUint64("18446744073709551615"), UINT64_MAX);
  // This is 2^53 + 1, which a double cannot hold, so a detour through floating point would show.
  EXPECT_EQ(textToUint64("9007199254740993,"), 9007199254740993ull);
  EXPECT_EQ(textToInt32("-2147483648"), INT32_MIN);
  EXPECT_EQ(textToFloat("0.5|"), 0.5f);
  EXPECT_TRUE(std::isnan(textToFloat("nan")));
  EXPECT_TRUE(std::isinf(textToDouble("-inf")));
}

}  // namespace
}  // namespace vorlix
