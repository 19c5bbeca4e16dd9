/*
 * Generates module results with a history of any length. Each tree function supplies only a fill
 * step for one entry, while historyNode runs the shared loop that grows the node, calls the fill
 * and attaches header and timing. All values come from valueAt and all times from the constants
 * below, so equal arguments give equal trees. historyShapes lists these builders behind a common
 * pair of arguments, history length and entry size.
 */
#include "save/testsupport/history_trees.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "nodedata/chunk_header.h"
#include "nodedata/qz_data.h"
#include "nodedata/sweep_point.h"

namespace vorlix::testing {
namespace {

// The start lies well above zero because scopeTree subtracts from the timestamps, which are
// unsigned.
constexpr uint64_t kStart = 1'000'000'000;
// Ticks between two history entries and between two samples of one.
constexpr uint64_t kEntrySpacing = 2'100'000;
// An entry has room for 2'100'000 / 1'680 = 1250 samples before its timestamps reach into the next
// entry.
constexpr uint64_t kSampleSpacing = 1'680;
// Seconds per tick of a 210 MHz clock: entries are 10 ms apart, samples 8 microseconds.
constexpr double kTimeBase = 1.0 / 210e6;

// A sine within +-0.001 that depends only on its arguments. The factor 7919 moves each entry along
// the curve, so neighbouring entries differ; index 7919 of entry 0 would equal index 0 of entry 1.
double valueAt(uint64_t entry, uint64_t index) {
  return std::sin(0.001 * static_cast<double>(entry * 7919 + index)) * 1e-3;
}

// The header of history entry `entry`, as the modules make it: created at the
// entry's timestamp and named "<counter> <time of day>".
std::shared_ptr<ChunkHeader> entryHeader(uint64_t entry, uint32_t rows, uint32_t columns) {
  const uint64_t created = kStart + entry * kEntrySpacing;
  char name[32];
  // Entry 1234 becomes "234 12:00:01.234". The seconds wrap at 60, so names repeat after 60'000
  // entries, and the text always fits the 32 bytes.
  std::snprintf(name, sizeof name, "%03u 12:00:%02u.%03u", static_cast<unsigned>(entry % 1000),
                static_cast<unsigned>(entry / 1000 % 60), static_cast<unsigned>(entry % 1000));
  auto header = std::make_shared<ChunkHeader>(created, name);
  header->systemtime = 1'700'000'000 + entry;
  header->changedtimestamp = created + kEntrySpacing / 2;
  header->triggernumber = entry;
  header->gridrows = rows;
  header->gridcols = columns;
  header->flags = 1;
  return header;
}

// A flagged node of `history` chunks, chunk k filled by fill(k, samples) and
// headed by entryHeader(k, rows, columns).
template <class T, class Fill>
std::shared_ptr<qzData<T>> historyNode(uint64_t history, uint32_t rows, uint32_t columns, Fill fill) {
  auto node = std::make_shared<qzData<T>>(true);
  node->setFlag(true);
  node->setTimeBase(kTimeBase);
  for (uint64_t k = 0; k < history; ++k) {
    // The chunk has to be added first, since lastDataChunk would otherwise still be that of the
    // previous entry.
    node->growBy(1);
    qzDataChunk<T>& chunk = node->lastDataChunk();
    fill(k, chunk.samples);
    chunk.header = entryHeader(k, rows, columns);
    // The trigger equals the creation time in the header, and the last timestamp is the trigger of
    // the next entry, so the entries join without a gap.
    chunk.continuousTime.trigger = kStart + k * kEntrySpacing;
    chunk.continuousTime.mindelta = kSampleSpacing;
    chunk.continuousTime.lastTimestamp = kStart + (k + 1) * kEntrySpacing;
  }
  return node;
}

}  // namespace

// One node per signal, each chunk a grid of rows x columns stored row by row.
CoreNodeTree daqTree(uint64_t history, uint64_t columns, uint64_t rows, uint64_t signals) {
  static const char* const kSignals[] = {"r", "x", "y", "theta", "frequency", "auxin0", "auxin1", "dio"};
  CoreNodeTree tree;
  for (uint64_t s = 0; s < signals; ++s) {
    // From the ninth signal on the names start over with the index appended: s = 8 gives "r8".
    // Without the suffix the path would repeat and the new node would replace the earlier one.
    const std::string path = std::string("/dev8/demods/0/sample.") + kSignals[s % std::size(kSignals)] +
                             (s < std::size(kSignals) ? "" : std::to_string(s));
    tree[path] = historyNode<CoreDouble>(
        history, static_cast<uint32_t>(rows), static_cast<uint32_t>(columns), [&](uint64_t k, auto& samples) {
          for (uint64_t i = 0; i < rows * columns; ++i) {
            // The time depends on the column only, so every row covers the same span: with 64
            // columns, sample 64 has the timestamp of sample 0.
            samples.push_back({kStart + k * kEntrySpacing + (i % columns) * kSampleSpacing, valueAt(k + s, i)});
          }
        });
  }
  return tree;
}

// Continuous samples without a grid, hence 0 rows and columns. The integer fields vary too: one
// cycles through 0 to 255, the other is 1 for the first sample only.
CoreNodeTree recorderTree(uint64_t history, uint64_t samples) {
  CoreNodeTree tree;
  tree["/dev8/demods/0/sample"] = historyNode<CoreDemodSample>(history, 0, 0, [&](uint64_t k, auto& chunk) {
    for (uint64_t i = 0; i < samples; ++i) {
      const double x = valueAt(k, i);
      chunk.push_back({kStart + k * kEntrySpacing + i * kSampleSpacing, x, -x, 1e6 + x, 0.5 * x,
                       static_cast<uint32_t>(i & 0xFF), static_cast<uint32_t>(i == 0), 0.25, -0.25});
    }
  });
  return tree;
}

CoreNodeTree scopeTree(uint64_t history, uint64_t samples) {
  CoreNodeTree tree;
  tree["/dev8/scopes/0/wave"] = historyNode<CoreScopeWave>(history, 0, 0, [&](uint64_t k, auto& chunk) {
    CoreScopeWave wave;
    wave.timestamp = kStart + k * kEntrySpacing;
    // At 16 ticks per sample the wave ends at its timestamp and has its trigger in the middle. The
    // span must stay below the timestamp, or the subtraction wraps; 2048 samples take 32'768
    // ticks.
    wave.startTimestamp = wave.timestamp - samples * 16;
    wave.triggertimestamp = wave.timestamp - samples * 8;
    wave.dt = 16 * kTimeBase;
    wave.channelCount = 1;
    wave.channelenable = {1, 0, 0, 0};
    wave.channelscaling = {1.0f, 1.0f, 1.0f, 1.0f};
    wave.channeloffset = {0.0, 0.0, 0.0, 0.0};
    wave.sequencenumber = static_cast<uint32_t>(k);
    wave.totalsamples = samples;
    wave.sampleformat = 2;
    wave.sampleCount = static_cast<uint32_t>(samples);
    for (uint64_t i = 0; i < samples; ++i) wave.dataFloat.push_back(static_cast<float>(valueAt(k, i)));
    chunk.push_back(std::move(wave));
  });
  return tree;
}

// Asks each wave for its own signal names, so the fill suits whichever signals the chosen
// statistics alternative has. The values are assigned by index, which requires the constructor to
// have sized every signal to the number of points.
CoreNodeTree sweeperTree(uint64_t history, uint64_t points) {
  CoreNodeTree tree;
  tree["/dev8/demods/0/sample"] = historyNode<CoreSweeperWave>(history, 0, 0, [&](uint64_t k, auto& chunk) {
    CoreSweeperWave wave(SweepPointStatistics(std::in_place_index<1>), points, 0, 0, 2);
    wave.setTimestamp(kStart + k * kEntrySpacing);
    uint64_t column = 0;
    for (const auto& [name, values] : wave.signals()) {
      std::vector<double>& target = wave.getDoubleSignal(name);
      for (uint64_t i = 0; i < points; ++i) target[i] = valueAt(k + column, i);
      // Shifts the next signal along the curve, so the columns do not hold identical data.
      ++column;
    }
    for (const auto& [name, values] : wave.integerSignals()) {
      std::vector<uint64_t>& target = wave.getIntegerSignal(name);
      for (uint64_t i = 0; i < points; ++i) target[i] = k + i;
    }
    chunk.push_back(std::move(wave));
  });
  return tree;
}

// All five signals of an entry get the same values. They are written by index, so each must
// already hold as many elements as there are bins.
CoreNodeTree zoomFftTree(uint64_t history, uint64_t bins) {
  CoreNodeTree tree;
  tree["/dev8/demods/0/sample"] = historyNode<CoreSpectrumWave>(history, 0, 0, [&](uint64_t k, auto& chunk) {
    CoreSpectrumWave spectrum(1, bins);
    spectrum.timestamp = kStart + k * kEntrySpacing;
    for (const char* name : {"grid", "filter", "x", "y", "r"}) {
      std::vector<double>& values = spectrum.getSignal(name);
      for (uint64_t i = 0; i < bins; ++i) values[i] = valueAt(k, i);
    }
    chunk.push_back(std::move(spectrum));
  });
  return tree;
}

// Each entry is a single vector of doubles, stamped with the start time of that entry.
CoreNodeTree quantumAnalyzerTree(uint64_t history, uint64_t length) {
  CoreNodeTree tree;
  tree["/dev8/qas/0/result/data/0/wave"] = historyNode<CoreVectorData>(history, 0, 0, [&](uint64_t k, auto& chunk) {
    std::vector<double> values(length);
    for (uint64_t i = 0; i < length; ++i) values[i] = valueAt(k, i);
    CoreVectorData vector(values);
    vector.setTimestamp(kStart + k * kEntrySpacing);
    chunk.push_back(std::move(vector));
  });
  return tree;
}

// The table is built once. The daqTree rows need lambdas because it takes four parameters, while
// the other builders already have the two expected here. In the 16-row shape each chunk has 16 *
// 64 = 1024 samples per signal.
const std::vector<HistoryShape>& historyShapes() {
  static const std::vector<HistoryShape> shapes = {
      {"daq_1x64", "dataAcquisitionModule", [](uint64_t h, uint64_t n) { return daqTree(h, n); }, 1000, 64},
      {"daq_16x64", "dataAcquisitionModule", [](uint64_t h, uint64_t n) { return daqTree(h, n, 16); }, 1000, 64},
      {"recorder", "trigger", recorderTree, 1000, 256},
      {"scope", "scopeModule", scopeTree, 1000, 2048},
      {"sweeper", "sweep", sweeperTree, 1000, 100},
      {"zoom_fft", "zoomFFT", zoomFftTree, 1000, 1024},
      {"quantum_analyzer", "quantumAnalyzerModule", quantumAnalyzerTree, 1000, 1024},
  };
  return shapes;
}

}  // namespace vorlix::testing
