// The value preprocessor of the waveform nodes of Dorvan devices: they take
// complex waveforms within the unit circle, sent as pairs of 32-bit integers.
#pragma once

#include <cstdint>

#include "foundation/value_preprocessor.h"

namespace vorlix {

class DorvanWaveformPreprocessor final : public ValuePreprocessor {
 public:
  DorvanWaveformPreprocessor() : ValuePreprocessor("DorvanWaveformPreprocessor") {}

  // Throws QZTypeMismatchException unless the elements are complex doubles, and
  // QZOutOfRangeException for the first element whose squared magnitude exceeds
  // 1 + 2^-51 (or that is not a number).
  void validate(const void* data, QZVectorElementType_enum elementType, uint64_t count) const;

 private:
  // Each real and imaginary part times 131071, rounded half away from zero, as a
  // signed 32-bit little-endian integer; element type uint32, twice the count.
  PreprocessedValue doPreprocess(const void* data, QZVectorElementType_enum elementType,
                                 uint64_t count) const override;
};

// The process's one waveform preprocessor, made on first use.
const DorvanWaveformPreprocessor& dorvanWaveformPreprocessor();

}  // namespace vorlix
