#include "modules/pll_advisor/pll_coefficient_search.h"

#include <array>
#include <boost/format.hpp>
#include <cmath>
#include <numbers>
#include <vector>

#include "foundation/logger.h"
#include "modules/common/frequency_grid.h"
#include "modules/pll_advisor/pll_loop_model.h"

namespace vorlix {
namespace {

constexpr double kPi = std::numbers::pi;

// One row of a demodulator bandwidth table: the rows serve target bandwidths up
// to `upper`; the bandwidth is the quadratic fit c2·w² + c1·w + c0 in the target
// w, or the previous row's fallback where the fit is not positive.
struct SearchRow {
  double upper;
  double fallback;
  double c2;
  double c1;
  double c0;
};

// Tables for the filter orders 1 to 8, rows in ascending `upper`.
const std::array<std::vector<SearchRow>, 8> kSearchTables = {{
    {{183.6999, 263.5917, 0.0, 1.421575, 0.0},
     {940.4364, 1417.387, 3.973522e-05, 1.462177, -2.136208},
     {6543.147, 10645.75, 3.268153e-05, 1.410311, 41.65317},
     {14786.27, 27049.14, 2.847526e-05, 1.389166, 288.0282},
     {37645.81, 106922.4, 7.034468e-05, -0.2434331, 15675.86},
     {51827.79, 236741.0, 0.0003156288, -19.1939, 382849.9},
     {60766.37, 471459.7, 0.001640168, -158.7185, 4057946.0},
     {65439.58, 804194.3, 0.005325029, -600.3738, 17290350.0}},
    {{559.5925, 907.1196, 0.0, 1.629959, 0.0},
     {785.2381, 1308.37, -0.001046815, 3.108542, -485.6322},
     {21632.89, 45005.39, 2.563451e-05, 1.534464, 124.1615},
     {27917.47, 63069.69, 2.661814e-05, 1.48659, 845.1678},
     {52712.13, 206215.2, 0.000116673, -3.72884, 77126.45},
     {65085.82, 415397.3, 0.0006599811, -61.07746, 1592957.0},
     {73353.68, 820332.4, 0.002841668, -344.3729, 10790310.0}},
    {{97.02669, 172.5277, 0.0, 1.763842, 0.0},
     {1892.343, 3419.477, 1.496898e-05, 1.774529, 2.246274},
     {19814.07, 44191.2, 2.45658e-05, 1.732308, 100.1325},
     {40666.35, 127279.0, 6.59961e-05, -0.03160975, 19226.06},
     {57121.05, 269019.4, 0.0002199271, -12.95668, 291045.4},
     {68008.85, 495114.6, 0.0008643345, -87.4384, 2443877.0},
     {74559.84, 815082.8, 0.002420797, -296.2948, 9449285.0}},
    {{226.2468, 433.8571, 0.0, 1.908153, 0.0},
     {1973.597, 3829.597, 6.897579e-06, 1.923558, 2.547241},
     {15281.8, 34495.38, 2.402676e-05, 1.883812, 54.45345},
     {39584.14, 127882.1, 5.69247e-05, 0.6937186, 10887.96},
     {57318.62, 276464.6, 0.0001944767, -10.53299, 240582.2},
     {69978.92, 538135.7, 0.0007899987, -80.07643, 2271344.0},
     {75952.25, 808051.6, 0.001679754, -199.9417, 6304001.0}},
    {{1696.669, 3419.528, 0.0, 2.005585, 0.0},
     {18879.82, 45647.31, 2.468903e-05, 1.942033, 91.73691},
     {41231.88, 137507.5, 5.674718e-05, 0.6692941, 13119.64},
     {60212.39, 298799.3, 0.0001825163, -10.06442, 242720.4},
     {72208.2, 533467.8, 0.0006900298, -71.97628, 2131652.0},
     {79137.99, 814829.3, 0.00134241, -162.5669, 5272774.0}},
    {{1930.149, 4083.69, 0.0, 2.105883, 0.0},
     {13800.76, 32978.78, 2.367261e-05, 2.056056, 56.09572},
     {40679.55, 138590.4, 5.002668e-05, 1.179838, 7412.908},
     {59911.08, 295525.7, 0.000161467, -8.123347, 202313.7},
     {72366.77, 515334.9, 0.0005517691, -55.41653, 1635550.0},
     {80439.26, 812038.1, 0.001155136, -139.757, 4579706.0}},
    {{149.4024, 326.9951, 0.0, 2.198296, 0.0},
     {1707.905, 3758.131, 4.241943e-05, 2.114814, 12.64076},
     {9030.626, 21348.88, 2.086162e-05, 2.182047, -53.04432},
     {24495.1, 69210.53, 4.023528e-05, 1.734058, 2508.004},
     {46656.89, 179126.4, 7.004392e-05, -0.04705043, 28641.8},
     {64131.89, 350753.7, 0.000206128, -13.06181, 340298.5},
     {81531.43, 813231.5, 0.0008695683, -100.6892, 3233496.0}},
    {{31.41637, 72.61086, 0.0, 2.306793, 0.0},
     {44.80934, 102.1465, 0.007969232, 1.6297, 13.08514},
     {519.5234, 1182.301, -4.217902e-06, 2.264001, 1.477881},
     {3148.596, 7333.593, 4.930132e-05, 2.140065, 65.00194},
     {20203.77, 56006.84, 3.096084e-05, 2.115935, 462.6885},
     {39846.28, 141930.1, 5.44043e-05, 1.075488, 12484.92},
     {63551.0, 344626.5, 0.0001575708, -7.815966, 204044.2},
     {82224.89, 808476.2, 0.0007484286, -84.73421, 2708482.0}},
}};

// The target phase margin K and the allowance L (degrees) per order 1 to 8.
struct MarginTargets {
  double k;
  double l;
};
constexpr std::array<MarginTargets, 8> kMarginTargets = {
    {{65.3, 0.15}, {63.5, 0.14}, {63.1, 0.13}, {62.7, 0.12}, {61.95, 0.11}, {61.6, 0.10}, {61.3, 0.09}, {61.1, 0.08}}};
constexpr MarginTargets kIllegalOrderTargets{68.8, 0.0};

constexpr size_t kKiIterations = 15;
constexpr size_t kWindow = 32;

bool legalOrder(int64_t order) { return order >= 1 && order <= 8; }

// Magnitude in dB and phase in degrees over a grid.
struct DbDegrees {
  std::vector<double> db;
  std::vector<double> degrees;
};

DbDegrees toDbDegrees(const MagnitudePhaseResponse& response) {
  DbDegrees result;
  result.db.reserve(response.magnitude.size());
  result.degrees.reserve(response.phase.size());
  for (const double magnitude : response.magnitude) result.db.push_back(20.0 * std::log10(magnitude));
  for (const double phase : response.phase) result.degrees.push_back(phase / kPi * 180.0);
  return result;
}

DbDegrees plantResponse(const PllLoopModel& model, const std::vector<double>& grid) {
  return toDbDegrees(factorProductResponse(model.plantFactors(), grid));
}

DbDegrees controllerResponse(const PllLoopModel& model, const std::vector<double>& grid) {
  const std::vector<std::complex<double>> values = frequencyResponse(model.controller(), grid);
  return {magnitudeDb(values), phaseDegrees(values)};
}

// The 0 dB crossing of controller (from `offset`) plus plant, as the last index
// b whose loop gain `best` is still above 0 dB. The pair follows the scan while
// it stands at index 0, so it always moves on to index 1.
struct CrossingPair {
  size_t b = 0;
  double best = 0.0;
};

void scanCrossing(const DbDegrees& controller, size_t offset, const DbDegrees& plant, size_t count,
                  CrossingPair& pair) {
  for (size_t m = 0; m < count; ++m) {
    const double a = controller.db[offset + m] + plant.db[m];
    if (pair.b == 0 || (a > 0 && a < pair.best)) {
      pair.b = m;
      pair.best = a;
    }
    if (a < 0) break;
  }
}

// The phase margin interpolated linearly in dB between b and b + 1.
double interpolatedMargin(const DbDegrees& controller, size_t offset, const DbDegrees& plant,
                          const CrossingPair& pair) {
  const size_t b = pair.b;
  const double a1 = plant.db[b + 1] + controller.db[offset + b + 1];
  const double p0 = controller.degrees[offset + b] + 180.0 + plant.degrees[b];
  const double p1 = controller.degrees[offset + b + 1] + 180.0 + plant.degrees[b + 1];
  return p0 + (p1 - p0) * pair.best / (pair.best - a1);
}

// Gain (dB) and phase (degrees) of the plant at the first and the last point of
// its grid: a controller window can hold the margin goal and the 0 dB crossing
// only when these, added to the window's ends, straddle them.
struct PlantEnds {
  double gFirst, gLast, phiFirst, phiLast;
  explicit PlantEnds(const DbDegrees& plant)
      : gFirst(plant.db.front()),
        gLast(plant.db.back()),
        phiFirst(plant.degrees.front()),
        phiLast(plant.degrees.back()) {}
};

// The ratio by which shifting the PI corner from f0 to f scales ki.
double cornerShift(double f, double f0, double fs) { return std::sin(kPi * f / fs) / std::sin(kPi * f0 / fs); }

}  // namespace

void searchPllCoefficients(PllSearchValues& values) {
  // 1. Demodulator bandwidth from the order's table.
  const std::vector<SearchRow>& table = kSearchTables[legalOrder(values.order) ? values.order - 1 : 0];
  double w = values.targetBandwidth;
  size_t row = 0;
  while (row < table.size() && !(table[row].upper >= w)) ++row;
  if (row == table.size()) {
    row = table.size() - 1;
    w = table[row].upper;
  }
  double g = w * w * table[row].c2 + w * table[row].c1 + table[row].c0;
  if (g <= 0) g = row > 0 ? table[row - 1].fallback : 10.0;
  values.demodBandwidth = 1.02 * g;
  values.kd = 0.0;

  // 2. Margin targets.
  MarginTargets targets = kIllegalOrderTargets;
  if (legalOrder(values.order)) {
    targets = kMarginTargets[values.order - 1];
  } else {
    VORLIX_LOG(warning) << "Illegal demodulator order " << values.order << ".";
    values.order = 1;
  }
  const double k = targets.k;
  const double goal = targets.k - targets.l;
  const auto order = static_cast<uint64_t>(values.order);
  const auto orderValue = static_cast<double>(values.order);

  // 3. The largest rate 14062500/2^i not above 256 times the demodulator bandwidth.
  const double x = 256.0 * values.demodBandwidth;
  uint64_t rateIndex = 0;
  if (kPllBaseRate > x) {
    rateIndex = 1;
    while (rateIndex < 7 && !(kPllBaseRate / std::ldexp(1.0, static_cast<int>(rateIndex)) <= x)) ++rateIndex;
  }
  values.rateIndex = rateIndex;
  const double fs = kPllBaseRate / std::ldexp(1.0, static_cast<int>(rateIndex));
  const auto finish = [&values, fs] { values.rate = fs; };

  // 4. Coarse scan of the plant for the phase K - 180.
  const PllLoopModel m0(1.0, 0.0, 0.0, order, values.demodBandwidth, rateIndex);
  const std::vector<double> f1 = logGrid(std::log10(values.targetBandwidth / 100.0 / orderValue),
                                         std::log10(values.demodBandwidth * 10.0 / orderValue), 128);
  const DbDegrees p1 = plantResponse(m0, f1);
  size_t j = 0;
  while (j < 128 && !(k - 180.0 > p1.degrees[j])) ++j;
  if (j < 2 || j > 124) return finish();

  // 5. Proportional gain where the plant's phase last lies above K - 180.
  const std::vector<double> f2 = linearGrid(f1[j - 2], f1[j + 1], 128);
  const MagnitudePhaseResponse plantF2 = factorProductResponse(m0.plantFactors(), f2);
  const DbDegrees p2 = toDbDegrees(plantF2);
  size_t kIndex = 127;
  while (kIndex > 0 && !(p2.degrees[kIndex] > k - 180.0)) --kIndex;
  values.kp = 1.0 / plantF2.magnitude[kIndex];
  VORLIX_LOG(debug) << "Kp search: " << values.kp << " at " << kIndex;
  double kiTrial = ((f2[kIndex] * kPi * values.kp) / fs) * 0.25;

  // 6. The plant around the crossover.
  const std::vector<double> f3 = logGrid(std::log10(f2[0]), std::log10(f2[127]), 32);
  const double s = std::log10(f3[1]) - std::log10(f3[0]);
  const PlantEnds ends(p2);

  // 7. The first corner position at which the goal and the crossing fit.
  {
    const PllLoopModel m1(values.kp, kiTrial, 0.0, order, values.demodBandwidth, rateIndex);
    const double nyquist = std::log10(fs / 2.0);
    const double upper = std::log10(f3[31]) + 3.0 > nyquist ? nyquist : std::log10(f3[31]) + 3.0;
    const std::vector<double> f4 = logGrid(std::log10(f3[0]), upper, 64);
    const DbDegrees c = controllerResponse(m1, f4);
    size_t l = 0;
    for (; l < 64; ++l) {
      if (ends.phiLast + c.degrees[l] + 180.0 <= goal && ends.phiFirst + c.degrees[l] + 180.0 >= goal &&
          ends.gLast + c.db[l] <= 0 && ends.gFirst + c.db[l] >= 0) {
        break;
      }
    }
    VORLIX_LOG(debug) << "Idx search: " << l;
    if (l > 0) kiTrial /= cornerShift(f4[l - 1], f4[0], fs);
  }

  // 8. Move the PI corner until the interpolated margin passes the goal.
  const std::vector<double> f5 = logGrid(std::log10(f3[0]), s * 255.0 + std::log10(f3[0]), 256);
  std::vector<double> v;
  for (const double f : f5) {
    if (f < fs / 2.0) v.push_back(f);
  }
  const size_t n = v.size();
  bool refine = false;
  CrossingPair winner;
  for (size_t r = 0; r < kKiIterations && n >= kWindow; ++r) {
    VORLIX_LOG(debug) << "Start Ki loop " << r << ", Kp " << values.kp << ", Kitmp " << kiTrial;
    const PllLoopModel m2(values.kp, kiTrial, 0.0, order, values.demodBandwidth, rateIndex);
    const DbDegrees c = controllerResponse(m2, v);
    bool noneBelowGoal = true;
    bool won = false;
    for (size_t l = 0; l + kWindow <= n; ++l) {
      if (ends.phiLast + c.degrees[l] + 180.0 > goal) continue;
      noneBelowGoal = false;
      if (goal > ends.phiFirst + c.degrees[l + kWindow - 1] + 180.0) continue;
      if (ends.gLast + c.db[l] > 0) continue;
      if (0 > ends.gFirst + c.db[l + kWindow - 1]) continue;
      CrossingPair pair;
      scanCrossing(c, l, p2, kWindow - 1, pair);
      if (interpolatedMargin(c, l, p2, pair) > goal) {
        if (r != 0 || l != 0) values.ki = kiTrial / cornerShift(v[l], v[0], fs);
        winner = pair;
        won = true;
        break;
      }
    }
    if (won || noneBelowGoal) {
      refine = true;
      break;
    }
    kiTrial /= cornerShift(v[n - kWindow], v[0], fs);
  }
  if (!refine) {
    // Fifteen iterations without a winner (or too few points below fs/2 to try):
    // ki stays as it was.
    VORLIX_LOG(debug) << "End of loops, Kp " << values.kp << ", Ki_i " << values.ki;
    return finish();
  }

  // 9. Refine ki on a finer grid around the crossing.
  const std::vector<double> f7 = logGrid(std::log10(f3[winner.b]) - 3.0 * s, std::log10(f3[winner.b]) + 4.0 * s, 128);
  const DbDegrees p7 = plantResponse(m0, f7);
  const PlantEnds ends7(p7);
  const PllLoopModel m4(values.kp, values.ki, 0.0, order, values.demodBandwidth, rateIndex);
  const double s7 = std::log10(f7[1]) - std::log10(f7[0]);
  const std::vector<double> f8 = logGrid(std::log10(f7[0]) - 256.0 * s7, std::log10(f7[0]) + 127.0 * s7, 384);
  const DbDegrees d = controllerResponse(m4, f8);
  size_t recorded = 256;
  CrossingPair pair;  // carried from window to window
  for (size_t w8 = 256; w8-- > 0;) {
    if (ends7.phiLast + d.degrees[w8] + 180.0 > goal) continue;
    if (goal > ends7.phiFirst + d.degrees[w8 + 127] + 180.0) continue;
    if (ends7.gLast + d.db[w8] > 0) continue;
    if (0 > ends7.gFirst + d.db[w8 + 127]) continue;
    scanCrossing(d, w8, p7, 127, pair);
    if (interpolatedMargin(d, w8, p7, pair) > goal) {
      recorded = w8;
      continue;
    }
    const double correction = cornerShift(f8[recorded], f8[256], fs);
    VORLIX_LOG(debug) << boost::format("Correcting the winning Ki by %0.4f on %d") % correction % recorded;
    values.ki /= correction;
    break;
  }
  finish();
}

}  // namespace vorlix
