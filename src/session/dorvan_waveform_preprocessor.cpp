/*
 * Turns complex doubles into the integer form that waveform nodes take. doPreprocess runs validate
 * over the whole input first, so nothing is converted if one element is refused, and the range
 * checked there keeps the later integer cast defined.
 */
#include "session/dorvan_waveform_preprocessor.h"

#include <cmath>
#include <cstring>

#include "foundation/qz_exception.h"

namespace vorlix {

namespace {

// Two steps of double precision above 1, so that points on the circle whose squares round up
// slightly still pass.
constexpr double kMaxSquaredMagnitude = 1.0000000000000004;  // 1 + 2^-51
constexpr double kScale = 131071.0;                          // 2^17 - 1

}  // namespace

void DorvanWaveformPreprocessor::validate(const void* data, QZVectorElementType_enum elementType,
                                          uint64_t count) const {
  if (elementType != QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
    VORLIX_THROW(QZTypeMismatchException("The vector elements for Dorvan waveforms must be of type complex."));
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (uint64_t i = 0; i < count; ++i) {
    double parts[2];
    std::memcpy(parts, bytes + i * sizeof(parts), sizeof(parts));
    // Written so that a NaN part is refused too: it lies in no circle.
    if (!(parts[0] * parts[0] + parts[1] * parts[1] <= kMaxSquaredMagnitude)) {
      VORLIX_THROW(QZOutOfRangeException("The vector elements for Dorvan waveforms must be within the unit circle."));
    }
  }
}

PreprocessedValue DorvanWaveformPreprocessor::doPreprocess(const void* data, QZVectorElementType_enum elementType,
                                                           uint64_t count) const {
  validate(data, elementType, count);
  PreprocessedValue result(QZ_VECTOR_ELEMENT_TYPE_UINT32);
  result.buffer.resize(count * 8);
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint8_t* out = result.buffer.data();
  for (uint64_t i = 0; i < 2 * count; ++i) {
    double part;
    std::memcpy(&part, bytes + i * sizeof(double), sizeof(double));
    // Parts have a magnitude of about 1 at most, so the product fits easily into 32 bits: 0.5
    // gives 65535.5 and so 65536, -0.5 gives -65536.
    const auto scaled = static_cast<int32_t>(std::round(part * kScale));
    const auto word = static_cast<uint32_t>(scaled);
    // Shifting puts the low byte first on any host: 65536 goes out as 0, 0, 1, 0.
    for (int b = 0; b < 4; ++b) *out++ = static_cast<uint8_t>(word >> (8 * b));
  }
  result.count = 2 * count;
  return result;
}

const DorvanWaveformPreprocessor& dorvanWaveformPreprocessor() {
  static const DorvanWaveformPreprocessor preprocessor;
  return preprocessor;
}

}  // namespace vorlix
