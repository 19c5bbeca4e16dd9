// Conversions between waveform samples (doubles in [-1, 1]) and the 16-bit words
// of wave memory, whose low bits may carry marker bits. Pure; any thread; they
// allocate nothing.
#pragma once

#include <cstdint>

namespace vorlix::compiler {

// Encoders, returning the two's-complement word: clamp to [-1, 1], scale by 32767, 16383 or 8191, round halves away
// from zero (a NaN gives 0), then pack the markers into the low bits.
int16_t sampleToWord16(double sample);
int16_t sampleToWord15Marker(double sample, uint8_t marker);   // marker bit 0 in bit 0
int16_t sampleToWord14Markers(double sample, uint8_t markers);  // marker bits 1 and 0 in bits 1 and 0

// The word with its two low bits cleared, read as signed 16-bit, over 32767.
double word16ToSample(uint16_t word);
// Bits 17 to 2 of the word read as signed 16-bit, over 32767.
double word18ToSample(uint32_t word);
// The two low bits of a word (0 to 3).
uint8_t wordMarkers(uint32_t word);

}  // namespace vorlix::compiler
