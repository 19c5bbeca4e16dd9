// Reading XML files into property trees.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

namespace vorlix::util::filesystem {

// The property tree of the XML file; QZException (0x8000) when the file cannot be
// opened; parse errors arrive as the XML parser's exceptions, among them
// xml_parser_error "nesting too deep (more than 64 levels)" for elements nested
// deeper than kMaxTextNesting (text_nesting.h).
boost::property_tree::ptree readXml(const boost::filesystem::path& path, int options);

}  // namespace vorlix::util::filesystem
