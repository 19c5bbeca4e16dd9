// How deeply a text from outside (a file, a peer, a caller) may nest. The trees
// read from XML and JSON texts are copied and destroyed recursively, and the
// parsers of the libraries recurse once per level: a text that nests without end
// would exhaust the stack. Every reader of such a text keeps the one bound here
// in its own reading: the property-tree readers of text_readers.h refuse the
// level beyond it, and Boost.JSON parsers take it as their max_depth. Discovery
// answers keep a tighter bound of their own (kMaxDiscoveryNesting,
// discovery_messages.h).
//
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <string>

namespace vorlix {

// Deepest nesting of JSON arrays and objects, or of XML elements, that a reader
// takes. The deepest text of the system's own (a settings file of a long node
// path) nests below 20 levels.
inline constexpr size_t kMaxTextNesting = 64;

// The text of the refusal: "nesting too deep (more than 64 levels)".
std::string nestingTooDeepMessage(size_t bound = kMaxTextNesting);

}  // namespace vorlix
