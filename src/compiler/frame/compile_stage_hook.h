// A per-thread seam for tests: Compiler::compile calls the calling thread's hook,
// when one is set, with the name of each stage just before the stage runs, so a
// test can record the order of the stages or make one fail where no program
// reaches its failure. The names, in pipeline order: "parse", "evaluate",
// "optimizeAsmListPre", "build", "usedWaveforms", "setUsedWaveforms",
// "assignWaveIndexImplicit", "alignWaveformSizes",
// "assignWaveformAllocationSizes", "assignAllocation", "allocate",
// "checkMemory", "generateAsm", "optimizeAsmList", "timingAnalysis".
#pragma once

#include <functional>
#include <string_view>

namespace vorlix::compiler {

using CompileStageHook = std::function<void(std::string_view stage)>;

inline thread_local CompileStageHook compileStageHook;

// Calls the hook, when one is set, with the stage's name.
inline void callCompileStageHook(const CompileStageHook& hook, std::string_view stage) {
  if (hook) {
    hook(stage);
  }
}

}  // namespace vorlix::compiler
