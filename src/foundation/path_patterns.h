// Compiled path patterns. Boost.Regex is heavy: include this header only where a
// pattern is matched.
#pragma once

#include <boost/regex.hpp>

#include <string>

namespace vorlix {

// Pattern of a node path that may hold '*', matched against whole node paths; it
// matches the node it names and every node below it ('/a/b*' matches '/a/bc/d'
// but not '/a/b').
boost::regex pathToRegex(const std::string& path);

// Pattern of a module parameter path with '*' ('save/*' with subtree gives
// 'save/.*'), matched against whole parameter paths.
boost::regex wildcardToRegex(const std::string& text, bool subtree);

// Patterns compiled once, on first use. Case-insensitive unless noted.
namespace patterns {

// "^/dev[0-9]+/", searched: a path beginning with a device level.
const boost::regex& deviceLevelPrefix();
// Whole-match patterns of streamed sample nodes.
const boost::regex& demodSamplePath();
const boost::regex& auxinSamplePath();
const boost::regex& counterSamplePath();
const boost::regex& impedanceSamplePath();
const boost::regex& triggerStreamSamplePath();
const boost::regex& boxcarSamplePath();
const boost::regex& pidStreamPath();
// Whole match; group 1 the prefix up to and including "demods/<index>/", group 2 the index.
const boost::regex& demodSampleGroups();
// "^/qz/", searched.
const boost::regex& serverNodePrefix();
// "dev[0-9]+", whole match.
const boost::regex& deviceId();
// Searched, case-sensitive: see isWildcardPath.
const boost::regex& wildcardPath();
// Searched, case-sensitive: a unit with a superscript two or three, or a '^'.
const boost::regex& unitWithPower();
// Replace every match, case-sensitive: a '.' followed by a digit (settings keys).
const boost::regex& dotDigit();

}  // namespace patterns
}  // namespace vorlix
