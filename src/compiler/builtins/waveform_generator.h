// The waveform functions of the language (zeros, sine, gauss, marker,
// randomGauss, join, interleave, filter and the others): each computes a Signal
// from constant arguments while the program is evaluated. The generator owns the
// table of these functions, answers which names exist, resolves the deprecated
// names, calls a function by name and stores what it returns as a generated
// waveform of the compilation's Wavetable, answering an equal call of a
// deterministic function with the waveform made before.
//
// Arguments arrive as Values: a waveform argument is a text naming a waveform of
// the table, every other argument a number. Messages name an argument by its
// descriptor, its position and its role, as "1 (length)". Warnings go through
// the warning callback; errors are WaveformGeneratorException, or
// WaveformGeneratorValueException carrying the 1-based position of the argument
// at fault (0 where none is). A call that throws adds nothing to the table.
//
// One per Compiler, used by the compiling thread only; nothing is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/builtins/signal.h"
#include "compiler/builtins/waveform.h"
#include "compiler/frame/value.h"

namespace vorlix::compiler {

class CancelCallback;
class Wavetable;
struct EvalResults;
struct Waveform;

class WaveformGenerator {
 public:
  using Warning = std::function<void(const std::string&)>;
  using Arguments = std::vector<Value>;
  // A waveform function: its arguments in, the computed signal out.
  using Function = std::function<Signal(const Arguments&)>;

  // The most sample values (frames times channels) one waveform may hold on any
  // target: larger requests are refused with message 93 before anything is
  // allocated, and those beyond the target's wave memory
  // (Wavetable::maxSampleValues) with message 49.
  static constexpr uint64_t kMaxSampleValues = kMaxWaveformSampleValues;

  // Fills the function table in registration order, the deprecated names and
  // the names whose calls are never answered from an earlier waveform.
  WaveformGenerator(std::shared_ptr<Wavetable> wavetable, Warning warning);

  // The compilation's cancel callback, asked by the long random functions.
  void setCancelCallback(std::weak_ptr<CancelCallback> callback);
  const std::weak_ptr<CancelCallback>& cancelCallback() const noexcept { return cancelCallback_; }

  // Whether the name is a waveform function or a deprecated name of one (exact
  // comparison, case included).
  bool exists(const std::string& name) const;
  // The function names in registration order.
  const std::vector<std::string>& functionNames() const noexcept { return functionNames_; }

  // callByName, wrapped for the evaluator: one wave value holding the
  // waveform's name, and the waveform itself. Throws what callByName throws.
  std::shared_ptr<EvalResults> evalToResults(const std::string& name, const Arguments& arguments);
  // Calls the named function through callCached; a deprecated name warns (52)
  // and still runs the function registered under it. Throws
  // WaveformGeneratorValueException 208 for an unknown name, and whatever the
  // function throws (also the Value conversion failures of its lengths).
  std::shared_ptr<Waveform> callByName(const std::string& name, const Arguments& arguments);
  // The waveform an earlier call of this name with equal arguments made (its use
  // count raised by one), unless the name is never reused or an argument names a
  // waveform whose samples the program changed; else calls the function and
  // stores its signal as a new generated waveform.
  std::shared_ptr<Waveform> callCached(const std::string& name, const Arguments& arguments, const Function& function);
  // The waveform of zeros(length), made or reused, marked as used.
  std::shared_ptr<Waveform> zeroWaveform(uint32_t length);

  // (waveform name, unsigned length): the waveform cut or zero-extended to the
  // length; always warns 224. Throws 58, 77, 78 (WaveformGeneratorException), 87
  // (value exception, position 1), 93 for more than kMaxSampleValues and 49 for
  // more than the target's wave memory.
  Signal grow(const Arguments& arguments);
  // (two or more waveform names, optionally a final unsigned minimum length):
  // one signal holding the channels of all waveforms side by side, as long as the
  // longest or the minimum; warns 224 once when one is shorter. Throws 58, 79,
  // 87, 93 and 49.
  Signal interleaveChannels(const Arguments& arguments);
  // The waveform function interleave: interleaveChannels with the frames taken
  // as the samples of one channel.
  Signal interleave(const Arguments& arguments);

  // --- Argument readers ---
  // A number: Value::toDouble. A text: WaveformGeneratorException 82.
  double getDoubleArgument(const Value& value, const std::string& descriptor, const std::string& function) const;
  // As getDoubleArgument; beyond ±1.0 warns 81 and returns the value unchanged.
  double getAmplitudeArgument(const Value& value, const std::string& descriptor, const std::string& function) const;
  // Value::toInt. A text: 82; an overflow: WaveformGeneratorValueException 93
  // ("negative" or "positive") with the position.
  int32_t getIntArgument(const Value& value, const std::string& descriptor, uint64_t position,
                         const std::string& function) const;
  // Value::toUint (truncating). A text: 82; the conversion's range failures pass.
  uint32_t getUintArgument(const Value& value, const std::string& descriptor, uint64_t position,
                           const std::string& function) const;
  // The named waveform with its samples loaded. Not a text: 83; an unknown name:
  // WaveformGeneratorValueException 87 with the position; a failing wave file:
  // WavetableException.
  std::shared_ptr<Waveform> getWaveformArgument(const Value& value, const std::string& descriptor, uint64_t position,
                                                const std::string& function) const;

  // --- Shared by several functions ---
  // One channel of n frames: rises from 0 to amplitude over riseFraction / 2 of
  // each of `periods` periods, falls to -amplitude and rises back to 0; phase in
  // radians. The body of sawtooth (1.0) and triangle (0.5).
  static Signal periodicRamp(uint32_t n, double amplitude, double periods, double riseFraction, double phase);
  // `count` frames leading from the start frame (not repeated) to the end frame
  // (reached by the last), one value per channel; marker start OR end.
  static Signal interpolateFrames(uint64_t count, const std::vector<double>& startSamples,
                                  const std::vector<double>& endSamples, const std::vector<uint8_t>& startMarkers,
                                  const std::vector<uint8_t>& endMarkers);
  // The frames in reverse order, each keeping its channels in order; a
  // placeholder comes back unchanged.
  static Signal reverseSignal(const Signal& signal);

 private:
  // Throws WaveformGeneratorValueException with the position: 93 ("positive",
  // with the descriptor) when count exceeds kMaxSampleValues, 49 when it exceeds
  // what the target's wave memory holds.
  void checkSampleCount(uint64_t count, const std::string& descriptor, uint64_t position,
                        const std::string& function) const;
  void warn(const std::string& text) const;
  // The stored waveform's sample data as a signal of its own.
  static Signal copySignal(const Waveform& waveform);
  // Reverses the order of the frames; a signal without channels is left empty.
  static void reverseFrames(Signal& signal);
  void registerFunction(const std::string& name, Signal (WaveformGenerator::*function)(const Arguments&));

  // Basic shapes.
  Signal zeros(const Arguments& arguments);
  Signal ones(const Arguments& arguments);
  Signal sine(const Arguments& arguments);
  Signal cosine(const Arguments& arguments);
  Signal sinc(const Arguments& arguments);
  Signal ramp(const Arguments& arguments);
  Signal sawtooth(const Arguments& arguments);
  Signal triangle(const Arguments& arguments);
  Signal rect(const Arguments& arguments);
  Signal constant(const Arguments& arguments, const char* function, double value);
  // The arguments of sine, cosine, sawtooth and triangle, checked.
  struct Periodic {
    uint32_t length;
    double amplitude;
    double phase;
    double periods;
  };
  Periodic readPeriodic(const Arguments& arguments, const char* function) const;
  // Pulses, windows and the chirp.
  Signal gauss(const Arguments& arguments);
  Signal drag(const Arguments& arguments);
  Signal rrc(const Arguments& arguments);
  Signal blackman(const Arguments& arguments);
  Signal hamming(const Arguments& arguments);
  Signal hann(const Arguments& arguments);
  Signal chirp(const Arguments& arguments);
  // The arguments of gauss and drag, checked.
  struct Pulse {
    uint32_t length;
    double amplitude;
    double position;
    double sigma;
  };
  Pulse readPulse(const Arguments& arguments, const char* function) const;
  // The arguments of blackman (with alpha), hamming and hann, checked.
  struct Window {
    uint32_t length;
    double amplitude;
    double alpha;
  };
  Window readWindow(const Arguments& arguments, const char* function, bool withAlpha) const;
  // Warns 92 when the position, truncated, lies beyond the length.
  void checkPosition(double position, uint32_t length, const std::string& descriptor,
                     const std::string& function) const;
  // Marker, placeholder and vector waveforms.
  Signal mask(const Arguments& arguments);
  Signal marker(const Arguments& arguments);
  Signal markerSignal(const Arguments& arguments, const char* function);
  Signal placeholder(const Arguments& arguments);
  Signal vect(const Arguments& arguments);
  // Random and LFSR waveforms.
  Signal rand(const Arguments& arguments);
  Signal randomGauss(const Arguments& arguments);
  Signal randomUniform(const Arguments& arguments);
  Signal lfsrGaloisMarker(const Arguments& arguments);
  // Combinators.
  Signal join(const Arguments& arguments);
  Signal add(const Arguments& arguments);
  Signal multiply(const Arguments& arguments);
  Signal combine(const Arguments& arguments, const char* function, bool multiplying);
  // Transforms.
  Signal scale(const Arguments& arguments);
  Signal cut(const Arguments& arguments);
  Signal flip(const Arguments& arguments);
  Signal filter(const Arguments& arguments);
  Signal circshift(const Arguments& arguments);

  std::unordered_map<std::string, Function> functions_;
  std::unordered_map<std::string, std::string> deprecatedNames_;
  std::set<std::string> neverReused_;
  std::vector<std::string> functionNames_;
  std::shared_ptr<Wavetable> wavetable_;
  Warning warning_;
  std::weak_ptr<CancelCallback> cancelCallback_;
};

}  // namespace vorlix::compiler
