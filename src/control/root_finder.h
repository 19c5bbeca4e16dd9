// All complex roots of a polynomial with real coefficients, by the Jenkins-Traub
// three-stage method for real polynomials, in double precision.
//
// Works on fixed-size storage on the caller's stack: no heap allocation except the
// one log record of a refusal. Keeps no state; any thread may call it. Never throws.
#pragma once

namespace vorlix::control {

// The highest degree accepted.
inline constexpr int kMaxDegree = 100;

// coefficients: degree + 1 values, coefficients[0] multiplies z^degree and
// coefficients[degree] is the constant term.
// degree: in, the degree; out, the number of roots stored in realParts[0..] and
// imagParts[0..] (each must hold `degree` entries; later entries are not written).
// The roots are not sorted: roots at the origin come first, then the roots in the
// order they are found, a conjugate pair (positive imaginary part first) or a real
// pair of the final quadratic (smaller magnitude first) one after the other.
//
// Refusals, each with one diagnostic log record:
// - degree above 100: degree becomes -1 (error record), nothing is written;
// - coefficients[0] exactly 0: degree becomes 0 (warning record), nothing is written;
// - 20 failed shifts for the remaining polynomial of degree N: degree becomes
//   degree - N, the roots found before stay (warning record).
// A negative degree is not a polynomial: it becomes -1 and nothing is read.
void findPolynomialRoots(const double* coefficients, int& degree, double* realParts, double* imagParts);

}  // namespace vorlix::control
