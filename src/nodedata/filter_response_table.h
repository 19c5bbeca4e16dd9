// FilterResponseTable: the magnitude response of an n-th order demodulator
// low-pass filter (n cascaded first-order stages of one time constant) at the
// bin frequencies of a spectrum, kept until one of its inputs changes, so that a
// spectrum can show or compensate the filter's roll-off.
//
// Threads: no lock; belongs to one engine.
#pragma once

#include <cstdint>
#include <vector>

namespace vorlix {

class FilterResponseTable {
 public:
  // Recomputes the gains for time constant tau (s), the filter order, the bin
  // spacing (Hz) and the bin count, unless all four equal the last ones (a NaN
  // always recomputes).
  void update(double timeConstant, uint64_t order, double binWidth, uint64_t count);
  // Gain of bin i, below the count of the last update (not checked).
  double gain(uint64_t i) const noexcept { return gains_[i]; }
  // How often the gains were computed; for tests.
  uint64_t computations() const noexcept { return computations_; }

 private:
  double timeConstant_ = 0.0;
  uint64_t order_ = 1;
  double binWidth_ = 1.0;
  uint64_t count_ = 1;
  std::vector<double> gains_;
  uint64_t computations_ = 0;
};

}  // namespace vorlix
