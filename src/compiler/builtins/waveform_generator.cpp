#include "compiler/builtins/waveform_generator.h"

#include <algorithm>

#include "compiler/builtins/signal.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/eval/eval_results.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/error_messages.h"

namespace vorlix::compiler {
namespace {

const char* const kFunctions[] = {"add", "multiply", "scale", "rect"};

}  // namespace

WaveformGenerator::WaveformGenerator(std::shared_ptr<Wavetable> wavetable, Warning warning)
    : wavetable_(std::move(wavetable)), warning_(std::move(warning)) {}

void WaveformGenerator::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  cancelCallback_ = std::move(callback);
}

bool WaveformGenerator::exists(const std::string& name) const {
  return std::find(std::begin(kFunctions), std::end(kFunctions), name) != std::end(kFunctions);
}

std::shared_ptr<EvalResults> WaveformGenerator::evalToResults(const std::string& name,
                                                              const std::vector<Value>& arguments) {
  if (!exists(name)) {
    throw WaveformGeneratorValueException(ErrorMessages::format(208, name));
  }
  calls_.push_back({name, arguments});
  const auto wave = [&](size_t i) {
    const std::string waveName = arguments.at(i).toString();
    const std::shared_ptr<Waveform> found = wavetable_->getWaveform(waveName);
    if (!found) {
      throw WaveformGeneratorException(ErrorMessages::format(87, name, waveName));
    }
    found->materialize();
    return found;
  };
  const auto expect = [&](size_t count) {
    if (arguments.size() != count) {
      throw WaveformGeneratorException(ErrorMessages::format(88, name, count, arguments.size()));
    }
  };

  Signal signal;
  if (name == "rect") {
    expect(2);
    signal = Signal(std::vector<double>(arguments[0].toUint(), arguments[1].toDouble()), 1);
  } else if (name == "scale") {
    expect(2);
    const std::shared_ptr<Waveform> source = wave(0);
    signal = Signal(source->samples, source->channels);
    for (double& sample : signal.samples) {
      sample *= arguments[1].toDouble();
    }
  } else {
    // add and multiply: sample by sample over the longest waveform.
    if (arguments.size() < 2) {
      throw WaveformGeneratorException(ErrorMessages::format(80));
    }
    const bool add = name == "add";
    std::vector<double> samples;
    uint16_t channels = 1;
    for (size_t i = 0; i < arguments.size(); ++i) {
      const std::shared_ptr<Waveform> source = wave(i);
      if (i == 0) {
        samples = source->samples;
        channels = std::max<uint16_t>(source->channels, 1);
        continue;
      }
      samples.resize(std::max(samples.size(), source->samples.size()), 0.0);
      for (size_t s = 0; s < samples.size(); ++s) {
        const double other = s < source->samples.size() ? source->samples[s] : 0.0;
        samples[s] = add ? samples[s] + other : samples[s] * other;
      }
    }
    signal = Signal(std::move(samples), channels);
  }
  const std::shared_ptr<Waveform> made = wavetable_->addGenerated(signal, name, arguments);
  auto results = std::make_shared<EvalResults>();
  results->setValue(VarType::wave, Value(made->name));
  results->waveform = made;
  return results;
}

}  // namespace vorlix::compiler
