#include "foundation/read_xml.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "foundation/qz_exception.h"

namespace vorlix::util::filesystem {

boost::property_tree::ptree readXml(const boost::filesystem::path& path, int options) {
  boost::filesystem::ifstream stream(path);
  if (!stream.is_open()) {
    VORLIX_THROW(QZException("Failed to open file '" + path.string() + "' for reading.", 0x8000));
  }
  boost::property_tree::ptree tree;
  boost::property_tree::read_xml(stream, tree, options);
  return tree;
}

}  // namespace vorlix::util::filesystem
