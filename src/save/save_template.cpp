/*
 * Turns a template text into a header and a row, keeps the editable copy of it on disk, and fills
 * placeholders by text substitution. Loading first creates a missing file from the default text
 * and then reads it back, so a new and an edited template take the same path through the parser.
 * The fill functions all work in place on the caller's string and rest on one replace loop.
 */
#include "save/save_template.h"

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <iterator>
#include <sstream>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "foundation/qz_folder.h"
#include "nodedata/chunk_header.h"
#include "save/grid_names.h"
#include "save/text_format.h"

namespace vorlix {
namespace fs = boost::filesystem;

SaveTemplate parseSaveTemplate(const std::string& text) {
  SaveTemplate parsed;
  if (text.empty()) return parsed;
  // The row is the last line: what follows the last LF, or, when the text ends
  // in LF, the line before it.
  size_t end = text.size();
  // Only one final LF is dropped. "H1\nROW\n" has 7 characters, so end is 6, the last break is at
  // 2 and the row is the 3 characters from index 3.
  if (text.back() == '\n') --end;
  // For the text "\n" end is 0, and end - 1 would wrap to the largest size_t, making the search
  // find the final LF itself.
  const size_t lastBreak = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
  const size_t rowBegin = lastBreak == std::string::npos ? 0 : lastBreak + 1;
  parsed.row = text.substr(rowBegin, end - rowBegin) + "\n";
  parsed.header = text.substr(0, rowBegin);
  return parsed;
}

void createDefaultSaveTemplate(const std::string& text, const fs::path& path, bool binary) {
  const fs::path parent = path.parent_path();
  boost::system::error_code error;
  // An empty parent means a bare file name, which needs no folder. The error_code overload keeps
  // the check from throwing; if it fails, creating the folder is still tried.
  if (!parent.empty() && !fs::exists(parent, error)) makeDirectories(parent);
  std::ofstream file(path.string(), std::ios::out | std::ios::trunc | (binary ? std::ios::binary : std::ios::openmode()));
  if (file.is_open()) {
    file << text;
    // Closing flushes the buffer, so a write error that only shows up then is still seen by the
    // check below, as is a failed open.
    file.close();
  }
  if (!file) VORLIX_THROW(QZException("Could not create default save template " + path.string()));
}

SaveTemplate loadSaveTemplate(const std::string& defaultText, const fs::path& path, bool binary) {
  boost::system::error_code error;
  // An existing file is never overwritten, which keeps a user's edits.
  if (!fs::exists(path, error)) {
    VORLIX_LOG(status) << "Creating default save template in " << path.string();
    createDefaultSaveTemplate(defaultText, path, binary);
  }
  std::ifstream file(path.string());
  if (!file.is_open()) return {};
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return parseSaveTemplate(text);
}

fs::path saveTemplateFolder() {
  return QzFolder::makeProductPath("WebServer", QzFolder::qzFolder(QzFolder::userSettings));
}

void replaceAll(std::string& text, const std::string& placeholder, const std::string& value) {
  // An empty placeholder is found at every position, so the loop would never end.
  if (placeholder.empty()) return;
  // The search resumes behind the inserted value, so a value containing its own placeholder is not
  // expanded again. Later calls do see inserted text.
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

void fillDatePlaceholders(std::string& text, const std::tm& date) {
  // tm_year counts from 1900 and tm_mon from 0, so 100 and 0 give "2000" and "01".
  replaceAll(text, "${year}", std::to_string(date.tm_year + 1900));
  replaceAll(text, "${month}", formatPadded(date.tm_mon + 1, 2));
  replaceAll(text, "${day}", formatPadded(date.tm_mday, 2));
  replaceAll(text, "${hours}", formatPadded(date.tm_hour, 2));
  replaceAll(text, "${minutes}", formatPadded(date.tm_min, 2));
  replaceAll(text, "${seconds}", formatPadded(date.tm_sec, 2));
}

// A placeholder the text lacks is simply skipped, so one list can serve templates that show
// different subsets.
void fillGridPlaceholders(std::string& text, const ChunkHeader& header, std::string (*number)(double)) {
  replaceAll(text, "${grid_mode}", gridModeName(header.gridmode));
  replaceAll(text, "${grid_operation}", gridOperationName(header.gridoperation));
  replaceAll(text, "${grid_repetitions}", std::to_string(header.gridrepetitions));
  replaceAll(text, "${grid_col_delta}", number(header.gridcoldelta));
  replaceAll(text, "${grid_col_offset}", number(header.gridcoloffset));
  replaceAll(text, "${grid_row_delta}", number(header.gridrowdelta));
  replaceAll(text, "${grid_row_offset}", number(header.gridrowoffset));
  replaceAll(text, "${fft_bandwidth}", number(header.bandwidth));
  replaceAll(text, "${fft_center}", number(header.center));
  replaceAll(text, "${fft_nenbw}", number(header.nenbw));
}

}  // namespace vorlix
