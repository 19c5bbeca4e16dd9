/*
 * Evaluates transfer functions numerically from coefficients ordered from the highest power down.
 * freqresp and bode turn each frequency into a complex point with frequencyPoint and hand it to
 * evalfr, which multiplies the delay factor by the ratio from evalPolyRatio. zpk goes another way:
 * it asks the root finder for both polynomials and evaluates no point.
 */
#include "control/frequency_response.h"

#include <cmath>
#include <limits>

namespace vorlix::control {

namespace {

constexpr double kTwoPi = 6.283185307179586;
const std::complex<double> kInfinite{std::numeric_limits<double>::infinity(), 0.0};

// Horner's scheme: {1, 2} at p = 3 gives 1·3 + 2 = 5. The list must not be empty, since front() is
// read first.
std::complex<double> horner(const std::vector<double>& coefficients, std::complex<double> p) {
  std::complex<double> value = coefficients.front();
  for (size_t i = 1; i < coefficients.size(); ++i) value = value * p + coefficients[i];
  return value;
}

}  // namespace

std::complex<double> evalPolyRatio(std::vector<double> numerator, std::vector<double> denominator,
                                   std::complex<double> p) {
  // The numerator is tested first, so zero over zero gives 0, not infinity.
  if (isConstPoly(numerator, 0.0)) return {0.0, 0.0};
  if (isConstPoly(denominator, 0.0)) return kInfinite;
  trimLeadingZeros(numerator);
  trimLeadingZeros(denominator);
  const std::complex<double> d = horner(denominator, p);
  // Complex division by an exact zero can produce NaN parts, so a pole returns early. A point
  // where both polynomials vanish also ends here with +inf.
  if (d == std::complex<double>(0.0, 0.0)) return kInfinite;
  return horner(numerator, p) / d;
}

std::complex<double> evalfr(const TransferFn& sys, std::complex<double> p) {
  const double delay = sys.properties.delay;
  std::complex<double> delayFactor;
  if (sys.properties.samplingTime == 0.0) {
    delayFactor = std::exp(-delay * p);
  } else {
    // This applies even with a delay of 0, where the power alone would be harmless.
    if (p == std::complex<double>(0.0, 0.0)) return kInfinite;
    delayFactor = std::pow(p, -delay);
  }
  return delayFactor * evalPolyRatio(sys.numerator, sys.denominator, p);
}

std::complex<double> frequencyPoint(double frequency, bool hz, double samplingTime) {
  const double omega = hz ? kTwoPi * frequency : frequency;
  if (samplingTime == 0.0) return {0.0, omega};
  // For 0.25 Hz and T = 1 s, omega is π/2 and the point is j.
  return {std::cos(omega * samplingTime), std::sin(omega * samplingTime)};
}

ComplexVector freqresp(const TransferFn& sys, const std::vector<double>& frequencies, bool hz) {
  ComplexVector result;
  result.reserve(frequencies.size());
  for (double f : frequencies) result.push_back(evalfr(sys, frequencyPoint(f, hz, sys.properties.samplingTime)));
  return result;
}

BodeResult bode(const TransferFn& sys, const std::vector<double>& frequencies, bool hz) {
  BodeResult result;
  result.magnitude.reserve(frequencies.size());
  result.phase.reserve(frequencies.size());
  for (double f : frequencies) {
    const std::complex<double> h = evalfr(sys, frequencyPoint(f, hz, sys.properties.samplingTime));
    // hypot avoids the overflow that squaring large parts could cause.
    result.magnitude.push_back(std::hypot(h.real(), h.imag()));
    result.phase.push_back(std::atan2(h.imag(), h.real()));
  }
  return result;
}

Zpk zpk(const TransferFn& sys) {
  Zpk result;
  const double numeratorGain = rootsAndGain(sys.numerator, result.zeros);
  // Returning before the denominator is examined leaves poles empty and replaces the default gain
  // of 1.
  if (numeratorGain == 0.0) {
    result.gain = 0.0;
    return result;
  }
  const double denominatorGain = rootsAndGain(sys.denominator, result.poles);
  result.gain = numeratorGain / denominatorGain;
  return result;
}

}  // namespace vorlix::control
