/*
 * Fills each point of a trace that already has its length from two columns, directly or as a
 * quotient, with NaN where either column has ended.
 */
#include "modules/impedance/calib_trace_fill.h"

#include <limits>

#include "modules/impedance/complex_division.h"

namespace vorlix {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

void assignComplex(CalibComplexList& trace, const std::vector<double>& re, const std::vector<double>& im) {
  for (size_t k = 0; k < trace.size(); ++k) {
    // Both columns must reach k: with lengths 2 and 3, a trace of 3 gets NaN at k = 2.
    trace[k] = k < re.size() && k < im.size() ? std::complex<double>(re[k], im[k]) : std::complex<double>(kNaN, kNaN);
  }
}

void assignQuotient(CalibComplexList& trace, double a, const std::vector<double>& x, const std::vector<double>& y) {
  for (size_t k = 0; k < trace.size(); ++k) {
    trace[k] = k < x.size() && k < y.size() ? smithDivide(a, std::complex<double>(x[k], y[k]))
                                            : std::complex<double>(kNaN, kNaN);
  }
}

}  // namespace vorlix
