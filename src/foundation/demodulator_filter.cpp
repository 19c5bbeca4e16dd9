/*
 * Turns the time constant of a low-pass filter cascade into a bandwidth and back, and estimates
 * its settling time, from tables held per filter order. The constructor takes any order unchecked.
 * Each table lookup first goes through checkedOrder, so an illegal order is reported at the first
 * calculation.
 */
#include "foundation/demodulator_filter.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kSmallest = 1e-15;

constexpr std::array<double, 9> k3dBFactors = {
    1,
    1,
    0.643594252905583,
    0.509824528533959,
    0.434979442046082,
    0.385614256734674,
    0.349945779099238,
    0.322629065141088,
    0.300845030979835,
};

constexpr std::array<double, 9> kNebwFactors = {
    1,
    1.570796326794897,
    0.785398163397448,
    0.589048622548086,
    0.490873852123405,
    0.429512264413489,
    0.386562922927733,
    0.354349660176354,
    0.329039104803442,
};

// Settling times in time constants until the error is e^-v, for v on the grid.
constexpr std::array<double, 8> kSettlingGrid = {0.5, 1, 2, 4, 8, 16, 20, 30};
// One row per order from 1 to 8, one column per grid value. Row 1 equals the grid, since a single
// stage decays as e^-t and needs v time constants to reach e^-v.
constexpr std::array<std::array<double, 8>, 8> kSettlingTable = {{
    {0.5, 1, 2, 4, 8, 16, 20, 30},
    {1.358, 2.147, 3.505, 5.937, 10.44, 19, 23.19, 33.5},
    {2.261, 3.259, 4.878, 7.631, 12.52, 21.54, 25.89, 36.58},
    {3.182, 4.352, 6.187, 9.208, 14.43, 23.85, 28.35, 39.31},
    {4.114, 5.434, 7.457, 10.71, 16.23, 26.02, 30.65, 41.7},
    {5.054, 6.509, 8.698, 12.17, 17.95, 28.08, 32.83, 44.34},
    {5.999, 7.576, 9.919, 13.58, 19.62, 30.05, 34.92, 46.77},
    {6.948, 8.639, 11.12, 14.97, 21.24, 31.97, 36.95, 48.85},
}};

// The check has to come before the cast, as a negative order would turn into a huge index.
size_t checkedOrder(int64_t order) {
  if (!DemodulatorFilter(order).hasLegalOrder()) VORLIX_THROW(QZAPIException("Illegal order for demodulator."));
  return static_cast<size_t>(order);
}

}  // namespace

double DemodulatorFilter::factor3dB() const { return k3dBFactors[checkedOrder(order_)]; }

double DemodulatorFilter::factorNEBW() const { return kNebwFactors[checkedOrder(order_)]; }

double DemodulatorFilter::timeConstantToBandwidth3dB(double x) const {
  return factor3dB() / (2 * kPi * std::max(x, kSmallest));
}

double DemodulatorFilter::timeConstantToBandwidthNEBW(double x) const {
  return factorNEBW() / (2 * kPi * std::max(x, kSmallest));
}

double DemodulatorFilter::convert3dBToNEBW(double bandwidth3dB) const {
  return bandwidth3dB * factorNEBW() / factor3dB();
}

double DemodulatorFilter::settlingTimeFactor(double remainingError) const {
  const size_t order = checkedOrder(order_);
  const auto& row = kSettlingTable[order == 0 ? 0 : order - 1];
  const double v = -std::log(std::max(remainingError, kSmallest));
  // Finds the first grid point strictly above v. Past either end of the grid the outermost column
  // is returned, with no extrapolation.
  const auto found = std::upper_bound(kSettlingGrid.begin(), kSettlingGrid.end(), v);
  if (found == kSettlingGrid.end()) return row.back();
  if (found == kSettlingGrid.begin()) return row.front();
  const size_t j = static_cast<size_t>(found - kSettlingGrid.begin());
  // Weight of the lower grid point. Order 4 with error 0.001 gives v = 6.908, between 4 and 8, so
  // c = 0.273 and the result is 14.43 - 5.222 * 0.273 = 13.004.
  const double c = (v - kSettlingGrid[j]) / (kSettlingGrid[j - 1] - kSettlingGrid[j]);
  return row[j] + (row[j - 1] - row[j]) * c;
}

}  // namespace vorlix
