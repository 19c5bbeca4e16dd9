/*
 * Writes the samples of one node as CSV text, with one row per chunk in a parallel chunk header
 * file and a final entry in the saver's XML structure. Data lines gather in a buffer that is
 * written out in blocks, while the byte count includes what is still buffered, so that the limits
 * can close a full file and start the next. The data and chunk header files share separator and
 * locale and change over together. openHeaderFile has to run before writeChunkHeader, which writes
 * to the open stream. Failed writes are reported as exceptions, except in the destructor.
 */
#include "save/csv/csv_file.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cerrno>
#include <iterator>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "foundation/qz_exception.h"
#include "foundation/text_utils.h"
#include "nodedata/chunk_header.h"
#include "nodedata/continuous_time.h"
#include "save/csv/csv_saver.h"
#include "save/csv/structure_xml.h"
#include "save/grid_names.h"

namespace vorlix {
namespace {

// The order must match the field calls in writeChunkHeader, which writes values by position. A new
// column also changes the number of separators written there for a chunk without header.
const char* const kChunkHeaderColumns[] = {
    "chunk_number",     "chunk_size",        "last_timestamp",     "fill_holes",         "min_delta",
    "data_loss",        "block_loss",        "rate_change",        "invalid_delta",      "trigger",
    "system_time",      "created_timestamp", "changed_timestamp",  "flags",              "module_flags",
    "chunk_size_bytes", "history_name",      "history_status",     "history_group_ndex", "history_color",
    "history_active_row", "sw-trigger_number", "grid_columns",     "grid_rows",          "grid_reserved",
    "grid_mode",        "grid_operation",    "grid_direction",     "grid_repetitions",   "grid_col_delta",
    "grid_col_offset",  "grid_row_delta",    "grid_row_offset",    "grid_bandwidth",     "grid_center",
    "grid_nenbw",
};
static_assert(std::size(kChunkHeaderColumns) == 36);

// Used on lists built with a blank after each item: "100 50 " becomes "100 50". Text of blanks
// alone, or empty text, gives an empty string.
std::string trimTrailingBlanks(std::string text) {
  const size_t end = text.find_last_not_of(' ');
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

}  // namespace

bool csvNeedsQuotes(std::string_view text, const std::string& separator) noexcept {
  if (text.find_first_of("\"\r\n") != std::string_view::npos) return true;
  // An empty separator has to be ruled out first, because find("") succeeds at position 0 and
  // would have every field quoted.
  return !separator.empty() && text.find(separator) != std::string_view::npos;
}

CSVFile::CSVFile(const std::string& nodePath, const std::string& directory, const std::string& baseName,
                 CSVSaver* saver, uint64_t rowLimit, uint64_t byteLimit)
    : SaveFileBase(nodePath, directory, baseName, "csv"), saver_(saver), rowLimit_(rowLimit), byteLimit_(byteLimit) {
  // The first name is listed before the file exists; later ones are added by rollOverIfFull.
  // addStructureEntry trims the trailing blank.
  dataFiles_ = fileName("") + " ";
  // Streams start with the process's global locale; the files start in "C".
  stream().imbue(locale_);
  headerStream_.imbue(locale_);
}

// A destructor must not throw, so an error on closing is dropped here; callers who need to know of
// it must call closeHeaderFile first.
CSVFile::~CSVFile() { closeHeaderFileQuietly(); }

void CSVFile::resetSession() {
  // The chunk counter runs on across sessions, and the base marks where this one starts: with base
  // 5 and counter 8, addStructureEntry reports 3 chunks.
  chunkBase_ = chunkCounter_;
  chunkSizes_.clear();
}

void CSVFile::setLocale(const std::string& name) {
  if (name == localeName_) return;
  std::locale locale;
  try {
    // Throws for a name the system does not know. No member has changed by then, so the file goes
    // on with its previous locale.
    locale = std::locale(name);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("bad locale name");
  }
  setLocale(locale, name);
}

// Both streams and the number formatter must change together, or data lines and chunk header rows
// would show different decimal signs.
void CSVFile::setLocale(const std::locale& locale, const std::string& name) {
  locale_ = locale;
  localeName_ = name;
  stream().imbue(locale_);
  headerStream_.imbue(locale_);
  numbers_.setLocale(locale_);
}

void CSVFile::openDataFile() {
  if (stream().is_open()) return;
  openFile(false);
  // Appending: the size limits count the bytes the file holds already.
  const auto position = stream().tellp();
  // tellp() gives -1 on failure, which counts as 0 rather than turning into a huge unsigned size.
  streamStart_ = position > 0 ? static_cast<uint64_t>(position) : 0;
  linesWritten_ = 0;
}

void CSVFile::countBytes() {
  if (lines_.size() >= kLineBufferBytes) writeLines();
  // Bytes found at opening, bytes written since and bytes still buffered: 500 + 2000 + 300 counts
  // as 2800. Writing the buffer out first just moves bytes from the last term to the second.
  setCurrentBytes(streamStart_ + linesWritten_ + lines_.size());
}

void CSVFile::writeLines() {
  if (lines_.empty()) return;
  // Cleared so that the reason reported below stems from this write and not from an earlier call.
  errno = 0;
  stream().write(lines_.data(), static_cast<std::streamsize>(lines_.size()));
  if (!stream()) {
    const int reason = errno;
    // The lines are dropped before the throw, so a later call does not try to write them again.
    lines_.clear();
    throwFileError("write", filePath(""), reason);
  }
  linesWritten_ += lines_.size();
  lines_.clear();
}

void CSVFile::writePending() { writeLines(); }

void CSVFile::rollOverIfFull() {
  // The limits differ at the edge: a file with exactly rowLimit_ rows is full, while one with
  // exactly byteLimit_ bytes still takes more.
  if (rowCount() < rowLimit_ && currentBytes() <= byteLimit_) return;
  closeHeaderFile();
  // Makes the next writeChunkHeader start with the column line and list the new file's name.
  newHeaderFile_ = true;
  closeFile();
  openDataFile();
  // Runs after the change of file, so that the name added is that of the new one.
  appendFileName();
}

void CSVFile::appendFileName() { dataFiles_ += fileName("") + " "; }

void CSVFile::openHeaderFile() {
  if (headerStream_.is_open()) return;
  headerPath_ = filePath("_header");
  headerStream_.clear();
  headerStream_.imbue(locale_);
  errno = 0;
  headerStream_.open(headerPath_, std::ios::out | (overwrite() ? std::ios::trunc : std::ios::app));
  if (!headerStream_.is_open()) {
    // Saved first, as the calls that follow may change errno.
    const int reason = errno;
    headerStream_.clear();
    throwFileError("open", headerPath_, reason);
  }
}

void CSVFile::closeHeaderFile() {
  if (!headerStream_.is_open()) return;
  // Remembers a write that failed earlier. In that case errno from close() says nothing about the
  // cause, so the reason passed on is 0.
  const bool before = static_cast<bool>(headerStream_);
  errno = 0;
  headerStream_.close();
  const bool good = before && static_cast<bool>(headerStream_);
  const int reason = before ? errno : 0;
  // Cleared before a possible throw, so that the stream can be opened again for the next file.
  headerStream_.clear();
  if (!good) throwFileError("write", headerPath_, reason);
}

void CSVFile::closeHeaderFileQuietly() noexcept {
  try {
    closeHeaderFile();
  } catch (...) {
  }
}

void CSVFile::addChunkSize(uint64_t count) { chunkSizes_ += std::to_string(count) + " "; }

// Quotes inside a quoted field are doubled: a"b becomes "a""b". writeCsvField does the same for
// streams, and the two must stay in step.
void appendCsvField(CsvBuffer& out, std::string_view text, const std::string& separator) {
  if (!csvNeedsQuotes(text, separator)) {
    out.append(text);
    return;
  }
  out.append('"');
  for (const char c : text) {
    if (c == '"') out.append('"');
    out.append(c);
  }
  out.append('"');
}

void writeCsvField(std::ostream& out, std::string_view text, const std::string& separator) {
  if (!csvNeedsQuotes(text, separator)) {
    out << text;
    return;
  }
  out << '"';
  for (const char c : text) {
    if (c == '"') out << '"';
    out << c;
  }
  out << '"';
}

void CSVFile::writeChunkHeader(uint64_t count, const ContinuousTime& status,
                               const std::shared_ptr<ChunkHeader>& header) {
  std::ostream& out = headerStream_;
  const std::string& sep = separator_;
  if (newHeaderFile_) {
    // Blanks go between the names here, so this list needs no trimming, unlike dataFiles_.
    if (!headerFiles_.empty()) headerFiles_ += " ";
    headerFiles_ += fileName("_header");
    for (size_t i = 0; i < std::size(kChunkHeaderColumns); ++i) {
      if (i > 0) out << sep;
      out << kChunkHeaderColumns[i];
    }
    out << '\n' << std::flush;
    newHeaderFile_ = false;
  }
  // A number followed by the separator; quoted where its text holds the
  // separator (a decimal comma under a "," separator).
  std::ostringstream text;
  text.imbue(locale_);
  const auto field = [&](const auto& value, bool separated = true) {
    // Plain numbers skip the detour through `text`. Otherwise 0.5 may read 0,5, which is quoted
    // under a "," separator and left bare under ";".
    if (numbers_.plain()) {
      out << value;
    } else {
      text.str(std::string());
      text << value;
      writeCsvField(out, text.view(), sep);
    }
    if (separated) out << sep;
  };
  field(chunkCounter_);
  field(count);
  field(status.lastTimestamp);
  field(int{status.fillGaps});
  field(status.mindelta);
  field(int{status.dataloss});
  field(int{status.blockloss});
  field(int{status.ratechange});
  field(int{status.invalidtimestamp});
  field(status.trigger);
  if (header) {
    const ChunkHeader& h = *header;
    // A copy, because unescapeXml changes its argument in place and the chunk's header must stay
    // as it is.
    std::string name = h.name;
    unescapeXml(name);
    field(h.systemtime);
    field(h.createdtimestamp);
    field(h.changedtimestamp);
    field(h.flags);
    field(h.moduleflags);
    field(h.chunksizebytes);
    writeCsvField(out, name, sep);
    out << sep;
    field(h.status);
    field(h.groupindex);
    field(h.color);
    field(h.activerow);
    field(h.triggernumber);
    field(h.gridcols);
    field(h.gridrows);
    // Fills the "grid_reserved" column, which has no counterpart in the header.
    field(0);
    out << gridModeName(h.gridmode) << sep << gridOperationName(h.gridoperation) << sep
        << gridDirectionName(h.griddirection) << sep;
    field(h.gridrepetitions);
    field(h.gridcoldelta);
    field(h.gridcoloffset);
    field(h.gridrowdelta);
    field(h.gridrowoffset);
    field(h.bandwidth);
    field(h.center);
    field(h.nenbw, false);
  } else {
    // The ten fields above each end in a separator, which opens field 11; 25 more separators make
    // 36 fields, the last 26 of them empty.
    for (int i = 0; i < 25; ++i) out << sep;
  }
  // Flushed before the check, so that a failure to write this row shows up now and not at a later
  // chunk.
  out << '\n' << std::flush;
  checkWritten(out, headerPath_);
}

void CSVFile::addStructureEntry(const char* typeDescription, const CSVColumn* columns, size_t columnCount,
                                bool appendAlways) {
  boost::system::error_code error;
  // Without a data file there is nothing to describe. The overload with an error code does not
  // throw, so a failed lookup also counts as no file.
  if (!boost::filesystem::exists(filePath(""), error)) return;
  boost::property_tree::ptree entry;
  entry.put("<xmlattr>.key", nodePath());
  entry.put("type.<xmlattr>.description", typeDescription);
  entry.put("files", trimTrailingBlanks(dataFiles_));
  entry.put("header_files", headerFiles_);
  // Counts as plain decimals, whatever locale the process has set globally.
  entry.put("file_count", std::to_string(fileCounter() + 1));
  // Counts the chunks since the last resetSession, the same span that chunkSizes_ covers.
  entry.put("chunk_count", std::to_string(chunkCounter_ - chunkBase_));
  entry.put("chunk_size", trimTrailingBlanks(chunkSizes_));
  boost::property_tree::ptree signals;
  for (size_t i = 0; i < columnCount; ++i) {
    boost::property_tree::ptree column;
    column.put("<xmlattr>.name", columns[i].name);
    column.put("<xmlattr>.datatype", columns[i].datatype);
    column.put("<xmlattr>.signal", columns[i].signal);
    // push_back takes the key as it stands and keeps repeated keys, whereas put would split it at
    // dots and overwrite an equal one.
    signals.push_back({columns[i].key, std::move(column)});
  }
  entry.add_child("signals", signals);
  // saver_ is a plain pointer that this class does not own, so the saver must still exist when the
  // entry is added.
  insertNodeEntry(saver_->structure(), folderName(), entry, nodePath(), appendAlways);
}

}  // namespace vorlix
