// What the node data operations need to know about each sample type: where its
// timestamp is, and how its elements lie in a received event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "nodedata/core_advisor_wave.h"
#include "nodedata/core_pwa_wave.h"
#include "nodedata/core_samples.h"
#include "nodedata/core_scope_wave.h"
#include "nodedata/core_spectrum_wave.h"
#include "nodedata/core_sweeper_wave.h"
#include "nodedata/core_vector_data.h"
#include "nodedata/event_reader.h"

namespace vorlix::detail {

// Also true for CoreVectorData itself, as a class type counts as its own base here. The timestamp
// functions below use it to choose accessor calls over a plain member.
template <class T>
inline constexpr bool kIsVector = std::is_base_of_v<CoreVectorData, T>;

// Result curves that only modules fill.
template <class T>
inline constexpr bool kIsModuleWave = std::is_same_v<T, CoreSweeperWave> || std::is_same_v<T, CoreSpectrumWave> ||
                                      std::is_same_v<T, CoreAdvisorWave>;

// Streams that are always appended with gap detection.
template <class T>
inline constexpr bool kIsAlwaysEquisampled =
    std::is_same_v<T, CoreDemodSample> || std::is_same_v<T, CoreAuxInSample> || std::is_same_v<T, CoreDioSample> ||
    std::is_same_v<T, CoreCounterSample> || std::is_same_v<T, CoreImpedanceSample>;

// The branch is chosen at compile time and the other one is discarded for that type, so a sample
// needs only the form of access that its branch uses. A new type with accessor methods has to be
// added to the condition here and in the setter.
template <class T>
uint64_t sampleTimestamp(const T& sample) noexcept {
  if constexpr (kIsVector<T> || std::is_same_v<T, CoreSweeperWave>) {
    return sample.timestamp();
  } else {
    return sample.timestamp;
  }
}

template <class T>
void setSampleTimestamp(T& sample, uint64_t timestamp) noexcept {
  if constexpr (kIsVector<T> || std::is_same_v<T, CoreSweeperWave>) {
    sample.setTimestamp(timestamp);
  } else {
    sample.timestamp = timestamp;
  }
}

// The fixed-size timestamped event element of a sample type: its stride and its
// conversion. kBlockCopy: the element has the record's exact layout without
// padding, so runs of elements are copied as one block.
template <class T>
struct TimestampedElement {};

// The stride is the size of the record itself, so adding or resizing a member of such a record
// also changes how event bytes are stepped through. Only a type that matches the event element
// byte for byte may derive from this.
template <class T>
struct SameLayoutElement {
  static constexpr size_t kStride = sizeof(T);
  static constexpr bool kBlockCopy = true;
  static T read(const uint8_t* at) noexcept { return loadValue<T>(at); }
};

template <>
struct TimestampedElement<CoreDouble> : SameLayoutElement<CoreDouble> {};
template <>
struct TimestampedElement<CoreInteger> : SameLayoutElement<CoreInteger> {};
template <>
struct TimestampedElement<CoreComplex> : SameLayoutElement<CoreComplex> {};
template <>
struct TimestampedElement<CoreDemodSample> : SameLayoutElement<CoreDemodSample> {};
template <>
struct TimestampedElement<CoreAuxInSample> : SameLayoutElement<CoreAuxInSample> {};
template <>
struct TimestampedElement<CoreCounterSample> : SameLayoutElement<CoreCounterSample> {};
template <>
struct TimestampedElement<CoreImpedanceSample> : SameLayoutElement<CoreImpedanceSample> {};

template <>
struct TimestampedElement<CoreDioSample> {
  static constexpr size_t kStride = 16;
  static constexpr bool kBlockCopy = false;
  // Reads 8 + 4 = 12 bytes; the last four of each 16-byte element are skipped.
  static CoreDioSample read(const uint8_t* at) noexcept {
    return CoreDioSample{loadValue<uint64_t>(at), loadValue<uint32_t>(at + 8)};
  }
};

template <>
struct TimestampedElement<CoreTriggerSample> {
  static constexpr size_t kStride = 40;
  static constexpr bool kBlockCopy = false;
  // Two 8-byte and five 4-byte values take 36 bytes, and the remaining four of the stride are
  // skipped. The values are passed in the member order of the record, so reordering its members
  // would mix them up without a compile error.
  static CoreTriggerSample read(const uint8_t* at) noexcept {
    return CoreTriggerSample{loadValue<uint64_t>(at),       loadValue<uint64_t>(at + 8),
                             loadValue<uint32_t>(at + 16), loadValue<uint32_t>(at + 20),
                             loadValue<uint32_t>(at + 24), loadValue<uint32_t>(at + 28),
                             loadValue<uint32_t>(at + 32)};
  }
};

template <>
struct TimestampedElement<CoreAsyncReply> {
  static constexpr size_t kStride = 24;
  static constexpr bool kBlockCopy = false;
  // The fields fill all 24 bytes, but the result code is widened from 16 to 32 bits, so elements
  // are converted one by one. It's read as unsigned: 0xFFFF becomes 65535, not -1.
  static CoreAsyncReply read(const uint8_t* at) noexcept {
    return CoreAsyncReply{loadValue<uint64_t>(at), loadValue<uint64_t>(at + 8), loadValue<uint16_t>(at + 16),
                          static_cast<int32_t>(loadValue<uint16_t>(at + 18)), loadValue<uint32_t>(at + 20)};
  }
};

// The primary template is empty, so a type without a specialization gives false here instead of a
// compile error.
template <class T>
concept HasTimestampedElement = requires { TimestampedElement<T>::kStride; };

template <class T>
inline constexpr bool kHasTimestampedElement = HasTimestampedElement<T>;

}  // namespace vorlix::detail
