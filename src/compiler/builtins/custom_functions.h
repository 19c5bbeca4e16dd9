// The built-in functions of the language. A stand-in so far: it serves the math
// functions on constant arguments, the waveform functions of the
// WaveformGenerator, and three built-ins: setUserReg(register, value),
// getUserReg(register) and playWave(waveform), the last reduced to a play entry
// for its waveform. One per Compiler, used by its thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/math/math_compiler.h"
#include "compiler/scope/eval_result_value.h"

namespace vorlix::compiler {

class AsmCommands;
class Resources;
class Wavetable;
class WaveformGenerator;
struct AWGCompilerConfig;
struct DeviceConstants;
struct EvalResults;

class CustomFunctions {
 public:
  using Warning = std::function<void(const std::string&)>;

  CustomFunctions(const AWGCompilerConfig& config, const DeviceConstants& constants,
                  std::shared_ptr<Wavetable> wavetable, std::shared_ptr<WaveformGenerator> waveformGenerator,
                  std::shared_ptr<AsmCommands> asmCommands, Warning warning);

  // Whether the name is a built-in, a math function (any number of arguments) or
  // a waveform function.
  bool exists(const std::string& name) const;
  // The results of the built-in: its entries, values, scheduling node and, for a
  // waveform function, its waveform. Throws CustomFunctionsException for wrong
  // arguments (71 a math function given a value that is not const or cvar),
  // CustomFunctionsValueException for an argument value out of range or an
  // unknown function (208), WavetableException for an unknown waveform name.
  std::shared_ptr<EvalResults> call(const std::string& name, const std::vector<EvalResultValue>& arguments,
                                    const std::shared_ptr<Resources>& scope);

  std::shared_ptr<Resources> scope;  // the static scope, set before evaluation
  std::vector<uint32_t> nodes;       // written nodes: address, word count, ...

 private:
  std::shared_ptr<EvalResults> setUserReg(const std::vector<EvalResultValue>& arguments);
  std::shared_ptr<EvalResults> getUserReg(const std::vector<EvalResultValue>& arguments);
  std::shared_ptr<EvalResults> playWave(const std::vector<EvalResultValue>& arguments);
  std::shared_ptr<EvalResults> callWaveformFunction(const std::string& name,
                                                    const std::vector<EvalResultValue>& arguments);
  // The user register index of argument 0; checked unless the argument is a
  // function parameter.
  int32_t userRegister(const std::vector<EvalResultValue>& arguments, int32_t rangeMessage) const;

  [[maybe_unused]] const AWGCompilerConfig& config_;
  const DeviceConstants& constants_;
  std::shared_ptr<Wavetable> wavetable_;
  std::shared_ptr<WaveformGenerator> waveformGenerator_;
  std::shared_ptr<AsmCommands> asmCommands_;
  Warning warning_;
  MathCompiler mathCompiler_;  // the math functions, for constant arguments
};

}  // namespace vorlix::compiler
