/*
 * Turns the chunks of one data node into one row of evenly spaced columns. The visit overloads for
 * resampled types pass their node to resample, which either copies samples straight into columns
 * or builds a column from the samples around its time. Both ways write into the row given to the
 * constructor and finish by setting its preview flag and point count. Column position and last
 * passed sample carry over between chunks, so chunks are expected in time order.
 */
#include "modules/daq/data_resampler.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "foundation/logger.h"
#include "foundation/number_conversions.h"
#include "modules/daq/trigger_meta_data.h"
#include "nodedata/qz_data.h"
#include "nodedata/sample_traits.h"
#include "nodedata/select_signal.h"

namespace vorlix::detail {
namespace {

// Sample types whose signals are read with selectSignal; every other resampled
// type only places timestamps and yields NaN values.
template <class T>
inline constexpr bool kHasSignals =
    std::is_same_v<T, CoreDemodSample> || std::is_same_v<T, CoreImpedanceSample> ||
    std::is_same_v<T, CoreAuxInSample> || std::is_same_v<T, CoreComplex> || std::is_same_v<T, CoreCounterSample> ||
    std::is_same_v<T, CoreDioSample> || std::is_same_v<T, CoreDouble> || std::is_same_v<T, CoreInteger> ||
    std::is_same_v<T, CorePwaWave> || std::is_same_v<T, CoreTriggerSample>;

// The branch is chosen at compile time, so selectSignal is not instantiated for types outside
// kHasSignals; for those the index is ignored.
template <class T>
double signalValue(const T& sample, uint64_t index) {
  if constexpr (kHasSignals<T>) {
    return selectSignal(sample, index);
  } else {
    (void)sample;
    (void)index;
    return std::numeric_limits<double>::quiet_NaN();
  }
}

// True when a lies before b in the order of (possibly wrapping) timestamps.
inline bool before(uint64_t a, uint64_t b) noexcept { return timestampDelta(a, b) > 0; }

// Index of the first sample of [from, samples.size()) at or after time x.
template <class T>
size_t firstAtOrAfter(const std::vector<T>& samples, size_t from, uint64_t x) {
  // Binary search: needs from <= samples.size() and samples in time order from there on. Returns
  // samples.size() when no sample is late enough.
  auto it = std::partition_point(samples.begin() + static_cast<std::ptrdiff_t>(from), samples.end(),
                                 [x](const T& s) { return before(sampleTimestamp(s), x); });
  return static_cast<size_t>(it - samples.begin());
}

}  // namespace

// Keeps references to row and signals, so both must outlive the resampler.
DataResampler::DataResampler(NodeTrigMetaData& row, const std::vector<uint64_t>& signals, uint64_t gridStart,
                             uint64_t columnSpacing, uint64_t columns, int32_t gridMode, double* frequency,
                             bool preview)
    : row_(row),
      signals_(signals),
      gridStart_(gridStart),
      columnSpacing_(columnSpacing),
      columns_(columns),
      gridMode_(gridMode),
      frequency_(frequency),
      preview_(preview) {
  // Never write past the row as it was created.
  columns_ = std::min<uint64_t>(columns_, row_.columnTimestamps.size());
  for (const auto& column : row_.valueColumns) columns_ = std::min<uint64_t>(columns_, column.size());
}

template <class T>
void DataResampler::resample(const qzData<T>& node) {
  // Must come before the modulo below, which would divide by zero.
  if (columnSpacing_ == 0) return;  // no grid to place anything on
  const auto& chunks = node.chunks();
  bool onGrid = !chunks.empty();
  for (const auto& chunk : chunks) onGrid = onGrid && !chunk->continuousTime.ratechange;
  if (onGrid) {
    // A rate change in any chunk rules out copying, but spacing and alignment are checked on the
    // newest chunk only.
    const auto& newest = *chunks.back();
    const uint64_t last = newest.samples.empty() ? newest.continuousTime.lastTimestamp
                                                 : sampleTimestamp(newest.samples.back());
    // With gridStart_ 1000 and spacing 10, a last timestamp of 1040 is on the grid (40 % 10 is 0);
    // with gridStart_ 1003 the remainder is 7 and the row is interpolated.
    onGrid = newest.continuousTime.mindelta == columnSpacing_ &&
             timestampDelta(gridStart_, last) % static_cast<int64_t>(columnSpacing_) == 0;
  }
  if (onGrid) {
    copyOnGrid(node);
  } else {
    interpolate(node);
  }
}

// Walks samples and columns together: i is the next free column and t its time. The window is half
// open, so a sample exactly at end is left out.
template <class T>
void DataResampler::copyOnGrid(const qzData<T>& node) {
  const size_t signalCount = std::min(signals_.size(), row_.valueColumns.size());
  const uint64_t end = gridStart_ + columns_ * columnSpacing_;
  uint64_t i = 0;
  uint64_t t = gridStart_;
  uint64_t count = 0;
  for (const auto& chunk : node.chunks()) {
    const auto& samples = chunk->samples;
    const size_t first = firstAtOrAfter(samples, 0, gridStart_);
    const size_t stop = std::max(first, firstAtOrAfter(samples, first, end));
    count += stop - first;
    for (size_t s = first; s < stop; ++s) {
      // Columns whose time passed without a sample are skipped and stay empty: after 1010, a
      // sample at 1030 moves past column 1020.
      const uint64_t ts = sampleTimestamp(samples[s]);
      while (i < columns_ && before(t, ts)) t = gridStart_ + ++i * columnSpacing_;
      // Reached when samples are denser than the grid, since a sample takes a column of its own
      // even if it comes early.
      if (i >= columns_) {
        VORLIX_LOG(error) << "Out of bound access in exact mode due to sudden step size change. "
                          << "This should never happen as the chunk should be removed in this case.";
        break;
      }
      row_.columnTimestamps[i] = ts;
      for (size_t k = 0; k < signalCount; ++k) row_.valueColumns[k][i] = signalValue(samples[s], signals_[k]);
      t = gridStart_ + ++i * columnSpacing_;
    }
  }
  row_.setPreview(preview_);
  row_.setPointCount(count);
  if (!preview_ && count != columns_) {
    VORLIX_LOG(warning) << "Missed samples in on grid sampling. Number of samples: " << count
                        << ", cols: " << columns_;
  }
}

// For column time t, the walk moves p to the first sample after t, leaving previous at or before t
// and next after it. A column needs both, so one at or after the last sample stays empty.
template <class T>
void DataResampler::interpolate(const qzData<T>& node) {
  row_.updateOnGrid(false);
  const size_t signalCount = std::min(signals_.size(), row_.valueColumns.size());
  const bool linear = gridMode_ == kGridModeLinear || gridMode_ == kGridModeExact;
  const uint64_t half = columnSpacing_ / 2;
  // The search starts half a column early so the first column can average on both sides. Near zero
  // the subtraction would wrap: with gridStart_ 3 and half 5, s0 stays 3.
  const uint64_t s0 = gridStart_ < half ? gridStart_ : gridStart_ - half;
  const uint64_t s1 = s0 + columns_ * columnSpacing_;

  uint64_t c = 0;
  uint64_t filled = 0;
  const T* previous = nullptr;  // chunks stay alive in the node for the whole call
  uint64_t smallestSpacing = 0;
  bool haveSpacing = false;
  std::vector<double> sums(signalCount);

  for (const auto& chunk : node.chunks()) {
    if (c >= columns_) break;
    const auto& samples = chunk->samples;
    const size_t n = samples.size();
    uint64_t loss = 0;
    // The range [p, e) is widened by one sample at either end, where there is one, to give the
    // outer columns a neighbour on both sides.
    size_t p = firstAtOrAfter(samples, 0, s0);
    if (p != 0 && p != n) --p;
    size_t e = firstAtOrAfter(samples, p, s1);
    if (e != 0 && e != n) ++e;

    while (c < columns_) {
      const uint64_t t = gridStart_ + c * columnSpacing_;
      // Start afresh: a column cut off by the end of a chunk is begun again in the next one, as c
      // does not advance then.
      std::fill(sums.begin(), sums.end(), 0.0);
      uint64_t passed = 0;
      uint64_t averaged = 0;
      const T* next = nullptr;
      bool endChunk = false;
      // Walk: pass the candidates up to the column's time, averaging those within
      // half a column once the walk is past the first few.
      while (true) {
        if (p == e) {  // used up
          if (n == 0) {
            endChunk = true;
          } else if (p != 0 && previous != nullptr) {
            endChunk = true;  // the column is taken up again with the next chunk
          } else if (p == 0 && previous != nullptr) {
            next = &samples[0];
          } else {
            // No sample was passed so far. If the chunk ends before the window, its last sample
            // becomes the left neighbour for the next chunk.
            if (p == n) previous = &samples[n - 1];
            endChunk = true;
          }
          break;
        }
        const uint64_t ts = sampleTimestamp(samples[p]);
        // A sample exactly at t counts as passed and so becomes previous, not next.
        if (before(t, ts)) {
          if (previous != nullptr) next = &samples[p];
          break;
        }
        // Averaging starts with the fourth sample passed for a column, so sparse samples are
        // interpolated instead. The window runs from t - half up to but not including t + half.
        if (passed >= 3 && !before(ts + half, t)) {
          for (size_t k = 0; k < signalCount; ++k) sums[k] += signalValue(samples[p], signals_[k]);
          // An averaged column carries the time of the first sample averaged, not t.
          if (averaged == 0) row_.columnTimestamps[c] = ts;
          ++averaged;
        }
        previous = &samples[p];
        ++passed;
        ++p;
      }
      if (endChunk) break;
      if (next != nullptr) {  // fill
        const uint64_t tq = sampleTimestamp(*previous);
        const uint64_t tp = sampleTimestamp(*next);
        const uint64_t gap = tp - tq;
        if (before(t, tq)) {
          // the previous sample lies after the column: no value
        } else if (haveSpacing && gap >= 2 * smallestSpacing) {
          ++loss;
        } else {
          if (averaged > 0) {
            // Second half of the window. a runs ahead while p stays, because the next column's
            // walk starts from p.
            for (size_t a = p; a < e && before(sampleTimestamp(samples[a]), t + half); ++a) {
              for (size_t k = 0; k < signalCount; ++k) sums[k] += signalValue(samples[a], signals_[k]);
              ++averaged;
            }
            for (size_t k = 0; k < signalCount; ++k) {
              row_.valueColumns[k][c] = sums[k] / static_cast<double>(averaged);
            }
          } else {
            const int64_t d = timestampDelta(tq, tp);
            const int64_t o = timestampDelta(tq, t);
            for (size_t k = 0; k < signalCount; ++k) {
              const double atQ = signalValue(*previous, signals_[k]);
              double value = atQ;
              if (linear) {
                if (d != 0) {
                  value += (signalValue(*next, signals_[k]) - atQ) * (static_cast<double>(o) / static_cast<double>(d));
                }
              } else if (o > d / 2) {
                value = signalValue(*next, signals_[k]);
              }
              row_.valueColumns[k][c] = value;
            }
            row_.columnTimestamps[c] = t;
          }
          ++filled;
          smallestSpacing = haveSpacing ? std::min(smallestSpacing, gap) : gap;
          haveSpacing = true;
        }
      }
      ++c;  // next column
    }
    if (loss > 0) VORLIX_LOG(debug) << "DataResampler detected sample loss " << loss << " times.";
  }
  row_.setPreview(preview_);
  // Here the point count is the number of filled columns, whereas copyOnGrid counts the samples
  // inside its window.
  row_.setPointCount(filled);
}

template <class T>
void DataResampler::reportFrequency(const qzData<T>& node) {
  if (frequency_ == nullptr) return;
  // Takes the last sample of the first chunk that has any. Without samples the caller's value
  // stays.
  for (const auto& chunk : node.chunks()) {
    if (!chunk->samples.empty()) {
      *frequency_ = chunk->samples.back().frequency;
      return;
    }
  }
}

// Types with an empty visit leave the row as it was created, including its preview flag.
void DataResampler::visit(const qzData<DorvanDemodulatorVectorData>&) {}
void DataResampler::visit(const qzData<DorvanScopeVectorData>&) {}
void DataResampler::visit(const qzData<DorvanResultLoggerVectorData>&) {}
void DataResampler::visit(const qzData<DorvanWaveformVectorData>&) {}
void DataResampler::visit(const qzData<CoreTriggerSample>& node) { resample(node); }
void DataResampler::visit(const qzData<CoreCounterSample>& node) { resample(node); }
void DataResampler::visit(const qzData<CoreImpedanceSample>& node) {
  resample(node);
  reportFrequency(node);
}
void DataResampler::visit(const qzData<CoreVectorData>& node) { resample(node); }
void DataResampler::visit(const qzData<CoreAsyncReply>& node) { resample(node); }
void DataResampler::visit(const qzData<CoreAdvisorWave>& node) { resample(node); }
void DataResampler::visit(const qzData<CoreSpectrumWave>& node) { resample(node); }
void DataResampler::visit(const qzData<CoreSweeperWave>& node) { resample(node); }
void DataResampler::visit(const qzData<CoreTreeChange>& node) { resample(node); }
void DataResampler::visit(const qzData<CoreScopeWave>& node) { resample(node); }
void DataResampler::visit(const qzData<CorePwaWave>& node) { resample(node); }
void DataResampler::visit(const qzData<CoreComplex>& node) { resample(node); }
void DataResampler::visit(const qzData<CoreDouble>& node) { resample(node); }
void DataResampler::visit(const qzData<CoreDioSample>& node) { resample(node); }
void DataResampler::visit(const qzData<CoreAuxInSample>& node) { resample(node); }
void DataResampler::visit(const qzData<CoreDemodSample>& node) {
  resample(node);
  reportFrequency(node);
}
void DataResampler::visit(const qzData<uint64_t>&) {}
void DataResampler::visit(const qzData<CoreInteger>& node) { resample(node); }
void DataResampler::visit(const qzData<std::string>&) {}
void DataResampler::visit(const qzData<CoreString>& node) { resample(node); }
void DataResampler::visit(const QzNodeNone&) {}

}  // namespace vorlix::detail
