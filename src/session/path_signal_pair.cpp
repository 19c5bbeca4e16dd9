/*
 * Takes a dotted input name apart into path, signal name and operations. Both constructors end in
 * parse, which cuts the text at the dots, decides whether the first token after the path is a
 * signal or already an operation, and rebuilds the signal text from the rest.
 */
#include "session/path_signal_pair.h"

#include <boost/algorithm/string/predicate.hpp>

#include <array>
#include <string_view>
#include <vector>

namespace vorlix {

namespace {

std::vector<std::string> splitAtDots(const std::string& text) {
  std::vector<std::string> tokens;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    if (dot == std::string::npos) {
      // Runs even for an empty text, so the result has at least one token and parse can read the
      // first one unchecked.
      tokens.push_back(text.substr(start));
      return tokens;
    }
    tokens.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool isOperationKeyword(const std::string& token, const std::string& path) {
  static constexpr std::array<std::string_view, 7> kKeywords{"avg", "fft", "std", "pwr", "replace", "sd", "comp"};
  if (boost::algorithm::istarts_with(path, "/local")) return false;
  for (std::string_view keyword : kKeywords) {
    if (boost::algorithm::iequals(token, keyword)) return true;
  }
  return false;
}

}  // namespace

PathSignalPair::PathSignalPair(const std::string& text) { parse(text, true); }

PathSignalPair::PathSignalPair(std::string path, const std::string& signalText) : path_(std::move(path)) {
  parse(signalText, false);
}

void PathSignalPair::parse(const std::string& text, bool withPath) {
  const std::vector<std::string> tokens = splitAtDots(text);
  size_t next = 0;
  // The path must be set before the keyword test below, which depends on it.
  if (withPath) path_ = tokens[next++];
  signalText_.clear();
  if (next < tokens.size() && !isOperationKeyword(tokens[next], path_)) {
    signalName_ = tokens[next];
    signalText_ = tokens[next];
    ++next;
  }
  operations_.clear();
  for (; next < tokens.size(); ++next) {
    operations_.push_back(tokens[next]);
    // A dot goes only between non-empty text and the next token, so a missing signal name leaves
    // no leading dot.
    if (!signalText_.empty()) signalText_ += '.';
    signalText_ += tokens[next];
  }
}

}  // namespace vorlix
