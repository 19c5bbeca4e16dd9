// Node paths: the normalised form of every path that enters the library, lists of
// paths, and the small predicates that recognise wildcards, device ids and kinds
// of nodes. The compiled patterns live in foundation/path_patterns.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorlix {

// A normalised node path: begins with '/' (or is "*"), holds only ASCII letters,
// digits, '/', '.', '*' and '_', no "//", and '.' only in its last level. One
// trailing '/' of the given text is removed. Letter case is kept.
// Throws QZIllegalPathException for a text that cannot be normalised.
class NodePath {
 public:
  explicit NodePath(std::string path);
  explicit NodePath(const char* path);

  const std::string& str() const noexcept { return path_; }
  operator const std::string&() const noexcept { return path_; }

  friend bool operator==(const NodePath& a, const NodePath& b) noexcept { return a.path_ == b.path_; }

 private:
  std::string path_;
};

// A comma-separated list of paths carried as one text, every item normalised by
// NodePath; an empty list is "/".
class NodePaths {
 public:
  explicit NodePaths(std::string_view paths);
  explicit NodePaths(const char* paths);

  const std::string& str() const noexcept { return paths_; }
  operator const std::string&() const noexcept { return paths_; }

 private:
  std::string paths_;
};

// Normalises every item of a comma-separated list ("a,,b" gives "/a,/,/b").
std::string normalizePathList(std::string_view paths);
std::string normalizePathList(const char* paths);

bool containsWildcard(std::string_view text) noexcept;
bool containsComma(std::string_view text) noexcept;
// "*" or "/*".
bool isRootWildcard(std::string_view text) noexcept;
// "*", "/*", or a '*' in a level that is followed by another level.
bool isWildcardPath(std::string_view text) noexcept;
// Begins with "/qz/" in any letter case: the data server's own nodes.
bool isServerNodePath(std::string_view text) noexcept;
// Contains "/demods/" in any letter case.
bool isDemodPath(std::string_view text) noexcept;
// The whole text is "dev" (any case) followed by at least one digit.
bool isDeviceId(std::string_view text) noexcept;
// Every item, trimmed, is a device id; an empty sequence is true.
bool allDeviceIds(const std::vector<std::string>& items) noexcept;
// The text split at ',' (empty items kept) holds only device ids; "" is true.
bool isDeviceList(std::string_view text) noexcept;
// After trimming, only '/', letters, digits, '_' and '*'.
bool isValidPathText(std::string_view text) noexcept;

// "/" + device + relative path, with one '/' between them.
std::string makeDevicePath(std::string_view device, std::string_view relativePath);

// Comparison form of a path, changed in place: surrounding white space trimmed, a
// text of only '/' becomes empty, else a leading '/' added, one trailing '/'
// removed and every letter upper case.
void upperCasePath(std::string& path);
std::string toUpperPath(std::string path);

// The text between the first character and the next '/' ("/dev1/demods" gives "dev1").
std::string firstPathLevel(std::string_view path);

// Formats one entry of the node help output: "name: text" (or "name = text" for an
// option list) after indent blanks, greedily wrapped at blanks beyond width.
std::string wrapHelpText(std::string text, size_t width, size_t indent, const std::string& name);

}  // namespace vorlix
