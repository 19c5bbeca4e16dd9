// TriggerLowpass: the input filter of the analog software triggers, a
// second-order Butterworth low-pass (bilinear transform) on the source value.
// The cut-off is read live from the module's bandwidth setting on every sample;
// 0 or less passes values through. The filter is designed from the measured
// sample spacing and restarts when sample times jump or drift, or when the
// bandwidth changes; it reports its output valid only once it has settled.
//
// Threads: the owning trigger's (module) thread only.
#pragma once

#include <cstdint>

namespace vorlix {

class TriggerLowpass {
 public:
  // Samples seen before the filter is designed.
  static constexpr uint64_t kDesignCount = 3;
  // Spacing change, in ticks, that restarts the filter.
  static constexpr int64_t kSpacingTolerance = 16;
  // Largest cut-off as a fraction of the Nyquist frequency.
  static constexpr double kMaxRelativeCutoff = 0.8;

  struct Coefficients {
    double b0 = 0.0, b1 = 0.0, b2 = 0.0, a0 = 0.0, a1 = 0.0, a2 = 0.0;
  };

  // `timeBase`: seconds per tick; `bandwidth`: the module's setting, outlives the filter.
  TriggerLowpass(double timeBase, const double* bandwidth) noexcept;

  // Feeds value x at timestamp t; true when filtered() is valid for this sample.
  bool step(double x, uint64_t t);

  double filtered() const noexcept { return y1_; }
  // 0 on the samples whose filtered value goes to the low-pass record.
  uint64_t decimationCounter() const noexcept { return decimationCounter_; }
  uint64_t decimation() const noexcept { return decimation_; }
  uint64_t settleCount() const noexcept { return settleCount_; }
  const Coefficients& coefficients() const noexcept { return c_; }

  // The design for a cut-off m (fraction of Nyquist, 0 < m ≤ 0.8).
  static Coefficients design(double m) noexcept;

 private:
  double timeBase_;
  uint64_t designCount_ = kDesignCount;
  uint64_t settleCount_ = 3;
  uint64_t sampleCount_ = 0;
  uint64_t previousTimestamp_ = 0;
  uint64_t expectedSpacing_ = 1;
  int64_t spacingTolerance_ = kSpacingTolerance;
  double bandwidthInUse_ = 0.0;
  uint64_t decimation_ = 1;
  uint64_t decimationCounter_ = 0;
  uint64_t designBase_ = 0;
  Coefficients c_;
  double x1_ = 0.0, x2_ = 0.0, y1_ = 0.0, y2_ = 0.0;
  const double* bandwidth_;
};

}  // namespace vorlix
