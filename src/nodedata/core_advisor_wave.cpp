/*
 * Builds an advisor curve as named columns and hands them out by reference, falling back on one
 * dummy column for unknown names.
 */
#include "nodedata/core_advisor_wave.h"

#include <limits>

#include "foundation/qz_exception.h"
#include "nodedata/wave_columns.h"

namespace vorlix {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

CoreAdvisorWave::CoreAdvisorWave() : doubleColumns_{{"grid", {}}, {"x", {}}, {"y", {}}} {}

CoreAdvisorWave::CoreAdvisorWave(uint8_t type, uint8_t flagsIn, const std::vector<double>& grid,
                                 const std::vector<double>& x, const std::vector<double>& y)
    : samplecount(grid.size()), flags(flagsIn), sampleformat(type) {
  // Both curves are checked against the grid before any column is copied; three empty vectors
  // pass.
  if (x.size() != grid.size() || y.size() != grid.size()) {
    VORLIX_THROW(QZAPIException("Illegal size of vectors in CoreAdvisorWave."));
  }
  doubleColumns_ = {{"grid", grid}, {"x", x}, {"y", y}};
}

std::vector<double>& CoreAdvisorWave::getSignal(const std::string& name) {
  return detail::findColumn(doubleColumns_, name, dummyDouble_, samplecount, kNaN);
}

const std::vector<double>& CoreAdvisorWave::getSignal(const std::string& name) const {
  // The dummy is mutable so that this const overload can use it too; lookups of different unknown
  // names share that one vector.
  return detail::findColumn(doubleColumns_, name, dummyDouble_, samplecount, kNaN);
}

}  // namespace vorlix
