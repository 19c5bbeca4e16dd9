/*
 * Walks the samples of an event, decides per sample whether a trigger condition is met, and queues
 * what fires. The level kinds pass a value through the low-pass and then through a shared edge or
 * pulse step; the change and word kinds compare a sample directly with the one before it. That
 * previous sample, the armed state and the filter live in the trigger object, so a condition can
 * span two events and events must arrive in order. While a level search is on, samples serve the
 * search and nothing fires. Settings are read from the shared parameters for every sample, so a
 * change acts from the next sample on.
 */
#include "nodedata/trigger_types.h"

#include <algorithm>
#include <string>
#include <type_traits>

#include "foundation/number_conversions.h"
#include "nodedata/core_pwa_wave.h"
#include "nodedata/core_scope_wave.h"
#include "nodedata/event_reader.h"
#include "nodedata/grid_settings.h"
#include "nodedata/qz_event.h"
#include "nodedata/sample_traits.h"

namespace vorlix {

// forEachSample loads an int64_t and stores it in a long long, which may be a distinct type of the
// same width.
static_assert(sizeof(long long) == 8, "integer events hold 64-bit values");

namespace {

// These types have no fields and no time of their own, which is why the sample walk treats them
// apart.
template <class S>
constexpr bool kIsPlainNumber = std::is_same_v<S, double> || std::is_same_v<S, long long>;

// Calls f(time, sample) for every sample of the event in order until f returns
// false. Numbers take `dataTimestamp` as their time; records their own.
template <class S, class F>
void forEachSample(const QZEvent& event, uint64_t dataBytes, uint64_t dataTimestamp, F&& f) {
  const detail::EventReader in(event, dataBytes);
  const uint64_t n = in.count();
  // An empty event ends here, before any size is demanded of it.
  if (n == 0) return;
  const uint8_t* data = in.data();
  if constexpr (kIsPlainNumber<S>) {
    // Value types 1 and 2 hold bare 8-byte numbers, 32 and 33 timestamp and number.
    const bool bare = in.valueType() == QZ_VALUE_TYPE_DOUBLE_DATA || in.valueType() == QZ_VALUE_TYPE_INTEGER_DATA;
    // Value 2 starts at byte 16 in a bare event and at byte 2 * 16 + 8 = 40 in a timestamped one.
    const uint64_t stride = bare ? 8 : 16;
    const uint64_t offset = bare ? 0 : 8;
    // One check covers the whole loop, so it has to stand before the first load.
    in.require(n * stride, [n, stride] { return std::to_string(n) + " values of " + std::to_string(stride) + " bytes"; });
    for (uint64_t i = 0; i < n; ++i) {
      S value;
      if constexpr (std::is_same_v<S, double>) {
        value = detail::loadValue<double>(data + i * stride + offset);
      } else {
        value = detail::loadValue<int64_t>(data + i * stride + offset);
      }
      // All numbers of one event get the same time, even where the event stores a timestamp beside
      // each.
      if (!f(dataTimestamp, value)) return;
    }
  } else {
    using E = detail::TimestampedElement<S>;
    in.require(n * E::kStride, [n] { return std::to_string(n) + " trigger samples"; });
    for (uint64_t i = 0; i < n; ++i) {
      const S sample = E::read(data + i * E::kStride);
      if (!f(sample.timestamp, sample)) return;
    }
  }
}

// The analog source value of a sample.
double analogValue(double value, const TriggerParams&) noexcept { return value; }
// Exact up to 2^53; larger integers are rounded, so neighbouring ones can compare equal.
double analogValue(long long value, const TriggerParams&) noexcept { return static_cast<double>(value); }
double analogValue(const CoreDemodSample& s, const TriggerParams& p) { return getDemodSampleValue(s, p.source); }
double analogValue(const CoreAuxInSample& s, const TriggerParams& p) { return getAuxInSampleValue(s, p.source); }
double analogValue(const CoreImpedanceSample& s, const TriggerParams& p) {
  return getImpedanceSampleValue(s, p.source);
}

// The trigger word a fired trigger passes on.
template <class S>
uint32_t triggerWord(const S& s) noexcept {
  // Kinds that call this for numbers, aux-in or DIO samples queue their triggers with word 0.
  if constexpr (std::is_same_v<S, CoreDemodSample> || std::is_same_v<S, CoreImpedanceSample> ||
                std::is_same_v<S, CoreTriggerSample>) {
    return s.trigger;
  } else if constexpr (std::is_same_v<S, CoreCounterSample>) {
    // The cast keeps the bit pattern of the signed field.
    return static_cast<uint32_t>(s.trigger);
  } else {
    return 0;
  }
}

// The word the digital trigger compares.
uint32_t digitalWord(const CoreDemodSample& s) noexcept { return s.dio; }
// Impedance samples supply their flags here, where the other two types supply the DIO word.
uint32_t digitalWord(const CoreImpedanceSample& s) noexcept { return s.flags; }
uint32_t digitalWord(const CoreDioSample& s) noexcept { return s.dio; }

}  // namespace

// ---------------------------------------------------------------------------
// Shared level-crossing rules

namespace detail {

// The filter keeps the address of the bandwidth field, so the parameters must outlive the trigger
// and stay in place. Interpolation, by contrast, is settled here from the grid mode of this
// moment.
LevelTriggerBase::LevelTriggerBase(double timeBase, TriggerParams& params)
    : qzTrigger(timeBase, params),
      lowpass_(timeBase, &params.bandwidth),
      interpolate_(params.gridMode != static_cast<int32_t>(GridMode::exact)) {}

// Called at the end of a step: firing needs the old point together with the new one, so storing
// earlier would lose it.
void LevelTriggerBase::storePrevious(uint64_t t, double d, double value) noexcept {
  previousDifference_ = d;
  previousValue_ = value;
  hasPrevious_ = true;
  previousTimestamp_ = t;
}

bool LevelTriggerBase::edgeStep(uint64_t t, double d, double storedValue) {
  const double lo = params_.lowThreshold;
  const double hi = params_.highThreshold;
  bool fired = false;
  auto crossing = [&](int64_t edgeBit) {
    if ((params_.edge & edgeBit) == 0) return;
    if (holdoffExpired(t)) {
      fire(t, d, previousTimestamp_, previousDifference_, interpolate_);
      fired = true;
    } else {
      // A crossing inside the hold-off time is passed over, not postponed: the side and the
      // previous point are updated below all the same.
      skip();
    }
  };
  if (d > 0.0 && !highSide_) {
    // The first sample cannot fire, having no point before it. A sample exactly on the level takes
    // neither signed branch but is stored, and since 0 passes this test, the next positive one
    // still counts as a crossing.
    if (hasPrevious_ && previousDifference_ <= 0.0 && armed_) crossing(1);
    if (d >= hi) armed_ = highSide_ = true;
  } else if (d < 0.0 && highSide_) {
    if (hasPrevious_ && previousDifference_ >= 0.0 && armed_) crossing(2);
    if (d <= lo) {
      armed_ = true;
      highSide_ = false;
    }
  } else if (!armed_) {
    // Unarmed, a sample at or beyond a threshold only fixes the starting side and arms; it does
    // not fire.
    if (d <= lo) {
      armed_ = true;
      highSide_ = false;
    } else if (d >= hi) {
      armed_ = highSide_ = true;
    }
  }
  storePrevious(t, d, storedValue);
  return fired;
}

// Works like edgeStep, but fires at the end of a pulse whose width fits the limits. Samples within
// the start delay return before touching any state.
bool LevelTriggerBase::pulseStep(uint64_t t, double d, double storedValue) {
  if (inStartDelay(t)) return false;
  const double lo = params_.lowThreshold;
  const double hi = params_.highThreshold;
  bool fired = false;
  auto pulseEnd = [&](int64_t edgeBit) {
    if ((params_.edge & edgeBit) == 0) return;
    // Width runs from the sample that reached the threshold to the one that crossed back. With a
    // time base of 0.001, ticks 100 to 105 give 0.005 s. The lower limit is exclusive and the
    // upper inclusive, so a pulse of exactly pulseMax still fires.
    const double width = static_cast<double>(t - pulseStart_) * timeBase();
    if (!(params_.pulseMin < width && width <= params_.pulseMax)) return;
    if (holdoffExpired(t)) {
      fire(t, d, previousTimestamp_, previousDifference_, interpolate_);
      fired = true;
    } else {
      skip();
    }
  };
  if (d > 0.0 && !highSide_) {
    // A negative pulse ends.
    if (hasPrevious_ && previousDifference_ <= 0.0 && armed_) pulseEnd(2);
    if (d >= hi) {
      pulseStart_ = t;
      armed_ = highSide_ = true;
    }
  } else if (d < 0.0 && highSide_) {
    // A positive pulse ends.
    if (hasPrevious_ && previousDifference_ >= 0.0 && armed_) pulseEnd(1);
    // This sample ends the positive pulse and also begins the negative one, so the start is moved
    // after pulseEnd has used the old value.
    if (d <= lo) {
      pulseStart_ = t;
      armed_ = true;
      highSide_ = false;
    }
  } else if (!armed_) {
    if (d <= lo) {
      armed_ = true;
      highSide_ = false;
    } else if (d >= hi) {
      armed_ = highSide_ = true;
    }
  }
  storePrevious(t, d, storedValue);
  return fired;
}

// Shared loop of the filtered kinds; kTracking selects what is compared with the level, kPulse
// which step judges it. The lambda returns true on every path, so the whole event is read after a
// trigger too and the filter misses no sample.
template <class T, bool kTracking, bool kPulse>
void LevelTriggerBase::filteredSteps(const QZEvent& event, uint64_t dataBytes, uint64_t dataTimestamp,
                                     std::deque<TriggerEvent>& queue, uint64_t limit) {
  forEachSample<T>(event, dataBytes, dataTimestamp, [&](uint64_t t, const T& sample) {
    const double v = analogValue(sample, params_);
    // Samples before the filter has settled are dropped here and do not become the previous point
    // of a step.
    if (!lowpass_.step(v, t)) return true;
    const double f = lowpass_.filtered();
    if (lowpass_.decimationCounter() == 0) recordLowpass(t, f);
    if (params_.findLevel) {
      // A tracking kind searches on the deviation from the filtered signal, the quantity its level
      // refers to.
      findLevel(t, kTracking ? v - f : f);
      return true;
    }
    // The difference from the level, and what a crossing keeps as the value.
    const double d = kTracking ? v - params_.level - f : f - params_.level;
    const double stored = kTracking ? v : f;
    bool fired;
    if constexpr (kPulse) {
      fired = pulseStep(t, d, stored);
    } else {
      // Tested after the filter has been fed, so the filter can settle during the start delay.
      if (inStartDelay(t)) return true;
      fired = edgeStep(t, d, stored);
    }
    if (fired) appendBefore(queue, limit, triggerWord(sample));
    return true;
  });
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Analog edge

template <class T>
void qzAnalogTrigger<T>::process(const QZEvent& event, uint64_t dataBytes, std::deque<TriggerEvent>& queue,
                                 uint64_t limit, uint64_t dataTimestamp) {
  // PWA waves fire nothing; the branch lets the class be instantiated for them like for the other
  // types.
  if constexpr (std::is_same_v<T, CorePwaWave>) {
    (void)event, (void)dataBytes, (void)queue, (void)limit, (void)dataTimestamp;
  } else if constexpr (std::is_same_v<T, CoreScopeWave>) {
    (void)dataTimestamp;
    const detail::EventReader in(event, dataBytes);
    if (in.count() == 0) return;
    in.require(1, "a scope record");
    const CoreScopeWave wave(event.valueType, in.data(), in.available(), timeBase(), false);
    // Only 16-bit samples are read, and only those the record holds.
    if (wave.sampleFormat() != 0 || wave.viewInt16 == nullptr) return;
    const uint64_t most =
        event.valueType == QZ_VALUE_TYPE_SCOPE_WAVE_OLD ? CoreScopeWave::kMaxSamplesOld : CoreScopeWave::kMaxSamplesInt16;
    const uint64_t n = std::min<uint64_t>(wave.sampleCount, most);
    // Sample spacing in whole ticks, with the fraction cut off: dt 0.5 at time base 0.125 gives 4,
    // which puts sample 3 at tick 12. Times count from the start of the wave, not from the event's
    // timestamp.
    const uint64_t spacing = static_cast<uint64_t>(truncateToInt64(wave.dt / timeBase()));
    for (uint64_t k = 0; k < n; ++k) {
      const uint64_t t = k * spacing;
      const double v = wave.viewInt16[k];
      if (params_.findLevel) {
        findLevel(t, v);
        continue;
      }
      if (inStartDelay(t)) continue;
      // The low-pass is not used for scope samples. The queued time is the trigger's own, not t,
      // and a true result from appendAfter leaves the rest of the wave unread.
      if (edgeStep(t, v - params_.level, v) && appendAfter(queue, limit, lastTriggerTime(), 0)) return;
    }
  } else {
    filteredSteps<T, false, false>(event, dataBytes, dataTimestamp, queue, limit);
  }
}

// ---------------------------------------------------------------------------
// Tracking edge, pulse, tracking pulse

template <class T>
void qzTrackingEdgeTrigger<T>::process(const QZEvent& event, uint64_t dataBytes, std::deque<TriggerEvent>& queue,
                                       uint64_t limit, uint64_t dataTimestamp) {
  filteredSteps<T, true, false>(event, dataBytes, dataTimestamp, queue, limit);
}

template <class T>
void qzPulseTrigger<T>::process(const QZEvent& event, uint64_t dataBytes, std::deque<TriggerEvent>& queue,
                                uint64_t limit, uint64_t dataTimestamp) {
  filteredSteps<T, false, true>(event, dataBytes, dataTimestamp, queue, limit);
}

template <class T>
void qzTrackingPulseTrigger<T>::process(const QZEvent& event, uint64_t dataBytes, std::deque<TriggerEvent>& queue,
                                        uint64_t limit, uint64_t dataTimestamp) {
  filteredSteps<T, true, true>(event, dataBytes, dataTimestamp, queue, limit);
}

// ---------------------------------------------------------------------------
// Change, digital, hardware, event count

template <class T>
void qzChangeTrigger<T>::process(const QZEvent& event, uint64_t dataBytes, std::deque<TriggerEvent>& queue,
                                 uint64_t limit, uint64_t dataTimestamp) {
  forEachSample<T>(event, dataBytes, dataTimestamp, [&](uint64_t t, const T& sample) {
    const double v = analogValue(sample, params_);
    // A change has no level to look for, so the search is reported done at the first sample.
    if (params_.findLevel) {
      markLevelFound();
      return true;
    }
    if (inStartDelay(t)) return true;
    // With edge 1 the values 3, 5, 5, 4 fire once, at the first 5; with edge 2 they fire at the 4.
    // A first value has nothing to be compared with.
    if (hasPrevious_ && ((v > previousValue_ && (params_.edge & 1) != 0) ||
                         (v < previousValue_ && (params_.edge & 2) != 0))) {
      if (holdoffExpired(t)) {
        fireAt(t);
        // This path returns before the common update below, so it must store the new value itself;
        // otherwise the same value would count as a change again.
        previousValue_ = v;
        previousTimestamp_ = t;
        return !appendAfter(queue, limit, t, 0);
      }
      // A change within the hold-off time still becomes the new reference and is not reported
      // later.
      skip();
    }
    hasPrevious_ = true;
    previousValue_ = v;
    previousTimestamp_ = t;
    return true;
  });
}

template <class T>
void qzDigitalTrigger<T>::process(const QZEvent& event, uint64_t dataBytes, std::deque<TriggerEvent>& queue,
                                  uint64_t limit, uint64_t dataTimestamp) {
  forEachSample<T>(event, dataBytes, dataTimestamp, [&](uint64_t t, const T& sample) {
    if (params_.findLevel) {
      markLevelFound();
      return true;
    }
    if (inStartDelay(t)) return true;
    const uint32_t w = digitalWord(sample);
    const uint32_t m = params_.bitMask;
    // Bits outside the mask are ignored: bits 5 and mask 4 give r = 4, and the word 6 matches
    // because 6 & 4 is 4.
    const uint32_t r = static_cast<uint32_t>(params_.bits) & m;
    // The previous word is masked here with the present settings, so changing bits or mask affects
    // both sides of the comparison alike. The queue gets the sample's trigger field, not the DIO
    // word. A true result from wordStep ends the walk.
    return !wordStep(t, isEdge((w & m) == r, (previousWord_ & m) == r), w, triggerWord(sample), queue, limit);
  });
}

template <class T>
void qzHWTrigger<T>::process(const QZEvent& event, uint64_t dataBytes, std::deque<TriggerEvent>& queue,
                             uint64_t limit, uint64_t dataTimestamp) {
  forEachSample<T>(event, dataBytes, dataTimestamp, [&](uint64_t t, const T& sample) {
    if (params_.findLevel) {
      markLevelFound();
      return true;
    }
    if (inStartDelay(t)) return true;
    const uint64_t h = static_cast<uint64_t>(params_.hwTriggerBits);
    // All selected bits must be set: for bits 6 the word 2 yields 2 and does not match, while 7
    // yields 6 and does. The masked word goes to wordStep for the comparison, the full one for the
    // queue.
    const uint32_t e = triggerWord(sample) & static_cast<uint32_t>(h);
    return !wordStep(t, isEdge(e == h, previousWord_ == h), e, triggerWord(sample), queue, limit);
  });
}

template <class T>
void qzEventCountTrigger<T>::process(const QZEvent& event, uint64_t dataBytes, std::deque<TriggerEvent>& queue,
                                     uint64_t limit, uint64_t dataTimestamp) {
  forEachSample<T>(event, dataBytes, dataTimestamp, [&](uint64_t t, const T& sample) {
    if (params_.findLevel) {
      markLevelFound();
      return true;
    }
    if (inStartDelay(t)) return true;
    const int32_t c = sample.counter;
    // Mode 1 accepts every sample, mode 2 only a counter above the previous one, and other modes
    // none. In mode 2 the counters 5, 5, 7, 6 qualify once, at 7.
    bool qualifies = false;
    if (params_.eventCountMode == 1) qualifies = true;
    // The counter is kept as an unsigned word; casting it back restores negative values, so -1
    // still compares below 0.
    if (params_.eventCountMode == 2) qualifies = hasPrevious_ && c > static_cast<int32_t>(previousWord_);
    return !wordStep(t, qualifies, static_cast<uint32_t>(c), triggerWord(sample), queue, limit);
  });
}

// The process bodies are defined in this source file, so a combination used elsewhere has to be
// listed here or it will not link. A new sample type also needs a matching analogValue or
// digitalWord overload for the kinds that call them.
template class qzAnalogTrigger<double>;
template class qzAnalogTrigger<long long>;
template class qzAnalogTrigger<CoreDemodSample>;
template class qzAnalogTrigger<CoreAuxInSample>;
template class qzAnalogTrigger<CoreImpedanceSample>;
template class qzAnalogTrigger<CoreScopeWave>;
template class qzAnalogTrigger<CorePwaWave>;
template class qzDigitalTrigger<CoreDemodSample>;
template class qzDigitalTrigger<CoreDioSample>;
template class qzDigitalTrigger<CoreImpedanceSample>;
template class qzPulseTrigger<CoreDemodSample>;
template class qzPulseTrigger<CoreAuxInSample>;
template class qzPulseTrigger<CoreImpedanceSample>;
template class qzTrackingEdgeTrigger<CoreDemodSample>;
template class qzTrackingEdgeTrigger<CoreAuxInSample>;
template class qzTrackingEdgeTrigger<CoreImpedanceSample>;
template class qzChangeTrigger<double>;
template class qzChangeTrigger<long long>;
template class qzHWTrigger<CoreDemodSample>;
template class qzHWTrigger<CoreImpedanceSample>;
template class qzHWTrigger<CoreCounterSample>;
template class qzHWTrigger<CoreTriggerSample>;
template class qzTrackingPulseTrigger<CoreDemodSample>;
template class qzTrackingPulseTrigger<CoreAuxInSample>;
template class qzTrackingPulseTrigger<CoreImpedanceSample>;
template class qzEventCountTrigger<CoreCounterSample>;

}  // namespace vorlix
