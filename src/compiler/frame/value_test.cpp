/*
 * Checks the conversions and the equality of Value at the edges of its rules. A helper turns
 * either the result of a conversion or the exception it throws into text, so one table can hold
 * good and failing inputs and compare them all as strings. Many rows sit next to a limit of the
 * 32-bit types or of the double epsilon. Equality and copying are checked with single expectations
 * instead of tables.
 */
#include "compiler/frame/value.h"

#include <boost/numeric/conversion/converter_policies.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "compiler/frame/compiler_exceptions.h"

namespace vorlix::compiler {
namespace {

// What a conversion gives: its result as text, or the kind and text of what it throws.
template <class Call>
std::string outcome(Call call) {
  // Boost's positive and negative overflow both derive from bad_numeric_cast, so one handler takes
  // them and what() tells them apart. A throw of a kind not listed here leaves the function and
  // fails the test.
  try {
    std::ostringstream text;
    text << std::boolalpha << call();
    return text.str();
  } catch (const boost::numeric::bad_numeric_cast& e) {
    return std::string("numeric: ") + e.what();
  } catch (const ValueException& e) {
    return std::string("value: ") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid: ") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("range: ") + e.what();
  }
}

struct Case {
  Value value;
  const char* expected;
};

const double kNaN = std::nan("");

TEST(Value, ToIntFollowsTheRangeRulesOfEachType) {
  // Doubles are cut towards zero, so -2147483648.9 still fits and -2147483649.0 does not. From
  // 2^31 up the unsigned bits are kept: 3000000000 - 4294967296 = -1294967296. The unsigned value
  // 2147483648U gets no such wrap and overflows.
  const Case cases[] = {
      {Value(3000000000.0), "-1294967296"},
      {Value(4294967295.0), "-1"},
      {Value(2.9), "2"},
      {Value(-2.9), "-2"},
      {Value(-2147483648.9), "-2147483648"},
      {Value(-2147483649.0), "numeric: bad numeric conversion: negative overflow"},
      {Value(4294967296.0), "numeric: bad numeric conversion: positive overflow"},
      {Value(kNaN), "numeric: bad numeric conversion: overflow"},
      {Value(2147483647U), "2147483647"},
      {Value(2147483648U), "numeric: bad numeric conversion: positive overflow"},
      {Value(true), "1"},
      {Value(-7), "-7"},
      {Value(" 42abc"), "42"},
      {Value("-2147483648"), "-2147483648"},
      {Value("abc"), "invalid: invalid stol argument"},
      {Value(""), "invalid: invalid stol argument"},
      {Value("2147483648"), "range: stol argument out of range"},
      {Value("-2147483649"), "range: stol argument out of range"},
      {Value(), "value: unknown value type detected in toInt conversion"},
  };
  for (const Case& c : cases) {
    // The message after the comparison is built only on a failure, so a passing Value() row never
    // reaches toString, which would throw for it.
    EXPECT_EQ(outcome([&] { return c.value.toInt(); }), c.expected) << c.value.toString();
  }
}

TEST(Value, ToUintFollowsTheRangeRulesOfEachType) {
  // The lower limit for doubles lies just above -1: -0.999 is cut to 0, -1.0 overflows. The text
  // "-1" wraps to 4294967295, but the int -1 raises an error.
  const Case cases[] = {
      {Value(-1), "numeric: bad numeric conversion: negative overflow"},
      {Value(-1.0), "numeric: bad numeric conversion: negative overflow"},
      {Value(-0.999), "0"},
      {Value(4294967295.9), "4294967295"},
      {Value(4294967296.0), "numeric: bad numeric conversion: positive overflow"},
      {Value(kNaN), "numeric: bad numeric conversion: overflow"},
      {Value(false), "0"},
      {Value("-1"), "4294967295"},
      {Value(" +17 rest"), "17"},
      {Value("4294967295"), "4294967295"},
      {Value("4294967296"), "range: stoul argument out of range"},
      {Value("-4294967296"), "range: stoul argument out of range"},
      {Value("x1"), "invalid: invalid stoul argument"},
      {Value(), "value: unknown value type detected in toUint conversion"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { return c.value.toUint(); }), c.expected) << c.value.toString();
  }
}

TEST(Value, ToBoolToDoubleAndToString) {
  // The double epsilon is about 2.22e-16, so -2.0e-16 counts as zero and 2.3e-16 does not.
  const Case bools[] = {
      {Value(1e-17), "false"}, {Value(-2.0e-16), "false"}, {Value(2.3e-16), "true"}, {Value(kNaN), "true"},
      {Value("true"), "true"}, {Value("TRUE"), "false"},   {Value("1"), "false"},    {Value(0U), "false"},
      {Value(-3), "true"},     {Value(), "value: unknown value type detected in toBool conversion"},
  };
  for (const Case& c : bools) {
    EXPECT_EQ(outcome([&] { return c.value.toBool(); }), c.expected);
  }
  const Case doubles[] = {
      {Value(" 1.5e3x"), "1500"},
      {Value("abc"), "invalid: invalid stod argument"},
      {Value("1e999"), "range: stod argument out of range"},
      {Value(7U), "7"},
      {Value(true), "1"},
      {Value(), "value: unknown value type detected in toDouble conversion"},
  };
  for (const Case& c : doubles) {
    EXPECT_EQ(outcome([&] { return c.value.toDouble(); }), c.expected);
  }
  const Case texts[] = {
      {Value(true), "1"},
      {Value(1e20), "100000000000000000000.000000"},
      {Value(0.1), "0.100000"},
      {Value(-2.0), "-2.000000"},
      {Value(-5), "-5"},
      {Value(4000000000U), "4000000000"},
      {Value("as is"), "as is"},
      {Value(), "value: unknown value type detected in toString conversion"},
  };
  for (const Case& c : texts) {
    EXPECT_EQ(outcome([&] { return c.value.toString(); }), c.expected);
  }
}

TEST(Value, EqualityNeedsTheSameTypeAndToleratesTheDoubleEpsilon) {
  // The sum differs from 0.3 by about 5.6e-17, which is below the epsilon.
  EXPECT_TRUE(Value(0.1 + 0.2) == Value(0.3));
  // The tolerance is absolute, not relative. Doubles near 1e20 are 16384 apart, so adding 65536
  // gives a different value.
  EXPECT_FALSE(Value(1e20) == Value(1e20 + 65536));
  EXPECT_FALSE(Value(kNaN) == Value(kNaN));
  EXPECT_FALSE(Value(1) == Value(1.0));
  EXPECT_FALSE(Value(1) == Value(1U));
  // Both contents hold the int 0; only the type tells the two apart.
  EXPECT_FALSE(Value() == Value(0));
  // The literal goes through the const char* constructor. Without it the pointer would convert to
  // bool and the types would differ.
  EXPECT_TRUE(Value("ab") == Value(std::string("ab")));
  EXPECT_FALSE(Value("ab") == Value("ab "));
  EXPECT_EQ(outcome([] { return Value() == Value(); }), "value: unknown value type detected in comparison");
}

TEST(Value, CopiesAreIndependent) {
  Value text("first");
  const Value copy = text;
  text = Value("second");
  EXPECT_EQ(copy.toString(), "first");
  EXPECT_EQ(copy.type(), ValueType::string);
  EXPECT_EQ(Value().type(), ValueType::none);
}

}  // namespace
}  // namespace vorlix::compiler
