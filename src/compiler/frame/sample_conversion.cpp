/*
 * Turns samples into wave-memory words and back. The encoders share one clamp, scale and round
 * step and then shift the result up by multiplication to make room for markers.
 */
#include "compiler/frame/sample_conversion.h"

#include <algorithm>
#include <cmath>

namespace vorlix::compiler {
namespace {

int32_t scaled(double sample, double scale) {
  // std::clamp lets a NaN through, and converting it to an integer would be undefined.
  if (std::isnan(sample)) {
    return 0;
  }
  return static_cast<int32_t>(std::round(std::clamp(sample, -1.0, 1.0) * scale));
}

}  // namespace

int16_t sampleToWord16(double sample) { return static_cast<int16_t>(scaled(sample, 32767.0)); }

int16_t sampleToWord15Marker(double sample, uint8_t marker) {
  return static_cast<int16_t>(scaled(sample, 16383.0) * 2 + (marker & 1));
}

int16_t sampleToWord14Markers(double sample, uint8_t markers) {
  return static_cast<int16_t>(scaled(sample, 8191.0) * 4 + (markers & 3));
}

double word16ToSample(uint16_t word) { return static_cast<int16_t>(word & 0xFFFC) / 32767.0; }

// Shifting by 2 drops the marker bits, and the mask discards bits above 17.
double word18ToSample(uint32_t word) { return static_cast<int16_t>((word >> 2) & 0xFFFF) / 32767.0; }

uint8_t wordMarkers(uint32_t word) { return static_cast<uint8_t>(word & 3); }

}  // namespace vorlix::compiler
