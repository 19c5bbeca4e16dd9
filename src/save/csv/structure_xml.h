// The structure.xml description of a CSV save folder, kept in a property tree by
// the CSVSaver and written when the saver finishes.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace vorlix {

// Files the node's entry as a `node` child of the folder element
// root/<folderName>, replacing an earlier entry with the same key (the entry moves
// to the end); with `appendAlways` an entry is added without looking.
void insertNodeEntry(boost::property_tree::ptree& structure, const std::string& folderName,
                     const boost::property_tree::ptree& entry, const std::string& nodePath, bool appendAlways);

// Writes the tree as "structure.xml" into the directory, indented by two blanks.
// A directory that does not exist is logged and nothing is written; QZException
// (0x8011) when the file cannot be written.
void writeStructureXml(const boost::property_tree::ptree& structure, const std::string& directory);

}  // namespace vorlix
