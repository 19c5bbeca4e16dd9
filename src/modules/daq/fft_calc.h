// The data acquisition module's spectrum worker and the two queues through
// which it exchanges trigger frames with the module thread, and the per-result
// store of running statistics the grid assembly accumulates rows into.
//
// Threads: MetaDataQueues may be used from any thread (one mutex per queue).
// FFTCalc::run runs on the worker's own loop thread; RawFFT belongs to it.
// GridAccumulator and gridAccumulatorFor belong to the module thread.
#pragma once

#include <complex>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/runnable.h"
#include "foundation/shared_maker.h"
#include "modules/daq/trigger_meta_data.h"
#include "nodedata/fft_window.h"
#include "nodedata/fftw_plan.h"
#include "nodedata/sample_statistics.h"

namespace vorlix {

namespace detail {

class MetaDataQueues {
 public:
  // Appends the frame, first dropping the oldest waiting frames until fewer
  // than `limit` remain (limit 0 counts as 1); a drop logs a warning at most
  // once per 5 s.
  void pushProcessing(std::shared_ptr<TriggerMetaData> frame, uint64_t limit);
  // The oldest frame, or null when the queue is empty.
  std::shared_ptr<TriggerMetaData> popProcessing();
  void pushDone(std::shared_ptr<TriggerMetaData> frame);
  std::shared_ptr<TriggerMetaData> popDone();
  // Empties the processing queue, then the done queue.
  void clear();

  size_t processingSize() const;
  size_t doneSize() const;

 private:
  mutable std::mutex processingMutex_;
  std::deque<std::shared_ptr<TriggerMetaData>> processing_;
  mutable std::mutex doneMutex_;
  std::deque<std::shared_ptr<TriggerMetaData>> done_;
};

// The transforms and windows of one spectrum job name; plans are made again
// only when the length changes.
class RawFFT {
 public:
  RawFFT() = default;
  RawFFT(const RawFFT&) = delete;
  RawFFT& operator=(const RawFFT&) = delete;
  ~RawFFT();

  // Windowed transform of n points of `source` (complex: with `imag` as the
  // imaginary part; phase: unwrapped and detrended first). Both inputs need at
  // least n values (imag only when complex). Throws QZAPIException "Unknown
  // FFT window function." for a window type outside FftWindowType.
  void compute(uint64_t n, const std::vector<double>& source, const std::vector<double>& imag, bool complex,
               bool phase, int32_t window, std::vector<std::complex<double>>& spectrum, double& scale,
               double& nenbw);

 private:
  ComplexToComplexDoubleFft complexFft_;
  RealToComplexDoubleFft realFft_;
  FftWindowCache windows_;
};

// Sets the lengths of one job for its node (fftLength, columns, columnStride)
// and computes its spectrum when its source columns exist.
void computeFftJob(RawFFT& engine, const NodeTrigMetaData& node, FftMetaData& job);

class FFTCalc : public threading::Runnable, public SharedMaker<FFTCalc> {
 public:
  FFTCalc(threading::ExceptionCarrier& carrier, std::shared_ptr<MetaDataQueues> queues);
  ~FFTCalc() override;

  // One turn: computes every job of the oldest waiting frame and hands the
  // frame to the done queue; sleeps 10 ms when nothing waits.
  void run() override;
  // The spectra of one frame, without the queues.
  void processFrame(TriggerMetaData& frame);

 private:
  std::shared_ptr<MetaDataQueues> queues_;
  std::map<std::string, std::shared_ptr<RawFFT>> engines_;
};

}  // namespace detail

// Running statistics of every cell of one result grid.
struct GridAccumulator {
  GridAccumulator(uint64_t rows, uint64_t columns);
  void reset();

  uint64_t rows;
  uint64_t columns;
  uint64_t cells;
  std::vector<uint64_t> cellTimestamps;
  std::vector<RunningStatistics> cellStatistics;
};

// The path's accumulator, created with the sizes when missing (an existing one
// keeps its sizes); every cell is cleared when `newGrid` is set.
GridAccumulator& gridAccumulatorFor(std::map<std::string, GridAccumulator>& accumulators, const std::string& path,
                                    uint64_t rows, uint64_t columns, bool newGrid);

}  // namespace vorlix
