/*
 * Turns path text written by callers into one normalised form and answers questions about raw path
 * text. A NodePath is filled through normalize, which first repairs both ends of the text and then
 * throws on what is still wrong; normalizePathList splits at commas and sends each item through
 * NodePath. The predicates and upperCasePath take the text as it comes and do not throw for a bad
 * form. Character tests cover ASCII only, so results do not depend on the locale. wrapHelpText
 * stands apart and lays out help entries.
 */
#include "foundation/node_path.h"

#include <algorithm>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

bool isPathChar(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '*' || c == '_';
}

bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }

bool isAsciiAlnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isAsciiDigit(c);
}

char toLowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

char toUpperAscii(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text, which must outlive it unchanged.
std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Only text is lowered, so prefix must be given in lower case; a capital in it would never match.
bool startsWithNoCase(std::string_view text, std::string_view prefix) noexcept {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (toLowerAscii(text[i]) != prefix[i]) return false;
  }
  return true;
}

std::string normalize(std::string path) {
  if (path.empty() || (path.front() != '/' && path != "*")) {
    VORLIX_LOG(debug) << "Paths should start with leading '/': " << path;
    path.insert(path.begin(), '/');
  }
  // The size test keeps "/" itself. Only one '/' goes: "/a//" becomes "/a/" and passes, while
  // "///" becomes "//" and is refused below.
  if (path.size() >= 2 && path.back() == '/') {
    VORLIX_LOG(debug) << "Paths should not end with a trailing '/': " << path;
    path.pop_back();
  }
  // Leftmost offending character, or "//".
  for (size_t i = 0; i < path.size(); ++i) {
    if (!isPathChar(path[i])) {
      VORLIX_THROW(QZIllegalPathException("Path format invalid: " + path.substr(i, 1)));
    }
    if (path[i] == '/' && i + 1 < path.size() && path[i + 1] == '/') {
      VORLIX_THROW(QZIllegalPathException("Path format invalid: //"));
    }
  }
  // Looking at the first dot is enough, since a '/' after a later dot also follows the first. In
  // "/dev1/x.y/z" the dot is at 7 and a '/' at 9, so the path is refused.
  const size_t dot = path.find('.');
  if (dot != std::string::npos && path.find('/', dot) != std::string::npos) {
    VORLIX_THROW(QZIllegalPathException("Dots are only allowed in leaf nodes: " + path));
  }
  return path;
}

}  // namespace

NodePath::NodePath(std::string path) : path_(normalize(std::move(path))) {}

// Null counts as empty text and so becomes "/"; constructing a std::string from a null pointer
// would be undefined.
NodePath::NodePath(const char* path) : NodePath(std::string(path ? path : "")) {}

NodePaths::NodePaths(std::string_view paths) : paths_(normalizePathList(paths)) {}

NodePaths::NodePaths(const char* paths) : paths_(normalizePathList(paths)) {}

std::string normalizePathList(std::string_view paths) {
  std::string result;
  result.reserve(paths.size() + 1);
  size_t begin = 0;
  while (true) {
    const size_t comma = paths.find(',', begin);
    const std::string_view item =
        paths.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
    if (begin != 0) result += ',';
    result += NodePath(std::string(item)).str();
    if (comma == std::string_view::npos) break;
    // After a trailing comma begin equals the size, which substr accepts and answers with an empty
    // item, so "a," gives "/a,/".
    begin = comma + 1;
  }
  return result;
}

std::string normalizePathList(const char* paths) { return normalizePathList(std::string_view(paths ? paths : "")); }

bool containsWildcard(std::string_view text) noexcept { return text.find('*') != std::string_view::npos; }

bool containsComma(std::string_view text) noexcept { return text.find(',') != std::string_view::npos; }

bool isRootWildcard(std::string_view text) noexcept { return text == "*" || text == "/*"; }

bool isWildcardPath(std::string_view text) noexcept {
  if (isRootWildcard(text)) return true;
  // "^\/[^\*]*\*[^\*]*\/": after the leading '/', the first '*' must be followed by
  // a '/' before any further '*'.
  if (text.empty() || text.front() != '/') return false;
  const size_t star = text.find('*', 1);
  if (star == std::string_view::npos) return false;
  for (size_t i = star + 1; i < text.size(); ++i) {
    if (text[i] == '/') return true;
    if (text[i] == '*') return false;
  }
  return false;
}

bool isServerNodePath(std::string_view text) noexcept { return startsWithNoCase(text, "/qz/"); }

bool isDemodPath(std::string_view text) noexcept {
  static constexpr std::string_view kNeedle = "/demods/";
  if (text.size() < kNeedle.size()) return false;
  for (size_t i = 0; i + kNeedle.size() <= text.size(); ++i) {
    if (startsWithNoCase(text.substr(i), kNeedle)) return true;
  }
  return false;
}

bool isDeviceId(std::string_view text) noexcept {
  // Four characters are "dev" plus one digit. Without the size test "dev" would pass, because
  // all_of is true for an empty range.
  if (text.size() < 4 || !startsWithNoCase(text, "dev")) return false;
  return std::all_of(text.begin() + 3, text.end(), isAsciiDigit);
}

bool allDeviceIds(const std::vector<std::string>& items) noexcept {
  return std::all_of(items.begin(), items.end(), [](const std::string& item) { return isDeviceId(trim(item)); });
}

bool isDeviceList(std::string_view text) noexcept {
  // Without this the loop would see one empty item and answer false, as it does for the end of
  // "dev1,".
  if (text.empty()) return true;
  size_t begin = 0;
  while (true) {
    const size_t comma = text.find(',', begin);
    const std::string_view item =
        text.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
    if (!isDeviceId(trim(item))) return false;
    if (comma == std::string_view::npos) return true;
    begin = comma + 1;
  }
}

// Narrower than NodePath, since '.' is refused here; text of blanks only gives true.
bool isValidPathText(std::string_view text) noexcept {
  const std::string_view trimmed = trim(text);
  return std::all_of(trimmed.begin(), trimmed.end(),
                     [](char c) { return isAsciiAlnum(c) || c == '/' || c == '_' || c == '*'; });
}

std::string makeDevicePath(std::string_view device, std::string_view relativePath) {
  std::string result = "/";
  result += device;
  if (relativePath.empty() || relativePath.front() != '/') result += '/';
  result += relativePath;
  return result;
}

void upperCasePath(std::string& path) {
  std::string_view trimmed = trim(path);
  // This also holds for empty or blank text, so front() below has a character to read.
  if (std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c == '/'; })) {
    path.clear();
    return;
  }
  // trimmed points into path, so the result is built separately and path is replaced only at the
  // end.
  std::string result;
  result.reserve(trimmed.size() + 1);
  if (trimmed.front() != '/') result += '/';
  result += trimmed;
  if (result.size() >= 2 && result.back() == '/') result.pop_back();
  std::transform(result.begin(), result.end(), result.begin(), toUpperAscii);
  path = std::move(result);
}

std::string toUpperPath(std::string path) {
  upperCasePath(path);
  return path;
}

std::string firstPathLevel(std::string_view path) {
  if (path.empty()) return {};
  // The first character is dropped without a look, so the path must begin with '/'.
  const std::string_view rest = path.substr(1);
  return std::string(rest.substr(0, rest.find('/')));
}

namespace {

// A double quote, one or more other characters, a double quote; repeated after
// ", "; then ": " and anything.
bool isOptionList(std::string_view text) noexcept {
  size_t i = 0;
  while (true) {
    if (i >= text.size() || text[i] != '"') return false;
    const size_t close = text.find('"', i + 1);
    if (close == std::string_view::npos || close == i + 1) return false;
    // close is a valid index, so i is at most the size and substr cannot throw inside this
    // noexcept function.
    i = close + 1;
    if (text.substr(i, 2) == ": ") return true;
    if (text.substr(i, 2) != ", ") return false;
    i += 2;
  }
}

}  // namespace

std::string wrapHelpText(std::string text, size_t width, size_t indent, const std::string& name) {
  size_t continuationIndent = indent;
  std::string line;
  if (!name.empty()) {
    line.assign(indent, ' ');
    line += name;
    line += isOptionList(text) ? " = " : ": ";
    line += text;
    continuationIndent = indent + name.size() + 2;
  } else {
    line = std::move(text);
  }

  size_t lineStart = 0;
  size_t candidate = std::string::npos;
  for (size_t pos = 0; pos < line.size(); ++pos) {
    if (line[pos] != ' ') continue;
    // Lengths are checked only at blanks, so the last word is never moved to a new line. When the
    // word ending here overshoots width, the break goes to the blank before it; without such a
    // blank the long word stays whole.
    if (pos - lineStart > width && candidate != std::string::npos && candidate != 0) {
      line[candidate] = '\n';
      line.insert(candidate + 1, continuationIndent, ' ');
      lineStart = candidate;
      // The insertion moved the current blank by continuationIndent. Following it skips the
      // inserted blanks and makes that same blank the next candidate.
      pos += continuationIndent;
    }
    candidate = pos;
  }
  return line;
}

}  // namespace vorlix
