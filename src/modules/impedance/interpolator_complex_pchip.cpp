#include "modules/impedance/interpolator_complex_pchip.h"

#include <cmath>
#include <cstddef>

#include "foundation/qz_exception.h"
#include "modules/impedance/complex_division.h"

namespace vorlix {
namespace {

using Complex = std::complex<double>;

// Zero only when both parts are exactly zero; NaN counts as non-zero.
bool isZero(Complex z) { return z.real() == 0.0 && z.imag() == 0.0; }

// Direction of z in the complex plane, or 0 for a modulus of 2^-52 or less.
Complex direction(Complex z) {
  const double modulus = std::abs(z);
  return modulus > 0x1p-52 ? z / modulus : Complex(0.0, 0.0);
}

// Exact equality of both parts; a NaN part never equals.
bool sameDirection(Complex a, Complex b) { return a.real() == b.real() && a.imag() == b.imag(); }

// Shape-preserving three-point slope at an end point: a and D0 belong to the end
// interval, b and D1 to its neighbour.
Complex endSlope(double a, double b, Complex d0, Complex d1) {
  Complex e = ((2.0 * a + b) * d0 - a * d1) / (a + b);
  const Complex sign0 = direction(d0);
  if (!sameDirection(direction(e), sign0)) {
    return Complex(0.0, 0.0);
  }
  if (!sameDirection(sign0, direction(d1)) && std::abs(e) > std::abs(3.0 * d0)) {
    e = 3.0 * d0;
  }
  return e;
}

}  // namespace

template <class X, class Y>
void InterpolatorComplexPchip<X, Y>::init(const std::vector<X>& x, const std::vector<Y>& y) {
  const size_t n = x.size();
  if (n < 2) {
    return;
  }
  if (y.size() < n) {
    VORLIX_THROW(QZException("Interpolation needs a value for every abscissa."));
  }
  c3_.assign(n - 1, Y());
  c2_.assign(n - 1, Y());
  d_.assign(n, Y());

  std::vector<X> h(n - 1);
  std::vector<Y> delta(n - 1);
  for (size_t k = 0; k + 1 < n; ++k) {
    h[k] = x[k + 1] - x[k];
    delta[k] = (y[k + 1] - y[k]) / h[k];
  }

  if (n >= 3) {
    // Weighted harmonic mean of the neighbouring secants (Fritsch and Butland);
    // a zero secant leaves the slope at 0.
    for (size_t i = 1; i + 1 < n; ++i) {
      if (isZero(delta[i - 1]) || isZero(delta[i])) {
        continue;
      }
      const X h0 = h[i - 1];
      const X h1 = h[i];
      const Y sum = smithDivide(Y(2.0 * h0 + h1), delta[i]) + smithDivide(Y(h0 + 2.0 * h1), delta[i - 1]);
      d_[i] = smithDivide(Y(3.0 * (h0 + h1)), sum);
    }
    d_[0] = endSlope(h[0], h[1], delta[0], delta[1]);
    d_[n - 1] = endSlope(h[n - 2], h[n - 3], delta[n - 2], delta[n - 3]);
  }

  for (size_t k = 0; k + 1 < n; ++k) {
    c2_[k] = (3.0 * delta[k] - 2.0 * d_[k] - d_[k + 1]) / h[k];
    c3_[k] = (d_[k] - 2.0 * delta[k] + d_[k + 1]) / (h[k] * h[k]);
  }
}

template <class X, class Y>
Y InterpolatorComplexPchip<X, Y>::interpolate(const std::vector<X>& x, const std::vector<Y>& y, uint64_t i, X q) {
  if (c3_.empty()) {
    init(x, y);
  }
  const size_t k = static_cast<size_t>(i - 1);
  const X t = q - x[k];
  return y[k] + t * (d_[k] + t * (c2_[k] + t * c3_[k]));
}

template class InterpolatorComplexBase<double, std::complex<double>>;
template class InterpolatorComplexPchip<double, std::complex<double>>;

}  // namespace vorlix
