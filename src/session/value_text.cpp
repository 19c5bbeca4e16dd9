/*
 * Turns numbers and element types into short display texts through three independent functions
 * that share no state. formatNumber picks a printf format from the magnitude and trims the
 * exponent to suit the 14-character column. siPrefix takes the decade from log10 and looks it up
 * in a table ordered from large to small. vectorElementTypeName indexes a name table and leaves
 * other values to the caller's function.
 */
#include "session/value_text.h"

#include <cmath>
#include <cstdio>

namespace vorlix {

namespace {

// A negative precision means that the format has no '*' and takes the value alone.
std::string printed(const char* format, int precision, double value) {
  char buffer[64];
  const int length = precision < 0 ? std::snprintf(buffer, sizeof buffer, format, value)
                                   : std::snprintf(buffer, sizeof buffer, format, precision, value);
  return std::string(buffer, static_cast<std::size_t>(length));
}

void eraseExponentPlus(std::string& text) {
  const auto e = text.find("e+");
  if (e != std::string::npos) text.erase(e + 1, 1);
}

}  // namespace

std::string formatNumber(double value, unsigned precision) {
  const double magnitude = std::fabs(value);
  // NaN fails every comparison below and would come out of the last format as printf's own text,
  // so it is answered first.
  if (std::isnan(value)) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%14s", "NaN");
    return buffer;
  }
  if (magnitude == 0.0 || (magnitude >= 1e-8 && magnitude < 1e11)) {
    return printed("% 14.*f", static_cast<int>(precision), value);
  }
  if (magnitude >= 1e11 && magnitude < 1e100) {
    auto text = printed("% 14.8e", -1, value);
    eraseExponentPlus(text);
    return text;
  }
  // A three-digit exponent takes one more character, so one decimal goes: " 1.0000000e100" is 14
  // wide. Infinity lands here too.
  if (magnitude >= 1e100) {
    auto text = printed("% 14.7e", -1, value);
    eraseExponentPlus(text);
    return text;
  }
  if (magnitude >= 1e-9) {  // 1e-9 <= a < 1e-8: "e-09" becomes "e-9"
    auto text = printed("% 14.8e", -1, value);
    const auto e = text.find("e-0");
    if (e != std::string::npos) text.erase(e + 2, 1);
    return text;
  }
  if (magnitude >= 1e-99) return printed("% 14.7e", -1, value);
  return printed("% 14.6e", -1, value);
}

SiPrefix siPrefix(double value, const std::string& unit) {
  const bool hasPower = unit.find("&#178;") != std::string::npos || unit.find("&#179;") != std::string::npos ||
                        unit.find('^') != std::string::npos;
  const double v = std::fabs(value);
  // Zero and infinity would make log10 infinite, which no int can hold; subnormals and NaN leave
  // here as well.
  if (std::fpclassify(v) != FP_NORMAL) return {};

  struct Row {
    int lowestExponent;
    const char* prefix;
    const char* powerText;
    double scale;
  };
  // Rows from the largest prefix down; the first row whose lowest exponent the
  // value reaches applies.
  static const Row kRows[] = {
      {24, "Y", "e24", 1e-24},  {21, "Z", "e21", 1e-21},    {15, "P", "e15", 1e-15},
      {12, "T", "e12", 1e-12},  {9, "G", "e9", 1e-9},       {6, "M", "e6", 1e-6},
      {3, "k", "e3", 1e-3},     {-2, "m", "e-3", 1e3},      {-5, "&#956;", "e-6", 1e6},
      {-8, "n", "e-9", 1e9},    {-11, "p", "e-12", 1e12},   {-14, "f", "e-15", 1e15},
      {-17, "a", "e-18", 1e18}, {-20, "z", "e-21", 1e21},
  };
  // The cut goes toward zero: 0.0015 has a log10 of about -2.82, gives -2 and shows as 1.5 with
  // "m". 0.5 gives 0 just as 5 does, hence the extra test against 1.0 below.
  const int exponent = static_cast<int>(std::trunc(std::log10(v)));
  if (exponent >= 0 && exponent <= 2 && v >= 1.0) return {};
  for (const auto& row : kRows) {
    if (exponent >= row.lowestExponent) return {hasPower ? row.powerText : row.prefix, row.scale};
  }
  return {hasPower ? "e-24" : "y", 1e24};
}

std::string vectorElementTypeName(QZVectorElementType_enum type, const ElementTypeNameFallback& fallback) {
  static const char* const kNames[] = {"uint8",  "uint16", "uint32",        "uint64",        "float",
                                       "double", "asciiz", "complex_float", "complex_double"};
  // As unsigned, a negative value becomes a large index and so goes to the fallback too.
  const auto index = static_cast<uint32_t>(type);
  if (index < std::size(kNames)) return kNames[index];
  return fallback(type);
}

}  // namespace vorlix
