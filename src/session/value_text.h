// Small value texts: fixed-width numbers, SI prefixes and vector element type names.
#pragma once

#include <functional>
#include <string>

#include "foundation/vector_element_type.h"

namespace vorlix {

// A number right-aligned in 14 characters with `precision` decimals in fixed
// form, switching to exponent form for very large or very small magnitudes.
std::string formatNumber(double value, unsigned precision);

struct SiPrefix {
  std::string prefix;  // written in front of the unit ("k", "&#956;", or "e3" for units with a power)
  double scale = 1.0;  // the value multiplied by this gives the number shown with the prefix
};

// The SI prefix (or power-of-ten text for units such as "m^2") for showing `value` with `unit`.
SiPrefix siPrefix(double value, const std::string& unit);

using ElementTypeNameFallback = std::function<std::string(QZVectorElementType_enum)>;

// "uint8" ... "complex_double" for the nine element types; any other value gives
// what the fallback returns for it.
std::string vectorElementTypeName(QZVectorElementType_enum type, const ElementTypeNameFallback& fallback);

}  // namespace vorlix
