#include "control/margins.h"

#include <cmath>
#include <complex>
#include <limits>

#include "control/frequency_response.h"

namespace vorlix::control {

namespace {

using Complex = std::complex<double>;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// How close to real, or to the unit circle, a root must be: the square root of the
// machine epsilon.
const double kRootTolerance = std::sqrt(std::numeric_limits<double>::epsilon());

// j^k exactly: a complex power computed through exp and log leaves residues of about
// 1e-16 in parts that are exactly zero.
Complex powerOfJ(size_t k) {
  switch (k % 4) {
    case 0:
      return {1.0, 0.0};
    case 1:
      return {0.0, 1.0};
    case 2:
      return {-1.0, 0.0};
    default:
      return {0.0, -1.0};
  }
}

// The coefficients of P(jω) as a polynomial in ω.
ComplexVector onImaginaryAxis(const std::vector<double>& p) {
  ComplexVector result(p.size());
  for (size_t i = 0; i < p.size(); ++i) result[i] = p[i] * powerOfJ(p.size() - 1 - i);
  return result;
}

ComplexVector conjugated(ComplexVector p) {
  for (Complex& c : p) c = std::conj(c);
  return p;
}

// The frequencies ω = log(r)/(jT) of the roots r on the unit circle; empty when none is.
ComplexVector unitCircleFrequencies(const std::vector<double>& poly, double samplingTime) {
  ComplexVector result;
  for (const Complex& r : roots(poly)) {
    if (std::abs(std::abs(r) - 1.0) < kRootTolerance) result.push_back(std::log(r) / Complex(0.0, samplingTime));
  }
  return result;
}

// The candidates that are real positive frequencies.
std::vector<double> realPositive(const ComplexVector& candidates) {
  std::vector<double> result;
  for (const Complex& c : candidates) {
    if (std::abs(c.imag()) < kRootTolerance && c.real() > 0.0) result.push_back(c.real());
  }
  return result;
}

// The entry of smallest score with its frequency (the first one on a tie, and the
// first one when no score is below +inf); +inf at NaN for an empty list.
template <class Score>
void pickDecisive(const std::vector<double>& values, const std::vector<double>& frequencies, Score score,
                  std::vector<double>& value, std::vector<double>& frequency) {
  if (values.empty()) {
    value = {kInfinity};
    frequency = {kNaN};
    return;
  }
  size_t chosen = 0;
  double best = kInfinity;
  for (size_t i = 0; i < values.size(); ++i) {
    const double candidate = score(values[i]);
    if (candidate < best) {
      best = candidate;
      chosen = i;
    }
  }
  value = {values[chosen]};
  frequency = {frequencies[chosen]};
}

}  // namespace

void gainMarginsAt(const ComplexVector& candidates, const TransferFn& p, std::vector<double>& gainMargins,
                   std::vector<double>& frequencies) {
  const std::vector<double> omegas = realPositive(candidates);
  if (omegas.empty()) return;
  std::vector<double> atLeastOne;
  std::vector<double> atLeastOneFrequencies;
  std::vector<double> belowOne;
  std::vector<double> belowOneFrequencies;
  for (double omega : omegas) {
    const Complex h = evalfr(p, frequencyPoint(omega, false, p.properties.samplingTime));
    const double x = h.real();
    if (x >= -1.0 && x < 0.0) {
      atLeastOne.push_back(1.0 / std::abs(h));
      atLeastOneFrequencies.push_back(omega);
    } else if (x < -1.0) {
      belowOne.push_back(1.0 / std::abs(h));
      belowOneFrequencies.push_back(omega);
    }
  }
  if (atLeastOne.empty() && belowOne.empty()) return;
  gainMargins = std::move(atLeastOne);
  gainMargins.insert(gainMargins.end(), belowOne.begin(), belowOne.end());
  frequencies = std::move(atLeastOneFrequencies);
  frequencies.insert(frequencies.end(), belowOneFrequencies.begin(), belowOneFrequencies.end());
}

void phaseMarginsAt(const ComplexVector& candidates, const TransferFn& p, std::vector<double>& phaseMargins,
                    std::vector<double>& frequencies) {
  for (double omega : realPositive(candidates)) {
    const Complex h = evalfr(p, frequencyPoint(omega, false, p.properties.samplingTime));
    double margin = std::atan2(h.imag(), h.real()) * 180.0 / M_PI + 180.0;
    if (std::abs(margin) > 180.0) margin -= 360.0;
    phaseMargins.push_back(margin);
    frequencies.push_back(omega);
  }
}

TransferFn reverseCoefficients(const TransferFn& k) {
  detail::requireCoefficients(k);
  std::vector<double> numerator(k.numerator.rbegin(), k.numerator.rend());
  numerator.insert(numerator.end(), k.denominator.size() - 1, 0.0);
  std::vector<double> denominator(k.denominator.rbegin(), k.denominator.rend());
  denominator.insert(denominator.end(), k.numerator.size() - 1, 0.0);
  return TransferFn(numerator, denominator, k.properties);
}

Margins allMargins(const TransferFn& sys) {
  detail::requireCoefficients(sys);
  Margins m;
  const TransferFn p = pade(sys);
  const double samplingTime = p.properties.samplingTime;
  if (samplingTime == 0.0) {
    const ComplexVector nj = onImaginaryAxis(p.numerator);
    const ComplexVector dj = onImaginaryAxis(p.denominator);
    // Phase crossovers: N(jω)·conj(D(jω)) is real.
    const ComplexVector phaseCrossovers = roots(imagParts(polyMult(nj, conjugated(dj))));
    gainMarginsAt(phaseCrossovers, p, m.gainMargins, m.gmFrequencies);
    // Gain crossovers: |N(jω)|² = |D(jω)|².
    const ComplexVector gainCrossovers =
        roots(realParts(polyAdd(1.0, polyMult(nj, conjugated(nj)), -1.0, polyMult(dj, conjugated(dj)))));
    phaseMarginsAt(gainCrossovers, p, m.phaseMargins, m.pmFrequencies);
  } else {
    // On the unit circle the reversed system's value is the conjugate of P's.
    const TransferFn k(p.numerator, p.denominator, sys.properties);
    const TransferFn r = reverseCoefficients(k);
    const ComplexVector phaseCrossovers = unitCircleFrequencies(
        polyAdd(1.0, polyMult(p.numerator, r.denominator), -1.0, polyMult(r.numerator, p.denominator)),
        samplingTime);
    if (!phaseCrossovers.empty()) gainMarginsAt(phaseCrossovers, p, m.gainMargins, m.gmFrequencies);
    const ComplexVector gainCrossovers = unitCircleFrequencies(
        polyAdd(1.0, polyMult(p.numerator, r.numerator), -1.0, polyMult(p.denominator, r.denominator)),
        samplingTime);
    if (!gainCrossovers.empty()) phaseMarginsAt(gainCrossovers, p, m.phaseMargins, m.pmFrequencies);
  }
  m.stable = true;
  for (double pm : m.phaseMargins) {
    if (pm < 0.0) {
      m.stable = false;
      break;
    }
  }
  return m;
}

Margins margin(const TransferFn& sys) {
  const Margins all = allMargins(sys);
  Margins result;
  result.stable = all.stable;
  // The positive gain margin nearest to 1 in octaves; the first one when none is positive.
  pickDecisive(
      all.gainMargins, all.gmFrequencies,
      [](double gm) { return gm > 0.0 ? std::abs(std::log(gm) / std::log(2.0)) : kInfinity; }, result.gainMargins,
      result.gmFrequencies);
  // The phase margin of smallest magnitude.
  pickDecisive(
      all.phaseMargins, all.pmFrequencies, [](double pm) { return std::abs(pm); }, result.phaseMargins,
      result.pmFrequencies);
  return result;
}

double bandwidth(const TransferFn& sys, bool hz) {
  detail::requireCoefficients(sys);
  const double gain = sys.dcGain();
  if (gain == kInfinity) return kNaN;
  if (std::abs(gain) < std::numeric_limits<double>::epsilon()) return kInfinity;
  // -3 dB: 10^(-0.15), slightly above 1/√2.
  const double level = std::pow(10.0, -0.15) * std::abs(gain);
  std::vector<double> numerator = sys.numerator;
  for (double& c : numerator) c /= level;
  const Margins m = allMargins(TransferFn(numerator, sys.denominator, sys.properties));
  if (m.pmFrequencies.empty()) return kInfinity;
  double lowest = m.pmFrequencies.front();
  for (double omega : m.pmFrequencies) {
    if (omega < lowest) lowest = omega;
  }
  return hz ? lowest / kTwoPi : lowest;
}

}  // namespace vorlix::control
