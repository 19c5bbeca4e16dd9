// A demodulator's low-pass filter: a cascade of identical first-order stages.
// Converts between time constant and bandwidths and estimates settling times.
#pragma once

#include <cstdint>

namespace vorlix {

class DemodulatorFilter {
 public:
  // The orders a demodulator filter has (0 stands for order 1).
  static constexpr int64_t kLowestOrder = 0;
  static constexpr int64_t kHighestOrder = 8;

  explicit DemodulatorFilter(int64_t order) noexcept : order_(order) {}

  int64_t order() const noexcept { return order_; }
  // Whether the order is one of those above, whose factors are known.
  bool hasLegalOrder() const noexcept { return order_ >= kLowestOrder && order_ <= kHighestOrder; }

  // Orders 0 to 8; others throw QZAPIException "Illegal order for demodulator.".
  double factor3dB() const;
  double factorNEBW() const;

  // factor / (2 pi max(x, 1e-15)): a time constant to a bandwidth in Hz, or a
  // bandwidth to a time constant.
  double timeConstantToBandwidth3dB(double x) const;
  double timeConstantToBandwidthNEBW(double x) const;
  // The noise-equivalent bandwidth of the filter whose 3 dB bandwidth is given.
  double convert3dBToNEBW(double bandwidth3dB) const;

  // Settling time, in time constants, until the remaining relative error has
  // fallen to the given fraction.
  double settlingTimeFactor(double remainingError) const;

 private:
  int64_t order_;
};

}  // namespace vorlix
