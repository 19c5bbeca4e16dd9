// The functions that build a waveform from several waveforms of the table: add
// and multiply combine them sample by sample, join puts them one after the
// other, optionally bridged by linear interpolation, and interleave merges their
// channels frame by frame into one channel. A placeholder input reads as zeros;
// the output is a placeholder only when every input is one. Compiled without
// contracting multiply-adds, like the other sample loops.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compiler/builtins/waveform.h"
#include "compiler/builtins/waveform_generator.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/error_messages.h"

namespace vorlix::compiler {
namespace {

// ORs the marker bits entry by entry over the accumulator's entries.
void orInto(std::vector<uint8_t>& accumulator, const std::vector<uint8_t>& bits) {
  for (size_t c = 0; c < std::min(accumulator.size(), bits.size()); ++c) {
    accumulator[c] |= bits[c];
  }
}

// Appends the first `count` samples and markers of the waveform.
void appendSamples(Signal& signal, const Waveform& waveform, uint64_t count) {
  const auto end = static_cast<ptrdiff_t>(std::min<uint64_t>(count, waveform.samples.size()));
  signal.samples.insert(signal.samples.end(), waveform.samples.begin(), waveform.samples.begin() + end);
  signal.markers.insert(signal.markers.end(), waveform.markers.begin(), waveform.markers.begin() + end);
}

}  // namespace

Signal WaveformGenerator::add(const Arguments& arguments) { return combine(arguments, "add", false); }

Signal WaveformGenerator::multiply(const Arguments& arguments) { return combine(arguments, "multiply", true); }

// add and multiply: one output sample per sample index of the longest input.
// The sum or product is tested after every single step, so an intermediate
// value beyond ±1.0 also warns; nothing is limited here.
Signal WaveformGenerator::combine(const Arguments& arguments, const char* function, bool multiplying) {
  if (arguments.size() < 2) {
    throw WaveformGeneratorException(ErrorMessages::format(58, function, 2, arguments.size()));
  }
  std::vector<std::shared_ptr<Waveform>> inputs;
  std::vector<uint8_t> markerBits;
  int channels = 0;
  bool allPlaceholders = true;
  uint64_t length = 0;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i].type() != ValueType::string) {
      throw WaveformGeneratorException(ErrorMessages::format(79, function));
    }
    const std::string& name = std::get<std::string>(arguments[i].content());
    if (!wavetable_->exists(name)) {
      throw WaveformGeneratorValueException(ErrorMessages::format(87, function, name), i + 1);
    }
    const std::shared_ptr<Waveform> waveform = wavetable_->getWaveform(name);
    wavetable_->loadWaveform(*waveform);
    const int waveformChannels = waveform->channels;
    if (i == 0) {
      channels = waveformChannels;
      markerBits.assign(static_cast<size_t>(channels), 0);
    } else if (waveformChannels != channels) {
      throw WaveformGeneratorValueException(ErrorMessages::format(221, function, name, waveformChannels, channels),
                                            i + 1);
    }
    orInto(markerBits, waveform->marker_bits);
    allPlaceholders = allPlaceholders && waveform->isPlaceholder;
    length = std::max(length, waveform->length);
    inputs.push_back(waveform);
  }
  if (allPlaceholders) {
    return Signal::placeholder(length, std::move(markerBits));
  }
  for (const std::shared_ptr<Waveform>& input : inputs) {
    input->materialize();
  }
  Signal output(length, std::move(markerBits));
  const uint64_t total = length * static_cast<uint64_t>(channels);
  bool beyondRange = false;
  for (uint64_t k = 0; k < total; ++k) {
    double value = multiplying ? 1.0 : 0.0;
    uint8_t marker = multiplying ? 1 : 0;
    for (const std::shared_ptr<Waveform>& input : inputs) {
      if (k < input->samples.size()) {
        if (multiplying) {
          value = value * input->samples[k];
          marker = static_cast<uint8_t>(marker * input->markers[k]);
        } else {
          value = value + input->samples[k];
          marker = static_cast<uint8_t>(marker | input->markers[k]);
        }
        beyondRange = beyondRange || value > 1.0 || value < -1.0;
      } else if (multiplying) {
        value = 0.0;
        marker = 0;
      }
    }
    output.append(value, marker);
  }
  if (beyondRange) {
    warn(ErrorMessages::format(81, function));
  }
  return output;
}

// The waveforms one after the other. A non-text argument ends the list of
// waveforms and is the number of frames of the bridges between them; a bridge
// needs a frame on either side, so none is put next to a waveform without
// frames.
Signal WaveformGenerator::join(const Arguments& arguments) {
  constexpr const char* kFunction = "join";
  if (arguments.size() < 2) {
    throw WaveformGeneratorException(ErrorMessages::format(58, kFunction, 2, arguments.size()));
  }
  std::vector<std::shared_ptr<Waveform>> inputs;
  std::vector<uint8_t> markerBits;
  int channels = -1;  // fixed by the first waveform that has channels
  bool allPlaceholders = true;
  size_t end = 0;
  for (; end < arguments.size() && arguments[end].type() == ValueType::string; ++end) {
    const std::string& name = std::get<std::string>(arguments[end].content());
    const std::shared_ptr<Waveform> waveform = wavetable_->getWaveform(name);
    if (!waveform) {
      throw WaveformGeneratorValueException(ErrorMessages::format(87, kFunction, name), end + 1);
    }
    wavetable_->loadWaveform(*waveform);
    const int waveformChannels = waveform->channels;
    if (channels < 0) {
      if (waveformChannels != 0) {
        channels = waveformChannels;
        markerBits.assign(static_cast<size_t>(channels), 0);
      }
    } else if (waveformChannels != channels) {
      throw WaveformGeneratorValueException(ErrorMessages::format(221, kFunction, name, waveformChannels, channels),
                                            end + 1);
    }
    orInto(markerBits, waveform->marker_bits);
    allPlaceholders = allPlaceholders && waveform->isPlaceholder;
    inputs.push_back(waveform);
  }
  uint64_t interpolation = 0;
  if (end < arguments.size()) {
    if (end < 2) {
      throw WaveformGeneratorException(ErrorMessages::format(86));
    }
    interpolation =
        getUintArgument(arguments[end], std::to_string(end + 1) + " (interpolation length)", end + 1, kFunction);
  }
  const uint64_t width = static_cast<uint64_t>(std::max(channels, 0));

  // Where the bridges go, and the frames of the whole.
  std::vector<bool> bridgeAfter(inputs.size(), false);
  uint64_t frames = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    frames += inputs[i]->length;
    checkSampleCount(frames * width, std::to_string(i + 1) + " (waveform)", i + 1, kFunction);
    if (interpolation > 0 && i + 1 < inputs.size() && frames > 0 && inputs[i + 1]->length > 0) {
      bridgeAfter[i] = true;
      frames += interpolation;
      checkSampleCount(frames * width, std::to_string(end + 1) + " (interpolation length)", end + 1, kFunction);
    }
  }
  if (allPlaceholders) {
    return Signal::placeholder(frames, std::move(markerBits));
  }

  Signal output(frames, std::move(markerBits));
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Waveform& waveform = *inputs[i];
    if (waveform.length != 0) {
      inputs[i]->materialize();
      appendSamples(output, waveform, waveform.length * width);
      orInto(output.channelMarkerBits, waveform.marker_bits);
    }
    if (!bridgeAfter[i]) {
      continue;
    }
    Waveform& next = *inputs[i + 1];
    next.materialize();
    // A file waveform whose file gave no samples has nothing to bridge to.
    if (output.samples.size() >= width && next.samples.size() >= width) {
      const auto last = static_cast<ptrdiff_t>(output.samples.size() - width);
      const auto span = static_cast<ptrdiff_t>(width);
      const Signal bridge =
          interpolateFrames(interpolation, std::vector<double>(output.samples.begin() + last, output.samples.end()),
                            std::vector<double>(next.samples.begin(), next.samples.begin() + span),
                            std::vector<uint8_t>(output.markers.begin() + last, output.markers.end()),
                            std::vector<uint8_t>(next.markers.begin(), next.markers.begin() + span));
      output.samples.insert(output.samples.end(), bridge.samples.begin(), bridge.samples.end());
      output.markers.insert(output.markers.end(), bridge.markers.begin(), bridge.markers.end());
      orInto(output.channelMarkerBits, bridge.channelMarkerBits);
    }
  }
  output.length = width == 0 ? 0 : output.samples.size() / width;
  return output;
}

// The channels of all waveforms side by side, read out as one channel: frame 0
// of every waveform, then frame 1 of every waveform, and so on.
Signal WaveformGenerator::interleave(const Arguments& arguments) {
  Signal signal = interleaveChannels(arguments);
  const uint64_t length = signal.length * signal.channelMarkerBits.size();
  const uint8_t firstBits = signal.channelMarkerBits.empty() ? 0 : signal.channelMarkerBits.front();
  if (signal.isPlaceholder) {
    return Signal::placeholder(length, {firstBits});
  }
  signal.channels = 1;
  signal.channelMarkerBits = {firstBits};
  signal.length = length;
  return signal;
}

}  // namespace vorlix::compiler
