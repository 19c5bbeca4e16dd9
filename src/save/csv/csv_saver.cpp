/*
 * Walks a node tree and gives each node to a CSVNodeVisitor with the CSVFile kept for its path, so
 * a later write reuses the same file object. The description stays in structure_ until finish()
 * writes it out, resets the files and starts again. finish() names the folder from the current
 * fileIndex_, so it must run before setFileIndex moves on to another folder.
 */
#include "save/csv/csv_saver.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <utility>

#include "save/csv/csv_file.h"
#include "save/csv/csv_node_visitor.h"
#include "save/csv/structure_xml.h"
#include "save/save_naming.h"

namespace vorlix {

CSVSaver::CSVSaver(std::string directory, std::string baseName, uint64_t fileIndex, uint64_t chunkOffset,
                   std::string separator, bool overwrite)
    : separator(std::move(separator)),
      directory_(std::move(directory)),
      baseName_(std::move(baseName)),
      fileIndex_(fileIndex),
      chunkOffset_(chunkOffset),
      overwrite_(overwrite) {}

CSVSaver::~CSVSaver() = default;

void CSVSaver::putHeader() {
  // The format version 1.0 as its shortest exact text.
  structure_.put("root.header.version", "1");
  structure_.put("root.header.date",
                 boost::posix_time::to_simple_string(boost::posix_time::second_clock::local_time()));
  structure_.put("root.header.sessionID", "sessionID");
  structure_.put("root.header.author", author_);
  structure_.put("root.header.description", description_);
}

uint64_t CSVSaver::write(const CoreNodeTree& tree, const std::string& localeName) {
  // put() replaces values already there, so repeated writes refresh the date without adding a
  // second header.
  putHeader();
  uint64_t chunks = 0;
  for (const auto& [path, node] : tree) {
    if (!node) continue;
    std::shared_ptr<CSVFile>& file = files_[path];
    if (!file) file = std::make_shared<CSVFile>(path, directory_, baseName_, this, rowLimit_, byteLimit_);
    // Passed on at every write, since separator and locale may have changed since the last one.
    file->setSeparator(separator);
    file->setLocale(localeName);
    file->setOverwrite(overwrite_);
    CSVNodeVisitor visitor(directory_, file);
    file->setFileIndex(fileIndex_);
    file->addChunkOffset(chunkOffset_);
    visitor.write(*node);
    // Nodes with 3, 5 and 2 chunks give 5; an empty tree gives 0.
    chunks = std::max(chunks, node->chunkCount());
  }
  return chunks;
}

void CSVSaver::finish() {
  writeStructureXml(structure_, (boost::filesystem::path(directory_) / fileNameWithIndex(baseName_, fileIndex_)).string());
  for (auto& [path, file] : files_) {
    file->resetSession();
    file->resetBytes();
  }
  // clear() removes the header too, so it is put back at once.
  structure_.clear();
  putHeader();
}

uint64_t CSVSaver::bytesWritten() const {
  uint64_t bytes = 0;
  for (const auto& [path, file] : files_) bytes += file->totalBytes();
  return bytes;
}

}  // namespace vorlix
