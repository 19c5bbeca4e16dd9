/*
 * Turns impedance and sweeper nodes into text by filling placeholders in a template that is split
 * into a header and a row. ZViewSaver::write keeps one ZViewFile per node path and sends each node
 * through a WriteNodeToZView visitor, which opens files, decides when a header is due and, for
 * impedance samples, when the next file starts. ZViewFile formats the header and rows and passes
 * them to its stream. Its time base must be set before rows are written, and its counter and first
 * timestamp live on between chunks and between writes of the same saver.
 */
#include "save/zview/zview_saver.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <type_traits>
#include <utility>

#include "nodedata/qz_data.h"
#include "save/grid_names.h"
#include "save/ignoring_node_visitor.h"
#include "save/save_file_base.h"
#include "save/save_template.h"
#include "save/text_format.h"

namespace vorlix {

// One node path's ZView files.
class ZViewFile : public SaveFileBase {
 public:
  // Loading here means the template is read, and created when missing, once per node path, before
  // it is known whether the node has anything to write; later edits do not reach a file object
  // that exists.
  ZViewFile(const std::string& nodePath, const std::string& directory, const std::string& name)
      : SaveFileBase(nodePath, directory, name, "txt"),
        template_(loadSaveTemplate(defaultZViewTemplate(), saveTemplateFolder() / "savefile_template.txt", false)) {}

  void writeHeader(const std::shared_ptr<ChunkHeader>& chunkHeader, uint64_t numPoints);
  void writeImpedanceRow(const CoreImpedanceSample& sample);
  void writeSweeperRows(const CoreSweeperWave& wave);

  // Value of ${counter} in impedance rows; unlike the base's rowCount() it leaves header lines
  // out.
  uint64_t rowCounter = 0;
  // Origin of ${time_sec} in impedance rows; 0 means not set yet. It is kept when a file is full,
  // so times run on in the next one.
  uint64_t firstTimestamp = 0;
  double timeBase = 0.0;
  uint64_t maxLines = ZViewSaver::kMaxLines;
  uint64_t maxBytes = ZViewSaver::kMaxBytes;

 private:
  void put(const std::string& text) {
    stream() << text;
    if (!stream()) checkWritten(stream(), filePath(""));
  }

  SaveTemplate template_;
};

namespace {

std::string e(double value) { return formatExponent(value, 6); }

// (later − earlier) ticks as seconds; the difference is taken as signed.
double secondsBetween(uint64_t later, uint64_t earlier, double timeBase) {
  // The unsigned difference wraps and the cast brings the sign back: later 90 and earlier 100 give
  // 2^64 - 10, read as -10 ticks, or -0.1 s at a time base of 0.01.
  return static_cast<double>(static_cast<int64_t>(later - earlier)) * timeBase;
}

// The row placeholders of one data point, in their order of replacement.
struct RowValues {
  std::string frequency, phase, realz, imagz, absz, phasez, flags, param0, param1, drive, bias, timestamp, counter,
      timeSec;
};

std::string fillRow(std::string row, const RowValues& v) {
  replaceAll(row, "${frequency}", v.frequency);
  replaceAll(row, "${phase}", v.phase);
  replaceAll(row, "${realz}", v.realz);
  replaceAll(row, "${imagz}", v.imagz);
  replaceAll(row, "${absz}", v.absz);
  replaceAll(row, "${phasez}", v.phasez);
  replaceAll(row, "${flags}", v.flags);
  replaceAll(row, "${param0}", v.param0);
  replaceAll(row, "${param1}", v.param1);
  replaceAll(row, "${drive}", v.drive);
  replaceAll(row, "${bias}", v.bias);
  replaceAll(row, "${timestamp}", v.timestamp);
  replaceAll(row, "${counter}", v.counter);
  replaceAll(row, "${time_sec}", v.timeSec);
  // ${real} and ${imag} are second names for the same values; the closing brace keeps them from
  // matching inside ${realz} and ${imagz}.
  replaceAll(row, "${real}", v.realz);
  replaceAll(row, "${imag}", v.imagz);
  return row;
}

class WriteNodeToZView final : public IgnoringNodeVisitor {
 public:
  using IgnoringNodeVisitor::visit;
  WriteNodeToZView(std::string directory, std::shared_ptr<ZViewFile> file)
      : directory_(std::move(directory)), file_(std::move(file)) {}

  // Writes the node and closes its file, also when the writing fails.
  void write(const QzNode& node) {
    try {
      node.accept(*this);
    } catch (...) {
      // The quiet close keeps the exception under way as the one the caller gets.
      file_->closeStreamQuietly();
      throw;
    }
    file_->closeStream();
  }

  void visit(const qzData<CoreImpedanceSample>& node) override {
    ZViewFile& f = *file_;
    f.timeBase = node.timeBase();
    // Done here and not in write(), so nodes of other types leave no folder behind.
    f.ensureDirectory();
    for (const auto& chunk : node.chunks()) {
      if (!chunk || chunk->samples.empty()) continue;
      f.openFile(false);
      for (const CoreImpedanceSample& sample : chunk->samples) {
        // Checked before a row, so a file may pass maxBytes by the last row written: at a limit of
        // 20, a file of 17 bytes still takes a 15 byte row and ends at 32.
        if (f.rowCount() >= f.maxLines || f.currentBytes() > f.maxBytes) {
          f.closeFile();
          f.openFile(false);
          f.rowCounter = 0;
        }
        // Due at the first row of a file, with the header of the chunk that row comes from; the
        // point count goes in as 0 because the header leaves before the rows are counted.
        if (f.rowCount() == 0) {
          f.writeHeader(chunk->header, 0);
          f.addRows(1);
        }
        f.writeImpedanceRow(sample);
        f.updateBytes();
      }
    }
  }

  void visit(const qzData<CoreSweeperWave>& node) override {
    ZViewFile& f = *file_;
    f.timeBase = node.timeBase();
    f.ensureDirectory();
    for (const auto& chunk : node.chunks()) {
      if (!chunk || chunk->samples.empty()) continue;
      f.openFile(false);
      // Each wave is a block of its own with its point count in the header; the line and byte
      // limits are not checked in this loop.
      for (const CoreSweeperWave& wave : chunk->samples) {
        f.writeHeader(chunk->header, wave.sampleCount());
        f.writeSweeperRows(wave);
        f.updateBytes();
      }
    }
  }


 private:
  std::string directory_;
  std::shared_ptr<ZViewFile> file_;
};

}  // namespace

void ZViewFile::writeHeader(const std::shared_ptr<ChunkHeader>& chunkHeader, uint64_t numPoints) {
  // A chunk without a header is written with the values of a default ChunkHeader.
  const ChunkHeader h = chunkHeader ? *chunkHeader : ChunkHeader();
  // The chunk header keeps the system time in whole seconds since 1970-01-01 UTC.
  const std::tm date = localCalendarTime(static_cast<std::time_t>(h.systemtime));
  std::string text = template_.header;
  replaceAll(text, "${filename}", filePath(""));
  fillDatePlaceholders(text, date);
  replaceAll(text, "${grid_columns}", std::to_string(h.gridcols));
  replaceAll(text, "${grid_rows}", std::to_string(h.gridrows));
  replaceAll(text, "${grid_direction}", gridDirectionName(h.griddirection));
  fillGridPlaceholders(text, h, e);
  replaceAll(text, "${month_str}", monthAbbreviation(date.tm_mon + 1));
  replaceAll(text, "${numpoints}", std::to_string(numPoints));
  put(text);
  addRows(static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')));
}

void ZViewFile::writeImpedanceRow(const CoreImpedanceSample& s) {
  if (firstTimestamp == 0) firstTimestamp = s.timestamp;
  const RowValues values{e(s.frequency),  e(s.phase),      e(s.realz),  e(s.imagz),
                         e(s.absZ()),     e(s.phaseZ()),   std::to_string(s.flags),
                         e(s.param0),     e(s.param1),     e(s.drive),  e(s.bias),
                         std::to_string(s.timestamp),      std::to_string(rowCounter),
                         e(secondsBetween(s.timestamp, firstTimestamp, timeBase))};
  put(fillRow(template_.row, values));
  addRows(1);
  ++rowCounter;
}

void ZViewFile::writeSweeperRows(const CoreSweeperWave& wave) {
  // The columns are fetched once per wave, outside the loop, so one that the wave lacks is logged
  // once and not per point.
  const auto& frequency = wave.getDoubleSignal("frequency");
  const auto& phase = wave.getDoubleSignal("phase");
  const auto& realz = wave.getDoubleSignal("realz");
  const auto& imagz = wave.getDoubleSignal("imagz");
  const auto& absz = wave.getDoubleSignal("absz");
  const auto& phasez = wave.getDoubleSignal("phasez");
  const auto& param0 = wave.getDoubleSignal("param0");
  const auto& param1 = wave.getDoubleSignal("param1");
  const auto& drive = wave.getDoubleSignal("drive");
  const auto& bias = wave.getDoubleSignal("bias");
  const auto& flags = wave.getIntegerSignal("flags");
  const auto& next = wave.getIntegerSignal("nexttimestamp");
  // A column shorter than the frequencies (a malformed wave) reads as missing.
  const auto at = [](const auto& column, size_t i) {
    using V = typename std::decay_t<decltype(column)>::value_type;
    if (i < column.size()) return column[i];
    if constexpr (std::is_floating_point_v<V>) {
      // NaN prints as nan, so a gap stands out from a measured 0; integers have no such value and
      // read as 0.
      return std::numeric_limits<V>::quiet_NaN();
    } else {
      return V{};
    }
  };
  for (size_t i = 0; i < frequency.size(); ++i) {
    // Times start anew with each wave: stamps 100 and 140 at a time base of 0.5 give 0 and 20 s.
    const uint64_t first = next.empty() ? 0 : next[0];
    const RowValues values{formatExponent(frequency[i], 12), e(at(phase, i)), e(at(realz, i)), e(at(imagz, i)),
                           e(at(absz, i)), e(at(phasez, i)), std::to_string(at(flags, i)), e(at(param0, i)),
                           e(at(param1, i)), e(at(drive, i)), e(at(bias, i)), std::to_string(at(next, i)),
                           std::to_string(i), e(secondsBetween(at(next, i), first, timeBase))};
    put(fillRow(template_.row, values));
    addRows(1);
    ++rowCounter;
  }
}

ZViewSaver::ZViewSaver(std::string directory, std::string name, uint64_t fileIndex, bool overwrite)
    : directory_(std::move(directory)), name_(std::move(name)), fileIndex_(fileIndex), overwrite_(overwrite) {}

ZViewSaver::~ZViewSaver() = default;

uint64_t ZViewSaver::write(const CoreNodeTree& tree) {
  uint64_t chunks = 0;
  for (const auto& [path, node] : tree) {
    if (!node) continue;
    std::shared_ptr<ZViewFile>& file = files_[path];
    // Reused by later writes of this saver, so limits set afterwards reach only paths not seen
    // before.
    if (!file) {
      file = std::make_shared<ZViewFile>(path, directory_, name_);
      file->setOverwrite(overwrite_);
      file->maxLines = maxLines_;
      file->maxBytes = maxBytes_;
    }
    file->setFileIndex(fileIndex_);
    file->timeBase = node->timeBase();
    WriteNodeToZView(directory_, file).write(*node);
    // Counts nodes of all types, also those the visitor writes nothing for.
    chunks = std::max(chunks, node->chunkCount());
  }
  return chunks;
}

uint64_t ZViewSaver::bytesWritten() const {
  uint64_t bytes = 0;
  for (const auto& [path, file] : files_) bytes += file->totalBytes();
  return bytes;
}

const std::string& defaultZViewTemplate() {
  // The last line is the row, repeated per point; the lines above it are the header.
  static const std::string text =
      "ZPLOT2 ASCII\r\n"
      "  Saved Data, ZView:          3\r\n"
      "  Experiment Type:            Sweep Frequency, Control Voltage\r\n"
      "  Date:                       ${month}-${day}-${year}\r\n"
      "  Time:                       ${hours}:${minutes}:${seconds}\r\n"
      "  Open Circuit Potential (V): 0\r\n"
      "  Begin User Comments:        0\r\n"
      "  End User Comments:          0\r\n"
      "  Begin Information:          Cell Information\r\n"
      "    Surface Area:             1\r\n"
      "    Density:                  0\r\n"
      "    Weight:                   0\r\n"
      "    Polarity:                 0\r\n"
      "    PolarityI:                0\r\n"
      "    Corrosion Unit Type:      0\r\n"
      "    Reference Type:           0\r\n"
      "    Reference Potential:      0\r\n"
      "    User-Defined Potential:   0\r\n"
      "    Stern-Geary:              26\r\n"
      "  End Information:            Cell Information\r\n"
      "  Null Configuration:         0,2,0,1,0.001,1000000\r\n"
      "  Data Points:                ${numpoints}\r\n"
      "  Freq(Hz)\tAmpl\tBias\tTime(Sec)\tZ'(a)\tZ''(b)\tAux\tErr\tRange\r\n"
      "End Comments\r\n"
      "${frequency}\t${drive}\t${bias}\t${time_sec}\t${realz}\t${imagz}\t0.0000E+00\t0\t0\r\n";
  return text;
}

}  // namespace vorlix
