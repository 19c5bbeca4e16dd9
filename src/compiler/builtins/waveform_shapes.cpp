// The shapes, pulses, windows and the chirp: one-channel signals computed from
// numbers. Samples are computed in double precision in the order of operations
// written here; this file is compiled without contracting multiply-adds, so that
// every build gives the same samples.
#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "compiler/builtins/waveform_generator.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/error_messages.h"

namespace vorlix::compiler {
namespace {

constexpr double kPi = 3.141592653589793;
// Doubling a double is exact, so this and kFourPi are exactly 2 and 4 times kPi, with no rounding
// of their own.
constexpr double kTwoPi = 6.283185307179586;
constexpr double kFourPi = 12.566370614359172;

using Arguments = WaveformGenerator::Arguments;

// Message 88 unless the argument count is one of the accepted ones.
void expectCount(const Arguments& arguments, std::initializer_list<size_t> accepted, const char* function,
                 size_t expected) {
  // `expected` serves the message alone and may name one of several accepted counts: functions
  // that take 3 or 4 arguments report 3.
  for (const size_t count : accepted) {
    if (arguments.size() == count) {
      return;
    }
  }
  throw WaveformGeneratorException(ErrorMessages::format(88, function, expected, arguments.size()));
}

// A one-channel signal of n samples with markers 0, sample i given by the call.
template <class Sample>
Signal oneChannel(uint32_t n, Sample sample) {
  // The call runs once per index, in rising order, and has finished when this returns, so it may
  // capture the caller's locals by reference. For n = 0 it never runs, which lets callers prepare
  // divisors that would be useless for an empty signal.
  std::vector<double> samples;
  samples.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    samples.push_back(sample(i));
  }
  return Signal(std::move(samples), 1);
}

}  // namespace

// --- Basic shapes ---

Signal WaveformGenerator::constant(const Arguments& arguments, const char* function, double value) {
  expectCount(arguments, {1}, function, 1);
  const uint32_t length = getUintArgument(arguments[0], "1 (length)", 1, function);
  // The length is checked before the samples are allocated; the other shapes keep this order.
  checkSampleCount(length, "1 (length)", 1, function);
  return Signal(std::vector<double>(length, value), 1);
}

Signal WaveformGenerator::zeros(const Arguments& arguments) { return constant(arguments, "zeros", 0.0); }

Signal WaveformGenerator::ones(const Arguments& arguments) { return constant(arguments, "ones", 1.0); }

Signal WaveformGenerator::rect(const Arguments& arguments) {
  expectCount(arguments, {2}, "rect", 2);
  const uint32_t length = getUintArgument(arguments[0], "1 (length)", 1, "rect");
  // Read as an amplitude, so a value beyond ±1 draws a warning and is kept, where ramp refuses
  // such a level.
  const double value = getAmplitudeArgument(arguments[1], "2 (value)", "rect");
  checkSampleCount(length, "1 (length)", 1, "rect");
  return Signal(std::vector<double>(length, value), 1);
}

Signal WaveformGenerator::ramp(const Arguments& arguments) {
  expectCount(arguments, {3}, "ramp", 3);
  const uint32_t length = getUintArgument(arguments[0], "1 (length)", 1, "ramp");
  const double start = getDoubleArgument(arguments[1], "2 (start level)", "ramp");
  const double end = getDoubleArgument(arguments[2], "3 (end level)", "ramp");
  // Levels of exactly ±1 pass. The exception carries the argument's position, counted from 1.
  if (start > 1.0 || start < -1.0) {
    throw WaveformGeneratorValueException(ErrorMessages::format(84, "2", "ramp"), 2);
  }
  if (end > 1.0 || end < -1.0) {
    throw WaveformGeneratorValueException(ErrorMessages::format(84, "3", "ramp"), 3);
  }
  checkSampleCount(length, "1 (length)", 1, "ramp");
  // One sample would make `last` 0 and the formula 0 / 0; the end level is used instead.
  if (length == 1) {
    return Signal(std::vector<double>{end}, 1);
  }
  // Subtracted as a double, so length 0 gives -1 rather than wrapping around; no sample then uses
  // it.
  const double last = static_cast<double>(length) - 1;
  // From -1 to 1 in 5 samples, i = 1 gives 1 × 2 / 4 - 1 = -0.5 and i = 4 gives 8 / 4 - 1 = 1, so
  // both levels are reached.
  return oneChannel(length, [&](uint32_t i) { return (i * (end - start)) / last + start; });
}

// Reads the arguments that sine, cosine, sawtooth and triangle share: length, phase and periods,
// or the same with an amplitude in second place, which moves the later ones up by one.
WaveformGenerator::Periodic WaveformGenerator::readPeriodic(const Arguments& arguments, const char* function) const {
  expectCount(arguments, {3, 4}, function, 3);
  const bool withAmplitude = arguments.size() == 4;
  Periodic read{};
  read.length = getUintArgument(arguments[0], "1 (length)", 1, function);
  read.amplitude = withAmplitude ? getAmplitudeArgument(arguments[1], "2 (amplitude)", function) : 1.0;
  read.phase = withAmplitude ? getDoubleArgument(arguments[2], "3 (phase offset)", function)
                             : getDoubleArgument(arguments[1], "2 (phase offset)", function);
  const char* periodsDescriptor = withAmplitude ? "4 (number of periods)" : "3 (number of periods)";
  read.periods = getDoubleArgument(arguments.back(), periodsDescriptor, function);
  if (read.periods < 0) {
    // The number of periods comes last in both forms, so the argument count is also its position.
    // Zero passes, and sawtooth and triangle have to deal with it themselves.
    throw WaveformGeneratorValueException(ErrorMessages::format(91, periodsDescriptor, function), arguments.size());
  }
  checkSampleCount(read.length, "1 (length)", 1, function);
  return read;
}

Signal WaveformGenerator::sine(const Arguments& arguments) {
  const Periodic p = readPeriodic(arguments, "sine");
  // The angle covered by the whole waveform. Sample i lies at i × w / n, so the last one falls a
  // step short of the full angle: with 8 samples and 1 period, sample 2 is at π/2 and sample 7 at
  // 7π/4. With 0 periods each sample is sin(phase).
  const double w = (p.periods + p.periods) * kPi;
  const double n = p.length;
  return oneChannel(p.length, [&](uint32_t i) { return p.amplitude * std::sin(i * w / n + p.phase); });
}

Signal WaveformGenerator::cosine(const Arguments& arguments) {
  const Periodic p = readPeriodic(arguments, "cosine");
  const double w = (p.periods + p.periods) * kPi;
  // Held as a double so that the division in the sample formula is not an integer one.
  const double n = p.length;
  return oneChannel(p.length, [&](uint32_t i) { return p.amplitude * std::cos(i * w / n + p.phase); });
}

// With 0 periods the period is infinitely long and the shape has no value:
// such a call gives zeros.
Signal WaveformGenerator::sawtooth(const Arguments& arguments) {
  const Periodic p = readPeriodic(arguments, "sawtooth");
  // An exact comparison is enough, as readPeriodic has already refused negative counts.
  if (p.periods == 0) {
    return Signal(std::vector<double>(p.length, 0.0), 1);
  }
  return periodicRamp(p.length, p.amplitude, p.periods, 1.0, p.phase);
}

Signal WaveformGenerator::triangle(const Arguments& arguments) {
  const Periodic p = readPeriodic(arguments, "triangle");
  if (p.periods == 0) {
    return Signal(std::vector<double>(p.length, 0.0), 1);
  }
  // Differs from the sawtooth call in the fourth argument, 0.5 instead of 1.0: one period in 8
  // samples rises 0, 0.5, 1 and then falls, while the sawtooth keeps rising and jumps from 0.75 to
  // -1.
  return periodicRamp(p.length, p.amplitude, p.periods, 0.5, p.phase);
}

Signal WaveformGenerator::sinc(const Arguments& arguments) {
  expectCount(arguments, {3, 4}, "sinc", 3);
  const bool withAmplitude = arguments.size() == 4;
  const uint32_t length = getUintArgument(arguments[0], "1 (length)", 1, "sinc");
  const double amplitude = withAmplitude ? getAmplitudeArgument(arguments[1], "2 (amplitude)", "sinc") : 1.0;
  const char* positionDescriptor = withAmplitude ? "3 (position)" : "2 (position)";
  const char* betaDescriptor = withAmplitude ? "4 (beta)" : "3 (beta)";
  // Counted from 1, as in the messages, so beta is at index betaPosition - 1 and the position just
  // before it, at betaPosition - 2.
  const uint64_t betaPosition = withAmplitude ? 4 : 3;
  const uint32_t position = getUintArgument(arguments[betaPosition - 2], positionDescriptor, betaPosition - 1, "sinc");
  const double beta = getDoubleArgument(arguments[betaPosition - 1], betaDescriptor, "sinc");
  // A position beyond the end draws a warning and the computation goes on: no index equals it, and
  // each sample comes from the formula. A position equal to the length passes silently.
  if (position > length) {
    warn(ErrorMessages::format(92, positionDescriptor, "sinc"));
  }
  // With beta 0 the scale and so x would be 0 for each sample, dividing 0 by 0.
  if (beta == 0.0) {
    throw WaveformGeneratorValueException(ErrorMessages::format(95, betaDescriptor, "sinc"), betaPosition);
  }
  checkSampleCount(length, "1 (length)", 1, "sinc");
  const double n = length;
  const double p = position;
  const double scale = (beta + beta) * kPi;
  return oneChannel(length, [&](uint32_t i) {
    // At the position x is 0 and sin(x) / x has no value; its limit is 1, so the sample is the
    // amplitude.
    if (i == position) {
      return amplitude;
    }
    // p is a double, so the difference can go below 0 ahead of the position. For length 4,
    // position 2 and beta 1, sample 1 has x = -2π/4 = -π/2 and the value 2/π.
    const double x = (i - p) * scale / n;
    return std::sin(x) / x * amplitude;
  });
}

// --- Pulses ---

void WaveformGenerator::checkPosition(double position, uint32_t length, const std::string& descriptor,
                                      const std::string& function) const {
  // The position counts as an unsigned 32-bit number: one below 0 lies far
  // beyond the end, as does one that no such number holds.
  const double whole = std::trunc(position);
  // The range test has to come first, since converting a double that does not fit uint32_t is
  // undefined; a NaN fails it too and counts as beyond. For length 100, -0.5 truncates to 0 and
  // lies inside, 100 lies inside, 101 and -2 do not.
  const bool beyond = !(whole >= 0.0 && whole < 4294967296.0) || static_cast<uint32_t>(whole) > length;
  if (beyond) {
    warn(ErrorMessages::format(92, descriptor, function));
  }
}

// Reads the arguments of gauss and drag. Unlike sinc, the position is a double here and may fall
// between two samples.
WaveformGenerator::Pulse WaveformGenerator::readPulse(const Arguments& arguments, const char* function) const {
  expectCount(arguments, {3, 4}, function, 3);
  const bool withAmplitude = arguments.size() == 4;
  Pulse read{};
  read.length = getUintArgument(arguments[0], "1 (length)", 1, function);
  read.amplitude = withAmplitude ? getAmplitudeArgument(arguments[1], "2 (amplitude)", function) : 1.0;
  const char* positionDescriptor = withAmplitude ? "3 (position)" : "2 (position)";
  const char* sigmaDescriptor = withAmplitude ? "4 (sigma)" : "3 (sigma)";
  // Position and sigma are the last two arguments with or without an amplitude, so they are found
  // from the end.
  read.position = getDoubleArgument(arguments[arguments.size() - 2], positionDescriptor, function);
  read.sigma = getDoubleArgument(arguments.back(), sigmaDescriptor, function);
  checkPosition(read.position, read.length, positionDescriptor, function);
  // Both pulses divide by sigma squared. A negative sigma passes: gauss uses its square alone,
  // while in drag it turns the sign of the pulse.
  if (read.sigma == 0.0) {
    throw WaveformGeneratorException(ErrorMessages::format(95, sigmaDescriptor, function));
  }
  checkSampleCount(read.length, "1 (length)", 1, function);
  return read;
}

Signal WaveformGenerator::gauss(const Arguments& arguments) {
  const Pulse p = readPulse(arguments, "gauss");
  // Twice the square of sigma. With position 50 and sigma 10, sample 40 is exp(-100 / 200), about
  // 0.607 times the amplitude.
  const double d = std::pow(p.sigma, 2) + std::pow(p.sigma, 2);
  return oneChannel(p.length, [&](uint32_t i) { return std::exp(-std::pow(i - p.position, 2) / d) * p.amplitude; });
}

// The derivative of the Gaussian, scaled so that its extrema are ±amplitude.
Signal WaveformGenerator::drag(const Arguments& arguments) {
  const Pulse p = readPulse(arguments, "drag");
  // The extrema lie one sigma from the position, where the exponential is exp(-0.5) and d / s2 is
  // 1 / sigma in size. Dividing by their product makes the sample there exactly the amplitude, up
  // to rounding.
  const double k = p.amplitude / (std::exp(-0.5) / p.sigma);
  const double s2 = std::pow(p.sigma, 2);
  const double d2 = s2 + s2;
  return oneChannel(p.length, [&](uint32_t i) {
    // Position minus index, so the lobe before the position has the amplitude's sign and the one
    // after it the opposite sign.
    const double d = p.position - i;
    return std::exp(-std::pow(d, 2) / d2) * ((d / s2) * k);
  });
}

// The root-raised-cosine impulse response in symbol periods, `width` symbol
// periods per sample.
Signal WaveformGenerator::rrc(const Arguments& arguments) {
  expectCount(arguments, {3, 4, 5}, "rrc", 3);
  // Four arguments mean length, amplitude, position and beta; a width can therefore be given only
  // together with an amplitude.
  const bool withAmplitude = arguments.size() >= 4;
  const uint32_t length = getUintArgument(arguments[0], "1 (length)", 1, "rrc");
  const double amplitude = withAmplitude ? getAmplitudeArgument(arguments[1], "2 (amplitude)", "rrc") : 1.0;
  const char* positionDescriptor = withAmplitude ? "3 (position)" : "2 (position)";
  const double position = getDoubleArgument(arguments[withAmplitude ? 2 : 1], positionDescriptor, "rrc");
  const double beta =
      getDoubleArgument(arguments[withAmplitude ? 3 : 2], withAmplitude ? "4 (beta)" : "3 (beta)", "rrc");
  const double width = arguments.size() == 5 ? getDoubleArgument(arguments[4], "5 (width)", "rrc") : 1.0;
  checkPosition(position, length, positionDescriptor, "rrc");
  checkSampleCount(length, "1 (length)", 1, "rrc");
  const double fourBeta = 4 * beta;
  // The distance at which the general formula's denominator becomes 0. For beta 0 this is
  // infinite, no sample matches it, and the general formula reduces to sin(πt) / (πt).
  const double special = 1 / fourBeta;
  return oneChannel(length, [&](uint32_t i) {
    const double t = (i - position) * width;
    double c;
    // At t = 0 the general formula divides 0 by 0; this is its limit.
    if (t == 0.0) {
      c = fourBeta / kPi + (1 - beta);
    } else if (t == special || t == -special) {
      // The limit at the other two gaps, where m is ±1 and 1 - m² is 0. With beta 0.25 and width 1
      // these are the samples right before and after the position. The comparison is exact, so a t
      // that misses by rounding takes the general formula.
      c = (std::sin(kPi / fourBeta) * 1.6366197723675815 + std::cos(kPi / fourBeta) * 0.3633802276324186) *
          (beta / std::sqrt(2.0));
    } else {
      const double q = t * kPi;
      const double m = fourBeta * t;
      c = std::cos(q * (1 + beta)) * m + std::sin(q * (1 - beta));
      c = c / ((1 - std::pow(m, 2)) * q);
    }
    return c * amplitude;
  });
}

// --- Windows: symmetric, a window of one sample is the amplitude ---

namespace {

// The window of `length` samples, sample i given by the call; a window of one
// sample, whose formula divides 0 by 0, is the amplitude.
template <class Sample>
Signal window(uint32_t length, double amplitude, Sample sample) {
  // Length 0 is not caught here and gives an empty signal, since the formula is then never called.
  if (length == 1) {
    return Signal(std::vector<double>{amplitude}, 1);
  }
  return oneChannel(length, sample);
}

}  // namespace

WaveformGenerator::Window WaveformGenerator::readWindow(const Arguments& arguments, const char* function,
                                                        bool withAlpha) const {
  // The argument count without an amplitude: length and alpha, or length alone. One argument more
  // means an amplitude in second place.
  const size_t shortForm = withAlpha ? 2 : 1;
  expectCount(arguments, {shortForm, shortForm + 1}, function, shortForm);
  const bool withAmplitude = arguments.size() > shortForm;
  Window read{};
  read.length = getUintArgument(arguments[0], "1 (length)", 1, function);
  read.amplitude = withAmplitude ? getAmplitudeArgument(arguments[1], "2 (amplitude)", function) : 1.0;
  if (withAlpha) {
    read.alpha = getDoubleArgument(arguments.back(), withAmplitude ? "3 (alpha)" : "2 (alpha)", function);
  }
  checkSampleCount(read.length, "1 (length)", 1, function);
  return read;
}

Signal WaveformGenerator::blackman(const Arguments& arguments) {
  const Window w = readWindow(arguments, "blackman", true);
  // The subtraction is unsigned and wraps for length 0, but then no sample uses m.
  const double m = static_cast<uint32_t>(w.length - 1);
  // For alpha 0.16 the weights are 0.42, 0.5 and 0.08: the ends give 0.42 - 0.5 + 0.08 = 0 and the
  // middle 0.42 + 0.5 + 0.08 = 1.
  const double a0 = (1 - w.alpha) * 0.5;
  const double a2 = w.alpha * 0.5;
  return window(w.length, w.amplitude, [&](uint32_t i) {
    return ((a0 - std::cos(i * kTwoPi / m) * 0.5) + std::cos(i * kFourPi / m) * a2) * w.amplitude;
  });
}

Signal WaveformGenerator::hamming(const Arguments& arguments) {
  const Window w = readWindow(arguments, "hamming", false);
  const double m = w.length - 1.0;
  // The ends are 0.54 - 0.46 = 0.08 of the amplitude, not 0, and the middle is the full amplitude.
  return window(w.length, w.amplitude,
                [&](uint32_t i) { return (0.54 - std::cos(i * kTwoPi / m) * 0.45999999999999996) * w.amplitude; });
}

Signal WaveformGenerator::hann(const Arguments& arguments) {
  const Window w = readWindow(arguments, "hann", false);
  const double m = w.length - 1.0;
  // Half the amplitude, because 1 - cos runs from 0 to 2.
  const double h = w.amplitude * 0.5;
  return window(w.length, w.amplitude, [&](uint32_t i) { return (1.0 - std::cos(i * kTwoPi / m)) * h; });
}

// --- Chirp: a linear frequency sweep, padded with zeros to a multiple of 16 ---

Signal WaveformGenerator::chirp(const Arguments& arguments) {
  // Accepts 3, 4 or 5 arguments, though the message speaks of 3 or 4.
  if (arguments.size() < 3 || arguments.size() > 5) {
    throw WaveformGeneratorException(ErrorMessages::format(89, "chirp", 3, 4, arguments.size()));
  }
  // A fourth argument is the initial phase, not an amplitude as in the other shapes; an amplitude
  // requires all five.
  const bool withAmplitude = arguments.size() == 5;
  const uint32_t length = getUintArgument(arguments[0], "1 (length)", 1, "chirp");
  double amplitude = 1.0;
  double phase = 0.0;
  double startFrequency;
  double stopFrequency;
  if (withAmplitude) {
    amplitude = getAmplitudeArgument(arguments[1], "2 (amplitude)", "chirp");
    startFrequency = getDoubleArgument(arguments[2], "3 (start frequency)", "chirp");
    stopFrequency = getDoubleArgument(arguments[3], "4 (stop frequency)", "chirp");
    phase = getDoubleArgument(arguments[4], "5 (initial phase)", "chirp");
  } else {
    startFrequency = getDoubleArgument(arguments[1], "2 (start frequency)", "chirp");
    stopFrequency = getDoubleArgument(arguments[2], "3 (stop frequency)", "chirp");
    if (arguments.size() == 4) {
      phase = getDoubleArgument(arguments[3], "4 (initial phase)", "chirp");
    }
  }
  checkSampleCount(length, "1 (length)", 1, "chirp");
  const double n = length;
  // Half the frequency change per sample, as an angle. The angle x²k + xw grows at the rate 2kx +
  // w, so the factor 0.5 makes the frequency reach the stop value at x = n, one step after the
  // last computed sample.
  const double k = ((stopFrequency - startFrequency) / n) * kTwoPi * 0.5;
  const double w = startFrequency * kTwoPi;
  // Widened to 64 bits first, so adding 15 cannot overflow near the top of the 32-bit range.
  // Length 100 becomes 112, while 96 and 0 stay.
  const uint64_t padded = (uint64_t{length} + 15) / 16 * 16;
  std::vector<double> samples;
  samples.reserve(padded);
  for (uint32_t i = 0; i < length; ++i) {
    const double x = i;
    samples.push_back(std::sin(std::pow(x, 2) * k + (x * w + phase)) * amplitude);
  }
  // The padding is plain 0 wherever the sweep ended, and it fits the space reserved above.
  samples.resize(padded, 0.0);
  return Signal(std::move(samples), 1);
}

}  // namespace vorlix::compiler
