#include "save/csv/structure_xml.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <fstream>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"

namespace vorlix {
namespace fs = boost::filesystem;
using boost::property_tree::ptree;

namespace {

// Folder names are single path components (no '/'), so '/' as path separator
// keeps a folder name with dots as one element.
ptree::path_type folderPath(const std::string& folderName) { return ptree::path_type("root/" + folderName, '/'); }

}  // namespace

void insertNodeEntry(ptree& structure, const std::string& folderName, const ptree& entry, const std::string& nodePath,
                     bool appendAlways) {
  boost::optional<ptree&> folder = structure.get_child_optional(folderPath(folderName));
  if (!folder) {
    structure.add_child(ptree::path_type("root/" + folderName + "/node", '/'), entry);
    return;
  }
  if (!appendAlways) {
    for (auto it = folder->begin(); it != folder->end(); ++it) {
      if (it->second.get_optional<std::string>("<xmlattr>.key") == nodePath) {
        folder->erase(it);
        break;
      }
    }
  }
  folder->push_back(ptree::value_type("node", entry));
}

void writeStructureXml(const ptree& structure, const std::string& directory) {
  boost::system::error_code error;
  if (!fs::is_directory(fs::path(directory), error)) {
    VORLIX_LOG(error) << "Directory to write structure.xml does not exist: " << directory;
    return;
  }
  const std::string path = (fs::path(directory) / "structure.xml").string();
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (!file.is_open()) VORLIX_THROW(QZException("Could not open file '" + path + "'.", 0x8011));
  try {
    boost::property_tree::write_xml(file, structure,
                                    boost::property_tree::xml_writer_make_settings<std::string>(' ', 2, "utf-8"));
  } catch (const boost::property_tree::xml_parser_error&) {
    VORLIX_THROW(QZException("Could not write file '" + path + "'.", 0x8011));
  }
  file.close();
  if (!file) VORLIX_THROW(QZException("Could not write file '" + path + "'.", 0x8011));
}

}  // namespace vorlix
