/*
 * Moves trigger frames through a spectrum worker. FFTCalc::run takes the oldest frame from the
 * processing queue, computes the spectrum jobs of its nodes in place, and puts the same frame on
 * the done queue. The lengths come from computeFftJob; RawFFT::compute windows the input, runs the
 * transform and copies out the raw bins with the scale that a later reader must apply. The two
 * queues are the shared state, each behind its own mutex, while the engines stay with the worker.
 * The grid accumulators at the end keep per-cell statistics between frames.
 */
#include "modules/daq/fft_calc.h"

#include <chrono>
#include <thread>
#include <utility>

#include "foundation/logger.h"

namespace vorlix {
namespace detail {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// The largest power of two not above n; 1 below 2.
uint64_t powerOfTwoAtMost(uint64_t n) noexcept { return n < 2 ? 1 : fftLengthPow2(n); }

}  // namespace

void MetaDataQueues::pushProcessing(std::shared_ptr<TriggerMetaData> frame, uint64_t limit) {
  if (limit == 0) limit = 1;
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lock(processingMutex_);
    // A loop, because the limit can be lower than at an earlier call. With 7 frames held and a
    // limit of 5, three go, and the new one makes 5 again.
    while (processing_.size() >= limit) {
      processing_.pop_front();
      dropped = true;
    }
    processing_.push_back(std::move(frame));
  }
  // Logged after the lock is released, so a slow log sink does not hold up the other thread at the
  // queue.
  if (dropped) {
    VORLIX_LOG_THROTTLED(warning, 5) << "Too many triggers accumulated on processing queue. Excessive triggers dropped.";
  }
}

std::shared_ptr<TriggerMetaData> MetaDataQueues::popProcessing() {
  std::lock_guard<std::mutex> lock(processingMutex_);
  if (processing_.empty()) return nullptr;
  auto frame = std::move(processing_.front());
  processing_.pop_front();
  return frame;
}

void MetaDataQueues::pushDone(std::shared_ptr<TriggerMetaData> frame) {
  std::lock_guard<std::mutex> lock(doneMutex_);
  done_.push_back(std::move(frame));
}

std::shared_ptr<TriggerMetaData> MetaDataQueues::popDone() {
  std::lock_guard<std::mutex> lock(doneMutex_);
  if (done_.empty()) return nullptr;
  auto frame = std::move(done_.front());
  done_.pop_front();
  return frame;
}

// The two locks are taken one after the other, never together. A frame that the worker is
// computing at that moment sits in neither queue, so it still reaches the done queue afterwards.
void MetaDataQueues::clear() {
  {
    std::lock_guard<std::mutex> lock(processingMutex_);
    processing_.clear();
  }
  std::lock_guard<std::mutex> lock(doneMutex_);
  done_.clear();
}

size_t MetaDataQueues::processingSize() const {
  std::lock_guard<std::mutex> lock(processingMutex_);
  return processing_.size();
}

size_t MetaDataQueues::doneSize() const {
  std::lock_guard<std::mutex> lock(doneMutex_);
  return done_.size();
}

RawFFT::~RawFFT() {
  windows_ = FftWindowCache{};
  complexFft_.release();
  realFft_.release();
}

void RawFFT::compute(uint64_t n, const std::vector<double>& source, const std::vector<double>& imag, bool complex,
                     bool phase, int32_t window, std::vector<std::complex<double>>& spectrum, double& scale,
                     double& nenbw) {
  // An unknown window type throws here, before any of the outputs is written.
  const auto w = windows_.get(static_cast<FftWindowType>(window), n);
  // Undoes the window's mean gain and the sum over n points. A Hann window averages 0.5, so 256
  // points give 2/256. The bins themselves stay unscaled.
  scale = (1.0 / w->coherentGain()) / static_cast<double>(n);
  nenbw = w->nenbw();
  if (complex) {
    complexFft_.prepare(n);
    for (uint64_t i = 0; i < n; ++i) {
      const double c = w->coefficient(i);
      complexFft_.setComplexInput(i, c * source[i], c * imag[i]);
    }
    complexFft_.execute();
    // Copied out, since the next job on this engine overwrites the buffer.
    spectrum.assign(complexFft_.output.begin(), complexFft_.output.begin() + static_cast<std::ptrdiff_t>(n));
    return;
  }
  realFft_.prepare(n);
  if (!phase) {
    for (uint64_t i = 0; i < n; ++i) realFft_.setRealInput(i, w->coefficient(i) * source[i]);
  } else {
    // Unwrap: every jump of more than pi moves the rest by a full turn.
    double previous = source[0];
    double offset = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
      const double v = source[i];
      const double d = v - previous;
      // The jump is measured on the raw values, so a step adds at most one turn. From 3.0 to -3.0
      // the difference is -6, the offset grows by 2 pi, and the point becomes 3.28.
      if (d < -kPi) offset += kTwoPi;
      if (d > kPi) offset -= kTwoPi;
      realFft_.setRealInput(i, v + offset);
      previous = v;
    }
    // Detrend along the line from the first to the last point, then window. A
    // single point has no slope.
    const double first = realFft_.input[0];
    const double last = realFft_.input[n - 1];
    const double slope = n > 1 ? (last - first) / static_cast<double>(n - 1) : 0.0;
    for (uint64_t j = 0; j < n; ++j) {
      realFft_.input[j] = (realFft_.input[j] - static_cast<double>(j) * slope - first) * w->coefficient(j);
    }
  }
  realFft_.execute();
  // Real input has a mirrored spectrum, so n / 2 + 1 bins hold all of it: 33 for 64 points.
  spectrum.assign(realFft_.output.begin(), realFft_.output.begin() + static_cast<std::ptrdiff_t>(n / 2 + 1));
}

void computeFftJob(RawFFT& engine, const NodeTrigMetaData& node, FftMetaData& job) {
  const uint64_t a = powerOfTwoAtMost(node.columnTimestamps.size());
  uint64_t b = a;
  if (node.preview()) {
    // A preview transforms just the points that have arrived. With 300 of 1024 columns filled the
    // length is 256, and the stride of 4 spreads its bins over the full-size grid.
    b = powerOfTwoAtMost(node.pointCount());
    job.columnStride = a / b;
  }
  job.fftLength = b;
  // Taken from the full length even for a preview, so the grid width does not change when the row
  // is complete. Complex spectra lose one column because the Nyquist bin is not shown.
  job.columns = job.kind == kFftKindComplex ? a - 1 : a / 2 + 1;
  const size_t available = node.valueColumns.size();
  // Both indices are checked for real jobs too, as both columns are passed on below. The lengths
  // are already set by now; the spectrum and scale keep their former values.
  if (job.sourceIndex >= available || job.imagIndex >= available) {
    VORLIX_LOG(error) << "Source signal index out of bounds. Skipped FFT calculation.";
    return;
  }
  engine.compute(b, node.valueColumns[job.sourceIndex], node.valueColumns[job.imagIndex], job.kind == kFftKindComplex,
                 job.kind == kFftKindPhase || job.kind == kFftKindPhaseDerivative, job.window, job.spectrum,
                 job.scale, job.nenbw);
}

FFTCalc::FFTCalc(threading::ExceptionCarrier& carrier, std::shared_ptr<MetaDataQueues> queues)
    : threading::Runnable("FFTCalc", carrier, 10000), queues_(std::move(queues)) {}

FFTCalc::~FFTCalc() = default;

void FFTCalc::processFrame(TriggerMetaData& frame) {
  for (const auto& [path, node] : frame.nodes()) {
    for (auto& [name, job] : node->ffts) {
      // Nodes whose jobs share a name share an engine, which works because the jobs run one after
      // another.
      auto& engine = engines_[name];
      if (!engine) engine = std::make_shared<RawFFT>();
      computeFftJob(*engine, *node, job);
    }
  }
}

void FFTCalc::run() {
  auto frame = queues_->popProcessing();
  if (!frame) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return;
  }
  processFrame(*frame);
  queues_->pushDone(std::move(frame));
}

}  // namespace detail

// The vectors are sized from the member `cells`, so it must stay declared before them in the
// struct.
GridAccumulator::GridAccumulator(uint64_t rows, uint64_t columns)
    : rows(rows), columns(columns), cells(rows * columns), cellTimestamps(cells, 0), cellStatistics(cells) {}

void GridAccumulator::reset() {
  std::fill(cellTimestamps.begin(), cellTimestamps.end(), 0);
  std::fill(cellStatistics.begin(), cellStatistics.end(), RunningStatistics{});
}

GridAccumulator& gridAccumulatorFor(std::map<std::string, GridAccumulator>& accumulators, const std::string& path,
                                    uint64_t rows, uint64_t columns, bool newGrid) {
  auto it = accumulators.find(path);
  // The returned reference survives later insertions, since std::map does not move its elements.
  if (it == accumulators.end()) it = accumulators.emplace(path, GridAccumulator(rows, columns)).first;
  if (newGrid) it->second.reset();
  return it->second;
}

}  // namespace vorlix
