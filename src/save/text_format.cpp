/*
 * Turns numbers and times into text for save files, with std::to_chars in formatExponent because
 * it ignores the locale that printf would follow for the decimal point.
 */
#include "save/text_format.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace vorlix {

std::string formatExponent(double value, int precision, bool upper) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, precision);
  // to_chars writes no terminator, so result.ptr marks the end; 64 characters fit a precision of
  // up to 56.
  std::string formatted(text, result.ptr);
  if (upper) {
    for (char& c : formatted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return formatted;
}

// The width counts the sign: -5 with width 4 gives -005.
std::string formatPadded(int64_t value, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*lld", width, static_cast<long long>(value));
  return text;
}

std::tm localCalendarTime(std::time_t seconds) {
  std::tm calendar{};
  if (::localtime_r(&seconds, &calendar) == nullptr) {
    throw std::runtime_error("could not convert calendar time to local time");
  }
  return calendar;
}

const char* monthAbbreviation(int month) noexcept {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Other months give an empty text.
  return month >= 1 && month <= 12 ? kMonths[month - 1] : "";
}

}  // namespace vorlix
