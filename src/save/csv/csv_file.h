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

#include "save/csv/csv_numbers.h"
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
  void setSeparator(const std::string& separator) {
    separator_ = separator;
    numbers_.setSeparator(separator);
  }
  // Numbers of both streams in the named locale; std::runtime_error "bad locale
  // name" for a name the platform does not know.
  void setLocale(const std::string& name);
  // The same with a locale object, known by `name` afterwards.
  void setLocale(const std::locale& locale, const std::string& name);

  // Opens the data file of the current counter unless it is open (QZException
  // 0x8011 naming the file and the reason when it cannot be opened).
  void openDataFile();
  // Data lines are formatted into lines() and reach the file in large writes;
  // countBytes, after every line, takes their length into the file's size (the
  // size the byte limit is compared with) and writes them out once enough have
  // gathered. QZException (0x8011) naming the file and the reason when a write
  // fails.
  CsvBuffer& lines() noexcept { return lines_; }
  CsvNumbers& numbers() noexcept { return numbers_; }
  void countBytes();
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


  uint64_t chunkCounter() const noexcept { return chunkCounter_; }
  void nextChunk() noexcept { ++chunkCounter_; }
  void addChunkOffset(uint64_t offset) noexcept { chunkCounter_ += offset; }

  // Builds the node's structure entry from the type's columns and files it under
  // the saver's current folder; scope waves (`appendAlways`) add a new entry
  // every time instead of replacing the node's earlier one. A node that has no
  // data file in the current folder (all its chunks were empty) gets no entry:
  // it would name a file that does not exist.
  void addStructureEntry(const char* typeDescription, const CSVColumn* columns, size_t columnCount,
                         bool appendAlways = false);

 protected:
  void writePending() override;

 private:
  // Data lines gathered before they are written: large enough that writes are
  // few, small enough to stay in the processor's cache.
  static constexpr size_t kLineBufferBytes = 256 * 1024;

  void appendFileName();
  void writeLines();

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
  CsvBuffer lines_;
  CsvNumbers numbers_;
  // Position of the data stream when it was opened, and bytes written since.
  uint64_t streamStart_ = 0;
  uint64_t linesWritten_ = 0;
};

// Whether a text field needs quoting under the separator: it holds the separator,
// a double quote or a line break.
bool csvNeedsQuotes(std::string_view text, const std::string& separator) noexcept;
// Writes the text field, in double quotes with inner quotes doubled when it needs
// quoting, else unchanged.
void writeCsvField(std::ostream& out, std::string_view text, const std::string& separator);
void appendCsvField(CsvBuffer& out, std::string_view text, const std::string& separator);

}  // namespace vorlix
