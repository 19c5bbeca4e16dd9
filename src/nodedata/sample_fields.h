// The fields of each plain sample record, in record order: the name under which
// callers see a field and the member that holds it. One table per sample type;
// the Python dictionaries, the HDF5 columns and the CSV lines take their field
// names and order from it. Where a format gives a field a name of its own (the
// CSV "freq", the MAT "bits", the single auxiliary-input sample's "ch0"), that
// format lists its names beside its writer.
//
// sampleFieldNames<S>() gives the names in order; forEachSampleField<S>(f) calls f once per field of S, in order, with an empty
// object of type SampleFieldAt<S, I> whose static members describe field I at
// compile time:
//   using Value = ...;                 the member's type
//   static constexpr const char* kName;
//   static constexpr auto kMember;     pointer to the member, usable as a template argument
//   static const Value& of(const S&);
#pragma once

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "nodedata/core_samples.h"

namespace vorlix {

template <class S, class M>
struct SampleField {
  const char* name;
  M S::*member;
};

template <class S>
struct SampleFields;

#define VORLIX_SAMPLE_FIELD(S, member) \
  SampleField<S, decltype(S::member)> { #member, &S::member }

template <>
struct SampleFields<CoreDouble> {
  static constexpr auto kAll =
      std::make_tuple(VORLIX_SAMPLE_FIELD(CoreDouble, timestamp), VORLIX_SAMPLE_FIELD(CoreDouble, value));
};

template <>
struct SampleFields<CoreInteger> {
  static constexpr auto kAll =
      std::make_tuple(VORLIX_SAMPLE_FIELD(CoreInteger, timestamp), VORLIX_SAMPLE_FIELD(CoreInteger, value));
};

template <>
struct SampleFields<CoreComplex> {
  static constexpr auto kAll =
      std::make_tuple(VORLIX_SAMPLE_FIELD(CoreComplex, timestamp), VORLIX_SAMPLE_FIELD(CoreComplex, real),
                      VORLIX_SAMPLE_FIELD(CoreComplex, imag));
};

template <>
struct SampleFields<CoreString> {
  static constexpr auto kAll =
      std::make_tuple(VORLIX_SAMPLE_FIELD(CoreString, timestamp), VORLIX_SAMPLE_FIELD(CoreString, value));
};

template <>
struct SampleFields<CoreDemodSample> {
  using S = CoreDemodSample;
  static constexpr auto kAll =
      std::make_tuple(VORLIX_SAMPLE_FIELD(S, timestamp), VORLIX_SAMPLE_FIELD(S, x), VORLIX_SAMPLE_FIELD(S, y),
                      VORLIX_SAMPLE_FIELD(S, frequency), VORLIX_SAMPLE_FIELD(S, phase), VORLIX_SAMPLE_FIELD(S, dio),
                      VORLIX_SAMPLE_FIELD(S, trigger), VORLIX_SAMPLE_FIELD(S, auxin0), VORLIX_SAMPLE_FIELD(S, auxin1));
};

template <>
struct SampleFields<CoreAuxInSample> {
  using S = CoreAuxInSample;
  static constexpr auto kAll = std::make_tuple(VORLIX_SAMPLE_FIELD(S, timestamp), VORLIX_SAMPLE_FIELD(S, auxin0),
                                               VORLIX_SAMPLE_FIELD(S, auxin1));
};

template <>
struct SampleFields<CoreDioSample> {
  static constexpr auto kAll =
      std::make_tuple(VORLIX_SAMPLE_FIELD(CoreDioSample, timestamp), VORLIX_SAMPLE_FIELD(CoreDioSample, dio));
};

template <>
struct SampleFields<CoreCounterSample> {
  using S = CoreCounterSample;
  static constexpr auto kAll = std::make_tuple(VORLIX_SAMPLE_FIELD(S, timestamp), VORLIX_SAMPLE_FIELD(S, counter),
                                               VORLIX_SAMPLE_FIELD(S, trigger));
};

template <>
struct SampleFields<CoreTriggerSample> {
  using S = CoreTriggerSample;
  static constexpr auto kAll = std::make_tuple(VORLIX_SAMPLE_FIELD(S, timestamp), VORLIX_SAMPLE_FIELD(S, sampletick),
                                               VORLIX_SAMPLE_FIELD(S, trigger), VORLIX_SAMPLE_FIELD(S, missedtriggers),
                                               VORLIX_SAMPLE_FIELD(S, awgtrigger), VORLIX_SAMPLE_FIELD(S, dio),
                                               VORLIX_SAMPLE_FIELD(S, sequenceindex));
};

template <>
struct SampleFields<CoreImpedanceSample> {
  using S = CoreImpedanceSample;
  static constexpr auto kAll =
      std::make_tuple(VORLIX_SAMPLE_FIELD(S, timestamp), VORLIX_SAMPLE_FIELD(S, realz), VORLIX_SAMPLE_FIELD(S, imagz),
                      VORLIX_SAMPLE_FIELD(S, frequency), VORLIX_SAMPLE_FIELD(S, phase), VORLIX_SAMPLE_FIELD(S, flags),
                      VORLIX_SAMPLE_FIELD(S, trigger), VORLIX_SAMPLE_FIELD(S, param0), VORLIX_SAMPLE_FIELD(S, param1),
                      VORLIX_SAMPLE_FIELD(S, drive), VORLIX_SAMPLE_FIELD(S, bias));
};

template <>
struct SampleFields<CoreAsyncReply> {
  using S = CoreAsyncReply;
  static constexpr auto kAll =
      std::make_tuple(VORLIX_SAMPLE_FIELD(S, timestamp), VORLIX_SAMPLE_FIELD(S, sampletimestamp),
                      VORLIX_SAMPLE_FIELD(S, command), VORLIX_SAMPLE_FIELD(S, resultcode), VORLIX_SAMPLE_FIELD(S, tag));
};

template <>
struct SampleFields<CoreTreeChange> {
  using S = CoreTreeChange;
  static constexpr auto kAll =
      std::make_tuple(VORLIX_SAMPLE_FIELD(S, timestamp), VORLIX_SAMPLE_FIELD(S, action), VORLIX_SAMPLE_FIELD(S, name));
};

#undef VORLIX_SAMPLE_FIELD

template <class S>
inline constexpr size_t kSampleFieldCount = std::tuple_size_v<decltype(SampleFields<S>::kAll)>;

template <class S, size_t I>
struct SampleFieldAt {
 private:
  static constexpr auto kField = std::get<I>(SampleFields<S>::kAll);

 public:
  static constexpr const char* kName = kField.name;
  static constexpr auto kMember = kField.member;
  using Value = std::remove_cvref_t<decltype(std::declval<const S&>().*kMember)>;
  static const Value& of(const S& sample) noexcept { return sample.*kMember; }
};

// The names of S's fields, in order.
template <class S>
constexpr std::array<const char*, kSampleFieldCount<S>> sampleFieldNames() {
  return std::apply([](const auto&... field) { return std::array{field.name...}; }, SampleFields<S>::kAll);
}

template <class S, class F>
void forEachSampleField(F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (f(SampleFieldAt<S, I>{}), ...);
  }(std::make_index_sequence<kSampleFieldCount<S>>());
}

}  // namespace vorlix
