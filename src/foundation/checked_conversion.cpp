/*
 * Converts text to numbers in two ways. The integer functions share one digit reader that reports
 * sign, magnitude and overflow without throwing; each then applies its own range and sign rule.
 * The floating-point functions share a template around the C library call. In both, missing digits
 * are reported before a range error.
 */
#include "foundation/checked_conversion.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace vorlix {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

struct Magnitude {
  bool negative = false;
  // Tells "0" from a text without digits, since value is 0 for both.
  bool digits = false;
  bool overflow = false;  // above `limit`
  uint64_t value = 0;
};

// Reads white space, a sign and decimal digits; stops counting above `limit`.
Magnitude readMagnitude(const std::string& text, uint64_t limit) {
  Magnitude result;
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) {
    ++i;
  }
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    result.negative = text[i] == '-';
    ++i;
  }
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    result.digits = true;
    // After an overflow the remaining digits are still consumed, but value keeps its last good
    // state. With limit 2147483648 and value 214748364, digit 8 passes because (limit - 8) / 10 is
    // 214748364; digit 9 gives 214748363 and overflows. The limit must be at least 9, or the
    // subtraction wraps.
    if (!result.overflow) {
      const auto digit = static_cast<uint64_t>(text[i] - '0');
      // Checked before the step so that a limit near 2^64 cannot wrap.
      result.overflow = result.value > (limit - digit) / 10;
      if (!result.overflow) result.value = result.value * 10 + digit;
    }
  }
  return result;
}

}  // namespace

int32_t textToInt32(const std::string& text) {
  // The limit is the magnitude of the smallest int32, one more than the largest, so the positive
  // case needs its own check below.
  const Magnitude m = readMagnitude(text, 2147483648ULL);
  if (!m.digits) {
    throw std::invalid_argument("invalid stol argument");
  }
  if (m.overflow || (!m.negative && m.value > 2147483647ULL)) {
    throw std::out_of_range("stol argument out of range");
  }
  // Negated in 64 bits, because 2147483648 does not fit an int32 before the minus is applied.
  return m.negative ? static_cast<int32_t>(-static_cast<int64_t>(m.value)) : static_cast<int32_t>(m.value);
}

uint32_t textToUint32(const std::string& text) {
  const Magnitude m = readMagnitude(text, 4294967295ULL);
  if (!m.digits) {
    throw std::invalid_argument("invalid stoul argument");
  }
  if (m.overflow) {
    throw std::out_of_range("stoul argument out of range");
  }
  const auto value = static_cast<uint32_t>(m.value);
  return m.negative ? static_cast<uint32_t>(0U - value) : value;
}

uint64_t textToUint64(const std::string& text) {
  const Magnitude m = readMagnitude(text, UINT64_MAX);
  if (!m.digits) {
    throw std::invalid_argument("invalid stoull argument");
  }
  if (m.overflow) {
    throw std::out_of_range("stoull argument out of range");
  }
  return m.negative ? 0U - m.value : m.value;
}

namespace {

// strtof or strtod with the failure texts of stof or stod.
template <class T>
T readFloating(const std::string& text, T (*convert)(const char*, char**), const char* invalid, const char* range) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const int savedErrno = errno;
  // The C functions set errno on failure but do not clear it on success, so an old ERANGE would
  // look like a new one. The caller's value is put back afterwards.
  errno = 0;
  const T value = convert(begin, &end);
  const bool outOfRange = errno == ERANGE;
  errno = savedErrno;
  if (end == begin) {
    throw std::invalid_argument(invalid);
  }
  if (outOfRange) {
    throw std::out_of_range(range);
  }
  return value;
}

}  // namespace

float textToFloat(const std::string& text) {
  return readFloating<float>(text, std::strtof, "invalid stof argument", "stof argument out of range");
}

double textToDouble(const std::string& text) {
  return readFloating<double>(text, std::strtod, "invalid stod argument", "stod argument out of range");
}

}  // namespace vorlix
