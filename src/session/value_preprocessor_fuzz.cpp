// Fuzzes the conversion of vectors a caller writes to nodes: the node-properties
// database names the value preprocessor of the path for the device's family, and
// that preprocessor refuses or converts the elements. Waveforms of Dorvan devices
// must come as complex samples within the unit circle and leave as pairs of
// 32-bit integers within the full scale; every other vector passes unchanged.
// The elements lie in a buffer of exactly their bytes.
//
// Input: the element type, a byte choosing the path (low bits) and the device
// family (high bits), then the elements.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "foundation/qz_exception.h"
#include "foundation/value_preprocessor.h"
#include "foundation/vector_element_type.h"
#include "session/node_props.h"
#include "session/node_props_context.h"

namespace {

const char* const kPaths[] = {"/dev1/qachannels/0/generator/waveforms/0/wave",
                              "/dev8000/qachannels/3/generator/waveforms/15/wave", "/dev1/awgs/0/waveform/waves/0",
                              "/DEV1/QACHANNELS/0/GENERATOR/WAVEFORMS/0/WAVE"};
const char* const kFamilies[] = {"Dorvan", "", "Vesk", "DorvanQA4"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlix;
  if (size < 2) return 0;
  static NodeProps& props = loadNodePropsContext();
  const auto elementType = static_cast<QZVectorElementType_enum>(data[0] % 10);
  const std::string path = kPaths[data[1] % 4];
  const std::string family = kFamilies[data[1] / 4 % 4];
  const std::vector<uint8_t> elements(data + 2, data + size);
  const uint32_t elementSize = elementTypeSize(elementType);
  const uint64_t count = elementSize == 0 ? elements.size() : elements.size() / elementSize;

  const ValuePreprocessor* preprocessor = &defaultValuePreprocessor();
  if (props.hasPropertyWithPrefix(path, "preprocessor")) preprocessor = props.getPreprocessor(path, family);
  if (preprocessor == nullptr) return 0;
  try {
    const PreprocessedValue value = preprocessor->preprocess(elements.data(), elementType, count);
    if (preprocessor == &defaultValuePreprocessor()) {
      if (value.data() != elements.data() || value.count != count || value.elementType() != elementType) {
        __builtin_trap();
      }
      return 0;
    }
    if (elementType != QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) __builtin_trap();
    if (value.elementType() != QZ_VECTOR_ELEMENT_TYPE_UINT32 || value.count != 2 * count ||
        value.buffer.size() != value.count * 4) {
      __builtin_trap();
    }
    for (uint64_t i = 0; i < value.count; ++i) {
      int32_t word;
      std::memcpy(&word, value.data() + i * 4, 4);
      if (word > 131071 || word < -131071) __builtin_trap();
    }
  } catch (const QZException&) {
    // Refused: elements of another type, or outside the unit circle.
  }
  return 0;
}
