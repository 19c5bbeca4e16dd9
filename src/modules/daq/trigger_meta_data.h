// The records of one trigger frame of the data acquisition module: per data node
// the frame resampled onto the grid columns and the spectrum jobs of its
// frequency-domain signals.
//
// Threads: a frame belongs to one thread at a time. The module thread builds it
// and hands it to the FFT worker through MetaDataQueues; the worker hands it back
// the same way. Nothing inside a frame is locked.
#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vorlix::detail {

// One spectrum job. The first nine fields are set when the job is added, the
// rest are the worker's results.
struct FftMetaData {
  double timeBase = 0.0;             // seconds per timestamp tick of the node
  uint64_t ticksPerColumn = 0;       // grid column spacing of the frame in ticks
  uint64_t sourceIndex = 0;          // position in valueColumns of the (real part) source
  uint64_t imagIndex = 0;            // position of the imaginary part; kind 1 only
  int32_t kind = 0;                  // 0 real, 1 complex, 2 phase, 3 phase derivative
  int32_t window = 0;                // FftWindowType
  double timeConstant = 0.0;         // demodulator time constant in s, NaN if unknown
  int64_t filterOrder = 0;           // demodulator filter order, 0 if unknown
  double frequency = 0.0;            // centre frequency of the frame in Hz
  uint64_t fftLength = 0;            // points transformed
  uint64_t columns = 0;              // grid columns the spectrum occupies
  uint64_t columnStride = 1;         // grid columns per spectrum bin
  double scale = 1.0;                // 1 / (coherent gain · n)
  double nenbw = 1.0;                // noise-equivalent bandwidth in bins
  std::vector<std::complex<double>> spectrum;  // unnormalised transform output
};

inline constexpr int32_t kFftKindReal = 0;
inline constexpr int32_t kFftKindComplex = 1;
inline constexpr int32_t kFftKindPhase = 2;
inline constexpr int32_t kFftKindPhaseDerivative = 3;

// One data node of one frame. Created with one timestamp per column (all 0) and
// one value column per selected signal (all NaN); the resampler fills them.
class NodeTrigMetaData {
 public:
  NodeTrigMetaData(uint64_t signalCount, uint64_t columnCount);

  // Adds a job under `name`; an existing job of that name is left unchanged.
  void addFft(const std::string& name, double timeBase, uint64_t ticksPerColumn, uint64_t sourceIndex,
              uint64_t imagIndex, int32_t kind, int32_t window, double timeConstant, int64_t filterOrder,
              double frequency);

  bool onGrid() const noexcept { return onGrid_; }
  // The row stays on the grid only while every update says so.
  void updateOnGrid(bool onGrid) noexcept { onGrid_ = onGrid_ && onGrid; }
  bool preview() const noexcept { return preview_; }
  void setPreview(bool preview) noexcept { preview_ = preview; }
  uint64_t pointCount() const noexcept { return pointCount_; }
  void setPointCount(uint64_t count) noexcept { pointCount_ = count; }

  std::vector<uint64_t> columnTimestamps;
  std::vector<std::vector<double>> valueColumns;
  std::map<std::string, FftMetaData> ffts;

 private:
  bool onGrid_ = true;
  bool preview_ = false;
  uint64_t pointCount_ = 0;
};

// One pending trigger event (timestamp, trigger word).
struct TriggerEntry {
  uint64_t timestamp = 0;
  uint64_t word = 0;
};

// One trigger frame.
class TriggerMetaData {
 public:
  TriggerMetaData(TriggerEntry trigger, uint64_t ticksPerColumn, double delayColumns);

  // The node's record, created with the given sizes when the path has none; an
  // existing record is returned unchanged whatever sizes are asked for.
  std::shared_ptr<NodeTrigMetaData> nodeMetaData(const std::string& path, uint64_t signalCount,
                                                 uint64_t columnCount);

  const TriggerEntry& trigger() const noexcept { return trigger_; }
  uint64_t ticksPerColumn() const noexcept { return ticksPerColumn_; }
  double delayColumns() const noexcept { return delayColumns_; }
  const std::map<std::string, std::shared_ptr<NodeTrigMetaData>>& nodes() const noexcept { return nodes_; }

 private:
  TriggerEntry trigger_;
  uint64_t ticksPerColumn_;
  double delayColumns_;
  std::map<std::string, std::shared_ptr<NodeTrigMetaData>> nodes_;
};

}  // namespace vorlix::detail
