// How deeply a text from outside (a file, a peer, a caller) may nest. The XML and
// JSON readers of Boost.PropertyTree recurse once per level, and so do the copies
// and destructors of the trees they build: a text that nests without end would
// exhaust the stack. Every reader of such a text checks it against the one bound
// here before it parses; Boost.JSON parsers take the bound as their max_depth.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlix {

// Deepest nesting of JSON arrays and objects, or of XML elements, that a reader
// takes. The deepest text of the system's own (a settings file of a long node
// path) nests below 20 levels.
inline constexpr size_t kMaxTextNesting = 64;

// The byte offset at which the text first opens a level beyond `bound`, or npos
// when it never does. Brackets inside JSON strings, and markup inside XML
// comments, CDATA sections, processing instructions, declarations and quoted
// attribute values, do not count; an XML element closed by "/>" opens no level.
// Malformed texts are scanned as far as they go: the parser reports their faults.
size_t jsonNestingOverflow(std::string_view text, size_t bound = kMaxTextNesting);
size_t xmlNestingOverflow(std::string_view text, size_t bound = kMaxTextNesting);

// The text of the refusal: "nesting too deep (more than 64 levels)".
std::string nestingTooDeepMessage(size_t bound = kMaxTextNesting);

// Throw the parser error the property tree's own reader would throw for a fault of
// the text (boost::property_tree::json_parser_error, xml_parser_error) with the
// refusal text, `fileName` and the line of the level beyond kMaxTextNesting; they
// return when the text stays within it.
void checkJsonNesting(std::string_view text, const std::string& fileName = std::string());
void checkXmlNesting(std::string_view text, const std::string& fileName = std::string());

}  // namespace vorlix
