/*
 * Keeps a waveform's samples and its shape in step, and derives its size, raw encoder and index
 * entry from them. Loading data or changing the channel count recomputes the length from the
 * interleaved samples. A placeholder has a length of its own instead, and materializing it adds
 * zeros without clearing the flag, so it is still encoded as a placeholder afterwards.
 */
#include "compiler/builtins/waveform.h"

#include <boost/property_tree/ptree.hpp>

#include <utility>

#include "compiler/builtins/raw_wave.h"
#include "compiler/builtins/signal.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/device_constants.h"

namespace vorlix::compiler {

Waveform::Waveform(std::string name_, int32_t kind_, const DeviceConstants& deviceConstants_)
    : name(std::move(name_)),
      kind(kind_),
      alignment(deviceConstants_.waveformAlignment),
      minLength(deviceConstants_.minPlayLength),
      deviceConstants(deviceConstants_) {}

void Waveform::materialize() {
  if (isPlaceholder) {
    padWithZeros(samples, markers, static_cast<uint64_t>(channels) * length);
  }
}

uint32_t Waveform::getSizeBytes() const {
  return static_cast<uint32_t>(
      waveformSizeBytes(channels, static_cast<uint32_t>(length), deviceConstants.minPlayLength, deviceConstants));
}

std::unique_ptr<RawWave> Waveform::makeRawWave(SampleFormat format) const {
  if (isPlaceholder) {
    // Two bytes per sample value: 2 channels of 100 samples give 400.
    return std::make_unique<RawWavePlaceHolder>(2 * static_cast<size_t>(channels) * length);
  }
  if (format == SampleFormat::brastow16) {
    return std::make_unique<RawWaveBrastow16>(*this);
  }
  return std::make_unique<RawWaveFiorel>(*this);
}

int32_t Waveform::markerBitCount() const noexcept {
  uint8_t used = 0;
  for (const uint8_t bits : marker_bits) {
    used |= bits & 3;
  }
  // Bit 1 alone also counts as two: channel bytes 0 and 2 OR to 2, which returns 2.
  return used == 0 ? 0 : used == 1 ? 1 : 2;
}

void Waveform::setChannels(uint16_t n) {
  channels = n;
  // Growing {1, 2} to three channels gives {1, 2, 2}.
  marker_bits.resize(n, marker_bits.empty() ? uint8_t{0} : marker_bits.back());
  // The division drops an incomplete last frame: 7 values over 2 channels give length 3.
  length = n == 0 ? 0 : samples.size() / n;
}

void Waveform::setData(std::vector<double> newSamples, std::vector<uint8_t> newMarkers,
                       std::vector<uint8_t> newMarkerBits) {
  samples = std::move(newSamples);
  markers = std::move(newMarkers);
  marker_bits = std::move(newMarkerBits);
  // Counted from the member, because the parameter has been moved from by now.
  channels = static_cast<uint16_t>(marker_bits.size());
  isPlaceholder = false;
  length = channels == 0 ? 0 : samples.size() / channels;
}

boost::property_tree::ptree Waveform::toIndexEntry() const {
  std::string markerBits;
  const std::string count = std::to_string(markerBitCount());
  for (uint16_t c = 0; c < channels; ++c) {
    // Every channel repeats the shared count, such as "2;2" for two channels.
    markerBits += (c == 0 ? "" : ";") + count;
  }
  boost::property_tree::ptree entry;
  const auto add = [&entry](const char* key, std::string value) {
    // Appending keeps the entries in the order of the calls below.
    entry.push_back({key, boost::property_tree::ptree(std::move(value))});
  };
  add("name", name);
  add("filename", file ? file->path : std::string());
  add("function", function);
  add("channels", std::to_string(channels));
  add("marker_bits", std::move(markerBits));
  add("length", std::to_string(static_cast<uint32_t>(length)));
  add("timestamp", "0000000000000000");
  add("play_config", std::to_string(static_cast<uint32_t>(play_config)));
  return entry;
}

}  // namespace vorlix::compiler
