// The waveforms that carry marker bits or literal values rather than a computed
// shape: marker (and its deprecated name mask), placeholder and vect.
#include <string>
#include <utility>
#include <vector>

#include "compiler/builtins/waveform_generator.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/error_messages.h"

namespace vorlix::compiler {

Signal WaveformGenerator::mask(const Arguments& arguments) { return markerSignal(arguments, "mask"); }

Signal WaveformGenerator::marker(const Arguments& arguments) { return markerSignal(arguments, "marker"); }

// Zero samples that all carry one marker value; only bits 0 and 1 exist.
Signal WaveformGenerator::markerSignal(const Arguments& arguments, const char* function) {
  const bool isMask = std::string(function) == "mask";
  if (arguments.size() != 2) {
    throw WaveformGeneratorException(ErrorMessages::format(88, function, 2, arguments.size()));
  }
  const char* lengthDescriptor = isMask ? "1 (length)" : "1 (samples)";
  const uint32_t length = getUintArgument(arguments[0], lengthDescriptor, 1, function);
  int32_t value = getIntArgument(arguments[1], isMask ? "2 (mask)" : "2 (markerValue)", 2, function);
  if ((value & ~3) != 0) {
    warn(ErrorMessages::format(96, value, value & 3, function));
    value &= 3;
  }
  checkSampleCount(length, lengthDescriptor, 1, function);
  const auto bits = static_cast<uint8_t>(value);
  return Signal(std::vector<double>(length, 0.0), std::vector<uint8_t>(length, bits), {bits});
}

// A length and the marker bits it will use; its samples are not computed.
Signal WaveformGenerator::placeholder(const Arguments& arguments) {
  if (arguments.empty() || arguments.size() > 3) {
    throw WaveformGeneratorException(ErrorMessages::format(88, "placeholder", "1 to 3", arguments.size()));
  }
  const uint32_t length = getUintArgument(arguments[0], "1 (samples)", 1, "placeholder");
  const bool marker0 = arguments.size() > 1 && getIntArgument(arguments[1], "2 (marker0)", 2, "placeholder") != 0;
  const bool marker1 = arguments.size() > 2 && getIntArgument(arguments[2], "3 (marker1)", 3, "placeholder") != 0;
  checkSampleCount(length, "1 (samples)", 1, "placeholder");
  return Signal::placeholder(length, {static_cast<uint8_t>(marker1 * 2 + marker0)});
}

// One sample per argument, as given: values beyond ±1.0 are limited only when
// the samples are encoded.
Signal WaveformGenerator::vect(const Arguments& arguments) {
  if (arguments.size() > 100) {
    warn(ErrorMessages::format(217, 100));
  }
  Signal signal(arguments.size());
  for (size_t i = 0; i < arguments.size(); ++i) {
    signal.append(getDoubleArgument(arguments[i], std::to_string(i + 1) + " (amplitude)", "vect"), 0);
  }
  return signal;
}

}  // namespace vorlix::compiler
