// CSVSaver: writes node trees as CSV files, one data file set per node path, with
// chunk-header files for nodes that carry the header flag and one
// "structure.xml" per save folder describing them all. Used by one thread at a
// time (a module's save thread, or the save engine's thread).
//
// Order of calls: construct; any number of (setFileIndex, separator change,
// write); finish after the last write into a folder. Destroying the saver closes
// its files without writing structure.xml.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "nodedata/core_node_tree.h"

namespace vorlix {

class CSVFile;

class CSVSaver {
 public:
  // Rows and bytes of one data file before the node goes on in the next one.
  static constexpr uint64_t kRowLimit = 1048576;
  static constexpr uint64_t kByteLimit = 209715200;

  // The folder is fileNameWithIndex(baseName, fileIndex) inside `directory`;
  // `chunkOffset` is added to the chunk numbers of every file at every write;
  // `overwrite` truncates files on opening instead of appending.
  CSVSaver(std::string directory, std::string baseName, uint64_t fileIndex, uint64_t chunkOffset,
           std::string separator, bool overwrite);
  ~CSVSaver();
  CSVSaver(const CSVSaver&) = delete;
  CSVSaver& operator=(const CSVSaver&) = delete;

  // Writes every node of the tree with numbers in the named locale; returns the
  // largest chunk count of the tree's nodes. Throws std::runtime_error "bad locale
  // name" for an unknown locale, QZException (0x8011) when a folder or file cannot
  // be created or written.
  uint64_t write(const CoreNodeTree& tree, const std::string& localeName);
  // Writes structure.xml into the current folder (logged and skipped when the
  // folder does not exist) and starts a new description. QZException (0x8011)
  // when the file cannot be written.
  void finish();
  // The sizes of every file of the saver.
  uint64_t bytesWritten() const;
  void setFileIndex(uint64_t index) noexcept { fileIndex_ = index; }
  // Limits of files made from now on; for tests of the roll-over.
  void setFileLimits(uint64_t rows, uint64_t bytes) noexcept {
    rowLimit_ = rows;
    byteLimit_ = bytes;
  }

  // Puts the header of the structure description (date refreshed).
  void putHeader();
  boost::property_tree::ptree& structure() noexcept { return structure_; }
  const std::string& directory() const noexcept { return directory_; }
  void setDirectory(const std::string& directory) { directory_ = directory; }

  // Written between two columns; any length, replaced freely between writes.
  std::string separator;

 private:
  boost::property_tree::ptree structure_;
  std::string author_ = "Kestrane AG";
  std::string description_ = "Tellis Data Structure";
  std::map<std::string, std::shared_ptr<CSVFile>> files_;
  std::string directory_;
  std::string baseName_;
  uint64_t fileIndex_;
  uint64_t chunkOffset_;
  bool overwrite_;
  uint64_t rowLimit_ = kRowLimit;
  uint64_t byteLimit_ = kByteLimit;
};

}  // namespace vorlix
