// The structure.xml description of a CSV save folder, kept in a property tree by
// the CSVSaver and written when the saver finishes.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace vorlix {

// The element name under which a folder's entries are filed: the folder name
// when it is a valid XML name, else the name with every character that an XML
// name may not hold replaced by "_" and, when it does not start as a name may
// (a digit, '-', '.'), a "_" in front: "my run_000" gives "my_run_000",
// "2024-01-05_000" "_2024-01-05_000" and "x&amp;y_000" "x_amp_y_000". A colon
// counts as invalid, since namespace-aware readers take it for a prefix.
std::string xmlElementName(const std::string& name);

// Files the node's entry as a `node` child of the folder element
// root/<xmlElementName(folderName)>, replacing an earlier entry with the same key (the entry moves
// to the end); with `appendAlways` an entry is added without looking.
void insertNodeEntry(boost::property_tree::ptree& structure, const std::string& folderName,
                     const boost::property_tree::ptree& entry, const std::string& nodePath, bool appendAlways);

// Writes the tree as "structure.xml" into the directory, indented by two blanks.
// A directory that does not exist is logged and nothing is written; QZException
// (0x8011) when the file cannot be written.
void writeStructureXml(const boost::property_tree::ptree& structure, const std::string& directory);

}  // namespace vorlix
