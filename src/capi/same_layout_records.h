// The C records that hold a library sample record byte for byte. They are
// copied as they are, without a list of their fields; the checks below keep each
// pair's layouts in step.
#pragma once

#include <cstddef>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "nodedata/core_samples.h"
#include "vorlix.h"

namespace vorlix::capi {

// The pairs (C record, library record).
using SameLayoutPairs =
    std::tuple<std::pair<::QZDemodSample, CoreDemodSample>, std::pair<::QZAuxInSample, CoreAuxInSample>,
               std::pair<::QZImpedanceSample, CoreImpedanceSample>, std::pair<::QZTriggerSample, CoreTriggerSample>,
               std::pair<::QZCounterSample, CoreCounterSample>, std::pair<::QZDoubleDataTS, CoreDouble>,
               std::pair<::QZIntegerDataTS, CoreInteger>, std::pair<::QZComplexData, CoreComplex>>;

template <class Pair, class Pairs>
inline constexpr bool kListed = false;
template <class Pair, class... Pairs>
inline constexpr bool kListed<Pair, std::tuple<Pairs...>> = (std::is_same_v<Pair, Pairs> || ...);

// Sizes are checked by the copy; the fields that could move at equal size here.
static_assert(offsetof(::QZDemodSample, dio) == offsetof(CoreDemodSample, dio) &&
              offsetof(::QZDemodSample, auxin1) == offsetof(CoreDemodSample, auxin1) &&
              offsetof(::QZAuxInSample, ch1) == offsetof(CoreAuxInSample, auxin1) &&
              offsetof(::QZImpedanceSample, flags) == offsetof(CoreImpedanceSample, flags) &&
              offsetof(::QZImpedanceSample, bias) == offsetof(CoreImpedanceSample, bias) &&
              offsetof(::QZTriggerSample, sequenceindex) == offsetof(CoreTriggerSample, sequenceindex) &&
              offsetof(::QZCounterSample, trigger) == offsetof(CoreCounterSample, trigger) &&
              offsetof(::QZDoubleDataTS, value) == offsetof(CoreDouble, value) &&
              offsetof(::QZIntegerDataTS, value) == offsetof(CoreInteger, value) &&
              offsetof(::QZComplexData, real) == offsetof(CoreComplex, real) &&
              offsetof(::QZComplexData, imag) == offsetof(CoreComplex, imag));

// Copies n samples into n records of the same layout.
template <class Record, class Sample>
void copySameLayout(Record* records, const Sample* samples, size_t n) noexcept {
  static_assert(kListed<std::pair<Record, Sample>, SameLayoutPairs>);
  static_assert(sizeof(Record) == sizeof(Sample) && std::is_trivially_copyable_v<Sample>);
  if (n > 0) std::memcpy(static_cast<void*>(records), samples, n * sizeof(Record));
}

}  // namespace vorlix::capi
