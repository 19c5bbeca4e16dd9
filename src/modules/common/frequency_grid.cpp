#include "modules/common/frequency_grid.h"

#include <cmath>

namespace vorlix {

std::vector<double> logGrid(double a, double b, size_t n) {
  std::vector<double> grid = linearGrid(a, b, n);
  for (double& value : grid) value = std::pow(10.0, value);
  return grid;
}

std::vector<double> linearGrid(double a, double b, size_t n) {
  std::vector<double> grid;
  if (n == 0) return grid;
  grid.reserve(n);
  // With one point there is no step: (b - a)/0 would make it NaN or infinite.
  const double step = n > 1 ? (b - a) / static_cast<double>(n - 1) : 0.0;
  for (size_t i = 0; i < n; ++i) grid.push_back(static_cast<double>(i) * step + a);
  return grid;
}

}  // namespace vorlix
