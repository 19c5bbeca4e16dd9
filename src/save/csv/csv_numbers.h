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
// recent doubles is kept in a small table and copied when the same value comes
// again. One of each per CSV file, used by its saver's thread.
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
  CsvNumbers();

  void setLocale(const std::locale& locale);
  // Whether numbers are written as in the "C" locale.
  bool plain() const noexcept { return plain_; }

  template <class I>
    requires std::is_integral_v<I>
  void append(CsvBuffer& out, I value) {
    if (plain_) {
      char* at = out.reserve(kLongestText);
      out.commit(std::to_chars(at, at + kLongestText, value).ptr);
    } else {
      appendThroughStream(out, static_cast<std::conditional_t<std::is_signed_v<I>, long long, unsigned long long>>(
                                   value));
    }
  }

  // The value in the general notation with `digits` significant digits (printf's
  // "%.*g"), "nan", "-nan", "inf" and "-inf" included; `digits` at most 17.
  void append(CsvBuffer& out, double value, int digits) {
    if (!plain_) {
      appendThroughStream(out, value, digits);
      return;
    }
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    Recent& recent = recent_[((bits ^ static_cast<uint64_t>(digits)) * 0x9E3779B97F4A7C15ull) >> kRecentShift];
    char* at = out.reserve(kLongestText);
    if (recent.bits == bits && recent.digits == digits) {
      std::memcpy(at, recent.text, kLongestText);
      out.commit(at + recent.length);
      return;
    }
    char* end = std::to_chars(at, at + kLongestText, value, std::chars_format::general, digits).ptr;
    out.commit(end);
    recent.bits = bits;
    recent.digits = digits;
    recent.length = static_cast<uint8_t>(end - at);
    std::memcpy(recent.text, at, recent.length);
  }

 private:
  // Longer than any number's text in the "C" locale ("-2.2250738585072014e-308").
  static constexpr size_t kLongestText = 40;
  // The text of a double formatted lately; a table of 2^(64 - kRecentShift).
  struct Recent {
    uint64_t bits = 0;
    int digits = -1;
    uint8_t length = 0;
    char text[kLongestText] = {};
  };
  static constexpr int kRecentShift = 58;

  void appendThroughStream(CsvBuffer& out, long long value);
  void appendThroughStream(CsvBuffer& out, unsigned long long value);
  void appendThroughStream(CsvBuffer& out, double value, int digits);

  bool plain_ = true;
  std::ostringstream stream_;
  Recent recent_[size_t{1} << (64 - kRecentShift)];
};

}  // namespace vorlix
