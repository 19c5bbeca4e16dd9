// Follows the trigger bits of an AWG that drives a general sweep: each rising
// edge of the trigger bits means the AWG has set the next point of the
// measurement order, and when the grid is the AWG's own trigger counter (bits 18
// to 31 of the trigger bits) the points it counted past without an edge are
// marked as passed over. detail::GeneralSweeper feeds it the trigger bits of the
// polled samples. Module thread only.
#pragma once

#include <cstdint>
#include <vector>

namespace vorlix::detail {

// One polled sample's timestamp (ticks) and trigger bits.
struct TriggerSample {
  uint64_t timestamp = 0;
  uint32_t bits = 0;
};

// The plan and progress lists that the tracking reads and writes, indexed by grid
// index (measureOrder gives the order of measurement).
struct AwgTrackedPlan {
  const std::vector<uint64_t>& measureOrder;
  const std::vector<double>& settlingTime;  // s
  std::vector<uint64_t>& setTimestamp;
  std::vector<uint64_t>& validFrom;
  std::vector<bool>& skipped;
  uint64_t& pointsSet;
};

class AwgSweepTracker {
 public:
  // mask selects the trigger bits of the AWG; counterIsGrid when the grid node is
  // the AWG's trigger counter.
  AwgSweepTracker(uint32_t mask, bool counterIsGrid) noexcept : mask_(mask), counterIsGrid_(counterIsGrid) {}

  // Handles the samples of one event, oldest first; samples no newer than the
  // last handled one are ignored. Each rising edge sets the next point: its set
  // timestamp, and its valid-from timestamp its settling time (in ticks of
  // timeBase seconds, rounded up) later. Returns whether a point was set. Throws
  // std::out_of_range when the plan lists are shorter than the measurement order
  // says.
  bool track(const std::vector<TriggerSample>& samples, double timeBase, AwgTrackedPlan plan);

  // Forgets the edges seen (a new sweep or its restart): the first sample of the
  // new run with the trigger set is an edge.
  void reset() noexcept {
    lastBits_ = 0;
    lastTimestamp_ = 0;
  }

  uint64_t lastTimestamp() const noexcept { return lastTimestamp_; }

 private:
  uint32_t mask_;
  bool counterIsGrid_;
  uint32_t lastBits_ = 0;
  uint64_t lastTimestamp_ = 0;
};

}  // namespace vorlix::detail
