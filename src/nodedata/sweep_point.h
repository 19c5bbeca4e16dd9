// What the sweeper hands to CoreSweeperWave::writePoint for one sweep point.
#pragma once

#include <array>
#include <cstdint>
#include <variant>

#include "nodedata/sample_statistics.h"

namespace vorlix {

// The statistics of one sweep point, one of five kinds by index: 0 and 3 one
// accumulator of a single value, 1 demodulator statistics, 2 four accumulators
// (x, y, r, phase), 4 impedance statistics.
struct SweepPointStatistics
    : std::variant<RunningStatistics, SampleStatistics<CoreDemodSample>, std::array<RunningStatistics, 4>,
                   RunningStatistics, SampleStatistics<CoreImpedanceSample>> {
  using variant::variant;
};

struct SweepPointInfo {
  double bandwidth = 0.0;
  double tc = 0.0;
  double tcmeas = 0.0;
  double settling = 0.0;
  uint64_t settimestamp = 0;
  uint64_t nexttimestamp = 0;
};

}  // namespace vorlix
