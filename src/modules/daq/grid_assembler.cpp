/*
 * Turns frames with finished spectra into rows of result grids, one grid per signal the caller
 * subscribed to. assembleGrids drains the done queue; assembleFrame picks the row, opens a new
 * chunk when a grid starts, and sends values through placeRow and accumulateCell, spectra by way
 * of writeSpectrumRow. The accumulators keep the running statistics across repetitions, while the
 * chunk holds what is shown. Row, completion flag and grid count live in state_ from frame to
 * frame, so frames must be handled in trigger order. finishGrid closes the chunks and tells
 * whether enough grids are done.
 */
#include "modules/daq/grid_assembler.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <limits>
#include <utility>

#include "foundation/chunk_name_generator.h"
#include "foundation/demodulator_filter.h"
#include "foundation/logger.h"
#include "foundation/number_conversions.h"
#include "modules/daq/signal_selection.h"
#include "nodedata/chunk_header.h"
#include "nodedata/qz_data.h"

namespace vorlix {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The cast is unchecked: it relies on state_.results holding nothing but nodes of this type, as
// assembleFrame creates them.
qzData<CoreDouble>& asResult(QzNode& node) { return static_cast<qzData<CoreDouble>&>(node); }

void clearSamples(qzDataChunk<CoreDouble>& chunk, uint64_t first, uint64_t count) {
  // Both ends are clamped, so a range partly or wholly past the samples is cut short instead of
  // writing beyond them.
  const uint64_t end = std::min<uint64_t>(first + count, chunk.samples.size());
  for (uint64_t i = std::min<uint64_t>(first, end); i < end; ++i) chunk.samples[i] = CoreDouble{};
}

}  // namespace

DaqNodeSignals daqNodeSignals(const SubscriptionRecord& record) {
  DaqNodeSignals result;
  result.indices = signalIndicesOf(record);
  for (const auto& [name, entry] : record.signals) {
    // The state is a set of bits; signals without the caller bit get no result grid.
    if ((entry.state & SignalEntry::kByCaller) != 0) result.userSignals.push_back({entry.name, entry.detail});
  }
  std::sort(result.userSignals.begin(), result.userSignals.end(),
            [](const DaqUserSignal& a, const DaqUserSignal& b) { return a.text < b.text; });
  return result;
}

// Maps a field index to its place among the node's value columns: with indices {2, 5, 9}, field 5
// is column 1. An unknown field falls back to 0, which the log entry alone tells apart from a real
// first place.
uint64_t daqValuePosition(const std::vector<uint64_t>& indices, uint64_t fieldIndex) {
  const auto found = std::find(indices.begin(), indices.end(), fieldIndex);
  if (found == indices.end()) {
    VORLIX_LOG(error) << "Unknown signal index, using first registered signal.";
    return 0;
  }
  return static_cast<uint64_t>(found - indices.begin());
}

std::string daqResultPath(const std::string& nodePath, const std::string& signalText) {
  return signalText.empty() ? nodePath : nodePath + "." + signalText;
}

const FilterResponseTable& FilterResponseCache::table(double timeConstant, int64_t order, double binWidth,
                                                      uint64_t count) {
  // All tables belong to one bin width, so a new width discards them, along with references handed
  // out earlier. A NaN on either side counts as a change.
  if (!(binWidth == binWidth_)) {
    tables_.clear();
    binWidth_ = binWidth;
  }
  FilterResponseTable& found = tables_[{timeConstant, order, count}];
  // A negative order is raised to 0 first; converted directly it would become a huge unsigned
  // number.
  found.update(timeConstant, static_cast<uint64_t>(std::max<int64_t>(order, 0)), binWidth, count);
  return found;
}

GridAssembler::GridAssembler(std::shared_ptr<detail::MetaDataQueues> queues, GridAssemblyState state)
    : queues_(std::move(queues)), state_(state) {}

// Stops at the first frame that completes the requested grids and leaves the rest queued. False
// means that the queue ran empty or that a frame was refused; the refused frame has already left
// the queue.
bool GridAssembler::assembleGrids(const GridAssemblyInput& input) {
  while (std::shared_ptr<detail::TriggerMetaData> frame = queues_->popDone()) {
    bool complete = false;
    if (!assembleFrame(*frame, input, complete)) return false;
    if (complete) return true;
  }
  return false;
}

bool GridAssembler::assembleFrame(const detail::TriggerMetaData& frame, const GridAssemblyInput& input,
                                  bool& complete) {
  const GridAssemblySettings& s = settings_;
  const double timeBase = input.timeBase;
  // A negative delay works through unsigned wrap-around: timestamp 1000 and -10 ticks give 990.
  // Without a positive time base the delay is taken as 0.
  const int64_t delayTicks = timeBase > 0.0 ? truncateToInt64(s.delay / timeBase) : 0;
  const uint64_t gridStart = frame.trigger().timestamp + static_cast<uint64_t>(delayTicks);
  const uint64_t rows = std::max<uint64_t>(s.rows, 1);
  const uint64_t repetitions = std::max<uint64_t>(s.repetitions, 1);

  uint64_t row = state_.currentRow;
  // The row comes from the trigger word, from bit 18 up: a word of 3 << 18 selects row 3. The
  // unsigned cast makes the shift fill with zeros.
  if (s.awgControl) row = static_cast<uint32_t>(frame.trigger().word) >> 18;
  if (row >= rows) row %= rows;
  state_.currentRow = row;

  // The flag still holds the previous frame's outcome here, so this must be read before it is
  // cleared below. Returning to row 0 without completion means another repetition of the same
  // grid.
  const bool newGrid = row == 0 && state_.completion;
  // Endless overwriting starts the statistics afresh but goes on writing into the same chunk.
  const bool openChunk = newGrid && !(s.endless && s.overwrite);
  if (newGrid) state_.triggersInGrid = 0;
  state_.completion = false;

  bool preview = false;
  // Settled before the main loop, because one preview node makes the whole frame a preview for all
  // signals.
  for (const auto& [path, node] : frame.nodes()) preview = preview || node->preview();

  for (const auto& [path, node] : frame.nodes()) {
    const auto record = input.subscriptions->find(path);
    // Refuses the frame at the first node without a subscription; rows already written for earlier
    // nodes stay.
    if (record == input.subscriptions->end()) return false;
    const DaqNodeSignals signals = daqNodeSignals(record->second);
    for (const DaqUserSignal& signal : signals.userSignals) {
      const DataAcquisitionModuleSigInfo& selection = DataAcquisitionModuleSigInfo::get(signal.detail);
      const std::string resultPath = daqResultPath(path, signal.text);

      bool nodeIsNew = false;
      std::shared_ptr<QzNode>& slot = state_.results[resultPath];
      if (!slot) {
        uint64_t chunks = 0;
        // A result that appears late takes the chunk count of an existing one, less one for the
        // chunk added below, so that the grids stay aligned: with 3 chunks elsewhere it starts
        // with 2 and grows to 3. Its own slot is still null and is skipped.
        for (const auto& [otherPath, other] : state_.results) {
          if (other) {
            chunks = other->chunkCount();
            break;
          }
        }
        auto made = std::make_shared<qzData<CoreDouble>>(true);
        made->setEquisampled(true);
        made->setFlag(true);
        made->setTimeBase(timeBase);
        made->setChunkCount(chunks > 0 ? chunks - 1 : 0);
        slot = std::move(made);
        nodeIsNew = true;
      }
      qzData<CoreDouble>& result = asResult(*slot);

      const detail::FftMetaData* fft = nullptr;
      uint64_t columns = s.columns;
      if (selection.fft) {
        const auto job = node->ffts.find(selection.name);
        if (job == node->ffts.end()) {
          VORLIX_LOG(error) << "No fft result found for frequency domain signal";
          continue;
        }
        fft = &job->second;
        columns = fft->columns;
      }

      GridAccumulator& accumulator = gridAccumulatorFor(state_.accumulators, resultPath, rows, columns, newGrid || nodeIsNew);
      bool chunkCreated = false;
      if (openChunk || nodeIsNew || result.chunkCount() == 0) {
        // Makes room before growing: with a history of 3 and 3 chunks, it shrinks to 2 and then
        // grows back to 3. A history length of 0 or 1 does not trim here.
        if (s.historyLength > 1 && result.chunkCount() >= s.historyLength) result.setChunkCount(s.historyLength - 1);
        result.growBy(1);
        chunkCreated = true;
      }
      // Fetched after the growth, so that it refers to the chunk just added.
      qzDataChunk<CoreDouble>& chunk = result.lastDataChunk();
      chunk.samples.resize(accumulator.cells);

      const bool lastFinished = chunk.header && chunk.header->isFinished() && !chunkCreated;
      // Without row repetition, values show at once. With it, only row 0 of an unfinished grid
      // shows intermediate values; other rows wait until a cell has all its repetitions.
      const bool writeNow = !(s.rowRepetition && (row > 0 || lastFinished));

      SpectrumAxis axis;
      if (fft) {
        if (writeSpectrumRow(selection, *fft, row, chunk, accumulator, node->columnTimestamps, writeNow, preview,
                             axis)) {
          state_.completion = true;
        }
      } else {
        const uint64_t position = daqValuePosition(signals.indices, selection.fieldIndex);
        if (row < accumulator.rows) {
          const uint64_t outputRow = placeRow(writeNow, row, columns, chunk, accumulator, preview);
          // A named empty vector lets the reference below bind to either choice without copying
          // the column.
          static const std::vector<double> kNoValues;
          const std::vector<double>& values =
              position < node->valueColumns.size() ? node->valueColumns[position] : kNoValues;
          for (uint64_t j = 0; j < columns; ++j) {
            // Columns without a value become NaN, which accumulateCell leaves out of the
            // statistics.
            const double value = j < values.size() ? values[j] : kNaN;
            if (accumulateCell(outputRow, columns, s.direction, j, chunk, accumulator, node->columnTimestamps,
                               selection, row, writeNow, value, preview)) {
              state_.completion = true;
            }
          }
        }
      }

      chunk.continuousTime.trigger = frame.trigger().timestamp;
      // An existing accumulator keeps the sizes it was made with, so changed row or column
      // settings show up here.
      if (accumulator.cells != rows * columns) {
        VORLIX_LOG(error) << "Illegal size in data acquisition (" << rows << " * " << columns
                          << " != " << accumulator.cells << ").";
      }

      // These fields describe the grid as it was set up and are written once per chunk; the ones
      // below are refreshed with each frame. The finished flag must start cleared, or finishGrid
      // would not count the grid.
      if (chunkCreated) {
        auto header = std::make_shared<ChunkHeader>(gridStart, input.names ? input.names->next(gridStart) : "");
        header->triggernumber = state_.completedGrids;
        header->setFlag(ChunkHeader::kFinished, false);
        header->setFlag(kDaqFlagFrequencyDomain, fft != nullptr);
        header->setFlag(kDaqFlagSpectrum, s.spectrumEnable);
        header->setFlag(kDaqFlagOverlapped, s.spectrumOverlapped);
        header->setFlag(kDaqFlagRowRepetition, s.rowRepetition);
        header->setModuleFlags(0x3, fft ? static_cast<uint32_t>(fft->window) & 0x3u : 0u);
        header->gridrows = static_cast<uint32_t>(rows);
        header->gridcols = static_cast<uint32_t>(columns);
        header->gridmode = static_cast<uint32_t>(s.gridMode);
        header->gridoperation = static_cast<uint32_t>(s.gridOperation);
        header->griddirection = static_cast<uint32_t>(s.direction);
        header->gridrepetitions = static_cast<uint32_t>(repetitions);
        header->gridrowdelta = 1.0;
        header->gridrowoffset = 0.0;
        result.setLastChunkHeader(header);
      }

      ChunkHeader& header = *result.getLastChunkHeader();
      const double columnSeconds = static_cast<double>(frame.ticksPerColumn()) * timeBase;
      if (fft) {
        header.gridcoldelta = axis.columnSpacing;
        // The axis is relative to the demodulation frequency unless absolute frequencies are asked
        // for.
        header.gridcoloffset = axis.firstFrequency + (s.fftAbsolute ? fft->frequency : 0.0);
      } else {
        header.gridcoldelta = columnSeconds;
        header.gridcoloffset = frame.delayColumns() * columnSeconds;
      }
      header.changedtimestamp = input.lastDataTimestamp;
      // Points at the row last shown. A waterfall has its newest row on top; while a repeated row
      // is still hidden, the previous one is named, so row 3 reports 2 and row 0 wraps to the last
      // row.
      if (s.waterfall) {
        header.activerow = 0;
      } else if (!writeNow && !state_.completion) {
        header.activerow = static_cast<uint32_t>(row == 0 ? rows - 1 : row - 1);
      } else {
        header.activerow = static_cast<uint32_t>(row);
      }
      header.setFlag(kDaqFlagRowComplete, state_.completion);
      header.setFlag(kDaqFlagOnGrid, node->onGrid());
      header.setFlag(kDaqFlagPreview, preview);
      if (fft) {
        header.bandwidth = spectrumBandwidth(*fft);
        header.center = fft->frequency;
        header.nenbw = fft->nenbw;
      } else {
        header.bandwidth = kNaN;
        header.center = 0.0;
        header.nenbw = kNaN;
      }
      if (result.chunkCount() > 0) result.setLastChunkTimestamp(input.lastDataTimestamp);
      // Progress of a partly filled row: 300 points of 1024 columns give about 0.29. The last
      // signal handled sets the value.
      state_.rowFraction = preview && header.gridcols > 0
                         ? static_cast<double>(node->pointCount()) / static_cast<double>(header.gridcols)
                         : 0.0;
    }
  }

  state_.dataTimestamp = input.lastDataTimestamp;
  if (!preview) ++state_.triggersInGrid;

  bool finishedGrid = false;
  // Row repetition stays on a row until it is complete: 2 rows with 3 repetitions run 0, 0, 0, 1,
  // 1, 1. The completion flag survives only after the last row, where it makes the next frame open
  // a new grid.
  if (s.rowRepetition) {
    if (state_.completion) {
      state_.currentRow = row + 1;
      if (state_.currentRow >= rows) {
        state_.currentRow = 0;
        finishedGrid = true;
      } else {
        state_.completion = false;
      }
    }
  } else if (!preview) {
    // Here the whole grid is repeated: 2 rows with 3 repetitions run 0, 1, 0, 1, 0, 1. The wrap
    // finishes the grid only if the last row completed cells. Previews do not advance, so the full
    // row lands in the same place.
    state_.currentRow = row + 1;
    if (state_.currentRow >= rows) {
      state_.currentRow = 0;
      finishedGrid = state_.completion;
    }
  }
  if (finishedGrid) complete = finishGrid(gridStart, true);
  return true;
}

// Prepares the accumulator and chunk for a row and returns the chunk row to write into, which is 0
// for a waterfall. It must run once per frame and signal, before the cells are accumulated, since
// it judges by the count as it was before this frame.
uint64_t GridAssembler::placeRow(bool writeNow, uint64_t row, uint64_t columns, qzDataChunk<CoreDouble>& chunk,
                                 GridAccumulator& accumulator, bool preview) const {
  const uint64_t repetitions = std::max<uint64_t>(settings_.repetitions, 1);
  const uint64_t first = row * columns;
  // The first cell's count stands for the whole row.
  uint64_t firstCount = first < accumulator.cells ? accumulator.cellStatistics[first].count() : 0;
  // The row already has its repetitions, so this frame starts it over. With 2 repetitions, the
  // third frame clears the statistics and counts as the first again.
  if (firstCount >= repetitions) {
    const uint64_t end = std::min<uint64_t>(first + columns, accumulator.cells);
    for (uint64_t cell = first; cell < end; ++cell) {
      accumulator.cellStatistics[cell].reset();
      accumulator.cellTimestamps[cell] = 0;
    }
    firstCount = 0;
    if (!settings_.waterfall) {
      clearSamples(chunk, first, columns);
      return row;
    }
  }
  if (!settings_.waterfall) return row;
  const uint64_t rows = std::max<uint64_t>(settings_.rows, 1);
  // Scrolls on the frame that brings a hidden row to its last repetition, so that its result gets
  // a fresh top row. For 3 rows of 4 columns, samples 0 to 7 move to 4 to 11 and the oldest row
  // drops out.
  if (rows >= 2 && !preview && !writeNow && firstCount + 1 == repetitions) {
    const uint64_t used = std::min<uint64_t>(rows * columns, chunk.samples.size());
    if (used > columns) {
      // The ranges overlap and the target lies higher, so the copy must run from the back.
      std::move_backward(chunk.samples.begin(), chunk.samples.begin() + static_cast<std::ptrdiff_t>(used - columns),
                         chunk.samples.begin() + static_cast<std::ptrdiff_t>(used));
    }
    // Cells that receive no value now would otherwise still show the row that was just moved down.
    clearSamples(chunk, 0, columns);
  }
  return 0;
}

// Adds one value to its cell and, once due, shows the result in the chunk. Statistics and display
// use separate rows, because a waterfall accumulates in the logical row but writes to row 0.
// Returns true when a non-preview value brings the cell to its repetitions.
bool GridAssembler::accumulateCell(uint64_t outputRow, uint64_t columns, int32_t direction, uint64_t column,
                                   qzDataChunk<CoreDouble>& chunk, GridAccumulator& accumulator,
                                   const std::vector<uint64_t>& columnTimestamps,
                                   const DataAcquisitionModuleSigInfo& selection, uint64_t accumulatorRow,
                                   bool writeNow, double value, bool preview) const {
  const bool reverse =
      direction == kGridReverse || (direction == kGridBidirectional && outputRow % 2 == 1);
  // Bidirectional grids mirror the odd rows: of 5 columns, column 1 lands at position 3.
  const uint64_t position = reverse ? columns - column - 1 : column;
  const uint64_t cell = accumulatorRow * columns + position;
  const uint64_t output = outputRow * columns + position;
  if (cell >= accumulator.cells || output >= chunk.samples.size()) {
    VORLIX_LOG(error) << "Access out of bounds in data acquisition. This should never happen.";
    return false;
  }
  RunningStatistics& statistics = accumulator.cellStatistics[cell];
  bool complete = false;
  // A NaN changes neither the count nor the timestamp, so a cell with gaps needs more frames to
  // complete.
  if (!std::isnan(value)) {
    // Indexed by the source column, not the mirrored position, so the time stays with its value.
    accumulator.cellTimestamps[cell] = column < columnTimestamps.size() ? columnTimestamps[column] : 0;
    // Squared before it is added, so the mean is that of the squares and not the square of the
    // mean.
    if (selection.pwr) value *= value;
    statistics.add(value);
    complete = !preview && statistics.count() >= std::max<uint64_t>(settings_.repetitions, 1);
  }
  CoreDouble& sample = chunk.samples[output];
  sample.timestamp = accumulator.cellTimestamps[cell];
  if (complete || writeNow) {
    // Without averaging or deviation the latest value is shown, whatever the earlier repetitions
    // were.
    sample.value = selection.avg ? statistics.mean() : selection.std ? statistics.stddev() : value;
  }
  // Keeps preview values out of the mean and the count that later frames build on.
  if (preview) statistics.reset();
  return complete;
}

double GridAssembler::spectrumBandwidth(const detail::FftMetaData& fft) {
  if (std::isnan(fft.timeConstant)) return kNaN;
  const DemodulatorFilter filter(fft.filterOrder);
  if (!filter.hasLegalOrder()) {
    // The bandwidth only informs: the spectrum itself is whole without it.
    if (!illegalOrderLogged_) {
      // The flag keeps the warning from repeating for further spectra and frames.
      illegalOrderLogged_ = true;
      VORLIX_LOG(warning) << "A demodulator reports the filter order " << fft.filterOrder
                          << ", which has no bandwidth: the spectra show none.";
    }
    return kNaN;
  }
  return filter.timeConstantToBandwidthNEBW(fft.timeConstant);
}

bool GridAssembler::writeSpectrumRow(const DataAcquisitionModuleSigInfo& selection, const detail::FftMetaData& fft,
                                     uint64_t row, qzDataChunk<CoreDouble>& chunk, GridAccumulator& accumulator,
                                     const std::vector<uint64_t>& columnTimestamps, bool writeNow, bool preview,
                                     SpectrumAxis& axis) {
  // The bin width is the inverse of the time the transform spans. A preview with a quarter of the
  // points has bins four times as wide, and dividing by its stride of 4 gives the column spacing
  // of the full spectrum.
  const double span = static_cast<double>(fft.fftLength) * static_cast<double>(fft.ticksPerColumn) * fft.timeBase;
  const double binWidth = span > 0.0 ? 1.0 / span : 0.0;
  const uint64_t stride = std::max<uint64_t>(fft.columnStride, 1);
  const uint64_t bins = fft.spectrum.size();
  const bool twoSided = fft.kind == detail::kFftKindComplex;
  axis.columnSpacing = binWidth / static_cast<double>(stride);
  // The first column is one step above the negative Nyquist frequency: 1024 bins start at -511
  // spacings and put zero in column 511.
  axis.firstFrequency =
      twoSided ? (1.0 - static_cast<double>(stride * bins) / 2.0) * axis.columnSpacing : 0.0;

  const int selector = selection.complexSelector;
  const FilterResponseTable* filter = nullptr;
  // The filter selector shows the filter's response instead of the measured spectrum; without a
  // time constant there is no table and the values stay NaN.
  if (selector == DataAcquisitionModuleSigInfo::kSelectorFilter && !std::isnan(fft.timeConstant)) {
    filter = &filters_.table(fft.timeConstant, fft.filterOrder, binWidth, bins);
  }
  if (row >= accumulator.rows) return false;
  const uint64_t outputRow = placeRow(writeNow, row, fft.columns, chunk, accumulator, preview);

  bool anyComplete = false;
  // Bin `bin` (its signed frequency index `index`) into grid column `column`.
  auto write = [&](uint64_t bin, int64_t index, uint64_t column, double weight) {
    double value = kNaN;
    if (selector == DataAcquisitionModuleSigInfo::kSelectorFilter) {
      // The gain table covers non-negative frequencies, so a negative index uses its mirror image.
      if (filter) value = filter->gain(static_cast<uint64_t>(std::llabs(index)));
    } else {
      const std::complex<double> z = fft.spectrum[bin] * (fft.scale * weight);
      switch (selector) {
        case DataAcquisitionModuleSigInfo::kSelectorReal: value = z.real(); break;
        case DataAcquisitionModuleSigInfo::kSelectorImag: value = z.imag(); break;
        case DataAcquisitionModuleSigInfo::kSelectorAbs: value = std::abs(z); break;
        case DataAcquisitionModuleSigInfo::kSelectorPhase: value = std::arg(z); break;
        default: break;
      }
    }
    // Frequency runs upward in each row, whatever grid direction is set.
    if (accumulateCell(outputRow, fft.columns, kGridForward, column, chunk, accumulator, columnTimestamps, selection,
                       row, writeNow, value, preview)) {
      anyComplete = true;
    }
  };

  if (twoSided) {
    // Negative frequencies first; the bin at half the length (the Nyquist
    // frequency) has no column.
    const uint64_t half = bins / 2;
    // With 8 bins and stride 1, bins 5, 6 and 7 (-3 to -1) fill columns 0 to 2, and bins 0 to 3
    // follow in columns 3 to 6.
    for (uint64_t bin = half + 1; bin < bins; ++bin) {
      write(bin, static_cast<int64_t>(bin) - static_cast<int64_t>(bins), (bin - half) * stride - 1, 1.0);
    }
    for (uint64_t bin = 0; bin < half; ++bin) write(bin, static_cast<int64_t>(bin), (half + bin) * stride - 1, 1.0);
  } else {
    for (uint64_t bin = 0; bin < bins; ++bin) {
      // Bins above zero are doubled to include their mirrored negative half; zero has no such
      // partner.
      double weight = bin == 0 ? 1.0 : 2.0;
      // A derivative in time is a factor of frequency in the spectrum; taken in hertz, it turns
      // phase in radians into frequency deviation. Bin 3 at 100 Hz per bin gets the weight 600.
      if (fft.kind == detail::kFftKindPhaseDerivative) weight *= static_cast<double>(bin) * binWidth;
      // In a preview with stride 4, bin 128 lands in column 512, the last of 513; the columns
      // between are not touched.
      write(bin, static_cast<int64_t>(bin), bin * stride, weight);
    }
  }
  return anyComplete;
}

// Marks the last chunk of the results as finished and counts the grid. The walk ends at the first
// result that has no open chunk; results before it stay marked, but the grid is then not counted.
bool GridAssembler::finishGrid(uint64_t gridStart, bool finished) {
  bool walkedAll = true;
  for (auto& [path, node] : state_.results) {
    if (!node || node->chunkCount() == 0) {
      walkedAll = false;
      break;
    }
    const std::shared_ptr<ChunkHeader> header = node->getLastChunkHeader();
    if (!header || header->isFinished()) {
      walkedAll = false;
      break;
    }
    header->setFlag(ChunkHeader::kFinished, finished);
    header->changedtimestamp = gridStart;
  }
  if (walkedAll && !state_.results.empty()) {
    state_.triggersInGrid = 0;
    ++state_.completedGrids;
  }
  // An endless run never reports the end; otherwise a count of 3 is met by the third counted grid.
  return !settings_.endless && state_.completedGrids >= settings_.count;
}

}  // namespace vorlix
