#include "foundation/text_readers.h"

#include <boost/property_tree/detail/rapidxml.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/json_parser/detail/read.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/text_nesting.h"
#include "foundation/text_utils.h"

namespace vorlix {
namespace {

namespace pt = boost::property_tree;

// ---------------------------------------------------------------------------
// XML
//
// Boost.PropertyTree's read_xml parses with RapidXML, which recurses once per
// element level, and then builds the tree, again recursively. The reader here
// reads the same grammar with the same character classes (RapidXML's own tables)
// in one loop over the text, building the tree as it goes; the elements still
// open are a stack of their trees, and an element that would make it deeper than
// kMaxTextNesting is refused. Where a step below differs from a plain reading of
// XML, it is because RapidXML reads it so (for read_xml's flags: entities
// decoded, no declaration, DOCTYPE or processing-instruction nodes, end tags
// not validated; with trim_whitespace, text trimmed and its white space
// condensed).

using CharTables = pt::detail::rapidxml::internal::lookup_tables<0>;

// Bytes beyond ASCII belong to the classes of 'z'.
unsigned char classIndex(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 127 ? static_cast<unsigned char>('z') : byte;
}

bool isWhitespace(char c) { return CharTables::lookup_whitespace[classIndex(c)] != 0; }
bool isNameChar(char c) { return CharTables::lookup_node_name[classIndex(c)] != 0; }
bool isAttributeNameChar(char c) { return CharTables::lookup_attribute_name[classIndex(c)] != 0; }

// Where a text, or an attribute value in the given quotes, goes on: anything
// but its end ('<', or the quote) and NUL.
bool continuesValue(char c, char end) {
  const unsigned char i = classIndex(c);
  switch (end) {
    case '\'':
      return CharTables::lookup_attribute_data_1[i] != 0;
    case '"':
      return CharTables::lookup_attribute_data_2[i] != 0;
    default:
      return CharTables::lookup_text[i] != 0;
  }
}

constexpr unsigned char kNoDigit = 0xFF;

// Whether the text at `at` starts with `word` (which holds no NUL): it reads no
// further than the first difference, so never past the text's terminator.
bool startsWith(const char* at, std::string_view word) {
  for (const char c : word) {
    if (*at++ != c) return false;
  }
  return true;
}

const char kAttributesKey[] = "<xmlattr>";
const char kTextKey[] = "<xmltext>";
const char kCommentKey[] = "<xmlcomment>";

class XmlTextReader {
 public:
  XmlTextReader(std::string_view text, int flags, const std::string& fileName)
      : text_(text),
        fileName_(fileName),
        trim_((flags & pt::xml_parser::trim_whitespace) != 0),
        comments_((flags & pt::xml_parser::no_comments) == 0),
        concatText_((flags & pt::xml_parser::no_concat_text) == 0) {
    // The reading looks ahead a few characters at most and stops at a NUL: the
    // terminator keeps every look-ahead within the buffer.
    text_.push_back('\0');
    at_ = text_.data();
  }

  pt::ptree read() {
    if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) at_ += 3;
    pt::ptree root;
    std::vector<pt::ptree*> open;
    while (true) {
      if (open.empty()) {
        skipWhitespace();
        if (*at_ == '\0') break;
        if (*at_ != '<') fail("expected <", at_);
        ++at_;
        markup(root, open);
        continue;
      }
      pt::ptree& element = *open.back();
      const char* const contents = at_;
      if (trim_) skipWhitespace();
      if (*at_ != '<' && *at_ != '\0') text(element, contents);
      if (*at_ == '\0') fail("unexpected end of data", at_);
      if (at_[1] == '/') {
        // End tag: its name is not compared with the element's.
        at_ += 2;
        while (isNameChar(*at_)) ++at_;
        skipWhitespace();
        if (*at_ != '>') fail("expected >", at_);
        ++at_;
        open.pop_back();
      } else {
        ++at_;
        markup(element, open);
      }
    }
    return root;
  }

 private:
  [[noreturn]] void fail(const std::string& message, const char* where) const {
    const long line = 1 + std::count(text_.data(), where, '\n');
    throw pt::xml_parser_error(message, fileName_, static_cast<unsigned long>(line));
  }

  void skipWhitespace() {
    while (isWhitespace(*at_)) ++at_;
  }

  // Past the next `end`; a NUL before it is a fault.
  void skipPast(std::string_view end) {
    while (!startsWith(at_, end)) {
      if (*at_ == '\0') fail("unexpected end of data", at_);
      ++at_;
    }
    at_ += end.size();
  }

  // What follows a '<' that does not start an end tag, under `parent`; an
  // element that has contents becomes the innermost open one.
  void markup(pt::ptree& parent, std::vector<pt::ptree*>& open) {
    if (*at_ == '?') {
      // The XML declaration and processing instructions hold no nodes.
      ++at_;
      const bool declaration = (at_[0] == 'x' || at_[0] == 'X') && (at_[1] == 'm' || at_[1] == 'M') &&
                               (at_[2] == 'l' || at_[2] == 'L') && isWhitespace(at_[3]);
      if (declaration) at_ += 4;
      skipPast("?>");
      return;
    }
    if (*at_ != '!') {
      element(parent, open);
      return;
    }
    if (at_[1] == '-' && at_[2] == '-') {
      at_ += 3;
      const char* const start = at_;
      skipPast("-->");
      if (comments_) parent.push_back(pt::ptree::value_type(kCommentKey, pt::ptree(std::string(start, at_ - 3))));
      return;
    }
    if (startsWith(at_ + 1, "[CDATA[")) {
      at_ += 8;
      const char* const start = at_;
      skipPast("]]>");
      addText(parent, std::string(start, at_ - 3));
      return;
    }
    if (startsWith(at_ + 1, "DOCTYPE") && isWhitespace(at_[8])) {
      at_ += 9;
      doctype();
      return;
    }
    // Any other declaration ends at the first '>'.
    skipPast(">");
  }

  // A DOCTYPE ends at the first '>' outside its bracketed internal subset.
  void doctype() {
    while (*at_ != '>') {
      if (*at_ == '\0') fail("unexpected end of data", at_);
      if (*at_ != '[') {
        ++at_;
        continue;
      }
      ++at_;
      for (size_t brackets = 1; brackets > 0; ++at_) {
        if (*at_ == '[') {
          ++brackets;
        } else if (*at_ == ']') {
          --brackets;
        } else if (*at_ == '\0') {
          fail("unexpected end of data", at_);
        }
      }
    }
    ++at_;
  }

  void element(pt::ptree& parent, std::vector<pt::ptree*>& open) {
    // The one place where the tree grows a level.
    if (open.size() >= kMaxTextNesting) fail(nestingTooDeepMessage(), at_ - 1);
    const char* const name = at_;
    while (isNameChar(*at_)) ++at_;
    if (at_ == name) fail("expected element name", at_);
    pt::ptree& node = parent.push_back(pt::ptree::value_type(std::string(name, at_), pt::ptree()))->second;
    skipWhitespace();

    pt::ptree* attributes = nullptr;
    while (isAttributeNameChar(*at_)) {
      const char* const attributeName = at_;
      while (isAttributeNameChar(*at_)) ++at_;
      const std::string key(attributeName, at_);
      skipWhitespace();
      if (*at_ != '=') fail("expected =", at_);
      ++at_;
      skipWhitespace();
      const char quote = *at_;
      if (quote != '\'' && quote != '"') fail("expected ' or \"", at_);
      ++at_;
      std::string value = decodedValue(quote, false);
      if (*at_ != quote) fail("expected ' or \"", at_);
      ++at_;
      if (attributes == nullptr) {
        attributes = &node.push_back(pt::ptree::value_type(kAttributesKey, pt::ptree()))->second;
      }
      attributes->push_back(pt::ptree::value_type(key, pt::ptree(std::move(value))));
      skipWhitespace();
    }

    if (*at_ == '>') {
      ++at_;
      open.push_back(&node);
    } else if (*at_ == '/') {
      ++at_;
      if (*at_ != '>') fail("expected >", at_);
      ++at_;
    } else {
      fail("expected >", at_);
    }
  }

  // Text up to the next '<' or the end; `contents` is where it starts before
  // white space is skipped.
  void text(pt::ptree& element, const char* contents) {
    if (!trim_) at_ = contents;
    std::string value = decodedValue('<', trim_);
    // Leading white space was skipped, inner white space condensed: one space
    // at most trails.
    if (trim_ && !value.empty() && value.back() == ' ') value.pop_back();
    addText(element, std::move(value));
  }

  void addText(pt::ptree& element, std::string value) {
    if (concatText_) {
      element.data() += value;
    } else {
      // read_xml takes these as NUL-terminated texts.
      value.resize(std::min(value.size(), value.find('\0')));
      element.push_back(pt::ptree::value_type(kTextKey, pt::ptree(std::move(value))));
    }
  }

  // The value from here up to `end` ('<' for text, or the attribute's quote) or
  // a NUL, with entities decoded and, when `condense`, every run of white space
  // as one space.
  std::string decodedValue(char end, bool condense) {
    const char* const start = at_;
    std::string value;
    while (continuesValue(*at_, end)) {
      if (*at_ == '&' && entity(value, start)) continue;
      if (condense && isWhitespace(*at_)) {
        value += ' ';
        while (isWhitespace(*at_)) ++at_;
        continue;
      }
      value += *at_++;
    }
    return value;
  }

  // Decodes the entity at the '&' here into `value`; false (nothing read) when
  // it is none of the predefined ones or a character reference, so that the '&'
  // stays as it is.
  bool entity(std::string& value, const char* valueStart) {
    static constexpr std::pair<std::string_view, char> kPredefined[] = {
        {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}, {"&gt;", '>'}, {"&lt;", '<'}};
    for (const auto& [name, character] : kPredefined) {
      if (startsWith(at_, name)) {
        value += character;
        at_ += name.size();
        return true;
      }
    }
    if (at_[1] != '#') return false;
    const bool hex = at_[2] == 'x';
    at_ += hex ? 3 : 2;
    // Decimal references take the hexadecimal letters as digits as well, and the
    // code wraps around as an unsigned long does.
    unsigned long code = 0;
    for (unsigned char digit; (digit = CharTables::lookup_digits[static_cast<unsigned char>(*at_)]) != kNoDigit; ++at_) {
      code = code * (hex ? 16 : 10) + digit;
    }
    // A fault in the character is placed where its decoded bytes would go.
    if (code >= 0x110000) fail("invalid numeric character entity", valueStart + value.size());
    appendUtf8(value, static_cast<uint32_t>(code));
    if (*at_ != ';') fail("expected ;", at_);
    ++at_;
    return true;
  }

  std::string text_;
  const std::string& fileName_;
  const bool trim_;
  const bool comments_;
  const bool concatText_;
  const char* at_ = nullptr;
};

// ---------------------------------------------------------------------------
// JSON
//
// read_json's own parser and tree builder, with a builder that counts the arrays
// and objects open: the parser announces each before it reads into it, and the
// announcement of one too deep throws. The parser counts the lines it has read
// through its encoding's newline test; the encoding here keeps that count for the
// refusal's line.

namespace json = pt::json_parser::detail;

class LineCountingEncoding : public json::utf8_utf8_encoding {
 public:
  bool is_nl(char c) const {
    if (c != '\n') return false;
    ++line;
    return true;
  }
  mutable unsigned long line = 1;
};

class BoundedJsonCallbacks : public json::standard_callbacks<pt::ptree> {
 public:
  BoundedJsonCallbacks(const LineCountingEncoding& encoding, const std::string& fileName)
      : encoding_(encoding), fileName_(fileName) {}

  void on_begin_array() {
    enter();
    standard_callbacks::on_begin_array();
  }
  void on_end_array() {
    --depth_;
    standard_callbacks::on_end_array();
  }
  void on_begin_object() {
    enter();
    standard_callbacks::on_begin_object();
  }
  void on_end_object() {
    --depth_;
    standard_callbacks::on_end_object();
  }

 private:
  void enter() {
    if (depth_ >= kMaxTextNesting) {
      throw pt::json_parser_error(nestingTooDeepMessage(), fileName_, encoding_.line);
    }
    ++depth_;
  }

  const LineCountingEncoding& encoding_;
  const std::string& fileName_;
  size_t depth_ = 0;
};

}  // namespace

pt::ptree readXmlText(std::string_view text, int flags, const std::string& fileName) {
  return XmlTextReader(text, flags, fileName).read();
}

pt::ptree readJsonText(std::string_view text, const std::string& fileName) {
  LineCountingEncoding encoding;
  BoundedJsonCallbacks callbacks(encoding, fileName);
  json::read_json_internal(text.data(), text.data() + text.size(), encoding, callbacks, fileName);
  pt::ptree tree;
  tree.swap(callbacks.output());
  return tree;
}

}  // namespace vorlix
