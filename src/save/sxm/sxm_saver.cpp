#include "save/sxm/sxm_saver.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "nodedata/qz_data.h"
#include "save/grid_names.h"
#include "save/ignoring_node_visitor.h"
#include "save/save_file_base.h"
#include "save/save_template.h"
#include "save/text_format.h"

namespace vorlix {
namespace {

// The built-in template: lines 1 to 59 the header, line 60 the DATA_INFO row.
const char kSxmTemplate[] =
    ":NANONIS_VERSION:\n"
    "2\n"
    ":SCANIT_TYPE:\n"
    "FLOAT  MSBFIRST\n"
    ":REC_DATE:\n"
    "${day}.${month}.${year}\n"
    ":REC_TIME:\n"
    "${hours}:${minutes}:${seconds}\n"
    ":REC_TEMP:\n"
    "0.0\n"
    ":ACQ_TIME:\n"
    "0.0\n"
    ":SCAN_PIXELS:\n"
    "${grid_columns}\t${grid_rows}\n"
    ":SCAN_FILE:\n"
    "${filename}\n"
    ":SCAN_TIME:\n"
    "1.0E-3\t1.0E-3\n"
    ":SCAN_RANGE:\n"
    "1.0E-6\t1.0E-6\n"
    ":SCAN_OFFSET:\n"
    "0.0E+0\t0.0E+0\n"
    ":SCAN_ANGLE:\n"
    "0.0E+0\n"
    ":SCAN_DIR:\n"
    "up\n"
    ":BIAS:\n"
    "0.0E+0\n"
    ":Z-CONTROLLER:\n"
    "Name\ton\tSetpoint\tP-gain\tI-gain\tT-const\n"
    "${zname}\t${zenabled}\t${P}\t${I}\t${TC}\n"
    ":COMMENT:\n"
    ":Grid>Mode:\n"
    "${grid_mode}\n"
    ":Grid>Operation:\n"
    "${grid_operation}\n"
    ":Grid>Columns:\n"
    "${grid_columns}\n"
    ":Grid>Rows:\n"
    "${grid_rows}\n"
    ":Grid>Scan direction:\n"
    "${grid_scan_direction}\n"
    ":Grid>Repetitions:\n"
    "${grid_repetitions}\n"
    ":Grid>Delta:\n"
    "${grid_delta}\n"
    ":Grid>Delay:\n"
    "${grid_delay}\n"
    ":FFT>bandwidth:\n"
    "${fft_bandwidth}\n"
    ":FFT>Center:\n"
    "${fft_center}\n"
    ":FFT>Nenbw:\n"
    "${fft_nenbw}\n"
    "\n"
    ":DATA_INFO:\n"
    "Channel\tName\tUnit\tDirection\tCalibration\tOffset\n"
    "${data_info}\n"
    ":SCANIT_END:\n"
    "${channel}\t${name}\t${unit}\t${direction}\t0.0E+0\t0.0E+0\n";

constexpr uint32_t kBidirectional = 2;

// One channel of a node type: its name, its unit and how a sample gives its value.
template <class T>
struct SxmChannel {
  const char* name;
  const char* unit;
  double (*value)(const T&);
};

// Phases are written as the samples hold them, in radians, and labelled so.
const SxmChannel<CoreDemodSample> kDemodChannels[] = {
    {"auxin0", "V", [](const CoreDemodSample& s) { return s.auxin0; }},
    {"auxin1", "V", [](const CoreDemodSample& s) { return s.auxin1; }},
    {"freq", "Hz", [](const CoreDemodSample& s) { return s.frequency; }},
    {"phase", "rad", [](const CoreDemodSample& s) { return s.phase; }},
    {"phi", "rad", [](const CoreDemodSample& s) { return std::atan2(s.y, s.x); }},
    {"r", "-", [](const CoreDemodSample& s) { return std::sqrt(s.x * s.x + s.y * s.y); }},
    {"x", "-", [](const CoreDemodSample& s) { return s.x; }},
    {"y", "-", [](const CoreDemodSample& s) { return s.y; }},
};

const SxmChannel<CoreImpedanceSample> kImpedanceChannels[] = {
    {"freq", "Hz", [](const CoreImpedanceSample& s) { return s.frequency; }},
    {"phase", "rad", [](const CoreImpedanceSample& s) { return s.phase; }},
    {"real", "ohm", [](const CoreImpedanceSample& s) { return s.realz; }},
    {"image", "ohm", [](const CoreImpedanceSample& s) { return s.imagz; }},
    {"abs", "ohm", [](const CoreImpedanceSample& s) { return s.absZ(); }},
    {"phi", "rad", [](const CoreImpedanceSample& s) { return s.phaseZ(); }},
    {"param0", "-", [](const CoreImpedanceSample& s) { return s.param0; }},
    {"param1", "-", [](const CoreImpedanceSample& s) { return s.param1; }},
    {"drive", "-", [](const CoreImpedanceSample& s) { return s.drive; }},
    {"bias", "-", [](const CoreImpedanceSample& s) { return s.bias; }},
};

const SxmChannel<CoreDouble> kDoubleChannels[] = {
    {"val", "-", [](const CoreDouble& s) { return s.value; }},
};

// The channel number of a file: the fourth part of the key split at "/" when the
// key has at least five parts and that part is a decimal number; else 0.
int64_t channelNumberOf(const std::string& key) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (size_t at = key.find('/'); at != std::string::npos; at = key.find('/', begin)) {
    parts.push_back(key.substr(begin, at - begin));
    begin = at + 1;
  }
  parts.push_back(key.substr(begin));
  if (parts.size() < 5 || parts[3].empty()) return 0;
  int64_t number = 0;
  for (const char c : parts[3]) {
    if (c < '0' || c > '9') return 0;
    const int64_t digit = c - '0';
    if (number > (std::numeric_limits<int64_t>::max() - digit) / 10) return 0;
    number = number * 10 + digit;
  }
  return number;
}

// The float32 of the value with its bytes in big-endian order.
uint32_t bigEndianFloat(double value) {
  const uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(value));
  if constexpr (std::endian::native == std::endian::big) return bits;
  return __builtin_bswap32(bits);
}

}  // namespace

namespace detail {

// The SXM files of one node path.
class SxmFile : public SaveFileBase {
 public:
  SxmFile(const std::string& key, const std::string& directory, const std::string& name)
      : SaveFileBase(key, directory, name, "sxm"),
        template_(parseSaveTemplate(kSxmTemplate)),
        channelNumber_(channelNumberOf(key)) {}

  // The template header with every placeholder but "${data_info}" filled.
  std::string headerText(const ChunkHeader& h, std::time_t now) const;
  // One DATA_INFO row per channel.
  template <class T, size_t N>
  std::string dataInfoRows(const SxmChannel<T> (&channels)[N]) const;

  // Two buffers per channel (forward, backward) of big-endian float32 values.
  std::vector<std::vector<uint32_t>> buffers;

 private:
  SaveTemplate template_;
  int64_t channelNumber_;
};

std::string SxmFile::headerText(const ChunkHeader& h, std::time_t now) const {
  const std::tm date = localCalendarTime(now);
  const auto upper = [](double value) { return formatExponent(value, 6, true); };
  std::string text = template_.header;
  replaceAll(text, "${filename}", filePath(""));
  fillDatePlaceholders(text, date);
  replaceAll(text, "${grid_columns}", std::to_string(h.gridcols));
  replaceAll(text, "${grid_rows}", std::to_string(h.griddirection == kBidirectional ? h.gridrows / 2 : h.gridrows));
  replaceAll(text, "${zname}", "-");
  replaceAll(text, "${zenabled}", "0");
  const std::string zero = formatExponent(0.0, 1, true);
  replaceAll(text, "${P}", zero);
  replaceAll(text, "${I}", zero);
  replaceAll(text, "${TC}", zero);
  replaceAll(text, "${grid_scan_direction}", gridDirectionName(h.griddirection));
  fillGridPlaceholders(text, h, upper);
  // The grid's column spacing and its offset from the trigger.
  replaceAll(text, "${grid_delta}", upper(h.gridcoldelta));
  replaceAll(text, "${grid_delay}", upper(h.gridcoloffset));
  return text;
}

template <class T, size_t N>
std::string SxmFile::dataInfoRows(const SxmChannel<T> (&channels)[N]) const {
  std::string rows;
  for (const SxmChannel<T>& channel : channels) {
    std::string row = template_.row;
    replaceAll(row, "${channel}", std::to_string(channelNumber_));
    replaceAll(row, "${name}", channel.name);
    replaceAll(row, "${unit}", channel.unit);
    replaceAll(row, "${direction}", "both");
    rows += row;
  }
  return rows;
}

}  // namespace detail

namespace {

using detail::SxmFile;

class WriteNodeToSxm final : public IgnoringNodeVisitor {
 public:
  using IgnoringNodeVisitor::visit;
  WriteNodeToSxm(std::shared_ptr<SxmFile> file, std::time_t now) : file_(std::move(file)), now_(now) {}

  void write(const QzNode& node) {
    try {
      node.accept(*this);
    } catch (...) {
      file_->closeStreamQuietly();
      throw;
    }
    file_->closeStream();
  }

  void visit(const qzData<CoreImpedanceSample>& node) override { writeSamples(node, kImpedanceChannels); }
  void visit(const qzData<CoreDouble>& node) override { writeSamples(node, kDoubleChannels); }
  void visit(const qzData<CoreDemodSample>& node) override { writeSamples(node, kDemodChannels); }
  void visit(const qzData<CoreScopeWave>& node) override;


 private:
  template <class T>
  static bool isGridChunk(const qzDataChunk<T>& chunk) {
    return !chunk.samples.empty() && chunk.header && isSxmGrid(*chunk.header);
  }

  // Opens the chunk's file and writes header and marker; empties the buffers.
  template <class T, size_t N>
  void begin(const ChunkHeader& header, const SxmChannel<T> (&channels)[N]) {
    begin(header, file_->dataInfoRows(channels), N);
  }
  void begin(const ChunkHeader& header, const std::string& dataInfo, size_t channelCount);
  // Mirrors the rows of the backward buffers of a one-way grid, pads or cuts every
  // block to the size the header announces, writes the blocks and closes the file.
  void finish(const ChunkHeader& header);

  template <class T, size_t N>
  void writeSamples(const qzData<T>& node, const SxmChannel<T> (&channels)[N]);

  std::shared_ptr<SxmFile> file_;
  std::time_t now_;
};

void WriteNodeToSxm::begin(const ChunkHeader& header, const std::string& dataInfo, size_t channelCount) {
  SxmFile& f = *file_;
  f.ensureDirectory();
  f.openFile(true);
  std::string text = f.headerText(header, now_);
  replaceAll(text, "${data_info}", dataInfo);
  f.stream() << text << '\x1A' << '\x04';
  f.buffers.resize(2 * channelCount);
  for (auto& buffer : f.buffers) buffer.clear();
}

void WriteNodeToSxm::finish(const ChunkHeader& header) {
  SxmFile& f = *file_;
  const size_t cols = header.gridcols;
  const bool bidirectional = header.griddirection == kBidirectional;
  if (!bidirectional) {
    // Only the complete rows present are mirrored, so a short chunk never reaches
    // past its values.
    for (size_t k = 1; k < f.buffers.size(); k += 2) {
      auto& backward = f.buffers[k];
      const size_t rows = std::min<size_t>(header.gridrows, backward.size() / cols);
      for (size_t r = 0; r < rows; ++r) {
        std::reverse(backward.begin() + static_cast<std::ptrdiff_t>(r * cols),
                     backward.begin() + static_cast<std::ptrdiff_t>((r + 1) * cols));
      }
    }
  }
  // Every block holds exactly as many values as the header announces, so a reader
  // finds each channel's blocks where the header says: missing values are NaN, and
  // values beyond the announced rows (the last forward row of a two-way grid of an
  // odd row count, samples past the grid) are left out.
  const size_t announced = static_cast<size_t>(bidirectional ? header.gridrows / 2 : header.gridrows) * cols;
  const uint32_t missing = bigEndianFloat(std::numeric_limits<double>::quiet_NaN());
  for (auto& buffer : f.buffers) {
    buffer.resize(announced, missing);
    f.stream().write(reinterpret_cast<const char*>(buffer.data()),
                     static_cast<std::streamsize>(buffer.size() * sizeof(uint32_t)));
  }
  f.closeFile();
}

template <class T, size_t N>
void WriteNodeToSxm::writeSamples(const qzData<T>& node, const SxmChannel<T> (&channels)[N]) {
  SxmFile& f = *file_;
  for (const auto& chunk : node.chunks()) {
    if (!chunk || !isGridChunk(*chunk)) continue;
    const ChunkHeader& header = *chunk->header;
    begin(header, channels);
    const bool bidirectional = header.griddirection == kBidirectional;
    uint64_t inRow = 0;
    size_t direction = 0;  // 0 forward, 1 backward
    for (const T& sample : chunk->samples) {
      for (size_t c = 0; c < N; ++c) {
        const uint32_t value = bigEndianFloat(channels[c].value(sample));
        if (bidirectional) {
          f.buffers[2 * c + direction].push_back(value);
        } else {
          f.buffers[2 * c].push_back(value);
          f.buffers[2 * c + 1].push_back(value);
        }
      }
      if (bidirectional && ++inRow == header.gridcols) {
        inRow = 0;
        direction ^= 1;
      }
    }
    finish(header);
  }
}

void WriteNodeToSxm::visit(const qzData<CoreScopeWave>& node) {
  SxmFile& f = *file_;
  static const SxmChannel<CoreScopeWave> kScopeChannels[] = {{"val", "-", nullptr}};
  for (const auto& chunk : node.chunks()) {
    if (!chunk || !isGridChunk(*chunk)) continue;
    const ChunkHeader& header = *chunk->header;
    begin(header, kScopeChannels);
    const bool bidirectional = header.griddirection == kBidirectional;
    for (const CoreScopeWave& wave : chunk->samples) {
      // In a two-way grid the first row of values of each wave goes forward, the
      // rest backward.
      for (size_t i = 0; i < wave.dataFloat.size(); ++i) {
        const uint32_t value = bigEndianFloat(wave.dataFloat[i]);
        if (bidirectional) {
          f.buffers[i < header.gridcols ? 0 : 1].push_back(value);
        } else {
          f.buffers[0].push_back(value);
          f.buffers[1].push_back(value);
        }
      }
    }
    finish(header);
  }
}

}  // namespace

bool isSxmGrid(const ChunkHeader& header) noexcept { return header.gridcols != 0 && header.gridrows != 0; }

SxmSaver::SxmSaver(std::string directory, std::string name, uint64_t fileIndex, uint64_t firstCounter)
    : directory_(std::move(directory)), name_(std::move(name)), fileIndex_(fileIndex), firstCounter_(firstCounter) {}

SxmSaver::~SxmSaver() = default;

uint64_t SxmSaver::write(const CoreNodeTree& tree) {
  uint64_t chunks = 0;
  const std::time_t now = clock_(nullptr);
  for (const auto& [path, node] : tree) {
    if (!node) continue;
    std::string key = path;
    std::replace(key.begin(), key.end(), '.', '_');
    std::shared_ptr<SxmFile>& file = files_[key];
    if (!file) file = std::make_shared<SxmFile>(key, directory_, name_);
    file->setFileIndex(fileIndex_);
    file->setFileCounter(firstCounter_);
    WriteNodeToSxm(file, now).write(*node);
    chunks = std::max(chunks, node->chunkCount());
  }
  return chunks;
}

}  // namespace vorlix
