// The built-in functions of the language. A stand-in so far: it holds its
// collaborators, the scope the built-ins see and the list of written nodes. One
// per Compiler, used by its thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/math/math_compiler.h"

namespace vorlix::compiler {

class AsmCommands;
class Resources;
class Wavetable;
class WaveformGenerator;
struct AWGCompilerConfig;
struct DeviceConstants;

class CustomFunctions {
 public:
  using Warning = std::function<void(const std::string&)>;

  CustomFunctions(const AWGCompilerConfig& config, const DeviceConstants& constants,
                  std::shared_ptr<Wavetable> wavetable, std::shared_ptr<WaveformGenerator> waveformGenerator,
                  std::shared_ptr<AsmCommands> asmCommands, Warning warning);

  std::shared_ptr<Resources> scope;  // the static scope, set before evaluation
  std::vector<uint32_t> nodes;       // written nodes: address, word count, ...

 private:
  [[maybe_unused]] const AWGCompilerConfig& config_;
  [[maybe_unused]] const DeviceConstants& constants_;
  std::shared_ptr<Wavetable> wavetable_;
  std::shared_ptr<WaveformGenerator> waveformGenerator_;
  std::shared_ptr<AsmCommands> asmCommands_;
  Warning warning_;
  [[maybe_unused]] MathCompiler mathCompiler_;  // the math functions, for constant arguments
};

}  // namespace vorlix::compiler
