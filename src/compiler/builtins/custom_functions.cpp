#include "compiler/builtins/custom_functions.h"

namespace vorlix::compiler {

CustomFunctions::CustomFunctions(const AWGCompilerConfig& config, const DeviceConstants& constants,
                                 std::shared_ptr<Wavetable> wavetable,
                                 std::shared_ptr<WaveformGenerator> waveformGenerator,
                                 std::shared_ptr<AsmCommands> asmCommands, Warning warning)
    : config_(config),
      constants_(constants),
      wavetable_(std::move(wavetable)),
      waveformGenerator_(std::move(waveformGenerator)),
      asmCommands_(std::move(asmCommands)),
      warning_(std::move(warning)) {}

}  // namespace vorlix::compiler
