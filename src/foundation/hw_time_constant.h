// Time constants as a device family's demodulator hardware quantises them: a time
// constant is set through an 18-bit register code, and only the time constants of
// these codes exist. DeviceFamily comes from foundation/device_type.h.
#pragma once

#include <cstdint>

namespace vorlix {

enum class DeviceFamily : uint32_t;

class HwTimeConstant {
 public:
  // Tamber, Vesk, Lorn, Pralo and Dorvan have tables; any other family throws
  // QZAPIException "Unknown device family.".
  explicit HwTimeConstant(DeviceFamily family);

  // Code bits 0..16 the mantissa m, bit 17 the coarse range (step 2^-18, else 2^-30);
  // tc = -1 / ln(1 - m * step) / (clock / divider).
  double toTimeConstant(uint32_t code) const;
  // The code whose time constant is nearest to the given one (clamped to the range).
  // Throws QZAPIException "The time constant is not a number." for NaN.
  uint32_t toRegisterCode(double timeConstant) const;

  double shortest() const noexcept { return shortest_; }
  double rangeBoundary() const noexcept { return rangeBoundary_; }
  double longest() const noexcept { return longest_; }

  static constexpr uint32_t kCoarseRangeFlag = 0x20000;
  static constexpr uint32_t kShortestCode = 0x3FFFF;
  static constexpr uint32_t kBoundaryCode = 4097;
  static constexpr uint32_t kLongestCode = 1;

 private:
  float clock_;      // Hz
  uint32_t divider_;
  double shortest_;
  double rangeBoundary_;
  double longest_;
  uint32_t largestMantissa_ = 131071;
  float coarseScale_ = 262144.0f;
  float fineScale_ = 1073741824.0f;
};

}  // namespace vorlix
