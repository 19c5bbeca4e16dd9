// Operations on polynomials held as coefficient vectors, highest power first: the
// last element is the constant term. Used by the transfer functions of this library
// and by the advisors that build their own loop models.
//
// Pure functions of their arguments; any thread may call them.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace vorlix::control {

using ComplexVector = std::vector<std::complex<double>>;

// The product of two polynomials: the full convolution with len(p) + len(q) - 1
// coefficients, each accumulated in ascending index of p. An empty operand stands
// for the zero polynomial and gives an empty product.
std::vector<double> polyMult(const std::vector<double>& p, const std::vector<double>& q);
ComplexVector polyMult(const ComplexVector& p, const ComplexVector& q);

// The same product under the name the advisors' loop models use.
std::vector<double> polyMultiply(const std::vector<double>& a, const std::vector<double>& b);

namespace detail {
[[noreturn]] void throwUnequalSizes();
}  // namespace detail

// Extends the shorter vector at its front with zeros to the length of the longer
// one, so that the constant terms stay aligned.
// Throws QZException "After equalization, vectors are not same size." should the
// lengths still differ.
template <class Vector>
void eqPolySize(Vector& p, Vector& q) {
  if (p.size() < q.size()) {
    p.insert(p.begin(), q.size() - p.size(), typename Vector::value_type{});
  } else if (q.size() < p.size()) {
    q.insert(q.begin(), p.size() - q.size(), typename Vector::value_type{});
  }
  if (p.size() != q.size()) detail::throwUnequalSizes();
}

// a·p + b·q after aligning the constant terms of p and q.
std::vector<double> polyAdd(double a, std::vector<double> p, double b, std::vector<double> q);
ComplexVector polyAdd(double a, ComplexVector p, double b, ComplexVector q);

// True when every coefficient lies within 2^-52 of x; true for an empty vector.
bool isConstPoly(std::vector<double> p, double x);

// Removes the exactly-zero coefficients at the front; returns the length before
// the call minus 1 (-1 for an empty vector).
int64_t trimLeadingZeros(std::vector<double>& p);

// All complex roots, in the root finder's order (roots at the origin first, a
// conjugate pair one after the other). Exactly-zero leading coefficients are
// dropped first; a constant or empty polynomial has none. A polynomial of degree
// above 100 is refused by the root finder (one error log record) and gives none;
// when the finder gives up early only the roots found so far are returned.
ComplexVector roots(const std::vector<double>& poly);

// Stores roots(poly) into `rootsOut` and returns the coefficient that multiplies
// the highest power of the found roots' product: the first non-zero coefficient
// when every root was found. An empty poly gives NaN and leaves rootsOut as it is.
double rootsAndGain(const std::vector<double>& poly, ComplexVector& rootsOut);

// Real and imaginary part of each element, in order.
std::vector<double> realParts(const ComplexVector& values);
std::vector<double> imagParts(const ComplexVector& values);

}  // namespace vorlix::control
