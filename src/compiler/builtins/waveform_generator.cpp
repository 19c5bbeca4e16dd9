/*
 * Turns a function name and constant arguments into a stored waveform. A call runs from
 * evalToResults through callByName, which finds the function, to callCached, which either hands
 * back an earlier waveform from the shared Wavetable or runs the function and stores its Signal
 * there. The functions draw on the argument readers, which convert or refuse each Value, and on
 * checkSampleCount, which has to run before sample memory is reserved. Waveforms are looked up by
 * name and loaded before their length, channels or samples are read. Signals hold their channels
 * interleaved, frame after frame, with one marker per sample.
 */
#include "compiler/builtins/waveform_generator.h"

#include <boost/numeric/conversion/converter_policies.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

#include "compiler/builtins/wavetable.h"
#include "compiler/eval/eval_results.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/error_messages.h"

namespace vorlix::compiler {

// Fills the tables that the other methods read. grow and interleaveChannels are not registered, so
// they can be called as methods but not by name through callByName.
WaveformGenerator::WaveformGenerator(std::shared_ptr<Wavetable> wavetable, Warning warning)
    : wavetable_(std::move(wavetable)), warning_(std::move(warning)) {
  registerFunction("zeros", &WaveformGenerator::zeros);
  registerFunction("ones", &WaveformGenerator::ones);
  registerFunction("sine", &WaveformGenerator::sine);
  registerFunction("cosine", &WaveformGenerator::cosine);
  registerFunction("sinc", &WaveformGenerator::sinc);
  registerFunction("ramp", &WaveformGenerator::ramp);
  registerFunction("sawtooth", &WaveformGenerator::sawtooth);
  registerFunction("triangle", &WaveformGenerator::triangle);
  registerFunction("gauss", &WaveformGenerator::gauss);
  registerFunction("drag", &WaveformGenerator::drag);
  registerFunction("blackman", &WaveformGenerator::blackman);
  registerFunction("hamming", &WaveformGenerator::hamming);
  registerFunction("hann", &WaveformGenerator::hann);
  registerFunction("rect", &WaveformGenerator::rect);
  registerFunction("chirp", &WaveformGenerator::chirp);
  registerFunction("mask", &WaveformGenerator::mask);
  registerFunction("marker", &WaveformGenerator::marker);
  registerFunction("rand", &WaveformGenerator::rand);
  registerFunction("randomGauss", &WaveformGenerator::randomGauss);
  registerFunction("randomUniform", &WaveformGenerator::randomUniform);
  registerFunction("lfsrGaloisMarker", &WaveformGenerator::lfsrGaloisMarker);
  registerFunction("rrc", &WaveformGenerator::rrc);
  registerFunction("vect", &WaveformGenerator::vect);
  registerFunction("placeholder", &WaveformGenerator::placeholder);
  registerFunction("join", &WaveformGenerator::join);
  registerFunction("add", &WaveformGenerator::add);
  registerFunction("interleave", &WaveformGenerator::interleave);
  registerFunction("scale", &WaveformGenerator::scale);
  registerFunction("multiply", &WaveformGenerator::multiply);
  registerFunction("cut", &WaveformGenerator::cut);
  registerFunction("flip", &WaveformGenerator::flip);
  registerFunction("filter", &WaveformGenerator::filter);
  registerFunction("circshift", &WaveformGenerator::circshift);
  // Maps an old name to the one its warning recommends, without redirecting the call. Both old
  // names therefore have to stay registered above, or callByName would warn and then fail with
  // 208.
  deprecatedNames_ = {{"mask", "marker"}, {"rand", "randomGauss"}};
  // Equal calls of these have to give separate waveforms. callCached compares the name as it was
  // called, so rand needs its own entry beside randomGauss.
  neverReused_ = {"placeholder", "rand", "randomGauss", "randomUniform"};
}

void WaveformGenerator::registerFunction(const std::string& name,
                                         Signal (WaveformGenerator::*function)(const Arguments&)) {
  // The stored callable keeps this, so the generator must stay at its address for as long as the
  // table is used. emplace keeps the first entry under a name while functionNames_ would list
  // both, so each name may be registered just once.
  functions_.emplace(name, [this, function](const Arguments& arguments) { return (this->*function)(arguments); });
  functionNames_.push_back(name);
}

void WaveformGenerator::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  // Held weakly: the generator does not keep the callback alive, and whoever uses it has to lock
  // it first and expect it to be gone.
  cancelCallback_ = std::move(callback);
}

bool WaveformGenerator::exists(const std::string& name) const {
  return functions_.count(name) != 0 || deprecatedNames_.count(name) != 0;
}

void WaveformGenerator::warn(const std::string& text) const {
  // An empty std::function throws when called, so a generator built without a callback drops its
  // warnings here.
  if (warning_) {
    warning_(text);
  }
}

// --- Calls ---

std::shared_ptr<EvalResults> WaveformGenerator::evalToResults(const std::string& name, const Arguments& arguments) {
  const std::shared_ptr<Waveform> waveform = callByName(name, arguments);
  auto results = makeResults();
  // Waveforms pass between calls as names, the form in which getWaveformArgument and
  // interleaveChannels look them up again.
  results->setValue(VarType::wave, Value(waveform->name));
  results->waveform = waveform;
  return results;
}

std::shared_ptr<Waveform> WaveformGenerator::callByName(const std::string& name, const Arguments& arguments) {
  if (const auto deprecated = deprecatedNames_.find(name); deprecated != deprecatedNames_.end()) {
    // Comes before the lookup in callCached, so a deprecated call warns even when an earlier
    // waveform answers it.
    warn(ErrorMessages::format(52, name, deprecated->second));
  }
  const auto function = functions_.find(name);
  if (function == functions_.end()) {
    throw WaveformGeneratorValueException(ErrorMessages::format(208, name), 0);
  }
  return callCached(name, arguments, function->second);
}

std::shared_ptr<Waveform> WaveformGenerator::callCached(const std::string& name, const Arguments& arguments,
                                                        const Function& function) {
  // A waveform changed sample by sample keeps its name, so an earlier result
  // computed from it may be stale: such calls are computed afresh.
  const auto namesChangedWaveform = [this](const Value& argument) {
    // Numbers cannot name a waveform. A text that names none counts as unchanged here, which
    // leaves the error to the function itself.
    if (argument.type() != ValueType::string) {
      return false;
    }
    const std::shared_ptr<Waveform> named = wavetable_->getWaveform(std::get<std::string>(argument.content()));
    return named && named->modified;
  };
  // The name is tested first, so calls that are never reused skip the table lookups for their
  // arguments.
  if (neverReused_.count(name) == 0 && std::none_of(arguments.begin(), arguments.end(), namesChangedWaveform)) {
    // A reused waveform means that the function does not run, so warnings it gave the first time,
    // such as 81 for a large amplitude, are not repeated.
    if (const std::shared_ptr<Waveform> earlier = wavetable_->findGenerated(name, arguments)) {
      ++earlier->useCount;
      return earlier;
    }
  }
  // The function runs to its end before addGenerated is entered, so one that throws stores
  // nothing.
  return wavetable_->addGenerated(function(arguments), name, arguments);
}

std::shared_ptr<Waveform> WaveformGenerator::zeroWaveform(uint32_t length) {
  const std::shared_ptr<Waveform> made = callByName("zeros", {Value(length)});
  // The lookup has to find what callByName has just stored or reused, as the next line writes
  // through the pointer. Equal lengths share one waveform, so the mark holds for all users of that
  // length.
  const std::shared_ptr<Waveform> waveform = wavetable_->getWaveform(made->name);
  waveform->used = true;
  return waveform;
}

// --- Helpers of the play built-ins ---

Signal WaveformGenerator::grow(const Arguments& arguments) {
  // Arguments after the second are ignored.
  if (arguments.size() < 2) {
    throw WaveformGeneratorException(ErrorMessages::format(58, "grow", 2, arguments.size()));
  }
  if (arguments[0].type() != ValueType::string) {
    throw WaveformGeneratorException(ErrorMessages::format(77, "grow"));
  }
  // The type has to match exactly: a signed integer or a floating-point number is refused even if
  // its value would fit.
  if (arguments[1].type() != ValueType::unsignedInteger) {
    throw WaveformGeneratorException(ErrorMessages::format(78, "grow"));
  }
  const std::string& name = std::get<std::string>(arguments[0].content());
  const std::shared_ptr<Waveform> waveform = wavetable_->getWaveform(name);
  if (!waveform) {
    throw WaveformGeneratorValueException(ErrorMessages::format(87, "grow", name), 1);
  }
  // Loading comes before the reads of channels, length and samples below.
  wavetable_->loadWaveform(*waveform);
  warn(ErrorMessages::format(224));
  const uint64_t length = arguments[1].toUint();
  const uint64_t channels = waveform->channels;
  // The product is formed in 64 bits, so 3000000000 frames of 2 channels count as 6000000000
  // instead of wrapping at 32 bits. The check has to stay ahead of the resize calls, which
  // allocate that much.
  checkSampleCount(length * channels, "2 (length)", 2, "grow");
  if (waveform->isPlaceholder) {
    return Signal::placeholder(length, waveform->marker_bits);
  }
  // Copies no more frames than were asked for, than the waveform declares and than its samples
  // really hold. Growing 4 stereo frames to 6 keeps 4, copies 8 values and pads to 12; cutting
  // them to 3 copies 6. The divisor is at least 1, so a waveform without channels does not divide
  // by zero.
  const uint64_t kept =
      std::min<uint64_t>({length, waveform->length, waveform->samples.size() / std::max<uint64_t>(channels, 1)});
  std::vector<double> samples(waveform->samples.begin(),
                              waveform->samples.begin() + static_cast<ptrdiff_t>(kept * channels));
  // Uses the sample count for the markers too, which relies on there being one marker per sample.
  std::vector<uint8_t> markers(waveform->markers.begin(),
                               waveform->markers.begin() + static_cast<ptrdiff_t>(kept * channels));
  samples.resize(length * channels, 0.0);
  markers.resize(length * channels, 0);
  return Signal(std::move(samples), std::move(markers), waveform->marker_bits);
}

// Checks and loads the waveforms in one pass, adding up channels and the longest length, and then
// writes the output frame by frame. Nothing is built until the arguments have passed.
Signal WaveformGenerator::interleaveChannels(const Arguments& arguments) {
  constexpr const char* kFunction = "interleave";
  if (arguments.size() < 2) {
    throw WaveformGeneratorException(ErrorMessages::format(58, kFunction, 2, arguments.size()));
  }
  uint64_t minimumLength = 0;
  size_t names = arguments.size();
  // A trailing unsigned number is the minimum length, not a waveform. Two waveforms are still
  // needed before it, hence the 3 in the message below.
  if (arguments.back().type() == ValueType::unsignedInteger) {
    minimumLength = std::get<uint32_t>(arguments.back().content());
    --names;
    if (names < 2) {
      throw WaveformGeneratorException(ErrorMessages::format(58, kFunction, 3, arguments.size()));
    }
  }
  std::vector<std::shared_ptr<Waveform>> waveforms;
  std::vector<uint8_t> markerBits;
  bool allPlaceholders = true;
  uint64_t longest = 0;
  uint64_t channels = 0;
  for (size_t i = 0; i < names; ++i) {
    const Value& argument = arguments[i];
    if (argument.type() != ValueType::string) {
      throw WaveformGeneratorException(ErrorMessages::format(79, kFunction));
    }
    const std::string& name = std::get<std::string>(argument.content());
    const std::shared_ptr<Waveform> waveform = wavetable_->getWaveform(name);
    if (!waveform) {
      throw WaveformGeneratorValueException(ErrorMessages::format(87, kFunction, name), i + 1);
    }
    wavetable_->loadWaveform(*waveform);
    markerBits.insert(markerBits.end(), waveform->marker_bits.begin(), waveform->marker_bits.end());
    allPlaceholders = allPlaceholders && waveform->isPlaceholder;
    longest = std::max(longest, waveform->length);
    channels += waveform->channels;
    // Tested after every waveform so that the error names the one that went over the limit. Both
    // factors can only grow: 100 frames of 2 channels followed by a mono waveform of 160 frames
    // count as 160 * 3 = 480.
    checkSampleCount(longest * channels, std::to_string(i + 1) + " (waveform)", i + 1, kFunction);
    waveforms.push_back(waveform);
  }
  const uint64_t length = std::max(longest, minimumLength);
  // The loop has already checked the longest waveform with all channels, so a new check is due
  // just when the minimum length exceeds it, and the blame then falls on the last argument.
  if (minimumLength > longest) {
    checkSampleCount(length * channels, std::to_string(arguments.size()) + " (length)", arguments.size(), kFunction);
  }
  // One warning covers all short waveforms, including the case where the minimum length exceeds
  // every one of them.
  if (std::any_of(waveforms.begin(), waveforms.end(), [&](const auto& w) { return w->length < length; })) {
    warn(ErrorMessages::format(224));
  }
  // Has to come before materialize, so that a result made of placeholders alone stays a
  // placeholder.
  if (allPlaceholders) {
    return Signal::placeholder(length, std::move(markerBits));
  }
  Signal signal(length, std::move(markerBits));
  for (const std::shared_ptr<Waveform>& waveform : waveforms) {
    waveform->materialize();
  }
  // Frames outside, waveforms inside: this order puts the channels side by side. Stereo {1, 2, 3,
  // 4} with mono {1, 2, 3} gives 1, 2, 1, then 3, 4, 2, then 0, 0, 3.
  for (uint64_t frame = 0; frame < length; ++frame) {
    for (const std::shared_ptr<Waveform>& waveform : waveforms) {
      const uint64_t width = waveform->channels;
      const uint64_t first = frame * width;
      // A frame is copied if it lies within the declared length and the samples really reach that
      // far; otherwise zeros take its place.
      if (frame < waveform->length && first + width <= waveform->samples.size()) {
        signal.samples.insert(signal.samples.end(), waveform->samples.begin() + static_cast<ptrdiff_t>(first),
                              waveform->samples.begin() + static_cast<ptrdiff_t>(first + width));
        signal.markers.insert(signal.markers.end(), waveform->markers.begin() + static_cast<ptrdiff_t>(first),
                              waveform->markers.begin() + static_cast<ptrdiff_t>(first + width));
      } else {
        // Writes a zero for each channel of the ended waveform, which keeps the waveforms after it
        // in their own columns.
        signal.samples.insert(signal.samples.end(), width, 0.0);
        signal.markers.insert(signal.markers.end(), width, 0);
      }
    }
  }
  // The channel marker bits are those of the waveforms, which hold every marker
  // copied here.
  signal.length = length;
  return signal;
}

// --- Argument readers ---

double WaveformGenerator::getDoubleArgument(const Value& value, const std::string& descriptor,
                                            const std::string& function) const {
  if (value.type() == ValueType::string) {
    throw WaveformGeneratorException(ErrorMessages::format(82, descriptor, function));
  }
  return value.toDouble();
}

double WaveformGenerator::getAmplitudeArgument(const Value& value, const std::string& descriptor,
                                               const std::string& function) const {
  const double amplitude = getDoubleArgument(value, descriptor, function);
  // Exactly 1.0 and -1.0 still pass without a warning.
  if (amplitude > 1.0 || amplitude < -1.0) {
    warn(ErrorMessages::format(81, function));
  }
  return amplitude;
}

int32_t WaveformGenerator::getIntArgument(const Value& value, const std::string& descriptor, uint64_t position,
                                          const std::string& function) const {
  if (value.type() == ValueType::string) {
    throw WaveformGeneratorException(ErrorMessages::format(82, descriptor, function));
  }
  // The conversion reports its two range errors as separate Boost types, which become one message
  // with a different word. Anything else it throws passes through unchanged.
  try {
    return value.toInt();
  } catch (const boost::numeric::negative_overflow&) {
    throw WaveformGeneratorValueException(ErrorMessages::format(93, descriptor, function, "negative"), position);
  } catch (const boost::numeric::positive_overflow&) {
    throw WaveformGeneratorValueException(ErrorMessages::format(93, descriptor, function, "positive"), position);
  }
}

// The position is unnamed because neither exit uses it: the text error carries none, and a range
// failure leaves as the conversion threw it.
uint32_t WaveformGenerator::getUintArgument(const Value& value, const std::string& descriptor, uint64_t /*position*/,
                                            const std::string& function) const {
  if (value.type() == ValueType::string) {
    throw WaveformGeneratorException(ErrorMessages::format(82, descriptor, function));
  }
  return value.toUint();
}

std::shared_ptr<Waveform> WaveformGenerator::getWaveformArgument(const Value& value, const std::string& descriptor,
                                                                 uint64_t position, const std::string& function) const {
  if (value.type() != ValueType::string) {
    throw WaveformGeneratorException(ErrorMessages::format(83, descriptor, function));
  }
  const std::string& name = std::get<std::string>(value.content());
  const std::shared_ptr<Waveform> waveform = wavetable_->getWaveform(name);
  if (!waveform) {
    throw WaveformGeneratorValueException(ErrorMessages::format(87, function, name), position);
  }
  // Follows the null check because the waveform is dereferenced, and spares callers from loading
  // samples themselves.
  wavetable_->loadWaveform(*waveform);
  return waveform;
}

void WaveformGenerator::checkSampleCount(uint64_t count, const std::string& descriptor, uint64_t position,
                                         const std::string& function) const {
  // The fixed limit is tested first, so a count beyond both limits is reported as 93 and not as
  // 49. A count equal to a limit is accepted.
  if (count > kMaxSampleValues) {
    throw WaveformGeneratorValueException(ErrorMessages::format(93, descriptor, function, "positive"), position);
  }
  if (count > wavetable_->maxSampleValues()) {
    throw WaveformGeneratorValueException(ErrorMessages::format(49), position);
  }
}

// --- Shared signal helpers ---

Signal WaveformGenerator::periodicRamp(uint32_t n, double amplitude, double periods, double riseFraction,
                                       double phase) {
  const double frames = n;
  // Everything below is measured in frames: d is one period, e each of the two rising parts, f the
  // fall between them and g the phase shift. For n = 8, one period, riseFraction 0.5, amplitude 1
  // and phase 0 they are 8, 2, 4 and 0, and the samples are 0, 0.5, 1, 0.5, 0, -0.5, -1, -0.5.
  const double d = frames / periods;
  const double e = d * riseFraction / 2;
  const double f = (1 - riseFraction) * d;
  const double g = phase / 6.283185307179586 * d;
  std::vector<double> samples(n);
  for (uint32_t i = 0; i < n; ++i) {
    double l = std::fmod(i + g, d);
    // fmod keeps the sign of its first operand, so a negative phase needs lifting into the period:
    // with d = 8 and g = -3, frame 0 gives -3 and becomes 5.
    if (l < 0) {
      l += d;
    }
    double sample;
    if (l < e) {
      sample = l / e * amplitude;
    } else if (l < e + f) {
      // With riseFraction 1 the fall has f = 0 and this range is empty, so the division by f is
      // not reached and the wave jumps from near amplitude to -amplitude.
      sample = (1 - (l - e) / f) * 2 * amplitude - amplitude;
    } else {
      sample = ((l - e) - f) / e * amplitude - amplitude;
    }
    samples[i] = sample;
  }
  return Signal(std::move(samples), 1);
}

// Works on one value per channel. The channel count is taken from startMarkers, so the other three
// vectors need at least as many entries; a count of 0 gives no frames.
Signal WaveformGenerator::interpolateFrames(uint64_t count, const std::vector<double>& startSamples,
                                            const std::vector<double>& endSamples,
                                            const std::vector<uint8_t>& startMarkers,
                                            const std::vector<uint8_t>& endMarkers) {
  const size_t channels = startMarkers.size();
  Signal bridge(count, std::vector<uint8_t>(channels, 0));
  // Starting at 1 leaves out the start frame, and ending at count reaches the end frame. From 1.0
  // to 0.0 in two frames gives 0.5 and 0.0.
  for (uint64_t i = 1; i <= count; ++i) {
    for (size_t c = 0; c < channels; ++c) {
      const double start = startSamples[c];
      bridge.append((endSamples[c] - start) * static_cast<double>(i) / static_cast<double>(count) + start,
                    static_cast<uint8_t>(startMarkers[c] | endMarkers[c]));
    }
  }
  return bridge;
}

Signal WaveformGenerator::reverseSignal(const Signal& signal) {
  Signal reversed = signal;
  // reverseFrames clears the placeholder flag and recomputes the length from the samples held, so
  // a placeholder must not reach it.
  if (!signal.isPlaceholder) {
    reverseFrames(reversed);
  }
  return reversed;
}

void WaveformGenerator::reverseFrames(Signal& signal) {
  signal.isPlaceholder = false;
  const size_t channels = signal.channels;
  // Without channels there are no frames to swap, and the divisions by channels below would divide
  // by zero.
  if (channels == 0) {
    signal.length = 0;
    return;
  }
  if (channels == 1) {
    std::reverse(signal.samples.begin(), signal.samples.end());
    std::reverse(signal.markers.begin(), signal.markers.end());
  } else {
    const size_t frames = signal.samples.size() / channels;
    // back is one past the last frame not yet swapped. Five frames swap 0 with 4 and 1 with 3 and
    // leave the middle one; with none, the condition fails before back is lowered below zero.
    // Whole frames move, so {1, 2, 3, 4, 5, 6} in stereo becomes {5, 6, 3, 4, 1, 2}.
    for (size_t front = 0, back = frames; front + 1 < back; ++front) {
      --back;
      std::swap_ranges(signal.samples.begin() + static_cast<ptrdiff_t>(front * channels),
                       signal.samples.begin() + static_cast<ptrdiff_t>((front + 1) * channels),
                       signal.samples.begin() + static_cast<ptrdiff_t>(back * channels));
      std::swap_ranges(signal.markers.begin() + static_cast<ptrdiff_t>(front * channels),
                       signal.markers.begin() + static_cast<ptrdiff_t>((front + 1) * channels),
                       signal.markers.begin() + static_cast<ptrdiff_t>(back * channels));
    }
  }
  // Taken from the samples really present, which may differ from the length declared before.
  signal.length = signal.samples.size() / channels;
}

// Copies the vectors, so changes to the signal do not reach the stored waveform. The three fields
// are then set from the waveform, so that its declared length and placeholder state hold whatever
// the vectors contain.
Signal WaveformGenerator::copySignal(const Waveform& waveform) {
  Signal signal(waveform.samples, waveform.markers, waveform.marker_bits);
  signal.channels = waveform.channels;
  signal.isPlaceholder = waveform.isPlaceholder;
  signal.length = waveform.length;
  return signal;
}

}  // namespace vorlix::compiler
