// The readers of XML and JSON texts from outside (files, peers, callers) into
// property trees. Each keeps the nesting bound kMaxTextNesting (text_nesting.h)
// in its own reading of the text: it refuses the first element or container
// that would lie deeper, so no text makes it, or the tree it returns, nest
// deeper than that, whatever markup the text hides the nesting in.
//
// Pure functions; any thread may call them.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <string>
#include <string_view>

namespace vorlix {

// The tree that Boost.PropertyTree's read_xml builds from the text with the same
// flags (xml_parser::no_concat_text, no_comments, trim_whitespace): elements
// with their attributes below "<xmlattr>", text (and CDATA) concatenated into
// the element's data or, with no_concat_text, as "<xmltext>" children, comments
// as "<xmlcomment>" children unless no_comments. The text is read as that
// reader reads it: a leading UTF-8 byte order mark is skipped, a NUL byte ends
// the text, the five predefined entities and numeric character references are
// decoded, end tags are not matched against their start tags, and the XML
// declaration, processing instructions, a DOCTYPE and other "<!" declarations
// are skipped.
//
// An element is nested as deep as its count of enclosing elements plus one; the
// first one beyond kMaxTextNesting is refused. Faults of the text throw
// boost::property_tree::xml_parser_error with that reader's message, `fileName`
// and the line of the fault, the refusal with "nesting too deep (more than 64
// levels)" and the line of the refused element's "<".
boost::property_tree::ptree readXmlText(std::string_view text, int flags, const std::string& fileName = std::string());

// The tree that Boost.PropertyTree's read_json builds from the text, read by that
// reader's own parser. An array or object is nested as deep as its count of
// enclosing arrays and objects plus one; the first one beyond kMaxTextNesting is
// refused before the parser reads into it. Faults throw
// boost::property_tree::json_parser_error with the parser's message (the
// refusal: "nesting too deep (more than 64 levels)"), `fileName` and the line.
boost::property_tree::ptree readJsonText(std::string_view text, const std::string& fileName = std::string());

}  // namespace vorlix
