// Signal: the sample data of one waveform as the waveform functions compute it
// and the wavetable stores it. Samples of all channels are interleaved (the sample
// of channel c in frame i is element i × channels + c), with one marker byte per
// sample (bits 0 and 1) and one byte per channel saying which marker bits the
// channel uses. A placeholder has a length and marker bits but no samples.
//
// A value type, copied and moved whole; used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

namespace vorlix::compiler {

struct Signal {
  // An empty signal without channels (the result of cutting nothing).
  Signal() = default;
  // The samples of `channels` interleaved channels; every marker 0; length is
  // the number of whole frames (0 without channels).
  Signal(std::vector<double> samples, uint16_t channels);
  // A placeholder of `length` frames whose channels use the given marker bits.
  static Signal placeholder(uint64_t length, std::vector<uint8_t> channelMarkerBits);
  // An empty signal of one channel to be filled by append, with room for
  // `length` frames; length reads `length` until the first append.
  explicit Signal(uint64_t length);
  // An empty signal to be filled by append, one channel per entry of
  // channelMarkerBits, with room for `length` frames.
  Signal(uint64_t length, std::vector<uint8_t> channelMarkerBits);
  // Samples with their markers; one channel per entry of channelMarkerBits.
  Signal(std::vector<double> samples, std::vector<uint8_t> markers, std::vector<uint8_t> channelMarkerBits);

  // Appends the next sample of the current frame (channel by channel) and ORs
  // its marker into the marker bits of its channel; length becomes the number of
  // complete frames. Throws std::logic_error for a signal without channels.
  void append(double sample, uint8_t marker);
  // A placeholder gets zero samples and markers up to channels × length entries
  // and stays a placeholder; any other signal is left as it is.
  void materialize();
  // ORs the other signal's channel marker bits into this one's, entry by entry
  // over this signal's entries. Throws std::out_of_range when the other signal
  // has fewer entries.
  void mergeChannelMarkerBits(const Signal& other);

  std::vector<double> samples;
  std::vector<uint8_t> markers;            // one per sample, bits 0 and 1
  std::vector<uint8_t> channelMarkerBits;  // per channel: OR of its markers
  uint16_t channels = 0;
  bool isPlaceholder = false;  // a length without sample data
  uint64_t length = 0;         // frames per channel
};

// Extends samples and markers with zeros to `count` entries; longer ones stay as
// they are. What a placeholder's sample data reads as.
void padWithZeros(std::vector<double>& samples, std::vector<uint8_t>& markers, uint64_t count);

}  // namespace vorlix::compiler
