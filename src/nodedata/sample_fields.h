// The fields of each plain sample record, in record order: the name under which
// callers see a field and the member that holds it. One table per sample type;
// the Python dictionaries, the HDF5 columns, the CSV lines and the MAT arrays
// take their field names and order from it. Where a format gives a field a name
// of its own or leaves it out (the CSV "freq", the MAT "bits", the single
// auxiliary-input sample's "ch0"), that format lists its fields beside its
// writer.
//
// sampleFieldNames<S>() gives the names in order. forEachSampleField<S>(f) calls
// f once per field of S, in order, with an empty object of type
// SampleFieldAt<S, I> whose static members describe field I at compile time:
//   using Value = ...;                 the member's type
//   static constexpr const char* kName;
//   static constexpr auto kMember;     the member pointer, usable as a template argument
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

// VORLIX_SAMPLE_FIELDS(S, fields...) defines SampleFields<S>::kAll, the tuple of
// S's fields, each written VORLIX_FIELD(member).
#define VORLIX_SAMPLE_FIELDS(Sample, ...)                       \
  template <>                                                   \
  struct SampleFields<Sample> {                                 \
    using S = Sample;                                           \
    static constexpr auto kAll = std::make_tuple(__VA_ARGS__); \
  }
#define VORLIX_FIELD(member) SampleField<S, decltype(S::member)>{#member, &S::member}

VORLIX_SAMPLE_FIELDS(CoreDouble, VORLIX_FIELD(timestamp), VORLIX_FIELD(value));
VORLIX_SAMPLE_FIELDS(CoreInteger, VORLIX_FIELD(timestamp), VORLIX_FIELD(value));
VORLIX_SAMPLE_FIELDS(CoreComplex, VORLIX_FIELD(timestamp), VORLIX_FIELD(real), VORLIX_FIELD(imag));
VORLIX_SAMPLE_FIELDS(CoreString, VORLIX_FIELD(timestamp), VORLIX_FIELD(value));
VORLIX_SAMPLE_FIELDS(CoreDemodSample, VORLIX_FIELD(timestamp), VORLIX_FIELD(x), VORLIX_FIELD(y),
                     VORLIX_FIELD(frequency), VORLIX_FIELD(phase), VORLIX_FIELD(dio), VORLIX_FIELD(trigger),
                     VORLIX_FIELD(auxin0), VORLIX_FIELD(auxin1));
VORLIX_SAMPLE_FIELDS(CoreAuxInSample, VORLIX_FIELD(timestamp), VORLIX_FIELD(auxin0), VORLIX_FIELD(auxin1));
VORLIX_SAMPLE_FIELDS(CoreDioSample, VORLIX_FIELD(timestamp), VORLIX_FIELD(dio));
VORLIX_SAMPLE_FIELDS(CoreCounterSample, VORLIX_FIELD(timestamp), VORLIX_FIELD(counter), VORLIX_FIELD(trigger));
VORLIX_SAMPLE_FIELDS(CoreTriggerSample, VORLIX_FIELD(timestamp), VORLIX_FIELD(sampletick), VORLIX_FIELD(trigger),
                     VORLIX_FIELD(missedtriggers), VORLIX_FIELD(awgtrigger), VORLIX_FIELD(dio),
                     VORLIX_FIELD(sequenceindex));
VORLIX_SAMPLE_FIELDS(CoreImpedanceSample, VORLIX_FIELD(timestamp), VORLIX_FIELD(realz), VORLIX_FIELD(imagz),
                     VORLIX_FIELD(frequency), VORLIX_FIELD(phase), VORLIX_FIELD(flags), VORLIX_FIELD(trigger),
                     VORLIX_FIELD(param0), VORLIX_FIELD(param1), VORLIX_FIELD(drive), VORLIX_FIELD(bias));
VORLIX_SAMPLE_FIELDS(CoreAsyncReply, VORLIX_FIELD(timestamp), VORLIX_FIELD(sampletimestamp), VORLIX_FIELD(command),
                     VORLIX_FIELD(resultcode), VORLIX_FIELD(tag));
VORLIX_SAMPLE_FIELDS(CoreTreeChange, VORLIX_FIELD(timestamp), VORLIX_FIELD(action), VORLIX_FIELD(name));

#undef VORLIX_FIELD
#undef VORLIX_SAMPLE_FIELDS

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
