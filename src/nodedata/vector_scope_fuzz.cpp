// Reassembles vector transfers and builds scope waves from arbitrary input. Each
// block and each scope record lies in a buffer of exactly its valid bytes, so
// that any read beyond what arrived is caught.
//
// Input: one selector byte, then
//  - even selector: blocks, each a 26-byte header (u8 block number, u8 sequence,
//    u32 total elements (below 2^31 only its low 16 bits count), u32 offset, u16 elements, u8 flags, u8 element type,
//    u32 extra-header info, u64 timestamp) followed by its data bytes; the
//    vector type is selector / 2 % 5;
//  - odd selector: one scope record of value type 4, 35 or 36 (selector / 2 % 3),
//    copied when bit 3 of the selector is set, viewed otherwise.
#include <cstdint>
#include <cstring>
#include <exception>
#include <type_traits>
#include <vector>

#include "foundation/vector_element_type.h"
#include "nodedata/core_scope_wave.h"
#include "nodedata/dorvan_vector_data.h"
#include "nodedata/qz_event.h"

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
  // Up to `n` bytes as a buffer of their own.
  std::vector<uint8_t> bytes(size_t n) {
    const size_t m = n < size_ - at_ ? n : size_ - at_;
    std::vector<uint8_t> result(data_ + at_, data_ + at_ + m);
    at_ += m;
    return result;
  }
  bool done() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

template <class V>
void decodeIfAny(V& vector) {
  if constexpr (requires { vector.decode(); }) {
    if (vector.isValid()) vector.decode();
  }
}

template <class V>
void reassemble(Input& in) {
  V vector;
  std::vector<V> finished;
  while (!in.done()) {
    QZVectorData block{};
    block.blockNumber = in.take<uint8_t>() % 4;
    block.sequenceNumber = in.take<uint8_t>() % 2;
    // Totals up to 65535, or beyond the largest transfer (refused at the first
    // block): small transfers complete often enough to reach the hand-over.
    const uint32_t total = in.take<uint32_t>();
    block.totalElements = (total & 0x80000000) != 0 ? total : total & 0xFFFF;
    block.blockOffset = in.take<uint32_t>();
    block.blockElements = in.take<uint16_t>();
    block.flags = in.take<uint8_t>();
    block.elementType = in.take<uint8_t>() % 10;
    block.extraHeaderInfo = in.take<uint32_t>();
    block.timeStamp = in.take<uint64_t>();
    const uint64_t bytes = uint64_t{block.blockElements} * elementTypeSize(block.elementType);
    std::vector<uint8_t> data = in.bytes(bytes);
    // The node checks a block's bytes against the event before handing it on.
    if (data.size() < bytes) break;
    try {
      if (!vector.appendBlock(block, data.data())) continue;
      decodeIfAny(vector);
      finished.push_back(vector);
      vector = V();
      V copy;
      copy = finished.back();
      (void)copy.toElementVector(copy.elementType());
      (void)copy.asComplexSpan();
    } catch (const std::exception&) {
      vector = V();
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
  if (size < 1 || size > kQZEventDataSize) return 0;
  const uint8_t selector = input[0];
  Input in(input + 1, size - 1);
  if (selector % 2 == 0) {
    switch (selector / 2 % 5) {
      case 0: reassemble<CoreVectorData>(in); break;
      case 1: reassemble<DorvanWaveformVectorData>(in); break;
      case 2: reassemble<DorvanResultLoggerVectorData>(in); break;
      case 3: reassemble<DorvanScopeVectorData>(in); break;
      default: reassemble<DorvanDemodulatorVectorData>(in); break;
    }
    return 0;
  }
  static const uint32_t kScopeTypes[] = {QZ_VALUE_TYPE_SCOPE_WAVE_OLD, QZ_VALUE_TYPE_SCOPE_WAVE,
                                         QZ_VALUE_TYPE_SCOPE_WAVE_EX};
  const std::vector<uint8_t> record = in.bytes(size - 1);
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
