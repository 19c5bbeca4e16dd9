/*
 * Implements the coefficient-vector arithmetic and the bridge to the numeric root finder. The real
 * and complex overloads of product and sum share two templates, so both element types follow the
 * same index arithmetic. Root finding strips leading zeros from a copy, hands raw arrays to
 * findPolynomialRoots and packs as many roots as the count it leaves behind. rootsAndGain then
 * uses the number of roots to locate its coefficient.
 */
#include "control/polynomial.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "control/root_finder.h"
#include "foundation/qz_exception.h"

namespace vorlix::control {

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

template <class T>
std::vector<T> convolve(const std::vector<T>& p, const std::vector<T>& q) {
  // With two empty operands the unsigned size below would wrap around, and so would p.size() - 1
  // for an empty p.
  if (p.empty() || q.empty()) return {};
  std::vector<T> result(p.size() + q.size() - 1, T{});
  for (size_t i = 0; i < result.size(); ++i) {
    // j runs over the indices valid in both: 0 <= j < len(p) and 0 <= i - j < len(q).
    const size_t first = i + 1 > q.size() ? i + 1 - q.size() : 0;
    // For {1, 2, 3} times {4, 5} at i = 2, first is 1 and last is 2, giving 2·5 + 3·4 = 22.
    const size_t last = i < p.size() - 1 ? i : p.size() - 1;
    for (size_t j = first; j <= last; ++j) result[i] += p[j] * q[i - j];
  }
  return result;
}

template <class T>
std::vector<T> linearCombination(double a, std::vector<T> p, double b, std::vector<T> q) {
  // Padding changes the by-value copies; afterwards one index addresses the same power in both.
  eqPolySize(p, q);
  for (size_t i = 0; i < p.size(); ++i) p[i] = a * p[i] + b * q[i];
  return p;
}

}  // namespace

namespace detail {
void throwUnequalSizes() { VORLIX_THROW(QZException("After equalization, vectors are not same size.")); }
}  // namespace detail

std::vector<double> polyMult(const std::vector<double>& p, const std::vector<double>& q) { return convolve(p, q); }

ComplexVector polyMult(const ComplexVector& p, const ComplexVector& q) { return convolve(p, q); }

std::vector<double> polyMultiply(const std::vector<double>& a, const std::vector<double>& b) { return convolve(a, b); }

std::vector<double> polyAdd(double a, std::vector<double> p, double b, std::vector<double> q) {
  return linearCombination(a, std::move(p), b, std::move(q));
}

ComplexVector polyAdd(double a, ComplexVector p, double b, ComplexVector q) {
  return linearCombination(a, std::move(p), b, std::move(q));
}

bool isConstPoly(std::vector<double> p, double x) {
  for (double value : p) {
    // The negated comparison makes a NaN coefficient fail the test.
    if (!(std::abs(value - x) <= kEpsilon)) return false;
  }
  return true;
}

int64_t trimLeadingZeros(std::vector<double>& p) {
  // Casting before the subtraction lets an empty vector give -1 instead of a wrapped unsigned
  // value.
  const int64_t before = static_cast<int64_t>(p.size()) - 1;
  size_t zeros = 0;
  while (zeros < p.size() && p[zeros] == 0.0) ++zeros;
  p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(zeros));
  return before;
}

ComplexVector roots(const std::vector<double>& poly) {
  std::vector<double> coefficients = poly;
  trimLeadingZeros(coefficients);
  if (coefficients.size() <= 1) return {};
  const size_t degree = coefficients.size() - 1;
  // Above the finder's limit nothing is sized: it refuses before touching the arrays.
  const size_t slots = degree > static_cast<size_t>(kMaxDegree) ? 0 : degree;
  std::vector<double> re(slots, 0.0);
  std::vector<double> im(slots, 0.0);
  // In and out parameter: the degree goes in, the number of roots found comes out, or -1 on
  // refusal. Clamping keeps a huge degree from narrowing to an acceptable int.
  int count = static_cast<int>(std::min<size_t>(degree, std::numeric_limits<int>::max()));
  findPolynomialRoots(coefficients.data(), count, re.data(), im.data());
  ComplexVector result;
  if (count <= 0) return result;
  result.reserve(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) result.emplace_back(re[static_cast<size_t>(k)], im[static_cast<size_t>(k)]);
  return result;
}

double rootsAndGain(const std::vector<double>& poly, ComplexVector& rootsOut) {
  if (poly.empty()) return std::numeric_limits<double>::quiet_NaN();
  rootsOut = roots(poly);
  // Counting back from the constant term skips leading zeros: {0, 2, 2} has one root, so the index
  // is 3 - 1 - 1 = 1.
  return poly[poly.size() - 1 - rootsOut.size()];
}

std::vector<double> realParts(const ComplexVector& values) {
  std::vector<double> result;
  result.reserve(values.size());
  for (const auto& value : values) result.push_back(value.real());
  return result;
}

std::vector<double> imagParts(const ComplexVector& values) {
  std::vector<double> result;
  result.reserve(values.size());
  for (const auto& value : values) result.push_back(value.imag());
  return result;
}

}  // namespace vorlix::control
