/*
 * Builds and combines transfer functions held as two coefficient vectors, highest power first.
 * Constructing or copying one runs normalizeNumDen, so each new value starts with numerator and
 * denominator of equal length, and mult and feedback refuse operands without coefficients before
 * they compute. power repeats mult, and pade uses it to replace the delay of a continuous system
 * by a rational factor from padeCoefficients, while a sampled system gets its delay as extra
 * powers of z.
 */
#include "control/transfer_fn.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "control/frequency_response.h"
#include "control/polynomial.h"
#include "foundation/qz_exception.h"

namespace vorlix::control {

namespace {

// The Pade factor that pade() multiplies a continuous system with. A product never
// takes its signal names from it.
class TransferFnPade : public TransferFn {
 public:
  using TransferFn::TransferFn;
  ~TransferFnPade() override = default;
  // mult asks this through a reference; a copy made as a plain TransferFn loses the override.
  bool isPade() const override { return true; }
};

}  // namespace

SystemProperties::SystemProperties(double samplingTime, double delay, std::string inputName, std::string outputName,
                                   std::string name)
    : samplingTime(samplingTime),
      delay(delay),
      inputName(std::move(inputName)),
      outputName(std::move(outputName)),
      name(std::move(name)) {}

TransferFn::TransferFn(const std::vector<double>& numerator, const std::vector<double>& denominator,
                       const SystemProperties& properties)
    : numerator(numerator), denominator(denominator), properties(properties) {
  // The parameters hide the members of the same name, so this-> is needed to reach the copies that
  // may be changed.
  normalizeNumDen(this->numerator, this->denominator);
}

// Goes through the normalising constructor, so copying an object whose vectors were edited to
// different lengths makes them equal again; the StateSpace constructor relies on this.
TransferFn::TransferFn(const TransferFn& other)
    : TransferFn(other.numerator, other.denominator, other.properties) {}

TransferFn::~TransferFn() = default;

// Drops only leading positions that are zero in both vectors: {0, 0, 2} over {0, 1, 3} becomes {0,
// 2} over {1, 3}. If all entries are zero, both vectors end up empty, which requireCoefficients
// reports.
void normalizeNumDen(std::vector<double>& numerator, std::vector<double>& denominator) {
  eqPolySize(numerator, denominator);
  size_t zeros = 0;
  while (zeros < numerator.size() && numerator[zeros] == 0.0 && denominator[zeros] == 0.0) ++zeros;
  const auto count = static_cast<std::ptrdiff_t>(zeros);
  numerator.erase(numerator.begin(), numerator.begin() + count);
  denominator.erase(denominator.begin(), denominator.begin() + count);
}

namespace detail {
void requireCoefficients(const TransferFn& sys) {
  if (sys.numerator.empty() || sys.denominator.empty()) {
    VORLIX_THROW(QZException("Transfer function has no coefficients."));
  }
}
}  // namespace detail

TransferFn mult(const TransferFn& a, const TransferFn& b) {
  if (a.properties.samplingTime != b.properties.samplingTime) {
    VORLIX_THROW(QZException("Sampling times must agree."));
  }
  detail::requireCoefficients(a);
  detail::requireCoefficients(b);
  SystemProperties properties;
  properties.samplingTime = a.properties.samplingTime;
  properties.delay = a.properties.delay + b.properties.delay;
  // The signal passes b first; a Pade factor never lends its names.
  const bool aPade = a.isPade();
  const bool bPade = b.isPade();
  // With exactly one Pade operand both names come from the other one; otherwise the input name is
  // b's and the output name a's.
  properties.inputName = aPade || !bPade ? b.properties.inputName : a.properties.inputName;
  properties.outputName = !aPade || bPade ? a.properties.outputName : b.properties.outputName;
  return TransferFn(polyMult(a.numerator, b.numerator), polyMult(a.denominator, b.denominator), properties);
}

// Computes g / (1 - sign·g·h) with the fractions cleared, so sign -1 is negative feedback: g =
// 1/(s + 1) and h = 1 give 1/(s + 2). The delays of both paths are added.
TransferFn feedback(const TransferFn& g, const TransferFn& h, double sign) {
  detail::requireCoefficients(g);
  detail::requireCoefficients(h);
  std::vector<double> numerator = polyMult(g.numerator, h.denominator);
  std::vector<double> denominator =
      polyAdd(1.0, polyMult(g.denominator, h.denominator), -sign, polyMult(g.numerator, h.numerator));
  // Reached for example by g = 1, h = -1 and sign -1, where 1 + (-1) leaves no denominator.
  if (isConstPoly(denominator, 0.0)) {
    VORLIX_THROW(
        QZException("Feedback interconnection has infinite gain at all frequencies due to singular algebraic loops."));
  }
  SystemProperties properties(g.properties.samplingTime, g.properties.delay + h.properties.delay,
                              g.properties.inputName, g.properties.outputName);
  return TransferFn(numerator, denominator, properties);
}

TransferFn feedback(const TransferFn& g, const TransferFn& h) { return feedback(g, h, -1.0); }

// Multiplies n - 1 times, so the delay grows n-fold. The members are replaced only after the loop,
// so an exception from mult leaves the object unchanged. The name is cleared even for n = 1.
TransferFn& TransferFn::power(uint64_t n) {
  if (n == 0) {
    numerator = {1.0};
    denominator = {1.0};
    properties.delay = 0.0;
  } else if (n >= 2) {
    detail::requireCoefficients(*this);
    const TransferFn base(*this);
    TransferFn product(base);
    for (uint64_t i = 1; i < n; ++i) product = mult(product, base);
    numerator = std::move(product.numerator);
    denominator = std::move(product.denominator);
    properties = std::move(product.properties);
  }
  properties.name.clear();
  return *this;
}

double TransferFn::dcGain() const {
  std::vector<double> num = numerator;
  std::vector<double> den = denominator;
  // Cancel the common factors of s (z): the exactly-zero trailing coefficients.
  const auto trailingZeros = [](const std::vector<double>& p) {
    size_t count = 0;
    while (count < p.size() && p[p.size() - 1 - count] == 0.0) ++count;
    return count;
  };
  // Without this s/(s² + s) would be 0/0 at s = 0; with one common zero removed it is 1/(s + 1),
  // gain 1.
  const size_t common = std::min(trailingZeros(num), trailingZeros(den));
  num.resize(num.size() - common);
  den.resize(den.size() - common);
  // Steady state is s = 0 for a continuous system and z = 1 for a sampled one.
  const double point = properties.samplingTime == 0.0 ? 0.0 : 1.0;
  return evalPolyRatio(std::move(num), std::move(den), {point, 0.0}).real();
}

PadeCoefficients padeCoefficients(double delay, uint64_t order) {
  PadeCoefficients result;
  // A zero delay would make lead 0 below for any order above 0, and the division would yield NaN.
  if (delay == 0.0) {
    result.numerator = {1.0};
    result.denominator = {1.0};
    return result;
  }
  const uint64_t n = order;
  std::vector<double>& num = result.numerator;
  std::vector<double>& den = result.denominator;
  num.assign(n + 1, 0.0);
  den.assign(n + 1, 0.0);
  num[n] = 1.0;
  den[n] = 1.0;
  // Works up from the constant term 1, each coefficient derived from the one before; the numerator
  // differs only in alternating signs. Delay 1 and order 2 give g = 1/2, then 1/6, so the
  // denominator is {1/12, 1/2, 1}, and after division by lead {1, 6, 12} under {1, -6, 12}.
  for (uint64_t i = 0; i < n; ++i) {
    const double g = static_cast<double>(n - i) * delay / static_cast<double>(2 * n - i) / static_cast<double>(i + 1);
    den[n - 1 - i] = g * den[n - i];
    num[n - 1 - i] = -g * num[n - i];
  }
  const double lead = den[0];
  for (uint64_t i = 0; i <= n; ++i) {
    num[i] /= lead;
    den[i] /= lead;
  }
  return result;
}

TransferFn pade(const TransferFn& sys, uint64_t order) {
  SystemProperties properties = sys.properties;
  if (sys.properties.samplingTime == 0.0) {
    detail::requireCoefficients(sys);
    const PadeCoefficients coefficients = padeCoefficients(sys.properties.delay, order);
    const TransferFnPade factor(coefficients.numerator, coefficients.denominator,
                                SystemProperties(sys.properties.samplingTime, 0.0, "pade", "pade", "pade"));
    // Only the coefficients of the product are used; names and sampling time come from sys.
    const TransferFn product = mult(sys, factor);
    properties.delay = 0.0;
    return TransferFn(product.numerator, product.denominator, properties);
  }
  if (sys.properties.delay > 0.0) {
    // d whole samples of delay are the factor z^-d: the denominator gains z^d.
    const double whole = std::floor(sys.properties.delay);
    const auto samples = static_cast<size_t>(whole);
    // Leading zeros keep the lengths equal without changing the numerator's value: {0, 1} over {1,
    // -0.5} with delay 2 becomes {0, 0, 0, 1} over {1, -0.5, 0, 0}.
    std::vector<double> numerator(samples, 0.0);
    numerator.insert(numerator.end(), sys.numerator.begin(), sys.numerator.end());
    std::vector<double> denominator = sys.denominator;
    denominator.insert(denominator.end(), samples, 0.0);
    properties.delay = 0.0;
    return TransferFn(numerator, denominator, properties);
  }
  return TransferFn(sys);
}

TransferFn pade(const TransferFn& sys) {
  uint64_t order = 0;
  if (sys.properties.delay > 0.0) {
    const double wanted = std::ceil(sys.properties.delay + 3.0);
    // Delay 0.5 gives order 4, and anything above 6 gives 10. Capping before the cast keeps a huge
    // or infinite delay out of the integer conversion.
    order = wanted >= 10.0 ? 10 : static_cast<uint64_t>(wanted);
  }
  return pade(sys, order);
}

}  // namespace vorlix::control
