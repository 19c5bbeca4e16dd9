/*
 * Picks one of two mirrored formulas by the larger part of the divisor, so the ratio r stays
 * between -1 and 1 and neither divisor part is squared.
 */
#include "modules/impedance/complex_division.h"

#include <cmath>
#include <limits>

namespace vorlix {

std::complex<double> smithDivide(std::complex<double> numerator, std::complex<double> divisor) noexcept {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::complex<double> invalid(kNaN, kNaN);
  const double a = numerator.real();
  const double b = numerator.imag();
  const double c = divisor.real();
  const double d = divisor.imag();
  if (!std::isfinite(c) || !std::isfinite(d) || (c == 0.0 && d == 0.0)) {
    return invalid;
  }
  if (std::abs(c) >= std::abs(d)) {
    const double r = d / c;
    const double denominator = c + d * r;
    if (denominator == 0.0 || !std::isfinite(denominator)) {
      return invalid;
    }
    return {(a + b * r) / denominator, (b - a * r) / denominator};
  }
  // (1 + 2i) / (3 + 4i) gives r = 0.75 and denominator = 6.25, hence 2.75 / 6.25 = 0.44 and 0.5 /
  // 6.25 = 0.08.
  const double r = c / d;
  const double denominator = c * r + d;
  if (denominator == 0.0 || !std::isfinite(denominator)) {
    return invalid;
  }
  return {(a * r + b) / denominator, (b * r - a) / denominator};
}

}  // namespace vorlix
