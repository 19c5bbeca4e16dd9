/*
 * Turns user text and node paths into names that stay a single path component, and numbers the
 * save folders. A base name is first cleaned, then nextFolderIndex scans the directory for the
 * highest number in use, and claimSaveFolder creates the folder from that number upwards. The scan
 * is only a starting point, since another saver may take the number in between; the creation
 * itself settles who owns it.
 */
#include "save/save_naming.h"

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "foundation/qz_exception.h"
#include "foundation/text_utils.h"

namespace vorlix {
namespace fs = boost::filesystem;

namespace {

// The search goes on at the cut, so text that joins up across it is not matched again. The
// searched text must not be empty, or the loop would not end.
void eraseAll(std::string& text, const std::string& what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The number formed by the decimal digits at the end of the name; false when the
// name does not end in a digit or the number exceeds 64 bits.
bool trailingNumber(const std::string& name, uint64_t& value) {
  // On false the value may be untouched or hold only the leading digits, so callers must not use
  // it.
  size_t begin = name.size();
  while (begin > 0 && isDigit(name[begin - 1])) --begin;
  if (begin == name.size()) return false;
  value = 0;
  for (size_t i = begin; i < name.size(); ++i) {
    const uint64_t digit = static_cast<uint64_t>(name[i] - '0');
    // Tests before multiplying, so nothing wraps: 18446744073709551615 still passes, and a last
    // digit of 6 instead is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// The base name, taken literally, followed by "_" and a decimal digit somewhere
// in the name.
bool namesSaveOf(const std::string& name, const std::string& baseName) {
  // For base X, X_autosave_000 does not count because a letter follows X_, but X_X_001 does
  // through its second match.
  const std::string marker = baseName + "_";
  for (size_t at = name.find(marker); at != std::string::npos; at = name.find(marker, at + 1)) {
    const size_t next = at + marker.size();
    if (next < name.size() && isDigit(name[next])) return true;
  }
  return false;
}

// The width is a minimum: 7 with width 3 gives 007, and 1000 stays 1000.
std::string formatCounter(uint64_t value, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llu", width, static_cast<unsigned long long>(value));
  return text;
}

// Separators are removed after escaping, so the check sees the final text.
std::string escapedComponent(std::string name) {
  escapeXml(name);
  return singlePathComponent(std::move(name));
}

}  // namespace

// The pairs with dots must go first: ../../z becomes z, whereas removing the slashes first would
// leave ....z.
void removePathSeparators(std::string& text) {
  eraseAll(text, "../");
  eraseAll(text, "/");
  eraseAll(text, "..\\");
  eraseAll(text, "\\");
}

std::string singlePathComponent(std::string name) {
  removePathSeparators(name);
  // Null characters go before the comparison, since dropping one can turn the rest into a bare dot
  // name.
  name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());
  if (name == "." || name == "..") name.clear();
  return name;
}

std::string nodePathToFileName(const std::string& nodePath) {
  const size_t first = nodePath.find_first_not_of('/');
  if (first == std::string::npos) return {};
  const size_t last = nodePath.find_last_not_of('/');
  std::string name = nodePath.substr(first, last - first + 1);
  for (char& c : name) {
    if (c == '/' || c == '.') c = '_';
  }
  return name;
}

// Decoding first turns a slash written as an entity into a real one, which the last step then
// removes. A bare .. survives here and is cleared when the file name is built.
std::string cleanSaveName(const std::string& name) {
  std::string clean = name;
  unescapeXml(clean);
  escapeXml(clean);
  removePathSeparators(clean);
  return clean;
}

std::string fileNameWithIndex(const std::string& name, uint64_t index) {
  return escapedComponent(name) + "_" + formatCounter(index, 3);
}

std::string fileNameWithCounter(const std::string& name, uint64_t counter, const std::string& extension) {
  return escapedComponent(name) + "_" + formatCounter(counter, 5) + "." + singlePathComponent(extension);
}

uint64_t nextFolderIndex(const fs::path& directory, const std::string& baseName) {
  boost::system::error_code error;
  if (!fs::is_directory(directory, error)) return 0;
  uint64_t next = 0;
  for (fs::directory_iterator it(directory), end; it != end; ++it) {
    if (!fs::is_directory(it->status())) continue;
    std::string name = it->path().filename().string();
    const size_t backslash = name.find_last_of('\\');
    if (backslash != std::string::npos) name.erase(0, backslash + 1);
    uint64_t index = 0;
    if (!namesSaveOf(name, baseName) || !trailingNumber(name, index)) continue;
    // The largest value has no successor; adding one would wrap to 0.
    if (index == std::numeric_limits<uint64_t>::max()) continue;
    if (index + 1 > next) next = index + 1;
  }
  return next;
}

// mkdir either creates the folder or reports that the name exists, in one step, so two savers
// never both succeed with one index.
uint64_t claimSaveFolder(const fs::path& directory, const std::string& baseName, uint64_t index) {
  for (;; ++index) {
    const fs::path folder = directory / fileNameWithIndex(baseName, index);
    if (::mkdir(folder.c_str(), 0777) == 0) return index;
    // Copied at once, because building the message may change errno.
    const int reason = errno;
    if (reason != EEXIST || index == std::numeric_limits<uint64_t>::max()) {
      VORLIX_THROW(QZException("Could not create directory '" + folder.string() + "': " + std::strerror(reason) + ".",
                               0x8011));
    }
  }
}

}  // namespace vorlix
