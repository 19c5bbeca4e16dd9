// The per-node accumulators of a sweep: each subscribed node of a sweep gets one
// detail::BasicEventStatistics<T> for its sample type T. The sweeper feeds it the
// node's polled events (process), asks how many samples the current point holds
// (sampleCount), writes the point from its accumulator and resets it for the next
// point.
//
// The accumulator is held as the SweepPointStatistics that a sweep wave writes
// its points from: a RunningStatistics for scalars and counters, the demodulator
// and impedance statistics for their samples, and for auxiliary-input samples
// the four accumulators of kind 2 with auxin0 in the first and auxin1 in the
// second (the other two stay empty).
//
// Threads: used by one module thread only; no lock.
#pragma once

#include <cstdint>
#include <string>

#include "nodedata/sweep_point.h"

namespace vorlix {

struct QZEvent;
class CorePwaWave;
class CoreScopeWave;
class CoreVectorData;

namespace detail {

class EventStatistics {
 public:
  EventStatistics(bool timestamped, uint64_t deviceIndex, uint64_t channelIndex, bool unwrapPhase) noexcept
      : timestamped_(timestamped), unwrapPhase_(unwrapPhase), deviceIndex_(deviceIndex), channelIndex_(channelIndex) {}
  virtual ~EventStatistics() = default;
  EventStatistics(const EventStatistics&) = delete;
  EventStatistics& operator=(const EventStatistics&) = delete;

  // Starts a new point: a fresh accumulator of the kind of the sample type (and a
  // fresh phase unwrapper). The timestamps and indices stay.
  virtual void reset() = 0;
  // Feeds the event's samples from nextIndex on: a sample counts when its
  // timestamp lies after settleTimestamp. True (nextIndex at the first sample
  // not taken) as soon as the point holds targetCount samples, checked before
  // each sample; false when the event ends first. Reads at most the samples that
  // fit into the event's data area. Throws std::bad_variant_access when the held
  // accumulator is not of the type's kind.
  virtual bool process(const QZEvent& event, uint64_t settleTimestamp, uint64_t targetCount);

  // Values of the first accumulator of the held kind (NaN-skipped samples are
  // not counted).
  uint64_t sampleCount() const;
  // What the sweep wave writes the point from.
  const SweepPointStatistics& statistics() const noexcept { return accumulator_; }

  uint64_t lastTimestamp() const noexcept { return lastTimestamp_; }
  void setLastTimestamp(uint64_t timestamp) noexcept { lastTimestamp_ = timestamp; }
  uint64_t pointIndex() const noexcept { return pointIndex_; }
  void setPointIndex(uint64_t index) noexcept { pointIndex_ = index; }
  uint64_t nextIndex() const noexcept { return nextIndex_; }
  void setNextIndex(uint64_t index) noexcept { nextIndex_ = index; }
  bool timestamped() const noexcept { return timestamped_; }
  bool unwrapPhase() const noexcept { return unwrapPhase_; }
  uint64_t deviceIndex() const noexcept { return deviceIndex_; }
  uint64_t channelIndex() const noexcept { return channelIndex_; }

 protected:
  SweepPointStatistics accumulator_;
  uint64_t lastTimestamp_ = 0;
  bool timestamped_;
  bool unwrapPhase_;
  uint64_t deviceIndex_;
  uint64_t channelIndex_;
  uint64_t pointIndex_ = 0;
  uint64_t nextIndex_ = 0;
};

// One instantiation per sample type a sweep node may have: double, long long,
// CoreCounterSample, CoreDemodSample, CoreAuxInSample and CoreImpedanceSample
// accumulate; CorePwaWave, CoreScopeWave, CoreDioSample, std::string,
// CoreString, CoreTreeChange, CoreAsyncReply and CoreVectorData gather nothing
// (process returns false at once).
template <class T>
class BasicEventStatistics final : public EventStatistics {
 public:
  explicit BasicEventStatistics(bool timestamped, uint64_t deviceIndex = 0, uint64_t channelIndex = 0,
                                bool unwrapPhase = false);
  void reset() override;
  bool process(const QZEvent& event, uint64_t settleTimestamp, uint64_t targetCount) override;
};

#define VORLIX_SWEEP_STATISTICS_TYPES(X) \
  X(double)                              \
  X(long long)                           \
  X(CoreCounterSample)                   \
  X(CoreDemodSample)                     \
  X(CoreAuxInSample)                     \
  X(CoreImpedanceSample)                 \
  X(CorePwaWave)                         \
  X(CoreScopeWave)                       \
  X(CoreDioSample)                       \
  X(std::string)                         \
  X(CoreString)                          \
  X(CoreTreeChange)                      \
  X(CoreAsyncReply)                      \
  X(CoreVectorData)

#define VORLIX_SWEEP_STATISTICS_EXTERN(T) extern template class BasicEventStatistics<T>;
VORLIX_SWEEP_STATISTICS_TYPES(VORLIX_SWEEP_STATISTICS_EXTERN)
#undef VORLIX_SWEEP_STATISTICS_EXTERN

}  // namespace detail
}  // namespace vorlix
