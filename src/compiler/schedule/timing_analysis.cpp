#include "compiler/schedule/timing_analysis.h"

namespace vorlix::compiler {

thread_local StandInHook TimingAnalysis::standIn;

TimingAnalysis::TimingAnalysis(const DeviceConstants& /*constants*/, const AsmList& /*list*/) {}

void TimingAnalysis::run(TimingGraph& /*graph*/) { callStandInHook(standIn, "run"); }

}  // namespace vorlix::compiler
