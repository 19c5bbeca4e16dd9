/*
 * Gathers the samples of polled events into the accumulator of the current sweep point. The sample
 * type selects at compile time both the kind held in the variant and the way an event's bytes are
 * read; scalars go through a layout that also depends on the event's value type. process resumes
 * at nextIndex_, drops what is not past the settle time and stops once the target is reached, so
 * one event can serve several points. Between points the caller resets the accumulator, and
 * between events it sets the position back itself.
 */
#include "modules/sweeper/event_statistics.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "nodedata/core_pwa_wave.h"
#include "nodedata/core_scope_wave.h"
#include "nodedata/core_vector_data.h"
#include "nodedata/event_reader.h"
#include "nodedata/qz_event.h"

namespace vorlix::detail {

namespace {

// Index of each accumulator kind in SweepPointStatistics.
constexpr size_t kScalarKind = 0;
// These indices must follow the order of the variant's alternatives, since both emplace and
// std::get rely on them.
constexpr size_t kDemodKind = 1;
constexpr size_t kAuxInKind = 2;
constexpr size_t kImpedanceKind = 4;

using AuxInStatistics = std::array<RunningStatistics, 4>;

// process picks its branch by this trait and the next; a type that matches neither accumulates
// nothing.
template <class T>
constexpr bool kScalar = std::is_same_v<T, double> || std::is_same_v<T, long long> ||
                         std::is_same_v<T, CoreCounterSample>;
template <class T>
constexpr bool kSampleRecord = std::is_same_v<T, CoreDemodSample> || std::is_same_v<T, CoreAuxInSample> ||
                               std::is_same_v<T, CoreImpedanceSample>;

// How many elements of `size` bytes the event holds, never more than its data area.
uint64_t elementCount(const QZEvent& event, size_t size) noexcept {
  // The division rounds down, so a last element that would only partly fit is left out.
  return std::min<uint64_t>(event.count, kQZEventDataSize / size);
}

// A scalar event's element at i: its timestamp (none for the plain value types)
// and its value.
struct ScalarElement {
  bool hasTimestamp;
  uint64_t timestamp;
  double value;
};

template <class T>
struct ScalarLayout {
  bool plain;
  size_t size;
  ScalarElement at(const QZEvent& event, uint64_t i) const noexcept {
    const uint8_t* p = event.data + i * size;
    if constexpr (std::is_same_v<T, CoreCounterSample>) {
      const auto sample = loadValue<CoreCounterSample>(p);
      return {true, sample.timestamp, static_cast<double>(sample.counter)};
    } else if constexpr (std::is_same_v<T, double>) {
      if (plain) return {false, 0, loadValue<double>(p)};
      const auto sample = loadValue<CoreDouble>(p);
      return {true, sample.timestamp, sample.value};
    } else {
      // Integers become doubles here, so magnitudes above 2^53 may be rounded.
      if (plain) return {false, 0, static_cast<double>(loadValue<int64_t>(p))};
      const auto sample = loadValue<CoreInteger>(p);
      return {true, sample.timestamp, static_cast<double>(sample.value)};
    }
  }
};

template <class T>
ScalarLayout<T> scalarLayout(const QZEvent& event) noexcept {
  if constexpr (std::is_same_v<T, CoreCounterSample>) {
    return {false, sizeof(CoreCounterSample)};
  } else if constexpr (std::is_same_v<T, double>) {
    // The layout is settled for each event, as the same node type can arrive bare or with
    // timestamps. Any value type other than the bare one is read as timestamped records, with
    // their larger stride.
    const bool plain = event.valueType == QZ_VALUE_TYPE_DOUBLE_DATA;
    return {plain, plain ? sizeof(double) : sizeof(CoreDouble)};
  } else {
    const bool plain = event.valueType == QZ_VALUE_TYPE_INTEGER_DATA;
    return {plain, plain ? sizeof(int64_t) : sizeof(CoreInteger)};
  }
}

void addRecord(SampleStatistics<CoreDemodSample>& s, const CoreDemodSample& sample) { s.add(sample); }
void addRecord(SampleStatistics<CoreImpedanceSample>& s, const CoreImpedanceSample& sample) { s.add(sample); }
void addRecord(AuxInStatistics& s, const CoreAuxInSample& sample) noexcept {
  s[0].add(sample.auxin0);
  s[1].add(sample.auxin1);
}

uint64_t countOf(const RunningStatistics& s) noexcept { return s.count(); }
// One field stands for the whole record when progress towards the target is measured: a record
// whose x is NaN does not bring the point closer to completion.
uint64_t countOf(const SampleStatistics<CoreDemodSample>& s) noexcept { return s.x.count(); }
uint64_t countOf(const SampleStatistics<CoreImpedanceSample>& s) noexcept { return s.realz.count(); }
uint64_t countOf(const AuxInStatistics& s) noexcept { return s[0].count(); }

template <class T>
auto& heldAccumulator(SweepPointStatistics& accumulator) {
  // The kind chosen here must match the one reset emplaces for the same type, otherwise std::get
  // throws.
  if constexpr (std::is_same_v<T, CoreDemodSample>) {
    return std::get<kDemodKind>(accumulator);
  } else if constexpr (std::is_same_v<T, CoreImpedanceSample>) {
    return std::get<kImpedanceKind>(accumulator);
  } else if constexpr (std::is_same_v<T, CoreAuxInSample>) {
    return std::get<kAuxInKind>(accumulator);
  } else {
    return std::get<kScalarKind>(accumulator);
  }
}

}  // namespace

bool EventStatistics::process(const QZEvent& /*event*/, uint64_t /*settleTimestamp*/, uint64_t /*targetCount*/) {
  return false;
}

uint64_t EventStatistics::sampleCount() const {
  // The cast exposes the std::variant base for the visit. The lambda has to compile for every
  // alternative, so a new kind also needs a countOf overload.
  return std::visit([](const auto& s) { return countOf(s); }, static_cast<const SweepPointStatistics::variant&>(accumulator_));
}

template <class T>
BasicEventStatistics<T>::BasicEventStatistics(bool timestamped, uint64_t deviceIndex, uint64_t channelIndex,
                                              bool unwrapPhase)
    : EventStatistics(timestamped, deviceIndex, channelIndex, unwrapPhase) {
  // The base constructor cannot know the sample type, so the matching kind is put in place here,
  // before process can ask for it. The qualified name makes the call non-virtual.
  BasicEventStatistics<T>::reset();
}

template <class T>
void BasicEventStatistics<T>::reset() {
  if constexpr (std::is_same_v<T, CoreDemodSample>) {
    // emplace destroys the old accumulator and builds a new one, which drops the unwrapping state
    // along with the sums. nextIndex_ is left alone so that the next point can go on within the
    // same event.
    accumulator_.template emplace<kDemodKind>(unwrapPhase_);
  } else if constexpr (std::is_same_v<T, CoreImpedanceSample>) {
    accumulator_.template emplace<kImpedanceKind>(unwrapPhase_);
  } else if constexpr (std::is_same_v<T, CoreAuxInSample>) {
    accumulator_.template emplace<kAuxInKind>();
  } else {
    // Types that gather nothing hold an empty scalar accumulator too, which keeps their
    // sampleCount at 0.
    accumulator_.template emplace<kScalarKind>();
  }
}

template <class T>
bool BasicEventStatistics<T>::process(const QZEvent& event, uint64_t settleTimestamp, uint64_t targetCount) {
  if constexpr (kScalar<T>) {
    RunningStatistics& s = heldAccumulator<T>(accumulator_);
    const ScalarLayout<T> layout = scalarLayout<T>(event);
    const uint64_t n = elementCount(event, layout.size);
    for (uint64_t i = nextIndex_; i < n; ++i) {
      // Checking before the read leaves the surplus sample for the next point: with a target of 2
      // and four valid samples from index 0, indices 0 and 1 are added and nextIndex_ becomes 2.
      // If the event ends exactly on the target, the result is false and the point is reported
      // complete only by a later call that still has an element to look at.
      if (s.count() >= targetCount) {
        nextIndex_ = i;
        return true;
      }
      const ScalarElement element = layout.at(event, i);
      if (!element.hasTimestamp) {
        // Bare values carry no time: the node's last timestamp gates them.
        if (lastTimestamp_ > settleTimestamp && !std::isnan(element.value)) s.add(element.value);
      } else if (element.timestamp > settleTimestamp && !std::isnan(element.value)) {
        // Only a sample that is really added moves the time, so a NaN leaves lastTimestamp_ where
        // it was.
        s.add(element.value);
        lastTimestamp_ = element.timestamp;
      }
    }
    // nextIndex_ still names the element this call started from. With timestamps 10, 20, 30, a
    // start at index 1 and a settle time of 30, nothing is added, yet lastTimestamp_ rises from 0
    // to 20. The maximum keeps a later time set by the loop.
    if (nextIndex_ < n) {
      const ScalarElement element = layout.at(event, nextIndex_);
      if (element.hasTimestamp) lastTimestamp_ = std::max(lastTimestamp_, element.timestamp);
    }
    // nextIndex_ has not advanced, so passing the same event again would add its samples a second
    // time.
    return false;
  } else if constexpr (kSampleRecord<T>) {
    auto& s = heldAccumulator<T>(accumulator_);
    const uint64_t n = elementCount(event, sizeof(T));
    for (uint64_t i = nextIndex_; i < n; ++i) {
      if (countOf(s) >= targetCount) {
        nextIndex_ = i;
        return true;
      }
      const T sample = loadValue<T>(event.data + i * sizeof(T));
      // Unlike in the scalar branch, NaN is not tested here: the record goes to the accumulator
      // and its timestamp is taken over even if its values are skipped.
      if (sample.timestamp > settleTimestamp) {
        addRecord(s, sample);
        lastTimestamp_ = sample.timestamp;
      }
    }
    if (nextIndex_ < n) {
      // Only the leading eight bytes are loaded, which requires the timestamp to be the first
      // field of every record type handled here.
      const uint64_t timestamp = loadValue<uint64_t>(event.data + nextIndex_ * sizeof(T));
      lastTimestamp_ = std::max(lastTimestamp_, timestamp);
    }
    return false;
  } else {
    return false;
  }
}

#define VORLIX_SWEEP_STATISTICS_INSTANTIATE(T) template class BasicEventStatistics<T>;
// The member templates are defined only in this source file, so each listed type must be
// instantiated here to satisfy the header's extern declarations. Both sides expand the same list,
// which keeps them in step when a type is added.
VORLIX_SWEEP_STATISTICS_TYPES(VORLIX_SWEEP_STATISTICS_INSTANTIATE)
#undef VORLIX_SWEEP_STATISTICS_INSTANTIATE

}  // namespace vorlix::detail
