// Frequency grids of the advisors' responses: evenly spaced in the decimal
// logarithm or linearly. The step is computed once and multiplied by the index,
// so the n-th point does not drift with the number of points before it.
//
// Pure functions; any thread may call them; they throw only what allocation throws.
#pragma once

#include <cstddef>
#include <vector>

namespace vorlix {

// n values 10^(a + i·(b − a)/(n − 1)), i = 0 .. n − 1; a and b are decimal
// logarithms of the first and the last value. One point is 10^a; none for n = 0.
std::vector<double> logGrid(double a, double b, size_t n);

// n values i·((b − a)/(n − 1)) + a, i = 0 .. n − 1. One point is a; none for n = 0.
std::vector<double> linearGrid(double a, double b, size_t n);

}  // namespace vorlix
