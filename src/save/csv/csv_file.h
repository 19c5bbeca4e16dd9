// CSVFile: the CSV files of one node path within a CSVSaver: the data files with
// their column line and roll-over, the chunk-header files, the numbers written in
// the chosen locale, and what the node's structure.xml entry reports. Used only by
// the saver and its node visitor, on the saver's thread.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <fstream>
#include <locale>
#include <memory>
#include <string>
#include <string_view>

#include "save/save_file_base.h"

namespace vorlix {

class CSVSaver;
struct ChunkHeader;
struct ContinuousTime;

// One column of the structure description: key, name, datatype, signal.
struct CSVColumn {
  const char* key;
  const char* name;
  const char* datatype;
  const char* signal;
};

class CSVFile : public SaveFileBase {
 public:
  CSVFile(const std::string& nodePath, const std::string& directory, const std::string& baseName, CSVSaver* saver,
          uint64_t rowLimit, uint64_t byteLimit);
  ~CSVFile();

  // Chunk base set to the chunk counter, chunk sizes emptied.
  void resetSession() override;

  const std::string& separator() const noexcept { return separator_; }
  void setSeparator(const std::string& separator) { separator_ = separator; }
  // Numbers of both streams in the named locale; std::runtime_error "bad locale
  // name" for a name the platform does not know.
  void setLocale(const std::string& name);

  // Before every line: moves to the next data file when the current one holds the
  // row limit or has passed the byte limit.
  void rollOverIfFull();
  // Opens the chunk-header file of the current counter unless it is open.
  // QZException (0x8011) when it cannot be opened.
  void openHeaderFile();
  // Closes the chunk-header file if open; QZException (0x8011) when its rows could
  // not be written.
  void closeHeaderFile();
  void closeHeaderFileQuietly() noexcept;
  // Appends the sample count of a written chunk to the chunk sizes.
  void addChunkSize(uint64_t count);
  // One chunk-header row (a column line first in a new chunk-header file).
  void writeChunkHeader(uint64_t count, const ContinuousTime& status, const std::shared_ptr<ChunkHeader>& header);

  // The text field, in double quotes (inner quotes doubled) when it holds the
  // separator, a double quote or a line break.
  void writeText(std::string_view text);
  void writeSeparator() { stream() << separator_; }

  uint64_t chunkCounter() const noexcept { return chunkCounter_; }
  void nextChunk() noexcept { ++chunkCounter_; }
  void addChunkOffset(uint64_t offset) noexcept { chunkCounter_ += offset; }

  // Builds the node's structure entry from the type's columns and files it under
  // the saver's current folder; scope waves (`appendAlways`) add a new entry
  // every time instead of replacing the node's earlier one.
  void addStructureEntry(const char* typeDescription, const CSVColumn* columns, size_t columnCount,
                         bool appendAlways = false);

 private:
  void appendFileName();

  std::ofstream headerStream_;
  std::string headerPath_;
  bool newHeaderFile_ = true;
  CSVSaver* saver_;
  std::string separator_ = ";";
  std::locale locale_ = std::locale::classic();
  std::string localeName_ = "C";
  uint64_t rowLimit_;
  uint64_t byteLimit_;
  uint64_t chunkCounter_ = 0;
  uint64_t chunkBase_ = 0;
  std::string chunkSizes_;
  std::string dataFiles_;
  std::string headerFiles_;
};

// Whether a text field needs quoting under the separator: it holds the separator,
// a double quote or a line break.
bool csvNeedsQuotes(std::string_view text, const std::string& separator) noexcept;
// Writes the text field, in double quotes with inner quotes doubled when it needs
// quoting, else unchanged.
void writeCsvField(std::ostream& out, std::string_view text, const std::string& separator);

}  // namespace vorlix
