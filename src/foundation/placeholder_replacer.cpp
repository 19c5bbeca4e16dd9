/*
 * Keeps placeholder values in a small list and fills templates in one pass from left to right.
 * Keys are stored with their dollar signs, so a piece cut from the template compares directly with
 * them. Inserted values are not scanned again, so a "$" inside a value opens nothing.
 */
#include "foundation/placeholder_replacer.h"

#include <string_view>

namespace vorlix {

PlaceholderReplacer::PlaceholderReplacer(const std::string& key, const std::string& value) { set(key, value); }

void PlaceholderReplacer::set(const std::string& key, const std::string& value) {
  std::string placeholder = "$" + key + "$";
  for (auto& entry : values_) {
    if (entry.first == placeholder) {
      entry.second = value;
      return;
    }
  }
  values_.emplace_back(std::move(placeholder), value);
}

void PlaceholderReplacer::setUnsigned(const std::string& key, uint64_t value) { set(key, std::to_string(value)); }

void PlaceholderReplacer::setSigned(const std::string& key, int64_t value) { set(key, std::to_string(value)); }

std::string PlaceholderReplacer::replace(const std::string& pattern) const {
  // A placeholder is a "$", at least one character of any kind, and the next "$".
  std::string result;
  result.reserve(pattern.size());
  size_t copied = 0;
  while (true) {
    const size_t open = pattern.find('$', copied);
    // A "$" in last place cannot open a placeholder. In "$x$device$" the scan resumes at index 3,
    // finds the final "$" at 9, and 9 + 2 exceeds the size 10.
    if (open == std::string::npos || open + 2 > pattern.size()) break;
    // Starting two characters on demands a name of at least one character, which may itself be
    // "$".
    const size_t close = pattern.find('$', open + 2);
    if (close == std::string::npos) break;
    const std::string_view match(pattern.data() + open, close - open + 1);
    result.append(pattern, copied, open - copied);
    const std::string* value = nullptr;
    for (const auto& entry : values_) {
      if (entry.first == match) {
        value = &entry.second;
        break;
      }
    }
    if (value) {
      result += *value;
    } else {
      result += match;
    }
    copied = close + 1;
  }
  result.append(pattern, copied, std::string::npos);
  return result;
}

}  // namespace vorlix
