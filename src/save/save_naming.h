// Names of save folders and per-node files, shared by every writer. Any thread.
//
// A save lands in <directory>/<base>_<index>/, each per-node file in it is named
// <node path>[suffix]_<counter>.<extension>. The base name is decoded once
// (`cleanSaveName`); the folder and file names are single path components, so no
// name can lead a save outside its directory.
#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

namespace vorlix {

// Deletes every "../", then every "/", then every "..\", then every "\".
void removePathSeparators(std::string& text);

// The name as one path component: path separators removed; a name that is then
// "." or ".." becomes empty.
std::string singlePathComponent(std::string name);

// /dev1234/demods/0/sample.x gives dev1234_demods_0_sample_x: outer "/" removed,
// every "/" and "." replaced by "_".
std::string nodePathToFileName(const std::string& nodePath);

// The base name of a save request made safe once: numeric character references
// decoded, the text XML-escaped, path separators removed.
std::string cleanSaveName(const std::string& name);

// name + "_" + index in at least three digits ("a", 12 gives a_012). The name is
// XML-escaped (references stay as they are; nothing is decoded a second time) and
// reduced to one path component.
std::string fileNameWithIndex(const std::string& name, uint64_t index);

// name + "_" + counter in at least five digits + "." + extension ("n", 3, "mat"
// gives n_00003.mat), with the same treatment of the name.
std::string fileNameWithCounter(const std::string& name, uint64_t counter, const std::string& extension);

// One above the highest index of the sub-folders of `directory` whose names
// contain the base name followed by "_" and a digit and end in decimal digits
// (daq_000, daq_12_old7, mydaq_3 for "daq"); 0 when there is none or the directory
// does not exist. Names without a numeric end, or whose number does not fit into
// 64 bits, are ignored. File-system errors while listing pass as
// boost::filesystem::filesystem_error.
uint64_t nextFolderIndex(const boost::filesystem::path& directory, const std::string& baseName);

// Creates the save folder fileNameWithIndex(baseName, index) inside `directory`
// exclusively, starting at `index` and taking the next index while an entry of
// that name exists already, so two savers never share a folder. Returns the index
// claimed. QZException (0x8011) when the folder cannot be created.
uint64_t claimSaveFolder(const boost::filesystem::path& directory, const std::string& baseName, uint64_t index);

}  // namespace vorlix
