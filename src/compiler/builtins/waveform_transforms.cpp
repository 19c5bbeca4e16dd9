// The functions that derive a waveform from one waveform of the table: scale,
// cut, flip, circshift, and filter, a direct-form IIR filter whose coefficients
// are two further waveforms. The input is left as it is, apart from loading a
// file waveform's samples and giving a placeholder zero samples for reading.
// Compiled without contracting multiply-adds, like the other sample loops.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compiler/builtins/waveform.h"
#include "compiler/builtins/waveform_generator.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/error_messages.h"

namespace vorlix::compiler {
namespace {

void expectCount(const WaveformGenerator::Arguments& arguments, size_t count, const char* function) {
  if (arguments.size() != count) {
    throw WaveformGeneratorException(ErrorMessages::format(88, function, count, arguments.size()));
  }
}

}  // namespace

Signal WaveformGenerator::scale(const Arguments& arguments) {
  expectCount(arguments, 2, "scale");
  const std::shared_ptr<Waveform> wave = getWaveformArgument(arguments[0], "1 (wave)", 1, "scale");
  const double factor = getDoubleArgument(arguments[1], "2 (factor)", "scale");
  if (wave->isPlaceholder) {
    return Signal::placeholder(wave->length, wave->marker_bits);
  }
  Signal scaled = copySignal(*wave);
  bool beyondRange = false;
  for (double& sample : scaled.samples) {
    sample = factor * sample;
    beyondRange = beyondRange || sample > 1.0 || sample < -1.0;
  }
  if (beyondRange) {
    warn(ErrorMessages::format(81, "scale"));
  }
  return scaled;
}

// Frames from .. to, both included; from above to gives them in reverse order.
Signal WaveformGenerator::cut(const Arguments& arguments) {
  expectCount(arguments, 3, "cut");
  const std::shared_ptr<Waveform> wave = getWaveformArgument(arguments[0], "1 (wave)", 1, "cut");
  const uint32_t from = getUintArgument(arguments[1], "2 (from)", 2, "cut");
  const uint32_t to = getUintArgument(arguments[2], "3 (to)", 3, "cut");
  if (from >= wave->length) {
    throw WaveformGeneratorValueException(ErrorMessages::format(85, "2 (from)", "cut"), 2);
  }
  if (to >= wave->length) {
    throw WaveformGeneratorValueException(ErrorMessages::format(85, "3 (to)", "cut"), 3);
  }
  const uint64_t first = std::min(from, to);
  const uint64_t last = std::max(from, to);
  if (wave->isPlaceholder) {
    return Signal::placeholder(last - first + 1, wave->marker_bits);
  }
  const uint64_t channels = wave->channels;
  const auto begin = static_cast<ptrdiff_t>(std::min<uint64_t>(first * channels, wave->samples.size()));
  const auto end = static_cast<ptrdiff_t>(std::min<uint64_t>((last + 1) * channels, wave->samples.size()));
  Signal piece(std::vector<double>(wave->samples.begin() + begin, wave->samples.begin() + end),
               std::vector<uint8_t>(wave->markers.begin() + begin, wave->markers.begin() + end), wave->marker_bits);
  if (from > to) {
    reverseFrames(piece);
  }
  return piece;
}

Signal WaveformGenerator::flip(const Arguments& arguments) {
  expectCount(arguments, 1, "flip");
  const std::shared_ptr<Waveform> wave = getWaveformArgument(arguments[0], "1 (waveform)", 1, "flip");
  if (wave->isPlaceholder) {
    return Signal::placeholder(wave->length, wave->marker_bits);
  }
  Signal flipped = copySignal(*wave);
  reverseFrames(flipped);
  return flipped;
}

// Rotates the frames toward the start by n: frame n comes first. The shift is
// n frames modulo the length, so the channels of a frame stay together.
Signal WaveformGenerator::circshift(const Arguments& arguments) {
  expectCount(arguments, 2, "circshift");
  const std::shared_ptr<Waveform> wave = getWaveformArgument(arguments[0], "1 (wave)", 1, "circshift");
  const uint32_t n = getUintArgument(arguments[1], "2 (n)", 2, "circshift");
  if (wave->isPlaceholder) {
    return Signal::placeholder(wave->length, wave->marker_bits);
  }
  Signal shifted = copySignal(*wave);
  const uint64_t channels = wave->channels;
  const uint64_t count = shifted.samples.size();
  const uint64_t frames = channels == 0 ? 0 : count / channels;
  if (frames == 0) {
    return shifted;
  }
  const auto shift = static_cast<ptrdiff_t>(n % frames * channels);
  std::rotate(shifted.samples.begin(), shifted.samples.begin() + shift,
              shifted.samples.begin() + static_cast<ptrdiff_t>(frames * channels));
  std::rotate(shifted.markers.begin(), shifted.markers.begin() + shift,
              shifted.markers.begin() + static_cast<ptrdiff_t>(frames * channels));
  return shifted;
}

// y[i] = (sum of b[k] x[i-k] - sum of a[j] y[i-j]) / a[0], from a zero state.
Signal WaveformGenerator::filter(const Arguments& arguments) {
  if (arguments.size() < 3) {
    throw WaveformGeneratorException(ErrorMessages::format(88, "filter", 3, arguments.size()));
  }
  const std::shared_ptr<Waveform> bWave = getWaveformArgument(arguments[0], "1 (b)", 1, "filter");
  const std::shared_ptr<Waveform> aWave = getWaveformArgument(arguments[1], "2 (a)", 2, "filter");
  const std::shared_ptr<Waveform> xWave = getWaveformArgument(arguments[2], "3 (x)", 3, "filter");
  bWave->materialize();
  aWave->materialize();
  xWave->materialize();
  const std::vector<double>& a = aWave->samples;
  const std::vector<double>& b = bWave->samples;
  const std::vector<double>& x = xWave->samples;
  if (a.empty()) {
    throw WaveformGeneratorValueException("wave a needs at least one sample", 0);
  }
  if (a.front() == 0.0) {
    throw WaveformGeneratorValueException("first element of wave a can't be zero", 0);
  }
  if (b.empty()) {
    throw WaveformGeneratorValueException("wave b needs at least one sample", 0);
  }
  if (xWave->channels != 1) {
    throw WaveformGeneratorValueException("the filter function just supports one channel waveforms", 0);
  }
  if (xWave->length == 0) {
    return copySignal(*xWave);
  }
  const size_t n = x.size();
  std::vector<double> y(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 1; j < a.size() && j <= i; ++j) {
      y[i] = y[i] - a[j] * y[i - j];
    }
    for (size_t k = 0; k < b.size() && k <= i; ++k) {
      y[i] = x[i - k] * b[k] + y[i];
    }
    y[i] = y[i] / a[0];
  }
  return Signal(std::move(y), 1);
}

}  // namespace vorlix::compiler
