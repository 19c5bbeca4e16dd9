// The random waveforms and the LFSR marker waveform. randomGauss and
// randomUniform draw from the compiling thread's MT19937-64, which every
// compilation re-seeds, in evaluation order; rand draws from an MT19937 of its
// own seeded 5489 at every call, so it always gives the same samples. Compiled
// without contracting multiply-adds, like the other sample loops.
#include <memory>
#include <random>
#include <string>

#include "compiler/builtins/random_deviates.h"
#include "compiler/builtins/waveform_generator.h"
#include "compiler/frame/compile_callbacks.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/compiler_thread_state.h"
#include "compiler/frame/error_messages.h"

namespace vorlix::compiler {
namespace {

// Long random waveforms ask the cancel callback once per this many samples.
constexpr uint64_t kCancelInterval = 65536;

struct Gaussian {
  uint32_t length;
  double amplitude;
  double mean;
  double deviation;
};

Gaussian readGaussian(const WaveformGenerator& generator, const WaveformGenerator::Arguments& arguments,
                      const char* function) {
  if (arguments.size() != 3 && arguments.size() != 4) {
    throw WaveformGeneratorException(ErrorMessages::format(88, function, 3, arguments.size()));
  }
  const bool withAmplitude = arguments.size() == 4;
  Gaussian read{};
  read.length = generator.getUintArgument(arguments[0], "1 (length)", 1, function);
  read.amplitude = withAmplitude ? generator.getAmplitudeArgument(arguments[1], "2 (amplitude)", function) : 1.0;
  read.mean =
      generator.getDoubleArgument(arguments[withAmplitude ? 2 : 1], withAmplitude ? "3 (mean)" : "2 (mean)", function);
  read.deviation = generator.getDoubleArgument(
      arguments.back(), withAmplitude ? "4 (standard deviation)" : "3 (standard deviation)", function);
  return read;
}

// Whether the compilation asks to stop, asked before sample i when i is a
// multiple of the interval.
bool cancelled(const std::shared_ptr<CancelCallback>& callback, uint64_t i) {
  return i % kCancelInterval == 0 && callback && callback->cancel();
}

// (z × deviation + mean) × amplitude for normal deviates z made from the unit
// numbers, until the callback, if any, asks to stop.
template <class Unit>
Signal gaussianSignal(const Gaussian& g, const std::shared_ptr<CancelCallback>& callback, Unit unit) {
  PolarDeviates deviates;
  std::vector<double> samples;
  samples.reserve(g.length);
  for (uint32_t i = 0; i < g.length; ++i) {
    if (cancelled(callback, i)) {
      break;
    }
    samples.push_back((deviates.next(unit) * g.deviation + g.mean) * g.amplitude);
  }
  return Signal(std::move(samples), 1);
}

}  // namespace

Signal WaveformGenerator::randomGauss(const Arguments& arguments) {
  const Gaussian g = readGaussian(*this, arguments, "randomGauss");
  checkSampleCount(g.length, "1 (length)", 1, "randomGauss");
  std::mt19937_64& engine = compilerThreadState().random;
  return gaussianSignal(g, cancelCallback_.lock(), [&engine] { return unitUniform64(engine); });
}

Signal WaveformGenerator::randomUniform(const Arguments& arguments) {
  if (arguments.size() != 1 && arguments.size() != 2) {
    throw WaveformGeneratorException(ErrorMessages::format(88, "randomUniform", 1, arguments.size()));
  }
  const uint32_t length = getUintArgument(arguments[0], "1 (length)", 1, "randomUniform");
  const double amplitude =
      arguments.size() == 2 ? getAmplitudeArgument(arguments[1], "2 (amplitude)", "randomUniform") : 1.0;
  checkSampleCount(length, "1 (length)", 1, "randomUniform");
  const double low = -amplitude;
  const std::shared_ptr<CancelCallback> callback = cancelCallback_.lock();
  std::mt19937_64& engine = compilerThreadState().random;
  std::vector<double> samples;
  samples.reserve(length);
  for (uint32_t i = 0; i < length; ++i) {
    if (cancelled(callback, i)) {
      break;
    }
    samples.push_back(unitUniform64(engine) * (amplitude - low) + low);
  }
  return Signal(std::move(samples), 1);
}

Signal WaveformGenerator::rand(const Arguments& arguments) {
  const Gaussian g = readGaussian(*this, arguments, "rand");
  checkSampleCount(g.length, "1 (length)", 1, "rand");
  std::mt19937 engine(5489);
  return gaussianSignal(g, nullptr, [&engine] { return unitUniform32(engine); });
}

// Zero samples whose marker bit follows a Galois linear-feedback shift register:
// the marker is set while the register's low bit is 1.
Signal WaveformGenerator::lfsrGaloisMarker(const Arguments& arguments) {
  constexpr const char* kFunction = "lfsrGaloisMarker";
  if (arguments.size() != 4) {
    throw WaveformGeneratorException(ErrorMessages::format(88, kFunction, 4, arguments.size()));
  }
  const uint32_t length = getUintArgument(arguments[0], "1 (samples)", 1, kFunction);
  const uint32_t bit = getUintArgument(arguments[1], "2 (markerBit)", 2, kFunction);
  if (bit != 1 && bit != 2) {
    throw WaveformGeneratorException(ErrorMessages::format(97, bit, "2 (markerBit)"));
  }
  const uint32_t polynomial = getUintArgument(arguments[2], "3 (polynomial)", 3, kFunction);
  uint32_t shiftRegister = getUintArgument(arguments[3], "4 (initial)", 4, kFunction);
  if (shiftRegister == 0) {
    throw WaveformGeneratorException(ErrorMessages::format(98, "4 (initial)"));
  }
  checkSampleCount(length, "1 (samples)", 1, kFunction);
  Signal signal(length);
  for (uint32_t i = 0; i < length; ++i) {
    const bool out = (shiftRegister & 1) != 0;
    signal.append(0.0, out ? static_cast<uint8_t>(bit) : 0);
    shiftRegister = out ? polynomial ^ (shiftRegister >> 1) : shiftRegister >> 1;
  }
  return signal;
}

}  // namespace vorlix::compiler
