/*
 * Builds the byte image of a waveform: the constructors pass a sample conversion to encode(),
 * which writes one little-endian word per sample, while the placeholder encoder supplies zeros on
 * demand.
 */
#include "compiler/builtins/raw_wave.h"

#include "compiler/builtins/waveform.h"
#include "compiler/frame/sample_conversion.h"

namespace vorlix::compiler {
namespace {

// The words of every sample in order, little-endian; a sample without a marker
// byte counts as marker 0.
template <typename Encode>
std::vector<uint8_t> encode(const Waveform& waveform, Encode word) {
  std::vector<uint8_t> bytes;
  bytes.reserve(2 * waveform.samples.size());
  for (size_t i = 0; i < waveform.samples.size(); ++i) {
    const uint8_t marker = i < waveform.markers.size() ? waveform.markers[i] : 0;
    const auto bits = static_cast<uint16_t>(word(waveform.samples[i], marker));
    bytes.push_back(static_cast<uint8_t>(bits & 0xFF));
    bytes.push_back(static_cast<uint8_t>(bits >> 8));
  }
  return bytes;
}

}  // namespace

RawWaveFiorel::RawWaveFiorel(const Waveform& waveform) { bytes_ = encode(waveform, sampleToWord14Markers); }

RawWaveBrastow16::RawWaveBrastow16(const Waveform& waveform) {
  // The layout is chosen once for all samples, because words of different layouts could not be
  // told apart later; two marker bits fall to the default.
  switch (waveform.markerBitCount()) {
    case 0:
      bytes_ = encode(waveform, [](double sample, uint8_t) { return sampleToWord16(sample); });
      break;
    case 1:
      bytes_ = encode(waveform, sampleToWord15Marker);
      break;
    default:
      bytes_ = encode(waveform, sampleToWord14Markers);
      break;
  }
}

const uint8_t* RawWavePlaceHolder::data() {
  // True on the first call only, so later calls return the same pointer.
  if (bytes_.size() != size_) {
    bytes_.assign(size_, 0);
  }
  return bytes_.data();
}

}  // namespace vorlix::compiler
