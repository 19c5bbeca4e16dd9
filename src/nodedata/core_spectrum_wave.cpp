/*
 * Builds and resizes the named columns of one spectrum so that their length follows samplecount,
 * and looks them up by name with a dummy column as the fallback.
 */
#include "nodedata/core_spectrum_wave.h"

#include <limits>

#include "foundation/qz_exception.h"
#include "nodedata/wave_columns.h"

namespace vorlix {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

CoreSpectrumWave::CoreSpectrumWave(uint8_t type, uint64_t n) {
  if (type != 1) VORLIX_THROW(QZAPIException("Unknown type for spectrum wave."));
  samplecount = n;
  sampleformat = 1;
  for (const char* name : {"grid", "filter", "x", "y", "r"}) doubleColumns_.try_emplace(name, n, kNaN);
}

void CoreSpectrumWave::setSampleCount(uint64_t n) {
  samplecount = n;
  // Dropped rows are not remembered: going from 4 rows to 2 and then to 6 leaves rows 2 to 5 NaN.
  for (auto& column : doubleColumns_) column.second.resize(n, kNaN);
  for (auto& column : integerColumns_) column.second.resize(n, 0);
}

std::vector<double>& CoreSpectrumWave::getSignal(const std::string& name) {
  return detail::findColumn(doubleColumns_, name, dummyDouble_, samplecount, kNaN);
}

const std::vector<double>& CoreSpectrumWave::getSignal(const std::string& name) const {
  return detail::findColumn(doubleColumns_, name, dummyDouble_, samplecount, kNaN);
}

}  // namespace vorlix
