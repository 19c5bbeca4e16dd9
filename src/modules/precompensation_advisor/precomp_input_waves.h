// The input waves of the precompensation advisor, as pure functions: unit step
// and impulse, the user's vector resampled to the simulation's rate, the AWG
// waveform descriptor list (JSON text from the device) and the decoding of an
// AWG wave (interleaved signed 16-bit words). The module
// (precomp_advisor_module.h) publishes what these build.
//
// Threads: any; nothing here keeps state. Nothing throws except on allocation
// failure: problems with outside data come back as texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::precomp {

// Bounds of the input wave length in samples.
constexpr int64_t kMinWaveLength = 200;
constexpr int64_t kMaxWaveLength = 10000000;
// The sample of step and impulse at time 0.
constexpr int64_t kTimeZeroSample = 96;
// At most this many bytes of a peer's text go into a log line.
constexpr size_t kMaxLoggedText = 256;

struct InputWave {
  std::vector<double> grid;  // seconds
  std::vector<double> x;
};

int64_t clampWaveLength(int64_t length);
// `length` samples at fs with sample 96 at time 0; the step is 1 from sample 97
// on, the impulse 1 at sample 96. The length is taken as it is (clamp first).
InputWave stepWave(int64_t length, double fs);
InputWave impulseWave(int64_t length, double fs);

// The user's samples at `sourceRate`, scaled by gain, offset and shifted by
// `delay` seconds, linearly interpolated onto the grid j / fs + delay.
struct ResampleRequest {
  std::span<const double> values;
  double sourceRate = 0;
  double gain = 1;
  double offset = 0;
  double delay = 0;
  double fs = 0;
};
struct ResampleResult {
  // Empty when the wave was built; else the status text that refuses it.
  std::string refusal;
  InputWave wave;
  // Whether the caller should clamp the length parameter after a refusal.
  bool clampLength = false;
};
ResampleResult resampleSourceWave(const ResampleRequest& request);

// One entry of "waveforms" as the device wrote it: the texts of the three keys
// read (numbers in their decimal form), absent when the key is missing or holds
// something that is neither a number nor a text.
struct RawDescriptor {
  std::optional<std::string> channels;
  std::optional<std::string> length;
  std::optional<std::string> markerBits;
};
struct DescriptorList {
  // Set when the text is not JSON: the parser's message.
  std::optional<std::string> parseError;
  // Set when the JSON has no array "waveforms" in a root object.
  std::optional<std::string> problem;
  std::vector<RawDescriptor> waveforms;
};
DescriptorList parseDescriptorList(std::string_view text);

struct DescriptorEntry {
  uint32_t channels = 0;
  uint32_t length = 0;
  // "marker_bits" is neither "0;0" nor "0": each frame ends with a marker word.
  bool markers = false;
};
// The entry's values, or the reason it cannot be used (a missing key, a value
// that is no unsigned 32-bit decimal number).
struct DescriptorEntryResult {
  std::optional<DescriptorEntry> entry;
  std::string problem;
};
DescriptorEntryResult readDescriptorEntry(const RawDescriptor& raw);

// The samples of one channel of an AWG wave: word c + stride x k of the
// little-endian words divided by 32767, stride = channels (+ 1 with markers);
// c = awgIndex mod 2 when that is below `channels`, else 0. Trailing bytes of an
// incomplete frame are dropped. `channels` must not be 0.
std::vector<double> decodeAwgWave(std::span<const uint8_t> bytes, uint32_t channels, bool markers, int64_t awgIndex);
// The number of samples decodeAwgWave gives.
uint64_t awgWaveSampleCount(uint64_t byteCount, uint32_t channels, bool markers);

// At most kMaxLoggedText bytes of the text, with "..." when it was cut.
std::string boundedText(std::string_view text);

}  // namespace vorlix::precomp
