// Signal: the sample data of one waveform, channels interleaved, one marker byte
// per sample. A value type; any thread.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace vorlix::compiler {

struct Signal {
  Signal() = default;
  // The samples of `channels` interleaved channels; every marker 0.
  Signal(std::vector<double> samples_, uint16_t channels_)
      : samples(std::move(samples_)),
        markers(samples.size(), 0),
        channelMarkerBits(channels_, 0),
        channels(channels_),
        length(channels_ == 0 ? 0 : samples.size() / channels_) {}

  std::vector<double> samples;             // sample c of frame i at i × channels + c
  std::vector<uint8_t> markers;            // one per sample, bits 0 and 1
  std::vector<uint8_t> channelMarkerBits;  // per channel: the marker bits it uses
  uint16_t channels = 0;
  bool isPlaceholder = false;  // a length without sample data
  uint64_t length = 0;         // frames per channel
};

}  // namespace vorlix::compiler
