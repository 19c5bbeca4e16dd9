/*
 * Walks both names with one cursor each, switching between comparing characters and comparing
 * numbers. Where both cursors stand on a digit, the two runs are read whole and compared by value;
 * where only one does, that name orders first.
 */
#include "nodedata/natural_compare.h"

#include <cstdint>

namespace vorlix {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

uint32_t readNumber(const char*& text) {
  uint32_t number = 0;
  for (; isDigit(*text); ++text) number = number * 10u + static_cast<uint32_t>(*text - '0');
  return number;
}

}  // namespace

int naturalCompare(const char* a, const char* b) {
  bool numberMode = false;
  while (*a != 0 && *b != 0) {
    if (!numberMode) {
      const bool digitA = isDigit(*a);
      const bool digitB = isDigit(*b);
      if (digitA && digitB) {
        numberMode = true;
        // Neither cursor has moved, so the next pass reads both runs from their first digit.
        continue;
      }
      if (digitA) return -1;
      if (digitB) return 1;
      const int difference = static_cast<int>(static_cast<signed char>(*a)) - static_cast<signed char>(*b);
      if (difference != 0) return difference;
      ++a;
      ++b;
    } else {
      const uint32_t numberA = readNumber(a);
      const uint32_t numberB = readNumber(b);
      const auto difference = static_cast<int32_t>(numberA - numberB);
      if (difference != 0) return difference;
      numberMode = false;
    }
  }
  // At least one name is used up here, and the one with text left orders after it: "dev" before
  // "dev2".
  if (*b != 0) return -1;
  if (*a != 0) return 1;
  return 0;
}

int naturalCompare(const std::string& a, const std::string& b) { return naturalCompare(a.c_str(), b.c_str()); }

}  // namespace vorlix
