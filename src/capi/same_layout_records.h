// The C records that hold a library sample record byte for byte. They are
// copied as they are, without a list of their fields; the checks below keep each
// pair's layouts in step.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "nodedata/core_samples.h"
#include "vorlix.h"

namespace vorlix::capi {

template <class Record, class Sample>
inline constexpr bool kSameLayout = false;
template <>
inline constexpr bool kSameLayout<::QZDemodSample, CoreDemodSample> = true;
template <>
inline constexpr bool kSameLayout<::QZAuxInSample, CoreAuxInSample> = true;
template <>
inline constexpr bool kSameLayout<::QZImpedanceSample, CoreImpedanceSample> = true;
template <>
inline constexpr bool kSameLayout<::QZTriggerSample, CoreTriggerSample> = true;
template <>
inline constexpr bool kSameLayout<::QZCounterSample, CoreCounterSample> = true;
template <>
inline constexpr bool kSameLayout<::QZDoubleDataTS, CoreDouble> = true;
template <>
inline constexpr bool kSameLayout<::QZIntegerDataTS, CoreInteger> = true;
template <>
inline constexpr bool kSameLayout<::QZComplexData, CoreComplex> = true;

static_assert(sizeof(::QZDemodSample) == sizeof(CoreDemodSample));
static_assert(offsetof(::QZDemodSample, dio) == offsetof(CoreDemodSample, dio));
static_assert(offsetof(::QZDemodSample, auxin1) == offsetof(CoreDemodSample, auxin1));
static_assert(sizeof(::QZAuxInSample) == sizeof(CoreAuxInSample));
static_assert(offsetof(::QZAuxInSample, ch1) == offsetof(CoreAuxInSample, auxin1));
static_assert(sizeof(::QZImpedanceSample) == sizeof(CoreImpedanceSample));
static_assert(offsetof(::QZImpedanceSample, flags) == offsetof(CoreImpedanceSample, flags));
static_assert(offsetof(::QZImpedanceSample, bias) == offsetof(CoreImpedanceSample, bias));
static_assert(sizeof(::QZTriggerSample) == sizeof(CoreTriggerSample));
static_assert(offsetof(::QZTriggerSample, sequenceindex) == offsetof(CoreTriggerSample, sequenceindex));
static_assert(sizeof(::QZCounterSample) == sizeof(CoreCounterSample));
static_assert(offsetof(::QZCounterSample, trigger) == offsetof(CoreCounterSample, trigger));
static_assert(sizeof(::QZDoubleDataTS) == sizeof(CoreDouble));
static_assert(offsetof(::QZDoubleDataTS, value) == offsetof(CoreDouble, value));
static_assert(sizeof(::QZIntegerDataTS) == sizeof(CoreInteger));
static_assert(offsetof(::QZIntegerDataTS, value) == offsetof(CoreInteger, value));
static_assert(sizeof(::QZComplexData) == sizeof(CoreComplex));
static_assert(offsetof(::QZComplexData, real) == offsetof(CoreComplex, real));
static_assert(offsetof(::QZComplexData, imag) == offsetof(CoreComplex, imag));

// Copies n samples into n records of the same layout.
template <class Record, class Sample>
void copySameLayout(Record* records, const Sample* samples, size_t n) noexcept {
  static_assert(kSameLayout<Record, Sample> && std::is_trivially_copyable_v<Sample>);
  if (n > 0) std::memcpy(static_cast<void*>(records), samples, n * sizeof(Record));
}

}  // namespace vorlix::capi
