// A derivative-free minimiser: the Nelder-Mead simplex search with fixed
// coefficients (reflection 1, expansion 2, inside contraction 0.5, shrink 0.5),
// a start simplex of 5 % steps, a convergence test on how far the simplex still
// moves, an iteration limit and an optional progress report.
//
// Runs entirely on the calling thread and shares nothing.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace vorlix {

namespace detail {
// Logs at warning level that the search stopped at its iteration limit.
void logIterationLimit();
}  // namespace detail

// Minimises cost(x) from the start vector x0 and returns a copy of the best vertex.
//
// - cost: called as cost(const std::vector<double>&) -> double through the
//   minimiser's own copy, which is destroyed when minimize returns or throws.
// - simplex: n + 1 vertices of n coordinates; when empty, vertex i is x0 with
//   coordinate i grown by 5 % and vertex n is x0 (so a coordinate of 0 stays 0).
// - The search stops when the summed movement of the vertices, per coordinate, falls
//   below the tolerance, or after maxIterations iterations with a warning
//   "Iteration limit achieves, result may not be optimal.".
// - progress, when set, receives values from 0 rising towards 1 (never above) as the
//   movement approaches n·tolerance on a logarithmic scale.
// Every vertex is evaluated again in each iteration. Exceptions of the cost or of the
// callback pass through unchanged. An empty x0 gives an empty result at once.
template <class F>
std::vector<double> minimize(F cost, std::vector<double> x0, double tolerance,
                             std::vector<std::vector<double>> simplex, uint64_t maxIterations,
                             std::function<void(double)> progress) {
  const size_t n = x0.size();
  if (n == 0) return {};

  std::vector<double> previousSum(n, 0.0);
  if (simplex.empty()) {
    simplex.assign(n + 1, x0);
    for (size_t i = 0; i < n; ++i) simplex[i][i] = x0[i] + x0[i] / 20.0;
    for (size_t j = 0; j < n; ++j) previousSum[j] = static_cast<double>(n + 1) * x0[j];
  }

  std::vector<double> costs(n + 1, 0.0);
  std::vector<double> currentSum(n, 0.0);
  std::vector<double> centroid(n, 0.0);
  std::vector<double> reflected(n, 0.0);
  std::vector<double> trial(n, 0.0);
  double referenceChange = 0.0;
  double lowestChange = 0.0;
  const double logTolerance = std::log(static_cast<double>(n) * tolerance);
  size_t best = 0;
  bool converged = false;

  for (uint64_t k = 0; k < maxIterations; ++k) {
    for (size_t i = 0; i <= n; ++i) costs[i] = cost(simplex[i]);

    best = 0;
    size_t worst = 0;
    for (size_t i = 1; i <= n; ++i) {
      if (costs[i] < costs[best]) best = i;
      if (costs[i] > costs[worst]) worst = i;
    }
    size_t second = best;
    for (size_t j = 0; j <= n; ++j) {
      if (costs[worst] > costs[j] && costs[j] > costs[second]) second = j;
    }

    double change = 0.0;
    for (size_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (size_t i = 0; i <= n; ++i) sum += simplex[i][j];
      currentSum[j] = sum;
      centroid[j] = (sum - simplex[worst][j]) / static_cast<double>(n);
      change += std::abs(previousSum[j] - sum);
    }

    if (progress) {
      if (referenceChange == 0.0) {
        referenceChange = change;
        lowestChange = change;
      }
      if (!(change > lowestChange)) {
        double value = 1.0 - (std::log(change) - logTolerance) / (std::log(referenceChange) - logTolerance);
        // A change of 0 means the simplex stands still: report completion.
        if (!(value <= 1.0)) value = 1.0;
        progress(value);
        lowestChange = change;
      }
    }

    if (tolerance > change / static_cast<double>(n)) {
      converged = true;
      break;
    }
    std::swap(previousSum, currentSum);

    std::vector<double>& w = simplex[worst];
    for (size_t j = 0; j < n; ++j) reflected[j] = 2.0 * centroid[j] - w[j];
    const double reflectedCost = cost(reflected);

    if (costs[best] <= reflectedCost && reflectedCost <= costs[second]) {
      w = reflected;
    } else if (reflectedCost < costs[best]) {
      for (size_t j = 0; j < n; ++j) trial[j] = 2.0 * reflected[j] - centroid[j];
      const double expandedCost = cost(trial);
      w = expandedCost < reflectedCost ? trial : reflected;
    } else if (reflectedCost > costs[second]) {
      for (size_t j = 0; j < n; ++j) trial[j] = centroid[j] + 0.5 * (w[j] - centroid[j]);
      const double contractedCost = cost(trial);
      if (contractedCost < costs[worst]) {
        w = trial;
      } else {
        for (size_t i = 0; i <= n; ++i) {
          if (i == best) continue;
          for (size_t j = 0; j < n; ++j) simplex[i][j] = simplex[best][j] + 0.5 * (simplex[i][j] - simplex[best][j]);
        }
      }
    }
    // A reflected cost that is not a number satisfies none of the tests: the simplex
    // stays as it is.
  }

  if (!converged) detail::logIterationLimit();
  return simplex[best];
}

}  // namespace vorlix
