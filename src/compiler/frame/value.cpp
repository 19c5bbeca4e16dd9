/*
 * Converts a tagged value to bool, double, signed or unsigned integer or text, and compares two
 * values. Each method switches on type_ and reads the matching alternative of content_, so the two
 * must agree: std::get throws on a mismatch. Numeric conversions that do not fit throw Boost's
 * numeric cast exceptions, text is handed to the shared checked conversions, and a type outside
 * the five handled ones throws ValueException.
 */
#include "compiler/frame/value.h"

#include <boost/numeric/conversion/converter_policies.hpp>
#include <boost/throw_exception.hpp>

#include <cfloat>
#include <cmath>
#include <cstdio>

#include "foundation/checked_conversion.h"
#include "compiler/frame/compiler_exceptions.h"

namespace vorlix::compiler {
namespace {

[[noreturn]] void throwUnknown(const char* conversion) {
  BOOST_THROW_EXCEPTION(ValueException(std::string("unknown value type detected in ") + conversion + " conversion"));
}

[[noreturn]] void throwPositiveOverflow() { BOOST_THROW_EXCEPTION(boost::numeric::positive_overflow()); }
[[noreturn]] void throwNegativeOverflow() { BOOST_THROW_EXCEPTION(boost::numeric::negative_overflow()); }

// A NaN passes every range test and truncates to nothing defined: refuse it as a
// failed numeric conversion.
void refuseNaN(double value) {
  if (std::isnan(value)) {
    BOOST_THROW_EXCEPTION(boost::numeric::bad_numeric_cast());
  }
}

// Truncates toward zero, so the limits lie one whole step outside the range: -0.5 becomes 0 and
// 4294967295.9 becomes 4294967295, while -1.0 and 4294967296.0 throw. The NaN check must come
// first, because a NaN fails both comparisons and would reach the cast.
uint32_t doubleToUint(double value) {
  refuseNaN(value);
  if (value <= -1.0) {
    throwNegativeOverflow();
  }
  if (value >= 4294967296.0) {
    throwPositiveOverflow();
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

bool Value::toBool() const {
  switch (type_) {
    case ValueType::integer:
      return std::get<int32_t>(content_) != 0;
    case ValueType::unsignedInteger:
      return std::get<uint32_t>(content_) != 0;
    case ValueType::boolean:
      return std::get<bool>(content_);
    case ValueType::floating:
      // Magnitudes below DBL_EPSILON count as zero. The negated comparison makes a NaN true.
      return !(std::fabs(std::get<double>(content_)) < DBL_EPSILON);
    case ValueType::string:
      // Only the exact text "true" is true; "1" and "True" are false.
      return std::get<std::string>(content_) == "true";
    default:
      throwUnknown("toBool");
  }
}

double Value::toDouble() const {
  switch (type_) {
    case ValueType::integer:
      return std::get<int32_t>(content_);
    case ValueType::unsignedInteger:
      return std::get<uint32_t>(content_);
    case ValueType::boolean:
      return std::get<bool>(content_) ? 1.0 : 0.0;
    case ValueType::floating:
      return std::get<double>(content_);
    case ValueType::string:
      return textToDouble(std::get<std::string>(content_));
    default:
      throwUnknown("toDouble");
  }
}

int32_t Value::toInt() const {
  switch (type_) {
    case ValueType::integer:
      return std::get<int32_t>(content_);
    case ValueType::unsignedInteger: {
      const uint32_t value = std::get<uint32_t>(content_);
      if (value > 2147483647U) {
        throwPositiveOverflow();
      }
      return static_cast<int32_t>(value);
    }
    case ValueType::boolean:
      return std::get<bool>(content_) ? 1 : 0;
    case ValueType::floating: {
      const double value = std::get<double>(content_);
      refuseNaN(value);
      // -2147483648.9 still truncates to the smallest int32_t, so only values from -2147483649
      // downwards are refused.
      if (value <= -2147483649.0) {
        throwNegativeOverflow();
      }
      // Values from 2^31 up to below 2^32 keep their 32-bit pattern instead of throwing:
      // 4294967295.0 becomes -1. From 2^32 on, doubleToUint throws. An unsignedInteger of the same
      // size is refused above.
      if (value >= 2147483648.0) {
        return static_cast<int32_t>(doubleToUint(value));
      }
      return static_cast<int32_t>(value);
    }
    case ValueType::string:
      return textToInt32(std::get<std::string>(content_));
    default:
      throwUnknown("toInt");
  }
}

uint32_t Value::toUint() const {
  switch (type_) {
    case ValueType::integer: {
      const int32_t value = std::get<int32_t>(content_);
      // Negative integers are refused, not wrapped: -1 does not become 4294967295.
      if (value < 0) {
        throwNegativeOverflow();
      }
      return static_cast<uint32_t>(value);
    }
    case ValueType::unsignedInteger:
      return std::get<uint32_t>(content_);
    case ValueType::boolean:
      return std::get<bool>(content_) ? 1U : 0U;
    case ValueType::floating:
      return doubleToUint(std::get<double>(content_));
    case ValueType::string:
      return textToUint32(std::get<std::string>(content_));
    default:
      throwUnknown("toUint");
  }
}

std::string Value::toString() const {
  switch (type_) {
    case ValueType::integer:
      return std::to_string(std::get<int32_t>(content_));
    case ValueType::unsignedInteger:
      return std::to_string(std::get<uint32_t>(content_));
    case ValueType::boolean:
      // Digits, not words: true becomes "1", which toBool would read as false if it were stored as
      // a string value.
      return std::get<bool>(content_) ? "1" : "0";
    case ValueType::floating: {
      const double value = std::get<double>(content_);
      // The first call only measures, since "%f" can need over 300 characters for a large double.
      // The second writes the text, with its terminator landing in the string's own terminator
      // position. Six decimals are always shown: 2.5 gives "2.500000".
      const int length = std::snprintf(nullptr, 0, "%f", value);
      std::string text(static_cast<size_t>(length), '\0');
      std::snprintf(text.data(), text.size() + 1, "%f", value);
      return text;
    }
    case ValueType::string:
      return std::get<std::string>(content_);
    default:
      throwUnknown("toString");
  }
}

bool Value::operator==(const Value& other) const {
  // No conversion between types: integer 1 and unsignedInteger 1 are unequal.
  if (type_ != other.type_) {
    return false;
  }
  switch (type_) {
    case ValueType::integer:
    case ValueType::unsignedInteger:
    case ValueType::boolean:
    case ValueType::string:
      return content_ == other.content_;
    case ValueType::floating:
      // The tolerance is absolute. Between two values of 1.0 or more, neighbouring doubles are
      // already at least DBL_EPSILON apart, so only identical ones match there, while tiny values
      // such as 1e-17 and 2e-17 compare equal. A NaN equals nothing, itself included.
      return std::fabs(std::get<double>(content_) - std::get<double>(other.content_)) < DBL_EPSILON;
    default:
      BOOST_THROW_EXCEPTION(ValueException("unknown value type detected in comparison"));
  }
}

}  // namespace vorlix::compiler
