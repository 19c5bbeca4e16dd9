/*
 * Computes one filter gain per frequency bin and returns early when all four inputs match the
 * stored ones.
 */
#include "nodedata/filter_response_table.h"

#include <cmath>
#include <complex>

#include "foundation/text_utils.h"

namespace vorlix {

void FilterResponseTable::update(double timeConstant, uint64_t order, double binWidth, uint64_t count) {
  if (exactlyEqual(timeConstant, timeConstant_) && exactlyEqual(binWidth, binWidth_) && order == order_ &&
      count == count_) {
    return;
  }
  timeConstant_ = timeConstant;
  order_ = order;
  binWidth_ = binWidth;
  count_ = count;
  gains_.resize(count);
  constexpr double kTwoPi = 6.283185307179586;
  const std::complex<double> exponent(-static_cast<double>(order), 0.0);
  for (uint64_t i = 0; i < count; ++i) {
    const double omega = std::abs(static_cast<double>(i) * binWidth) * timeConstant * kTwoPi;
    // One stage responds with 1 / (1 + i omega), and the power cascades the stages: omega 1 gives
    // 0.707 for order 1, 0.25 for order 4.
    gains_[i] = std::abs(std::pow(std::complex<double>(1.0, omega), exponent));
  }
  ++computations_;
}

}  // namespace vorlix
