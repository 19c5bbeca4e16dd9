// The text of CSV lines: CsvBuffer, the bytes of data lines before they reach
// the file, and CsvNumbers, which formats numbers into it exactly as a stream
// imbued with the file's locale writes them (integers in decimal,
// floating-point values in the general notation with a given number of
// significant digits). For locales that write numbers as "C" does (decimal
// point '.', no digit grouping) the text comes from std::to_chars, which gives
// the same characters without the cost of a stream, straight into the buffer;
// any other locale goes through a stream imbued with it. Formatting a double
// costs far more than copying its text, and columns often repeat a value from
// line to line (a demodulator's frequency, an unconnected input): the text of
// each column's last double is kept and copied when the same value comes
// again. A number whose text holds the file's separator (a decimal comma under
// a "," separator) is written as one field in double quotes, so that every line
// keeps its columns. One of each per CSV file, used by its saver's thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace vorlix {

class CsvBuffer {
 public:
  const char* data() const noexcept { return data_.get(); }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept { size_ = 0; }

  // Room for `n` more bytes at the end; commit() then takes the bytes up to the
  // end it is given.
  char* reserve(size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_.get() + size_;
  }
  void commit(char* end) noexcept { size_ = static_cast<size_t>(end - data_.get()); }

  void append(std::string_view text) {
    char* at = reserve(text.size());
    std::memcpy(at, text.data(), text.size());
    size_ += text.size();
  }
  void append(char c) {
    *reserve(1) = c;
    ++size_;
  }

 private:
  void grow(size_t n);

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class CsvNumbers {
 public:
  // Longer than any number's text in the "C" locale ("-2.2250738585072014e-308").
  static constexpr size_t kLongestText = 40;
  // Columns of a line whose last double is kept.
  static constexpr size_t kKeptColumns = 64;

  CsvNumbers();

  void setLocale(const std::locale& locale);
  // The separator of the file's columns.
  void setSeparator(const std::string& separator);
  // Whether numbers are written as in the "C" locale and their text can never
  // hold the separator; only then may write() be used.
  bool plain() const noexcept { return plain_; }

  // Plain locales: the text of the value at `at`, which has kLongestText bytes
  // of room; returns the end of the text.
  template <class I>
    requires std::is_integral_v<I>
  static char* write(char* at, I value) {
    return std::to_chars(at, at + kLongestText, value).ptr;
  }
  // Plain locales: the value of double column `column` of a line in the general
  // notation with `digits` significant digits (printf's "%.*g"; "nan", "-nan",
  // "inf" and "-inf" included; `digits` at most 17). The text of the column's
  // last value is copied when that value comes again.
  char* write(char* at, double value, int digits, size_t column) {
    if (column >= kKeptColumns) return std::to_chars(at, at + kLongestText, value, std::chars_format::general, digits).ptr;
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    Kept& kept = kept_[column];
    if (kept.bits == bits && kept.digits == digits) {
      std::memcpy(at, kept.text, kLongestText);
      return at + kept.length;
    }
    char* end = std::to_chars(at, at + kLongestText, value, std::chars_format::general, digits).ptr;
    kept.bits = bits;
    kept.digits = digits;
    kept.length = static_cast<uint8_t>(end - at);
    std::memcpy(kept.text, at, kept.length);
    return end;
  }

  // Any locale: the value as one field of a line, quoted when its text holds
  // the separator.
  template <class I>
    requires std::is_integral_v<I>
  void appendField(CsvBuffer& out, I value) {
    field_.clear();
    append(field_, value);
    appendQuotedIfNeeded(out);
  }
  void appendField(CsvBuffer& out, double value, int digits) {
    field_.clear();
    append(field_, value, digits);
    appendQuotedIfNeeded(out);
  }

  // Any locale: the text of the value appended to the buffer, never quoted (for
  // parts of a field).
  template <class I>
    requires std::is_integral_v<I>
  void append(CsvBuffer& out, I value) {
    if (plainLocale_) {
      char* at = out.reserve(kLongestText);
      out.commit(write(at, value));
    } else {
      appendThroughStream(out, static_cast<std::conditional_t<std::is_signed_v<I>, long long, unsigned long long>>(
                                   value));
    }
  }
  void append(CsvBuffer& out, double value, int digits) {
    if (plainLocale_) {
      char* at = out.reserve(kLongestText);
      out.commit(std::to_chars(at, at + kLongestText, value, std::chars_format::general, digits).ptr);
    } else {
      appendThroughStream(out, value, digits);
    }
  }

 private:
  // The text of the last double written for a column.
  struct Kept {
    uint64_t bits = 0;
    int digits = -1;
    uint8_t length = 0;
    char text[kLongestText] = {};
  };

  void appendThroughStream(CsvBuffer& out, long long value);
  void appendThroughStream(CsvBuffer& out, unsigned long long value);
  void appendThroughStream(CsvBuffer& out, double value, int digits);
  // field_ into `out`, in double quotes when it holds the separator.
  void appendQuotedIfNeeded(CsvBuffer& out);

  // The locale writes numbers as "C" does.
  bool plainLocale_ = true;
  bool plain_ = true;
  std::string separator_ = ";";
  CsvBuffer field_;
  std::ostringstream stream_;
  Kept kept_[kKeptColumns];
};

}  // namespace vorlix
