// Gap detection of equisampled streams: learns the sample spacing, detects lost
// samples and rate changes across and inside events, and lists the timestamps
// of the samples that fill a gap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "nodedata/continuous_time.h"

namespace vorlix {

// The timestamps of an event's elements, read in place: the first eight bytes of
// each element, `stride` bytes apart.
class TimestampSpan {
 public:
  TimestampSpan(const uint8_t* first, size_t stride, size_t count) : first_(first), stride_(stride), count_(count) {}
  explicit TimestampSpan(const std::vector<uint64_t>& timestamps)
      : TimestampSpan(reinterpret_cast<const uint8_t*>(timestamps.data()), sizeof(uint64_t), timestamps.size()) {}

  size_t size() const noexcept { return count_; }
  uint64_t operator[](size_t i) const noexcept {
    uint64_t value;
    std::memcpy(&value, first_ + i * stride_, sizeof(value));
    return value;
  }

 private:
  const uint8_t* first_;
  size_t stride_;
  size_t count_;
};

class GapDetector {
 public:
  // At most this many spacings of one gap are filled (9,999 samples).
  static constexpr uint64_t kMaxFillSpacings = 10000;
  // One event adds at most kMaxFillSpacings - 1 fill samples, or this many per
  // sample of the event when that is more: a chunk that has lost data fills every
  // gap of its later events, and a few samples with large gaps between them must
  // not grow it without bound.
  static constexpr uint64_t kFillsPerEventSample = 4;
  // Tolerated deviation of a spacing from mindelta, between and inside events.
  static constexpr uint64_t kToleranceBetweenEvents = 15;
  static constexpr uint64_t kToleranceInsideEvent = 16;

  uint64_t lastTimestamp = 0;     // last timestamp of the previous event
  bool hasLastTimestamp = false;

  void clear() noexcept {
    lastTimestamp = 0;
    hasLastTimestamp = false;
  }

  // The most fill samples an event of `samples` samples may add.
  static uint64_t maxFillsPerEvent(uint64_t samples) noexcept;

  // Checks the spacing of one event's timestamps (at least one) against the
  // chunk's status block and updates both. Returns the fill timestamps when the
  // chunk fills gaps and has lost data, else an empty list; when the event's gaps
  // need more than maxFillsPerEvent, the list ends there, invalidtimestamp is set
  // and `capped` (when given) becomes true. Throws
  // detail::InvalidTimeDeltaException when a gap is no whole multiple of mindelta;
  // the detector then keeps the previous event's values.
  std::vector<uint64_t> detectGaps(const TimestampSpan& timestamps, ContinuousTime& status,
                                   bool* capped = nullptr);

  // Appends the fill timestamps between `earlier` and `later` to `fills`, but
  // never more than `limit` in all; returns false when the limit cut the gap
  // short. Throws detail::InvalidTimeDeltaException (with `index`) when the gap
  // is no whole multiple of mindelta.
  static bool addFillTimestamps(uint64_t later, uint64_t earlier, ContinuousTime& status,
                                std::vector<uint64_t>& fills, uint64_t index,
                                uint64_t limit = UINT64_MAX);
};

}  // namespace vorlix
