// GridAssembler: the data acquisition module's result side. It takes the trigger
// frames the FFT worker has finished and writes each one as a row of the result
// grid of every user signal subscribed on the frame's nodes: rows are averaged
// over repetitions (grid-wise or row-wise), placed by direction, waterfall and
// AWG row number, and each finished grid is one chunk of a result node
// (qzData<CoreDouble>, rows × columns samples row after row) named by the node
// path, "." and the signal text ("/dev1/demods/0/sample.r.avg"). Spectra are
// written from the worker's transform with their frequency axis, the filter
// response coming from a FilterResponseCache.
//
// Also here: daqNodeSignals, the one view of a subscription record that both
// the frame building and the assembly use, so that the value columns of a frame
// and the positions read from them always agree.
//
// Threads: the module thread only. The counters of the grid state are atomic
// because the module's progress and timestamp are read on API threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "modules/daq/fft_calc.h"
#include "modules/framework/module_subscription.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/core_samples.h"
#include "nodedata/filter_response_table.h"

namespace vorlix {

class ChunkNameGenerator;
class DataAcquisitionModuleSigInfo;
template <class T>
class qzDataChunk;

// Header flag bits of a result chunk beside the finished bit.
inline constexpr uint32_t kDaqFlagFrequencyDomain = 64;
inline constexpr uint32_t kDaqFlagSpectrum = 128;
inline constexpr uint32_t kDaqFlagOverlapped = 256;
inline constexpr uint32_t kDaqFlagRowComplete = 512;
inline constexpr uint32_t kDaqFlagOnGrid = 1024;
inline constexpr uint32_t kDaqFlagRowRepetition = 2048;
inline constexpr uint32_t kDaqFlagPreview = 4096;

// "grid/direction" values.
inline constexpr int32_t kGridForward = 0;
inline constexpr int32_t kGridReverse = 1;
inline constexpr int32_t kGridBidirectional = 2;

// One user signal of a subscribed node.
struct DaqUserSignal {
  std::string text;  // the signal text as subscribed ("r.avg"); empty for the node itself
  std::shared_ptr<ModuleSigInfo> detail;
};

// What the acquisition reads of one subscription record: the field indices in
// the order of a frame's value columns, and the user signals, both by signal
// text so the order does not depend on the record's hash order.
struct DaqNodeSignals {
  std::vector<uint64_t> indices;
  std::vector<DaqUserSignal> userSignals;
};

// Throws QZException "Signal info missing - check subscription." for a
// subscribed signal without selection.
DaqNodeSignals daqNodeSignals(const SubscriptionRecord& record);

// The position of a field index in a frame's value columns; the first column,
// with an error line, when the node does not deliver it.
uint64_t daqValuePosition(const std::vector<uint64_t>& indices, uint64_t fieldIndex);

// The path a result node of `signalText` on `nodePath` is kept under.
std::string daqResultPath(const std::string& nodePath, const std::string& signalText);

// Demodulator filter responses at the bins of spectra, one table per time
// constant, filter order and bin count; all are dropped when the bin width
// changes.
class FilterResponseCache {
 public:
  // The table brought up to date for the bin width and count.
  const FilterResponseTable& table(double timeConstant, int64_t order, double binWidth, uint64_t count);
  size_t size() const noexcept { return tables_.size(); }

 private:
  double binWidth_ = std::numeric_limits<double>::quiet_NaN();
  std::map<std::tuple<double, int64_t, uint64_t>, FilterResponseTable> tables_;
};

// The grid settings of the module, copied in before each assembly.
struct GridAssemblySettings {
  uint64_t rows = 1;
  uint64_t columns = 512;
  uint64_t repetitions = 1;
  bool rowRepetition = false;
  int32_t direction = kGridForward;
  bool waterfall = false;
  bool overwrite = false;
  bool endless = false;
  uint64_t count = 1;
  // Chunks kept per result node when above 1; 0 and 1 keep every grid.
  uint64_t historyLength = 100000;
  bool awgControl = false;
  int32_t gridMode = 4;
  int32_t gridOperation = 1;
  bool spectrumEnable = false;
  bool spectrumOverlapped = true;
  bool fftAbsolute = false;
  double delay = -0.001;
};

// What one assembly needs of the module besides the settings.
struct GridAssemblyInput {
  double timeBase = 0.0;  // seconds per device tick
  uint64_t lastDataTimestamp = 0;
  ChunkNameGenerator* names = nullptr;
  const std::unordered_map<std::string, SubscriptionRecord>* subscriptions = nullptr;
};

// The grid state of the module that the assembly works on; it stays the
// module's (restarts, history clearing, reads and progress use it too).
struct GridAssemblyState {
  CoreNodeTree& results;
  std::map<std::string, GridAccumulator>& accumulators;
  uint64_t& currentRow;
  // Set by a restart so that the first frame opens a grid, and by a frame that
  // completes a cell; cleared at the start of every frame.
  bool& completion;
  std::atomic<uint64_t>& triggersInGrid;
  std::atomic<double>& rowFraction;
  std::atomic<uint64_t>& completedGrids;
  // The last data timestamp when the newest frame was assembled.
  std::atomic<uint64_t>& dataTimestamp;
};

class GridAssembler {
 public:
  GridAssembler(std::shared_ptr<detail::MetaDataQueues> queues, GridAssemblyState state);

  GridAssemblySettings& settings() noexcept { return settings_; }
  const GridAssemblySettings& settings() const noexcept { return settings_; }

  // Writes every frame waiting on the done queue. Returns true when a finished
  // grid completed the acquisition (count grids, not endless); frames after it
  // stay queued. A frame naming a node without subscription is dropped and the
  // rest wait for the next call. Throws QZException "Signal info missing -
  // check subscription." for a signal without selection.
  bool assembleGrids(const GridAssemblyInput& input);

  // Marks the open grid of every result node with `finished` and its changed
  // timestamp `gridStart`, in path order up to the first node that is empty or
  // already finished; counts the grid when every node was marked. True when
  // the acquisition is complete.
  bool finishGrid(uint64_t gridStart, bool finished);

 private:
  // Per frame: where a signal's spectrum starts and how far its columns lie apart.
  struct SpectrumAxis {
    double columnSpacing = 0.0;
    double firstFrequency = 0.0;
  };

  // Returns false when the frame named a node without subscription.
  bool assembleFrame(const detail::TriggerMetaData& frame, const GridAssemblyInput& input, bool& complete);
  uint64_t placeRow(bool writeNow, uint64_t row, uint64_t columns, qzDataChunk<CoreDouble>& chunk,
                    GridAccumulator& accumulator, bool preview) const;
  bool accumulateCell(uint64_t outputRow, uint64_t columns, int32_t direction, uint64_t column,
                      qzDataChunk<CoreDouble>& chunk, GridAccumulator& accumulator,
                      const std::vector<uint64_t>& columnTimestamps, const DataAcquisitionModuleSigInfo& selection,
                      uint64_t accumulatorRow, bool writeNow, double value, bool preview) const;
  bool writeSpectrumRow(const DataAcquisitionModuleSigInfo& selection, const detail::FftMetaData& fft, uint64_t row,
                        qzDataChunk<CoreDouble>& chunk, GridAccumulator& accumulator,
                        const std::vector<uint64_t>& columnTimestamps, bool writeNow, bool preview,
                        SpectrumAxis& axis);

  // The noise-equivalent bandwidth that a spectrum's chunk header shows; NaN
  // for a filter order the demodulators do not have (logged once).
  double spectrumBandwidth(const detail::FftMetaData& fft);

  std::shared_ptr<detail::MetaDataQueues> queues_;
  GridAssemblyState state_;
  GridAssemblySettings settings_;
  FilterResponseCache filters_;
  bool illegalOrderLogged_ = false;
};

}  // namespace vorlix
