// Running statistics of streamed samples: count, mean, standard deviation and
// power per signal, accumulated in one pass without storing samples, with an
// optional phase unwrapper for angles.
#pragma once

#include <cstdint>
#include <functional>

#include "nodedata/core_samples.h"

namespace vorlix {

class RunningStatistics {
 public:
  void add(double x) noexcept {
    ++count_;
    const double previousMean = mean_;
    mean_ += (x - previousMean) / static_cast<double>(count_);
    sumOfSquares_ += x * x;
    squaredDeviations_ += (x - mean_) * (x - previousMean);
  }

  uint64_t count() const noexcept { return count_; }
  // NaN without values.
  double mean() const noexcept;
  // Sample standard deviation; NaN below two values.
  double stddev() const noexcept;
  // Mean of the squares; NaN without values.
  double power() const noexcept;
  void reset() noexcept { *this = RunningStatistics(); }

 private:
  uint64_t count_ = 0;
  double mean_ = 0.0;
  double squaredDeviations_ = 0.0;
  double sumOfSquares_ = 0.0;
};

// Unwraps a sequence of angles: a step of more than pi in either direction is
// taken as a wrap and compensated by 2 pi.
struct PhaseUnwrapper {
  double previous = 0.0;
  double offset = 0.0;

  double operator()(double angle) noexcept;
};

using AngleTransform = std::function<double(double)>;

// A fresh PhaseUnwrapper when `unwrap` is true, the identity otherwise.
AngleTransform makePhaseUnwrapper(bool unwrap);

template <class Sample>
class SampleStatistics;

template <>
class SampleStatistics<CoreDemodSample> {
 public:
  explicit SampleStatistics(bool unwrap = false);

  // Skips a sample whose x or y is NaN; dio and trigger are not accumulated.
  void add(const CoreDemodSample& sample);

  RunningStatistics x, y, frequency, phase, r, angle, auxin0, auxin1;

 private:
  AngleTransform angleTransform_;
};

template <>
class SampleStatistics<CoreImpedanceSample> {
 public:
  explicit SampleStatistics(bool unwrap = false);

  // Skips a sample whose realz or imagz is NaN; the flags of the samples are ORed.
  void add(const CoreImpedanceSample& sample);
  uint64_t flags() const noexcept { return flags_; }

  RunningStatistics realz, imagz, frequency, phase, absz, angle, param0, param1, drive, bias;

 private:
  uint64_t flags_ = 0;
  AngleTransform angleTransform_;
};

template <>
class SampleStatistics<CoreAuxInSample> {
 public:
  void add(const CoreAuxInSample& sample) noexcept {
    auxin0.add(sample.auxin0);
    auxin1.add(sample.auxin1);
  }

  RunningStatistics auxin0, auxin1;
};

}  // namespace vorlix
