// Simulates the final asm list and records the observed delays into the timing
// graph. A stand-in so far (see frame/stand_in.h). Used by the compiling thread.
#pragma once

#include "compiler/asm/asm_entry.h"
#include "compiler/frame/stand_in.h"

namespace vorlix::compiler {

struct DeviceConstants;
class TimingGraph;

class TimingAnalysis {
 public:
  TimingAnalysis(const DeviceConstants& constants, const AsmList& list);

  // Throws TimingAnalysisException when the simulation fails.
  void run(TimingGraph& graph);

  static thread_local StandInHook standIn;
};

}  // namespace vorlix::compiler
