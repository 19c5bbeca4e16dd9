/*
 * Rewrites paths that hold '*' as regexes and provides a set of fixed node patterns. The two
 * builder functions substitute the stars as plain text and compile a new regex on each call. The
 * fixed patterns are compiled once and handed out by reference.
 */
#include "foundation/path_patterns.h"

namespace vorlix {
namespace {

constexpr auto kNoCase = boost::regex::perl | boost::regex::icase;
constexpr auto kCase = boost::regex::perl;

// The search resumes behind the inserted text, so a replacement that itself holds '*' is not
// matched again. An empty from would never let the loop end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

boost::regex pathToRegex(const std::string& path) {
  std::string pattern = path;
  if (!pattern.empty()) {
    replaceAll(pattern, "*/", "[^/]+/");
    replaceAll(pattern, "*", "[^/]*");
    // A final star must match at least one character: "/a/b*" is "/a/b[^/]*" by now and becomes
    // "/a/b[^/]+".
    if (pattern.back() == '*') pattern.back() = '+';
  }
  return boost::regex("^(" + pattern + ")(/.*)?", kNoCase);
}

boost::regex wildcardToRegex(const std::string& text, bool subtree) {
  static const std::string kLevel = "[^\\/]+";
  std::string pattern = text;
  replaceAll(pattern, "*", kLevel);
  if (subtree) {
    // A trailing star has already become kLevel, which stops at a slash; ".*" takes its place to
    // reach deeper levels.
    if (pattern.size() >= kLevel.size() && pattern.compare(pattern.size() - kLevel.size(), kLevel.size(), kLevel) == 0) {
      pattern.replace(pattern.size() - kLevel.size(), kLevel.size(), ".*");
    } else {
      pattern += ".*";
    }
  }
  return boost::regex(pattern, kNoCase);
}

namespace patterns {

// Each function owns a local static, so its regex is initialised under the language's thread-safe
// rule and the reference stays valid between calls.
#define VORLIX_PATTERN(name, text, flags)   \
  const boost::regex& name() {              \
    static const boost::regex re(text, flags); \
    return re;                              \
  }

VORLIX_PATTERN(deviceLevelPrefix, "^/dev[0-9]+/", kNoCase)
VORLIX_PATTERN(demodSamplePath, "/dev[0-9]+/demods/[0-9]+/sample", kNoCase)
VORLIX_PATTERN(auxinSamplePath, "/dev[0-9]+/auxins/[0-9]+/sample", kNoCase)
VORLIX_PATTERN(counterSamplePath, "/dev[0-9]+/cnts/[0-9]+/sample", kNoCase)
VORLIX_PATTERN(impedanceSamplePath, "/dev[0-9]+/imps/[0-9]+/sample", kNoCase)
VORLIX_PATTERN(triggerStreamSamplePath, "/dev[0-9]+/triggers/streams/[0-9]+/sample", kNoCase)
VORLIX_PATTERN(boxcarSamplePath, "/dev[0-9]+/boxcars/[0-9]+/sample", kNoCase)
VORLIX_PATTERN(pidStreamPath, "/dev[0-9]+/pids/[0-9]+/stream/(error|shift|value)", kNoCase)
VORLIX_PATTERN(demodSampleGroups, "(\\/dev[0-9]+\\/demods\\/([0-9]+)\\/)sample$", kNoCase)
VORLIX_PATTERN(serverNodePrefix, "^/qz/", kNoCase)
VORLIX_PATTERN(deviceId, "dev[0-9]+", kNoCase)
VORLIX_PATTERN(wildcardPath, "^\\*$|^\\/\\*$|^\\/[^\\*]*\\*[^\\*]*\\/", kCase)
VORLIX_PATTERN(unitWithPower, "(&#178;|&#179;|\\^)", kCase)
VORLIX_PATTERN(dotDigit, "\\.([0-9])", kCase)

#undef VORLIX_PATTERN

}  // namespace patterns
}  // namespace vorlix
