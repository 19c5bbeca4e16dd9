// A per-thread seam for tests: Compiler::compile calls the calling thread's hook,
// when one is set, with the name of each stage just before the stage runs, so a
// test can record the order of the stages or make one fail where no program
// reaches its failure. The names, in pipeline order: "parse", "evaluate",
// "optimizeAsmListPre", "build", "usedWaveforms", "setUsedWaveforms",
// "assignWaveIndexImplicit", "alignWaveformSizes",
// "assignWaveformAllocationSizes", "assignAllocation", "allocate",
// "checkMemory", "generateAsm", "optimizeAsmList", "timingAnalysis".
#pragma once

#include "compiler/frame/stand_in.h"

namespace vorlix::compiler {

inline thread_local StandInHook compileStageHook;

}  // namespace vorlix::compiler
