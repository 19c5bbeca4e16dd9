// CsvNumbers: the text of the numbers of CSV lines, exactly as a stream imbued
// with the file's locale writes them (integers in decimal, floating-point values
// in the general notation with a given number of significant digits), appended
// to a line buffer. For locales that write numbers as "C" does (decimal point
// '.', no digit grouping) the text comes from std::to_chars, which gives the
// same characters without the cost of a stream; any other locale goes through
// a stream imbued with it. One object per CSV file, used by its saver's thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <locale>
#include <sstream>
#include <string>
#include <type_traits>

namespace vorlix {

class CsvNumbers {
 public:
  CsvNumbers();

  void setLocale(const std::locale& locale);
  // Whether numbers are written as in the "C" locale.
  bool plain() const noexcept { return plain_; }

  template <class I>
    requires std::is_integral_v<I>
  void append(std::string& out, I value) {
    if (plain_) {
      char text[24];
      const auto end = std::to_chars(text, text + sizeof text, value).ptr;
      out.append(text, end);
    } else {
      appendThroughStream(out, static_cast<std::conditional_t<std::is_signed_v<I>, long long, unsigned long long>>(
                                   value));
    }
  }

  // The value in the general notation with `digits` significant digits (printf's
  // "%.*g"), "nan", "-nan", "inf" and "-inf" included.
  void append(std::string& out, double value, int digits) {
    if (plain_) {
      char text[40];
      const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, digits).ptr;
      out.append(text, end);
    } else {
      appendThroughStream(out, value, digits);
    }
  }

 private:
  void appendThroughStream(std::string& out, long long value);
  void appendThroughStream(std::string& out, unsigned long long value);
  void appendThroughStream(std::string& out, double value, int digits);

  bool plain_ = true;
  std::ostringstream stream_;
};

}  // namespace vorlix
