/*
 * Reads facts out of node paths and trigger words. Device lookup and index extraction both work on
 * the list of non-empty levels cut from the path, so leading or doubled slashes do not shift the
 * level numbers. Nothing is kept between calls except two compiled patterns.
 */
#include "session/path_helpers.h"

#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include <cctype>
#include <vector>

#include "foundation/qz_exception.h"

namespace vorlix {

namespace {

// The levels of a path; empty levels (a leading '/' or "//") are skipped.
std::vector<std::string_view> pathLevels(std::string_view path) {
  // The views point into the caller's characters and are valid only as long as those are.
  std::vector<std::string_view> levels;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    // Without a further slash the end is the path's size, so start becomes size + 1 and the loop
    // stops.
    if (end == std::string_view::npos) end = path.size();
    if (end > start) levels.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return levels;
}

bool isDeviceLevel(std::string_view level) {
  // The size test must come first because level[3] is read below. The casts are needed because the
  // C character functions are undefined for negative char values.
  return level.size() >= 4 && std::tolower(static_cast<unsigned char>(level[0])) == 'd' &&
         std::tolower(static_cast<unsigned char>(level[1])) == 'e' &&
         std::tolower(static_cast<unsigned char>(level[2])) == 'v' &&
         std::isdigit(static_cast<unsigned char>(level[3]));
}

}  // namespace

std::string toLowerPath(std::string_view path) {
  std::string lower(path);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string deviceFromPath(std::string_view path) {
  for (std::string_view level : pathLevels(path)) {
    if (isDeviceLevel(level)) return toLowerPath(level);
  }
  return {};
}

uint64_t extractIndexFromPathLevel(const std::string& path, uint64_t level) {
  const auto levels = pathLevels(path);
  if (level >= levels.size()) {
    VORLIX_THROW(QZAPIException((boost::format("Index not found at level %d in path %s") % level % path).str()));
  }
  const std::string_view text = levels[level];
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      VORLIX_THROW(
          QZAPIException((boost::format("Invalid index string at level %d in path %s") % level % path).str()));
    }
  }
  // The text is non-empty and all digits here, so only a number too large for 64 bits can make the
  // conversion fail.
  return boost::lexical_cast<uint64_t>(text);
}

uint32_t selectTriggerBit(uint32_t word, int32_t index) {
  if (index >= 100 && index <= 117) return (word >> (index - 100)) & 1u;
  // Dropping the 18 single bits leaves the upper 14, so 0xFFFFFFFF gives 16383.
  if (index == 118) return word >> 18;
  VORLIX_THROW(QZAPIException("Illegal signal index " + std::to_string(index) + "."));
}

bool isEquisampledPath(const std::string& path) {
  static const boost::regex pids("/dev[0-9]+/pids/[0-9]+/stream/(error|shift|value)", boost::regex::icase);
  static const boost::regex boxcars("/dev[0-9]+/boxcars/[0-9]+/sample", boost::regex::icase);
  return boost::regex_match(path, pids) || boost::regex_match(path, boxcars);
}

}  // namespace vorlix
