#include "compiler/builtins/csv_wave_reader.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/tokenizer.hpp>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <locale.h>
#include <string_view>

#include "compiler/builtins/waveform.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frame/error_messages.h"
#include "compiler/frame/sample_conversion.h"

namespace vorlix::compiler {
namespace {

// Separators of the "% Time (s)" header, of time and value, and of layout-2 fields.
constexpr const char* kTimeSeparators = ",;\t";
// Separators of plain columns.
constexpr const char* kColumnSeparators = ",; \t";
constexpr const char* kWhiteSpace = " \t\n\v\f\r";
constexpr uint64_t kMaxChannels = 65535;

thread_local uint64_t scans = 0;

std::vector<std::string> splitFields(const std::string& text, const char* separators) {
  const boost::char_separator<char> separator(separators);  // drops empty fields
  const boost::tokenizer<boost::char_separator<char>> tokens(text, separator);
  return {tokens.begin(), tokens.end()};
}

std::string trimmed(const std::string& text) {
  return boost::algorithm::trim_copy_if(text, boost::algorithm::is_any_of(kWhiteSpace));
}

locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

const std::string& pathOf(const Waveform& waveform) {
  static const std::string none;
  return waveform.file ? waveform.file->path : none;
}

[[noreturn]] void inconsistent(const Waveform& waveform) {
  throw CsvException(ErrorMessages::format(35, pathOf(waveform)));
}

// A double as strtod reads it in the C locale. No number: 36; a magnitude beyond
// the largest double: 37 (numbers too small for a double read as 0 or subnormal).
double parseDouble(const std::string& text, const Waveform& waveform, uint64_t line) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = strtod_l(begin, &end, cLocale());
  if (end == begin) {
    throw CsvException(ErrorMessages::format(36, pathOf(waveform), line));
  }
  if (errno == ERANGE && std::isinf(value)) {
    throw CsvException(ErrorMessages::format(37, pathOf(waveform), line));
  }
  return value;
}

// A signed 32-bit integer as strtol (base 0) reads it in the C locale.
int64_t parseInteger(const std::string& text, const Waveform& waveform, uint64_t line) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = strtol_l(begin, &end, 0, cLocale());
  if (end == begin) {
    throw CsvException(ErrorMessages::format(36, pathOf(waveform), line));
  }
  if (errno == ERANGE || value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw CsvException(ErrorMessages::format(37, pathOf(waveform), line));
  }
  return value;
}

// The fields splitFields would give, counted without making them.
uint64_t fieldCount(const std::string& text, const char* separators) {
  const std::string_view separatorSet(separators);
  uint64_t count = 0;
  bool inField = false;
  for (const char c : text) {
    const bool separator = separatorSet.find(c) != std::string_view::npos;
    count += !separator && !inField ? 1 : 0;
    inField = !separator;
  }
  return count;
}

// Refuses (37) a wave of `lines` data lines of `perLine` values each that holds
// more than maxValues, naming the first data line beyond them.
void checkWaveSize(uint64_t lines, uint64_t perLine, uint64_t maxValues, const Waveform& waveform) {
  if (perLine != 0 && lines > maxValues / perLine) {
    throw CsvException(ErrorMessages::format(37, pathOf(waveform), maxValues / perLine + 1));
  }
}

bool isColumnSeparator(char c) { return c == ',' || c == ';' || c == ' ' || c == '\t'; }

// 1 plus the runs of column separators, a run beginning at the last character
// not counted.
uint64_t columnCount(const std::string& data) {
  uint64_t count = 1;
  for (size_t i = 0; i < data.size();) {
    if (!isColumnSeparator(data[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < data.size() && isColumnSeparator(data[i])) {
      ++i;
    }
    if (start != data.size() - 1) {
      ++count;
    }
  }
  return count;
}

bool isFiorel(AwgDeviceType type) { return type == AwgDeviceType::VeskLI || type == AwgDeviceType::VeskQA; }

struct CsvValue {
  double value;
  uint8_t marker;
};

// One field of a plain-column file: a number, or while integerValues is set a raw
// sample word of the device type (37 outside its range) with its marker.
CsvValue csvValue(const std::string& field, const Waveform& waveform, AwgDeviceType deviceType, uint64_t line) {
  if (waveform.file && waveform.file->integerValues == 0) {
    return {parseDouble(field, waveform, line), 0};
  }
  const int64_t word = parseInteger(field, waveform, line);
  const int64_t largest = isFiorel(deviceType) ? 0xFFFF : 0x3FFFF;
  if (word < 0 || word > largest) {
    throw CsvException(ErrorMessages::format(37, pathOf(waveform), line));
  }
  const auto raw = static_cast<uint32_t>(word);
  return {isFiorel(deviceType) ? word16ToSample(static_cast<uint16_t>(raw)) : word18ToSample(raw), wordMarkers(raw)};
}

}  // namespace

uint64_t csvScanCount() noexcept { return scans; }

std::vector<std::string> readCsvWaveform(Waveform& waveform) {
  ++scans;
  if (!waveform.file) {
    throw CsvException(ErrorMessages::format(111, ""));
  }
  Waveform::File& file = *waveform.file;
  file.layout = 0;
  file.byColumn = 1;
  file.integerValues = 1;

  std::ifstream in(file.path, std::ios::binary);
  if (!in.is_open()) {
    throw CsvException(ErrorMessages::format(111, file.path));
  }
  std::vector<std::string> lines;
  uint64_t lineNumber = 0;
  uint64_t channels = 0;
  uint64_t blocks = 0;
  bool haveTime = false;
  double previousTime = 0.0;
  std::string line;
  while (std::getline(in, line)) {
    ++lineNumber;
    line = trimmed(line);
    if (line.empty()) {
      continue;
    }
    if (line.front() == '%') {
      if (file.layout != 1 && line.find("% Time (s)") != std::string::npos) {
        const size_t fields = splitFields(line, kTimeSeparators).size();
        if (fields >= 3) {
          file.layout = 2;
          channels = fields - 1;
        } else {
          file.layout = 1;
        }
      }
      continue;
    }
    std::string data = line.substr(0, line.find('%'));
    if (file.layout == 1) {
      const double time = parseDouble(data.substr(0, data.find_first_of(kTimeSeparators)), waveform, lineNumber);
      if (!haveTime) {
        blocks = 1;
      } else if (time < 0 && previousTime > 0) {
        ++blocks;
      }
      haveTime = true;
      previousTime = time;
    } else if (file.layout == 0) {
      if (lines.empty()) {
        channels = columnCount(data);
      }
      if (file.integerValues != 0 && data.rfind("0x", 0) != 0 && data.find_first_of(".e") != std::string::npos) {
        file.integerValues = 0;
      }
    }
    lines.push_back(std::move(data));
  }
  if (in.bad()) {
    throw CsvException(ErrorMessages::format(111, file.path));
  }
  if (file.layout == 1) {
    channels = blocks;
  }
  if (lines.size() < channels) {
    channels = lines.size();
    file.byColumn = 0;
  } else {
    file.byColumn = 1;
  }
  // A file without data lines is one channel without samples.
  channels = std::max<uint64_t>(channels, 1);
  if (channels > kMaxChannels) {
    inconsistent(waveform);
  }
  waveform.setChannels(static_cast<uint16_t>(channels));
  return lines;
}

void readCsvLayout(const std::vector<std::string>& lines, Waveform& waveform, AwgDeviceType deviceType,
                   uint64_t maxValues) {
  switch (waveform.file ? waveform.file->layout : 0) {
    case 1:
      readCsvTimeValuePairs(lines, waveform, maxValues);
      break;
    case 2:
      readCsvTimeColumns(lines, waveform, maxValues);
      break;
    default:
      readCsvColumns(lines, waveform, deviceType, maxValues);
      break;
  }
}

void readCsvTimeValuePairs(const std::vector<std::string>& lines, Waveform& waveform, uint64_t maxValues) {
  const uint64_t channels = waveform.channels;
  const size_t count = lines.size();
  checkWaveSize(count, 1, maxValues, waveform);
  waveform.setData(std::vector<double>(count), std::vector<uint8_t>(count), std::vector<uint8_t>(channels));

  std::vector<std::vector<double>> blocks;
  double previousTime = 0.0;
  for (size_t i = 0; i < count; ++i) {
    const std::string& line = lines[i];
    const size_t split = line.find_first_of(kTimeSeparators);
    const bool separated = split != std::string::npos;
    const double value = parseDouble(separated ? trimmed(line.substr(split + 1)) : line, waveform, i + 1);
    const double time = parseDouble(separated ? line.substr(0, split) : line, waveform, i + 1);
    if (blocks.empty() || (time < 0 && previousTime > 0)) {
      blocks.emplace_back();
    }
    blocks.back().push_back(value);
    previousTime = time;
  }
  // Blocks of unequal length would not interleave into the sample vector.
  for (const std::vector<double>& block : blocks) {
    if (blocks.size() != channels || block.size() != blocks.front().size()) {
      inconsistent(waveform);
    }
  }
  for (size_t c = 0; c < blocks.size(); ++c) {
    for (size_t k = 0; k < blocks[c].size(); ++k) {
      waveform.samples[k * channels + c] = blocks[c][k];
    }
  }
}

void readCsvTimeColumns(const std::vector<std::string>& lines, Waveform& waveform, uint64_t maxValues) {
  const uint64_t channels = waveform.channels;
  // Every line is as wide as the header says, however few values it holds.
  checkWaveSize(lines.size(), channels, maxValues, waveform);
  const uint64_t count = lines.size() * channels;
  waveform.setData(std::vector<double>(count), std::vector<uint8_t>(count), std::vector<uint8_t>(channels));
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> fields = splitFields(lines[i], kTimeSeparators);
    if (fields.size() > channels + 1) {
      inconsistent(waveform);
    }
    for (size_t j = 1; j < fields.size(); ++j) {
      waveform.samples[i * channels + j - 1] = parseDouble(fields[j], waveform, i + 1);
    }
  }
}

void readCsvColumns(const std::vector<std::string>& lines, Waveform& waveform, AwgDeviceType deviceType,
                    uint64_t maxValues) {
  const uint64_t channels = waveform.channels;
  const bool byColumn = !waveform.file || waveform.file->byColumn != 0;
  // By column every line holds one value per channel; by line every line is one
  // channel as long as the first.
  const uint64_t width = byColumn ? channels
                         : lines.empty() ? 0
                                         : fieldCount(lines.front(), kColumnSeparators);
  if (!byColumn && lines.size() > channels) {
    inconsistent(waveform);
  }
  // The lines are checked before anything is sized, so that the samples take no
  // more room than the file's values.
  size_t whole = 0;
  bool beyond = false;
  for (; whole < lines.size(); ++whole) {
    if (fieldCount(lines[whole], kColumnSeparators) != width) {
      break;
    }
    if (width != 0 && whole + 1 > maxValues / width) {
      beyond = true;
      break;
    }
  }
  if (whole < lines.size()) {
    // The reading goes line by line: a wrong value before the line at fault is
    // the first error.
    for (size_t i = 0; i < whole; ++i) {
      for (const std::string& field : splitFields(lines[i], kColumnSeparators)) {
        csvValue(field, waveform, deviceType, i + 1);
      }
    }
    if (beyond) {
      checkWaveSize(whole + 1, width, maxValues, waveform);
    }
    inconsistent(waveform);
  }
  const uint64_t rows = byColumn ? lines.size() : channels;
  checkWaveSize(rows, width, maxValues, waveform);
  const uint64_t count = rows * width;
  waveform.setData(std::vector<double>(count), std::vector<uint8_t>(count), std::vector<uint8_t>(channels));
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> fields = splitFields(lines[i], kColumnSeparators);
    for (size_t j = 0; j < fields.size(); ++j) {
      if (byColumn) {
        parseCsvValue(fields[j], waveform, deviceType, i, static_cast<uint16_t>(j), i + 1);
      } else {
        parseCsvValue(fields[j], waveform, deviceType, j, static_cast<uint16_t>(i), i + 1);
      }
    }
  }
}

void parseCsvValue(const std::string& field, Waveform& waveform, AwgDeviceType deviceType, uint64_t sampleIndex,
                   uint16_t channel, uint64_t line) {
  const auto [value, marker] = csvValue(field, waveform, deviceType, line);
  const uint64_t index = sampleIndex * waveform.channels + channel;
  if (channel >= waveform.channels || channel >= waveform.marker_bits.size() || index >= waveform.samples.size() ||
      index >= waveform.markers.size()) {
    inconsistent(waveform);
  }
  waveform.samples[index] = value;
  waveform.markers[index] = marker;
  waveform.marker_bits[channel] |= marker;
}

}  // namespace vorlix::compiler
