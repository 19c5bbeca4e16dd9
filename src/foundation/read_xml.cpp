/*
 * Loads the whole file into memory and leaves the parsing to readXmlText, which also receives the
 * path as text.
 */
#include "foundation/read_xml.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/property_tree/ptree.hpp>

#include <iterator>
#include <string>

#include "foundation/qz_exception.h"
#include "foundation/text_readers.h"

namespace vorlix::util::filesystem {

boost::property_tree::ptree readXml(const boost::filesystem::path& path, int options) {
  boost::filesystem::ifstream stream(path, std::ios::in | std::ios::binary);
  if (!stream.is_open()) {
    VORLIX_THROW(QZException("Failed to open file '" + path.string() + "' for reading.", 0x8000));
  }
  // Braces, because with parentheses this line would declare a function instead of a string.
  const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  return readXmlText(text, options, path.string());
}

}  // namespace vorlix::util::filesystem
