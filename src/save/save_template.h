// Text save templates: a header written once at the top of a file and a row
// written once per data point, with "${name}" placeholders that the writers fill
// by plain text substitution. Used by the ZView and SXM writers on the save
// thread.
#pragma once

#include <boost/filesystem/path.hpp>

#include <ctime>
#include <string>

namespace vorlix {

struct ChunkHeader;

struct SaveTemplate {
  std::string header;  // every line but the last, each followed by LF
  std::string row;     // the last line followed by LF
};

// Splits at LF (a last line without LF counts; a CR stays part of its line): the
// last line becomes the row, the lines before it the header; an empty text gives
// an empty template.
SaveTemplate parseSaveTemplate(const std::string& text);

// Writes the text unchanged into the file, creating its folder when missing.
// QZException "Could not create default save template <path>" when the file
// cannot be written.
void createDefaultSaveTemplate(const std::string& text, const boost::filesystem::path& path, bool binary);

// Creates the file with the default text when it does not exist (logged), then
// reads and parses it; a file that cannot be read gives an empty template.
SaveTemplate loadSaveTemplate(const std::string& defaultText, const boost::filesystem::path& path, bool binary);

// The folder of the template files: "WebServer" of the product folder below the
// user settings folder. QZException when the user folder cannot be found.
boost::filesystem::path saveTemplateFolder();

// Replaces every occurrence of `placeholder` in `text` by `value`.
void replaceAll(std::string& text, const std::string& placeholder, const std::string& value);
// Fills "${year}" ("%d"), then "${month}", "${day}", "${hours}", "${minutes}" and
// "${seconds}" ("%02d") from the calendar time.
void fillDatePlaceholders(std::string& text, const std::tm& date);
// Fills the grid and FFT settings of a chunk header that ZView and SXM headers both
// show: "${grid_mode}", "${grid_operation}", "${grid_repetitions}", the column and
// row spacings and offsets, "${fft_bandwidth}", "${fft_center}" and "${fft_nenbw}",
// the numbers formatted by `number`.
void fillGridPlaceholders(std::string& text, const ChunkHeader& header, std::string (*number)(double));

}  // namespace vorlix
