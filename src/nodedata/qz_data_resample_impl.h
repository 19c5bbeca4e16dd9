// Resampling of node data onto one row of a grid (makeDataChunkResampled).
//
// The grid is the last chunk of the target node: rows × cols samples, row-major.
// Each call samples the source around the row's grid times start + i × delta and
// puts the values into the row's cells, replacing or averaging into what repeated
// rows put there before. Two paths:
//  - ultra fast: the source's spacing equals delta and its samples lie on grid
//    times; each sample goes whole into the column of its timestamp;
//  - general: per column, the samples before and after the grid time give the
//    value (nearest or linear), or, for the averaging types, several samples
//    within half a column of the grid time are averaged; columns across a gap in
//    the data (a spacing of twice the smallest one seen) are left alone.
//
// Per sample type: CoreDemodSample, CoreAuxInSample, CoreDouble and
// CoreImpedanceSample interpolate and average their measured fields (the rest
// comes from one sample); CoreInteger interpolates its value and, under
// `average`, keeps the rounded running mean; every other type takes whole
// samples, and under `average` keeps the first value of each cell.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "nodedata/qz_data.h"
#include "nodedata/sample_traits.h"

namespace vorlix {

namespace detail {

// The fields that a sample type interpolates and averages.
template <class T>
struct GridFields {
  static constexpr std::array<double T::*, 0> kFields{};
};
template <>
struct GridFields<CoreDouble> {
  static constexpr std::array kFields{&CoreDouble::value};
};
template <>
struct GridFields<CoreAuxInSample> {
  static constexpr std::array kFields{&CoreAuxInSample::auxin0, &CoreAuxInSample::auxin1};
};
template <>
struct GridFields<CoreDemodSample> {
  static constexpr std::array kFields{&CoreDemodSample::x,     &CoreDemodSample::y,
                                      &CoreDemodSample::frequency, &CoreDemodSample::phase,
                                      &CoreDemodSample::auxin0, &CoreDemodSample::auxin1};
};
template <>
struct GridFields<CoreImpedanceSample> {
  static constexpr std::array kFields{&CoreImpedanceSample::realz,  &CoreImpedanceSample::imagz,
                                      &CoreImpedanceSample::frequency, &CoreImpedanceSample::phase,
                                      &CoreImpedanceSample::param0, &CoreImpedanceSample::param1,
                                      &CoreImpedanceSample::drive,  &CoreImpedanceSample::bias};
};

template <class T>
inline constexpr bool kGridAverages = GridFields<T>::kFields.size() != 0;
template <class T>
inline constexpr bool kGridInterpolates = kGridAverages<T> || std::is_same_v<T, CoreInteger>;

// Rounds half away from zero, saturating at the ends of int64.
inline int64_t roundHalfAway(double x) noexcept {
  const double r = x >= 0 ? std::trunc(x + 0.5) : std::trunc(x - 0.5);
  if (!(r < 9223372036854775808.0)) return std::numeric_limits<int64_t>::max();
  if (!(r >= -9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// acc = w0 × acc + w1 × value in every averaged field.
template <class T>
void blendFields(T& acc, const T& value, double w0, double w1) noexcept {
  for (auto field : GridFields<T>::kFields) acc.*field = w0 * (acc.*field) + w1 * (value.*field);
}

// Adds sample number j (from 0) to a running mean.
template <class T>
void addToMean(T& acc, const T& value, uint64_t j) {
  if (j == 0) {
    acc = value;
  } else {
    const double w1 = 1.0 / static_cast<double>(j + 1);
    blendFields(acc, value, static_cast<double>(j) * w1, w1);
  }
}

// The value of one column from the samples before (p) and after (n) its grid
// time, with the grid time as timestamp; for the interpolating types only.
template <class T>
void resampleColumn(T& out, const T& p, const T& n, uint64_t gridTime, GridMode mode) {
  const auto offset = static_cast<int64_t>(gridTime - sampleTimestamp(p));
  const auto span = static_cast<int64_t>(sampleTimestamp(n) - sampleTimestamp(p));
  if (mode == GridMode::linear) {
    out = p;
    if (span != 0) {
      if constexpr (std::is_same_v<T, CoreInteger>) {
        const float difference = static_cast<float>(static_cast<double>(n.value) - static_cast<double>(p.value));
        const float step = difference * (static_cast<float>(offset) / static_cast<float>(span));
        out.value = static_cast<int64_t>(static_cast<uint64_t>(p.value) +
                                         static_cast<uint64_t>(roundHalfAway(static_cast<double>(step))));
      } else {
        const double r = static_cast<double>(offset) / static_cast<double>(span);
        for (auto field : GridFields<T>::kFields) out.*field = p.*field + (n.*field - p.*field) * r;
      }
    }
  } else {
    // A grid time exactly halfway takes the earlier sample.
    out = offset > (span >> 1) ? n : p;
  }
  setSampleTimestamp(out, gridTime);
}

// Where the values of one call go: the cells of one row of the grid chunk and
// their counts.
template <class T>
class GridRow {
 public:
  GridRow(std::vector<T>& cells, ChunkMetaData& meta, uint64_t row, uint64_t cols, GridDirection direction,
          GridOperation operation)
      : cells_(cells.data() + row * cols),
        counts_(meta.cellCounts.data() + row * cols),
        maxCount_(meta.maxCellCount),
        last_(cols - 1),
        reversed_(direction == GridDirection::reverse || (direction == GridDirection::bidirectional && row % 2 == 1)),
        replace_(operation == GridOperation::replace) {}

  // Puts `value` into the cell of column index i (i < cols).
  void put(uint64_t i, const T& value) {
    const uint64_t p = reversed_ ? last_ - i : i;
    T& cell = cells_[p];
    uint32_t& n = counts_[p];
    if (replace_ || n == 0) {
      cell = value;
    } else if constexpr (kGridAverages<T>) {
      const double w1 = 1.0 / (static_cast<double>(n) + 1.0);
      blendFields(cell, value, static_cast<double>(n) * w1, w1);
    } else if constexpr (std::is_same_v<T, CoreInteger>) {
      const double w1 = 1.0 / (static_cast<double>(n) + 1.0);
      cell.value = roundHalfAway(static_cast<double>(n) * w1 * static_cast<double>(cell.value) +
                                 w1 * static_cast<double>(value.value));
    }
    // Other types keep the first value of the cell.
    ++n;
    maxCount_ = std::max(maxCount_, n);
  }

 private:
  T* cells_;
  uint32_t* counts_;
  uint32_t& maxCount_;
  uint64_t last_;
  bool reversed_;
  bool replace_;
};

// Index of the first sample from `from` on whose timestamp is not before `t`
// (timestamps compared through their signed difference).
template <class T>
size_t firstNotBefore(const std::vector<T>& samples, size_t from, uint64_t t) {
  return static_cast<size_t>(findFirstNotBefore(samples, samples.begin() + static_cast<std::ptrdiff_t>(from), t) -
                             samples.begin());
}

template <class T>
void resampleUltraFast(const qzData<T>& source, GridRow<T>& row, uint64_t start, uint64_t delta, uint64_t cols) {
  VORLIX_LOG(status) << "Ultra fast grid assignment possible";
  const uint64_t end = start + cols * delta;
  uint64_t i = 0;
  uint64_t gridTime = start;
  for (const auto& chunk : source.chunks()) {
    const std::vector<T>& samples = chunk->samples;
    const size_t lo = firstNotBefore(samples, 0, start);
    const size_t hi = firstNotBefore(samples, lo, end);
    for (size_t k = lo; k < hi; ++k) {
      const uint64_t t = sampleTimestamp(samples[k]);
      while (i < cols && gridTime < t) gridTime = start + ++i * delta;
      // A sample beyond the last column (off the grid times), and all after it.
      if (i >= cols) return;
      row.put(i, samples[k]);
      gridTime = start + ++i * delta;
    }
  }
}

template <class T>
void resampleGeneral(const qzData<T>& source, GridRow<T>& row, uint64_t start, uint64_t delta, uint64_t cols,
                     GridMode mode) {
  const uint64_t halfDelta = delta / 2;
  const uint64_t searchStart = start < halfDelta ? start : start - halfDelta;
  const uint64_t searchEnd = searchStart + cols * delta;
  uint64_t i = 0;
  uint64_t gridTime = start;
  const T* previous = nullptr;
  bool haveMinGap = false;
  uint64_t minGap = 0;
  // The mean of the samples near a grid time, for the types that average.
  [[maybe_unused]] std::conditional_t<kGridAverages<T>, T, char> window{};
  [[maybe_unused]] std::conditional_t<kGridInterpolates<T>, T, char> column{};

  for (const auto& chunk : source.chunks()) {
    const std::vector<T>& samples = chunk->samples;
    const size_t n = samples.size();
    size_t lo = firstNotBefore(samples, 0, searchStart);
    size_t hi = firstNotBefore(samples, lo, searchEnd);
    // One sample more on each side, for the columns at the ends.
    if (lo != 0 && lo != n) --lo;
    if (hi != 0 && hi != n) ++hi;
    if (i >= cols) return;
    for (;;) {
      // One column: pass the samples up to the grid time.
      uint64_t passed = 0;
      uint64_t windowCount = 0;
      const T* next = nullptr;
      for (; lo < hi; ++lo) {
        const T& sample = samples[lo];
        const uint64_t t = sampleTimestamp(sample);
        if (t > gridTime) {
          next = &sample;
          break;
        }
        if constexpr (kGridAverages<T>) {
          // From the fourth sample of the pass on, those within half a column.
          if (passed >= 3 && t + halfDelta >= gridTime) addToMean(window, sample, windowCount++);
        }
        previous = &sample;
        ++passed;
      }
      if (next == nullptr) {
        if (n == 0) break;
        if (lo != 0) {
          // The chunk is used up (or lies wholly before the grid): its last
          // sample precedes whatever the next chunk brings.
          if (lo == n) previous = &samples[n - 1];
          break;
        }
        // The chunk lies wholly after the grid: its first sample follows the
        // previous one, if any.
        if (previous == nullptr) break;
        next = &samples[0];
      }
      if (previous != nullptr && sampleTimestamp(*previous) <= gridTime) {
        const uint64_t gap = sampleTimestamp(*next) - sampleTimestamp(*previous);
        // Samples twice as far apart as the closest pair straddle a gap in the
        // data: the column stays as it is.
        if (!haveMinGap || gap / 2 < minGap) {
          if constexpr (kGridAverages<T>) {
            if (windowCount != 0) {
              for (size_t k = lo; k < hi && sampleTimestamp(samples[k]) < gridTime + halfDelta; ++k) {
                addToMean(window, samples[k], windowCount++);
              }
              setSampleTimestamp(window, gridTime);
              row.put(i, window);
            } else {
              resampleColumn(column, *previous, *next, gridTime, mode);
              row.put(i, column);
            }
          } else if constexpr (kGridInterpolates<T>) {
            resampleColumn(column, *previous, *next, gridTime, mode);
            row.put(i, column);
          } else {
            row.put(i, *previous);
          }
          minGap = haveMinGap ? std::min(minGap, gap) : gap;
          haveMinGap = true;
        }
      }
      gridTime = start + ++i * delta;
      if (i >= cols) return;
    }
  }
}

}  // namespace detail

template <class T>
bool qzData<T>::makeDataChunkResampled(const QzNode* source, ChunkMetaData& meta, uint64_t start, uint64_t delta,
                                       uint64_t triggerTimestamp, uint64_t cols, GridMode mode,
                                       GridOperation operation, bool newChunk, uint64_t row, uint64_t rows,
                                       GridDirection direction) {
  if constexpr (std::is_same_v<T, std::string>) {
    (void)source, (void)meta, (void)start, (void)delta, (void)triggerTimestamp, (void)cols, (void)mode;
    (void)operation, (void)newChunk, (void)row, (void)rows, (void)direction;
    return false;
  } else {
    const qzData<T>& from = detail::sameTypeSource<T>(source);
    if (row >= rows || (cols != 0 && rows > std::numeric_limits<uint64_t>::max() / cols)) {
      VORLIX_THROW(QZAPIException("Grid row " + std::to_string(row) + " does not lie in a grid of " +
                                  std::to_string(rows) + " x " + std::to_string(cols) + " samples."));
    }
    const uint64_t cells = rows * cols;

    // The grid chunk: a new one for a new grid, else the last one continues.
    bool started = false;
    if (chunks_.empty() || newChunk || meta.cellCounts.size() != cells) {
      chunks_.push_back(std::make_shared<Chunk>());
      meta.cellCounts.clear();
      meta.rowValues.clear();
      meta.maxCellCount = 0;
      started = true;
    }
    meta.cellCounts.resize(cells, 0);
    meta.rowValues.resize(rows, 0);
    Chunk& grid = *chunks_.back();
    grid.samples.resize(cells);
    grid.continuousTime.trigger = triggerTimestamp;

    const uint64_t minDelta = from.lastChunkMinDelta();
    if (cols == 0) return started;
    detail::GridRow<T> target(grid.samples, meta, row, cols, direction, operation);
    if (delta != 0 && minDelta == delta && (from.lastChunkTimestamp() - start) % delta == 0) {
      detail::resampleUltraFast(from, target, start, delta, cols);
    } else {
      detail::resampleGeneral(from, target, start, delta, cols, mode);
    }
    return started;
  }
}

}  // namespace vorlix
