#include "foundation/text_nesting.h"

#include <boost/property_tree/detail/xml_parser_error.hpp>
#include <boost/property_tree/json_parser/error.hpp>

#include <algorithm>

namespace vorlix {
namespace {

constexpr size_t kNone = std::string_view::npos;

unsigned long lineAt(std::string_view text, size_t offset) {
  const auto end = text.begin() + static_cast<std::ptrdiff_t>(offset);
  return 1 + static_cast<unsigned long>(std::count(text.begin(), end, '\n'));
}

// The offset just past the first `end` at or after `from`, or the text's size.
size_t pastNext(std::string_view text, size_t from, std::string_view end) {
  const size_t found = text.find(end, from);
  return found == kNone ? text.size() : found + end.size();
}

// The offset just past the '>' that ends markup starting at `from` (the text's
// size when none does), skipping quoted values and, in a declaration
// (`selfClosing` null), an internal subset between '[' and ']' that may hold '>'
// of its own. For a tag, `selfClosing` tells whether it ended with "/>".
size_t pastMarkup(std::string_view text, size_t from, bool* selfClosing) {
  size_t brackets = 0;
  char quote = 0;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (selfClosing == nullptr && c == '[') {
      ++brackets;
    } else if (selfClosing == nullptr && c == ']' && brackets > 0) {
      --brackets;
    } else if (c == '>' && brackets == 0) {
      if (selfClosing != nullptr) *selfClosing = i > from && text[i - 1] == '/';
      return i + 1;
    }
  }
  if (selfClosing != nullptr) *selfClosing = false;
  return text.size();
}

}  // namespace

size_t jsonNestingOverflow(std::string_view text, size_t bound) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > bound) return i;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return kNone;
}

size_t xmlNestingOverflow(std::string_view text, size_t bound) {
  size_t depth = 0;
  size_t i = 0;
  while (true) {
    i = text.find('<', i);
    if (i == kNone) return kNone;
    const std::string_view rest = text.substr(i);
    if (rest.substr(0, 4) == "<!--") {
      i = pastNext(text, i + 4, "-->");
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      i = pastNext(text, i + 9, "]]>");
    } else if (rest.substr(0, 2) == "<?") {
      i = pastNext(text, i + 2, "?>");
    } else if (rest.substr(0, 2) == "<!") {
      i = pastMarkup(text, i + 2, nullptr);
    } else if (rest.substr(0, 2) == "</") {
      if (depth > 0) --depth;
      i = pastNext(text, i + 2, ">");
    } else {
      bool selfClosing = false;
      const size_t start = i;
      i = pastMarkup(text, i + 1, &selfClosing);
      if (!selfClosing && ++depth > bound) return start;
    }
  }
}

std::string nestingTooDeepMessage(size_t bound) {
  return "nesting too deep (more than " + std::to_string(bound) + " levels)";
}

void checkJsonNesting(std::string_view text, const std::string& fileName) {
  const size_t at = jsonNestingOverflow(text);
  if (at != kNone) {
    throw boost::property_tree::json_parser::json_parser_error(nestingTooDeepMessage(), fileName, lineAt(text, at));
  }
}

void checkXmlNesting(std::string_view text, const std::string& fileName) {
  const size_t at = xmlNestingOverflow(text);
  if (at != kNone) {
    throw boost::property_tree::xml_parser::xml_parser_error(nestingTooDeepMessage(), fileName, lineAt(text, at));
  }
}

}  // namespace vorlix
