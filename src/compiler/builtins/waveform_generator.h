// The waveform functions of the language. A stand-in so far: it knows "add",
// "multiply", "scale" and "rect", computes their samples plainly, registers the
// result in the wavetable and records every call, so tests can see what the
// evaluator asked for. One per Compiler, used by its thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/frame/value.h"

namespace vorlix::compiler {

class CancelCallback;
class Wavetable;
struct EvalResults;

class WaveformGenerator {
 public:
  using Warning = std::function<void(const std::string&)>;

  // One call of evalToResults.
  struct Call {
    std::string name;
    std::vector<Value> arguments;
  };

  WaveformGenerator(std::shared_ptr<Wavetable> wavetable, Warning warning);

  void setCancelCallback(std::weak_ptr<CancelCallback> callback);
  const std::weak_ptr<CancelCallback>& cancelCallback() const noexcept { return cancelCallback_; }

  // Whether the name is a waveform function.
  bool exists(const std::string& name) const;
  // A results with one wave value naming the new waveform. The waveforms
  // arguments are passed by name. Throws WaveformGeneratorValueException 208 for
  // an unknown function, WaveformGeneratorException for unknown waveforms or a
  // wrong number of arguments.
  std::shared_ptr<EvalResults> evalToResults(const std::string& name, const std::vector<Value>& arguments);

  // Every call so far, in order.
  const std::vector<Call>& calls() const noexcept { return calls_; }

 private:
  std::shared_ptr<Wavetable> wavetable_;
  Warning warning_;
  std::weak_ptr<CancelCallback> cancelCallback_;
  std::vector<Call> calls_;
};

}  // namespace vorlix::compiler
