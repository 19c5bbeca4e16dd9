// Complex division by Smith's method, as the impedance calibration code divides
// measured values: scaling by the larger part of the divisor avoids overflow, and
// every divisor that cannot give a meaningful quotient gives NaN + NaN i instead
// of an infinity.
#pragma once

#include <complex>

namespace vorlix {

// numerator / divisor. NaN + NaN i when a part of the divisor is infinite or NaN,
// when the divisor is zero, or when the scaled denominator is zero or not finite.
// A NaN in the numerator comes through as the arithmetic makes it.
std::complex<double> smithDivide(std::complex<double> numerator, std::complex<double> divisor) noexcept;

}  // namespace vorlix
