// The software trigger kinds, one template per trigger type, instantiated for
// the sample types each can read (see trigger_types.cpp for the list):
//
//   qzAnalogTrigger<T>        1 analog edge: double, long long, CoreDemodSample,
//                               CoreAuxInSample, CoreImpedanceSample, CoreScopeWave
//                               (raw 16-bit samples, time from each wave's start),
//                               CorePwaWave (never triggers)
//   qzDigitalTrigger<T>       2 digital: CoreDemodSample, CoreDioSample, CoreImpedanceSample
//   qzPulseTrigger<T>         3 analog pulse: CoreDemodSample, CoreAuxInSample, CoreImpedanceSample
//   qzTrackingEdgeTrigger<T>  4 tracking edge: as the pulse
//   qzChangeTrigger<T>        5 change: double, long long
//   qzHWTrigger<T>            6 hardware: CoreDemodSample, CoreImpedanceSample,
//                               CoreCounterSample, CoreTriggerSample
//   qzTrackingPulseTrigger<T> 7 tracking pulse: as the pulse
//   qzEventCountTrigger<T>    8 event count: CoreCounterSample
//
// Every kind runs its rule once per sample, in order, carrying its state across
// events. Queue rules: the analog kinds (edge, pulse and both tracking kinds)
// append a fired trigger only while endless is set or the queue holds at most
// the limit, and go on; the change, digital, hardware and event count kinds
// always append and stop the event once the queue holds the limit (endless
// off); the scope wave edge trigger does the same per wave.
//
// Double and integer events carry no sample time: their samples all take the
// module's current data timestamp.
//
// Threads: the owning module's thread only.
#pragma once

#include <cstdint>
#include <deque>

#include "nodedata/qz_trigger.h"
#include "nodedata/trigger_lowpass.h"

namespace vorlix {

class CoreScopeWave;
class CorePwaWave;

namespace detail {

// State and rules shared by the level-crossing kinds (edge, pulse and their
// tracking forms): arming with hysteresis and the previous sample.
class LevelTriggerBase : public qzTrigger {
 public:
  LevelTriggerBase(double timeBase, TriggerParams& params);

 protected:
  // One edge rule step for the difference d from the level; true when it fired.
  bool edgeStep(uint64_t t, double d, double storedValue);
  // One pulse rule step (start delay included); true when it fired.
  bool pulseStep(uint64_t t, double d, double storedValue);
  void storePrevious(uint64_t t, double d, double value) noexcept;
  // The samples of an event of T through the low-pass filter, then through the
  // level search or one step of the edge rule (the pulse rule with kPulse): the
  // plain kinds compare the filtered value with the level, the tracking kinds
  // (kTracking) the sample's distance from the filtered value.
  template <class T, bool kTracking, bool kPulse>
  void filteredSteps(const QZEvent& event, uint64_t dataBytes, uint64_t dataTimestamp, std::deque<TriggerEvent>& queue,
                     uint64_t limit);

  bool hasPrevious_ = false;
  double previousDifference_ = 0.0;
  double previousValue_ = 0.0;
  uint64_t previousTimestamp_ = 0;
  uint64_t pulseStart_ = 0;
  bool armed_ = false;
  bool highSide_ = false;
  TriggerLowpass lowpass_;
  bool interpolate_;
};

// State and rules of the word-comparing kinds (digital, hardware, event count).
class WordTriggerBase : public qzTrigger {
 public:
  using qzTrigger::qzTrigger;

 protected:
  // Both run once per sample, hence inline.
  // Whether a sample is an edge of the comparison the kind makes of its word:
  // rising (edge bit 1) when it holds now and did not on the previous sample,
  // falling (edge bit 2) the reverse; never on the first sample.
  bool isEdge(bool holdsNow, bool heldBefore) const noexcept {
    if (!hasPrevious_ || holdsNow == heldBefore) return false;
    return (params_.edge & (holdsNow ? 1 : 2)) != 0;
  }
  // One rule step at time t: a sample that qualifies fires once the hold-off has
  // passed (else counts as skipped) and appends a trigger with `reportedWord`;
  // then `word` becomes the previous word. True when the event must stop.
  bool wordStep(uint64_t t, bool qualifies, uint32_t word, uint32_t reportedWord, std::deque<TriggerEvent>& queue,
                uint64_t limit) {
    bool stop = false;
    if (qualifies) {
      if (holdoffExpired(t)) {
        fireAt(t);
        stop = appendAfter(queue, limit, t, reportedWord);
      } else {
        skip();
      }
    }
    hasPrevious_ = true;
    previousWord_ = word;
    previousTimestamp_ = t;
    return stop;
  }

  bool hasPrevious_ = false;
  uint32_t previousWord_ = 0;
  uint64_t previousTimestamp_ = 0;
};

}  // namespace detail

template <class T>
class qzAnalogTrigger final : public detail::LevelTriggerBase {
 public:
  using LevelTriggerBase::LevelTriggerBase;
  void process(const QZEvent& event, uint64_t dataBytes, std::deque<TriggerEvent>& queue, uint64_t limit,
               uint64_t dataTimestamp) override;
};

template <class T>
class qzTrackingEdgeTrigger final : public detail::LevelTriggerBase {
 public:
  using LevelTriggerBase::LevelTriggerBase;
  void process(const QZEvent& event, uint64_t dataBytes, std::deque<TriggerEvent>& queue, uint64_t limit,
               uint64_t dataTimestamp) override;
};

template <class T>
class qzPulseTrigger final : public detail::LevelTriggerBase {
 public:
  using LevelTriggerBase::LevelTriggerBase;
  void process(const QZEvent& event, uint64_t dataBytes, std::deque<TriggerEvent>& queue, uint64_t limit,
               uint64_t dataTimestamp) override;
};

template <class T>
class qzTrackingPulseTrigger final : public detail::LevelTriggerBase {
 public:
  using LevelTriggerBase::LevelTriggerBase;
  void process(const QZEvent& event, uint64_t dataBytes, std::deque<TriggerEvent>& queue, uint64_t limit,
               uint64_t dataTimestamp) override;
};

template <class T>
class qzChangeTrigger final : public qzTrigger {
 public:
  using qzTrigger::qzTrigger;
  void process(const QZEvent& event, uint64_t dataBytes, std::deque<TriggerEvent>& queue, uint64_t limit,
               uint64_t dataTimestamp) override;

 private:
  bool hasPrevious_ = false;
  double previousValue_ = 0.0;
  uint64_t previousTimestamp_ = 0;
};

template <class T>
class qzDigitalTrigger final : public detail::WordTriggerBase {
 public:
  using WordTriggerBase::WordTriggerBase;
  void process(const QZEvent& event, uint64_t dataBytes, std::deque<TriggerEvent>& queue, uint64_t limit,
               uint64_t dataTimestamp) override;
};

template <class T>
class qzHWTrigger final : public detail::WordTriggerBase {
 public:
  using WordTriggerBase::WordTriggerBase;
  void process(const QZEvent& event, uint64_t dataBytes, std::deque<TriggerEvent>& queue, uint64_t limit,
               uint64_t dataTimestamp) override;
};

template <class T>
class qzEventCountTrigger final : public detail::WordTriggerBase {
 public:
  using WordTriggerBase::WordTriggerBase;
  void process(const QZEvent& event, uint64_t dataBytes, std::deque<TriggerEvent>& queue, uint64_t limit,
               uint64_t dataTimestamp) override;
};

// Defined in trigger_types.cpp for these sample types only.
extern template class qzAnalogTrigger<double>;
extern template class qzAnalogTrigger<long long>;
extern template class qzAnalogTrigger<CoreDemodSample>;
extern template class qzAnalogTrigger<CoreAuxInSample>;
extern template class qzAnalogTrigger<CoreImpedanceSample>;
extern template class qzAnalogTrigger<CoreScopeWave>;
extern template class qzAnalogTrigger<CorePwaWave>;
extern template class qzDigitalTrigger<CoreDemodSample>;
extern template class qzDigitalTrigger<CoreDioSample>;
extern template class qzDigitalTrigger<CoreImpedanceSample>;
extern template class qzPulseTrigger<CoreDemodSample>;
extern template class qzPulseTrigger<CoreAuxInSample>;
extern template class qzPulseTrigger<CoreImpedanceSample>;
extern template class qzTrackingEdgeTrigger<CoreDemodSample>;
extern template class qzTrackingEdgeTrigger<CoreAuxInSample>;
extern template class qzTrackingEdgeTrigger<CoreImpedanceSample>;
extern template class qzChangeTrigger<double>;
extern template class qzChangeTrigger<long long>;
extern template class qzHWTrigger<CoreDemodSample>;
extern template class qzHWTrigger<CoreImpedanceSample>;
extern template class qzHWTrigger<CoreCounterSample>;
extern template class qzHWTrigger<CoreTriggerSample>;
extern template class qzTrackingPulseTrigger<CoreDemodSample>;
extern template class qzTrackingPulseTrigger<CoreAuxInSample>;
extern template class qzTrackingPulseTrigger<CoreImpedanceSample>;
extern template class qzEventCountTrigger<CoreCounterSample>;

}  // namespace vorlix
