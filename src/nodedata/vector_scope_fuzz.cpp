// Reassembles vector transfers from event records and builds scope waves from
// arbitrary input. Vector events go to one node as poll hands them over, so a
// transfer runs across events; each event lies in a reused record whose bytes
// beyond the valid ones are poisoned, and each scope record in a buffer of
// exactly its bytes, so that any read beyond what arrived is caught.
//
// Input: one selector byte, then
//  - even selector: the vector value type (67, 69, 70, 71 or 72 by selector / 2
//    % 5), one byte choosing the time base (low four bits) and demodulator rate
//    (high four bits) applied to demodulator vectors, then events, each a u8
//    count, a u24 length and that many data bytes (blocks of 304 bytes as
//    QZVectorData lays them out);
//  - odd selector: one scope record of value type 4, 35 or 36 (selector / 2 % 3),
//    copied when bit 3 of the selector is set, viewed otherwise.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "foundation/vector_element_type.h"
#include "nodedata/core_scope_wave.h"
#include "nodedata/dorvan_vector_data.h"
#include "nodedata/make_node.h"
#include "nodedata/qz_data.h"
#include "nodedata/qz_event.h"
#include "nodedata/testsupport/poisoned_event.h"

namespace {

using namespace vorlix;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  template <class V>
  V take() {
    V value{};
    const size_t n = sizeof(V) < size_ - at_ ? sizeof(V) : size_ - at_;
    std::memcpy(&value, data_ + at_, n);
    at_ += n;
    return value;
  }
  // Up to `n` bytes, in place.
  const uint8_t* bytes(size_t& n) {
    n = n < size_ - at_ ? n : size_ - at_;
    const uint8_t* at = data_ + at_;
    at_ += n;
    return at;
  }
  // Up to `n` bytes as a buffer of their own.
  std::vector<uint8_t> copy(size_t n) {
    const uint8_t* at = bytes(n);
    return std::vector<uint8_t>(at, at + n);
  }
  bool done() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTimeBases[] = {1 / 60e6, 1 / 1.8e9, 0, -1 / 60e6, kNaN, INFINITY, 1e-300, 1};
constexpr double kDemodRates[] = {1.6e6, 14e6, 0, -1, kNaN, INFINITY, 1e-300, 1e300};

template <class V>
void touchVector(V& vector, uint8_t rates) {
  (void)vector.toElementVector(vector.elementType());
  (void)vector.toElementVector(QZ_VECTOR_ELEMENT_TYPE_DOUBLE);
  for (const auto& value : vector.asComplexSpan()) {
    volatile double sink = value.real();
    (void)sink;
  }
  if constexpr (std::is_same_v<V, DorvanDemodulatorVectorData>) {
    vector.applyTimeBase(kTimeBases[rates % 8], kDemodRates[(rates >> 4) % 8]);
  }
  V copy;
  copy = vector;
  (void)copy.elementCount();
}

testing::PoisonedEvent& eventRecord() {
  static testing::PoisonedEvent record;
  return record;
}

// Every event of the input into one node, then every vector it completed.
template <class V>
void reassemble(QZValueType_enum valueType, uint8_t rates, Input& in) {
  testing::PoisonedEvent& record = eventRecord();
  std::unique_ptr<QzNode> node = makeNode(valueType, QZ_API_LEVEL_6);
  while (!in.done()) {
    const uint8_t count = in.take<uint8_t>();
    const uint32_t low = in.take<uint16_t>();
    size_t length = low | size_t{in.take<uint8_t>()} << 16;
    const uint8_t* bytes = in.bytes(length);
    QZEvent& event = record.fill(bytes, length);
    event.valueType = valueType;
    event.count = count;
    std::strcpy(event.path, "/dev1/fuzz/vector");
    try {
      node->appendData(event, length);
    } catch (const std::exception&) {
      // A refused event leaves the transfer in progress as it was.
    }
  }
  auto& typed = dynamic_cast<qzData<V>&>(*node);
  for (auto& chunk : typed.chunks()) {
    for (V& vector : chunk->samples) {
      try {
        touchVector(vector, rates);
      } catch (const std::exception&) {
      }
    }
  }
}

// Reads every sample a wave holds or views.
uint64_t touchSamples(const CoreScopeWave& wave, uint32_t valueType) {
  const uint64_t n = uint64_t{wave.channelCount} * wave.sampleCount;
  uint64_t sum = 0;
  for (int16_t s : wave.dataInt16) sum += static_cast<uint16_t>(s);
  for (int32_t s : wave.dataInt32) sum += static_cast<uint32_t>(s);
  for (float s : wave.dataFloat) sum += s > 0 ? 1 : 0;
  auto view = [&](const auto* p, uint64_t limit) {
    if (p == nullptr) return;
    for (uint64_t i = 0; i < n && i < limit; ++i) {
      typename std::remove_cv_t<std::remove_pointer_t<decltype(p)>> value;
      std::memcpy(&value, p + i, sizeof(value));
      sum += value > 0 ? 1 : 0;
    }
  };
  const uint64_t int16Limit =
      valueType == QZ_VALUE_TYPE_SCOPE_WAVE_OLD ? CoreScopeWave::kMaxSamplesOld : CoreScopeWave::kMaxSamplesInt16;
  view(wave.viewInt16, int16Limit);
  view(wave.viewInt32, CoreScopeWave::kMaxSamplesInt32);
  view(wave.viewFloat, CoreScopeWave::kMaxSamplesInt32);
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = input[0];
  Input in(input + 1, size - 1);
  if (selector % 2 == 0) {
    const uint8_t rates = in.take<uint8_t>();
    switch (selector / 2 % 5) {
      case 0: reassemble<CoreVectorData>(QZ_VALUE_TYPE_VECTOR_DATA, rates, in); break;
      case 1: reassemble<DorvanWaveformVectorData>(QZ_VALUE_TYPE_DORVAN_WAVEFORM_VECTOR_DATA, rates, in); break;
      case 2:
        reassemble<DorvanResultLoggerVectorData>(QZ_VALUE_TYPE_DORVAN_RESULT_LOGGER_VECTOR_DATA, rates, in);
        break;
      case 3: reassemble<DorvanScopeVectorData>(QZ_VALUE_TYPE_DORVAN_SCOPE_VECTOR_DATA, rates, in); break;
      default: reassemble<DorvanDemodulatorVectorData>(QZ_VALUE_TYPE_DORVAN_DEMOD_VECTOR_DATA, rates, in); break;
    }
    return 0;
  }
  static const uint32_t kScopeTypes[] = {QZ_VALUE_TYPE_SCOPE_WAVE_OLD, QZ_VALUE_TYPE_SCOPE_WAVE,
                                         QZ_VALUE_TYPE_SCOPE_WAVE_EX};
  const std::vector<uint8_t> record = in.copy(size - 1);
  try {
    const uint32_t valueType = kScopeTypes[selector / 2 % 3];
    const CoreScopeWave wave(valueType, record.data(), record.size(), 1.0 / 60e6, (selector & 8) != 0);
    volatile uint64_t sink = touchSamples(wave, valueType);
    const CoreScopeWave copy(wave);
    sink = sink + copy.sizeInBytes() + static_cast<uint64_t>(copy.dtTicks()) + copy.samplesPerSegment();
    CoreScopeWave reused = CoreScopeWave::copyHeader(copy);
    reused.clearData(wave);
  } catch (const std::exception&) {
  }
  return 0;
}
