// Fuzzes the node paths and path patterns that callers write: normalisation of
// single paths and path lists, the predicates on path text, the comparison form,
// and the patterns made from wildcard paths. A normalised path has the form its
// class promises, normalises to itself again, and its pattern matches it.
//
// Input: the path text (all of it is also tried as one list of paths).
#include <boost/regex.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/node_path.h"
#include "foundation/path_patterns.h"
#include "foundation/qz_exception.h"

namespace {

using namespace vorlix;

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '*' || c == '_';
}

// The promised form: begins with '/' (or is "*"), only path characters, no "//",
// a '.' only in the last level.
void checkForm(const std::string& path) {
  if (path.empty() || (path.front() != '/' && path != "*")) __builtin_trap();
  for (size_t i = 0; i < path.size(); ++i) {
    if (!allowed(path[i])) __builtin_trap();
    if (path[i] == '/' && i + 1 < path.size() && path[i + 1] == '/') __builtin_trap();
  }
  const size_t dot = path.find('.');
  if (dot != std::string::npos && path.find('/', dot) != std::string::npos) __builtin_trap();
}

void checkPath(const std::string& text) {
  std::string path;
  try {
    path = NodePath(text).str();
  } catch (const QZIllegalPathException&) {
    return;
  }
  checkForm(path);
  // Normalising again changes nothing, but for the one trailing '/' left of a
  // text that ended with two.
  const bool trailingSlash = path.size() > 1 && path.back() == '/';
  if (NodePath(path).str() != (trailingSlash ? path.substr(0, path.size() - 1) : path)) __builtin_trap();
  // The pattern of a path matches the path itself and what lies below it.
  const boost::regex pattern = pathToRegex(path);
  if (!boost::regex_match(path, pattern)) __builtin_trap();
  if (path != "/" && !boost::regex_match(path + "/below", pattern)) __builtin_trap();
  if (isValidPathText(path)) {
    const boost::regex parameters = wildcardToRegex(path, true);
    (void)boost::regex_match(path, parameters);
  }
  const std::string upper = toUpperPath(path);
  if (toUpperPath(upper) != upper) __builtin_trap();
  (void)isWildcardPath(path);
  (void)isServerNodePath(path);
  (void)isDemodPath(path);
  (void)firstPathLevel(path);
  (void)makeDevicePath(firstPathLevel(path), path);
  boost::smatch match;
  (void)boost::regex_search(path, match, patterns::demodSampleGroups());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkPath(text);
  try {
    // Stable from the second normalisation on (the first may leave one trailing '/').
    const std::string twice = normalizePathList(normalizePathList(text));
    if (NodePaths(twice).str() != twice) __builtin_trap();
  } catch (const QZIllegalPathException&) {
  }
  // Raw caller text: what the predicates and the comparison form make of it.
  (void)containsWildcard(text);
  (void)isDeviceList(text);
  (void)isDeviceId(text);
  (void)isValidPathText(text);
  (void)isRootWildcard(text);
  (void)toUpperPath(text);
  (void)wrapHelpText(text, size % 97, size % 13, size % 2 ? "name" : "");
  try {
    (void)pathToRegex(text);
  } catch (const boost::regex_error&) {
  }
  return 0;
}
