// Point-wise fills of a compensation trace from the columns of a sweep. The
// trace's length is set already; a point without a column value (a column
// shorter than the trace) becomes NaN + NaN i, so no fill reads past a column.
#pragma once

#include <vector>

#include "modules/impedance/calib_traces.h"

namespace vorlix {

// trace[k] = re[k] + i im[k].
void assignComplex(CalibComplexList& trace, const std::vector<double>& re, const std::vector<double>& im);

// trace[k] = a / (x[k] + i y[k]) by Smith's method; NaN + NaN i where x[k] or
// y[k] is not a number or the divisor is zero.
void assignQuotient(CalibComplexList& trace, double a, const std::vector<double>& x, const std::vector<double>& y);

}  // namespace vorlix
