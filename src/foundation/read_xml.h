// Reading XML files into property trees.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

namespace vorlix::util::filesystem {

// The property tree of the XML file as readXmlText (text_readers.h) reads it with
// `options` (the flags of Boost.PropertyTree's read_xml); QZException (0x8000)
// when the file cannot be opened; faults of the text arrive as xml_parser_error,
// among them "nesting too deep (more than 64 levels)" for elements nested deeper
// than kMaxTextNesting (text_nesting.h).
boost::property_tree::ptree readXml(const boost::filesystem::path& path, int options);

}  // namespace vorlix::util::filesystem
