// Piecewise cubic Hermite interpolation of complex values over a real abscissa,
// with monotone (PCHIP) slopes carried over to complex numbers: the slopes come
// from complex arithmetic on the secants, not from the real and imaginary parts
// apart. Used over the frequency grid of impedance calibration traces.
//
// An interpolator keeps only its coefficients; every call is given the points.
// It may build itself inside interpolate(), so one instance serves one thread at
// a time. Copies and moves carry the coefficients.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace vorlix {

template <class X, class Y>
class InterpolatorComplexBase {
 public:
  virtual ~InterpolatorComplexBase() = default;

  // The value at q of the piece from point i - 1 to point i.
  virtual Y interpolate(const std::vector<X>& x, const std::vector<Y>& y, uint64_t i, X q) = 0;

 protected:
  InterpolatorComplexBase() = default;
  InterpolatorComplexBase(const InterpolatorComplexBase&) = default;
  InterpolatorComplexBase(InterpolatorComplexBase&&) noexcept = default;
  InterpolatorComplexBase& operator=(const InterpolatorComplexBase&) = default;
  InterpolatorComplexBase& operator=(InterpolatorComplexBase&&) noexcept = default;
};

template <class X, class Y>
class InterpolatorComplexPchip : public InterpolatorComplexBase<X, Y> {
 public:
  // Builds the coefficients from the points: x strictly increasing (equal
  // neighbours give infinite or NaN coefficients), y at least as long as x. With
  // fewer than two points the coefficients stay empty. Every build starts from
  // zero slopes, so a rebuild over other points keeps nothing of the last one.
  // Throws QZException when y is shorter than x.
  void init(const std::vector<X>& x, const std::vector<Y>& y);

  // Evaluates the cubic of the interval from point i - 1 to point i at q,
  // building the coefficients from x and y first when there are none. No search
  // and no check: the caller passes 1 <= i <= n - 1 for the n points it built
  // with, normally the interval holding q; a q outside it extends that cubic.
  Y interpolate(const std::vector<X>& x, const std::vector<Y>& y, uint64_t i, X q) override;

  // Coefficients per interval (n - 1 each) and slopes per point (n).
  const std::vector<Y>& cubic() const noexcept { return c3_; }
  const std::vector<Y>& quadratic() const noexcept { return c2_; }
  const std::vector<Y>& slopes() const noexcept { return d_; }

 private:
  std::vector<Y> c3_;
  std::vector<Y> c2_;
  std::vector<Y> d_;
};

extern template class InterpolatorComplexBase<double, std::complex<double>>;
extern template class InterpolatorComplexPchip<double, std::complex<double>>;

}  // namespace vorlix
