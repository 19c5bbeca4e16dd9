/*
 * Holds interleaved samples with their markers and keeps length, channel count and per-channel
 * marker bits in step. A signal is built whole from vectors, filled by append(), or made as a
 * placeholder that has only a length until materialize() adds zeros.
 */
#include "compiler/builtins/signal.h"

#include <stdexcept>
#include <utility>

namespace vorlix::compiler {

// The initializers read the member samples, not the moved-from parameter, and rely on samples
// being declared first. Five samples in two channels give length 2.
Signal::Signal(std::vector<double> samples_, uint16_t channels_)
    : samples(std::move(samples_)),
      markers(samples.size(), 0),
      channelMarkerBits(channels_, 0),
      channels(channels_),
      length(channels_ == 0 ? 0 : samples.size() / channels_) {}

Signal Signal::placeholder(uint64_t length, std::vector<uint8_t> channelMarkerBits) {
  Signal signal;
  // The count is read before the move empties the vector.
  signal.channels = static_cast<uint16_t>(channelMarkerBits.size());
  signal.channelMarkerBits = std::move(channelMarkerBits);
  signal.isPlaceholder = true;
  signal.length = length;
  return signal;
}

Signal::Signal(uint64_t length_) : Signal(length_, std::vector<uint8_t>{0}) {}

Signal::Signal(uint64_t length_, std::vector<uint8_t> channelMarkerBits_)
    : channelMarkerBits(std::move(channelMarkerBits_)),
      channels(static_cast<uint16_t>(channelMarkerBits.size())),
      length(length_) {
  samples.reserve(length * channelMarkerBits.size());
  markers.reserve(length * channelMarkerBits.size());
}

Signal::Signal(std::vector<double> samples_, std::vector<uint8_t> markers_, std::vector<uint8_t> channelMarkerBits_)
    : samples(std::move(samples_)),
      markers(std::move(markers_)),
      channelMarkerBits(std::move(channelMarkerBits_)),
      channels(static_cast<uint16_t>(channelMarkerBits.size())),
      length(channels == 0 ? 0 : samples.size() / channels) {}

void Signal::append(double sample, uint8_t marker) {
  // The channel of an element is its index modulo the channel count: without
  // channels there is no channel to append to.
  const auto channelCount = static_cast<uint16_t>(channelMarkerBits.size());
  if (channelCount == 0 || channels == 0) {
    throw std::logic_error("append to a signal without channels");
  }
  samples.push_back(sample);
  markers.push_back(marker);
  // The new sample has index size - 1: the third sample of two channels has index 2, so channel 0,
  // and length stays 1.
  channelMarkerBits[(samples.size() - 1) % channelCount] |= marker;
  length = samples.size() / channels;
}

void Signal::materialize() {
  if (isPlaceholder) {
    padWithZeros(samples, markers, static_cast<uint64_t>(channels) * length);
  }
}

void Signal::mergeChannelMarkerBits(const Signal& other) {
  // Checked before the loop, so a refused merge changes nothing.
  if (other.channelMarkerBits.size() < channelMarkerBits.size()) {
    throw std::out_of_range("merging the marker bits of a signal with fewer channels");
  }
  for (size_t c = 0; c < channelMarkerBits.size(); ++c) {
    channelMarkerBits[c] |= other.channelMarkerBits[c];
  }
}

void padWithZeros(std::vector<double>& samples, std::vector<uint8_t>& markers, uint64_t count) {
  // Each vector is tested on its own, as their sizes may differ.
  if (samples.size() < count) {
    samples.resize(count, 0.0);
  }
  if (markers.size() < count) {
    markers.resize(count, 0);
  }
}

}  // namespace vorlix::compiler
