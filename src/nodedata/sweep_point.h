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

// One sweep point as the sweeper describes it when it writes the point. The
// wave's columns take bandwidth to nexttimestamp; tc, tcmeas and settling are NaN
// and settimestamp 0 where the sweeper has no such value.
struct SweepPointInfo {
  // The demodulator bandwidth used at the point.
  double bandwidth = 0.0;
  double tc = 0.0;
  double tcmeas = 0.0;
  double settling = 0.0;
  // When the point's grid value was set.
  uint64_t settimestamp = 0;
  // From when the point's samples counted; also the timestamp of its chunk.
  uint64_t nexttimestamp = 0;
  // Seconds per tick of the node's device, given to a node when it is made.
  double timeBase = 0.0;
  double gridValue = 0.0;
  // The wave's timestamp: the last sample taken for the point.
  uint64_t timestamp = 0;
  // Points of the sweep, and this point's index among them.
  uint64_t sampleCount = 0;
  uint64_t gridIndex = 0;
  // The sweep order and the bandwidth mode (2 automatic), kept in the wave header.
  uint64_t scan = 0;
  int32_t bandwidthControl = 0;
  // The node's samples have a phase (demodulator or impedance samples).
  bool hasPhase = false;
  bool sincFilter = false;
  bool phaseUnwrap = false;
};

}  // namespace vorlix
