// The timing analysis: an abstract simulation of the finished asm list that
// charges every instruction its cycles, keeps the register values as far as they
// can be known and the waiting times of prefetch, playback and timer, follows
// branches (both ways where a branch depends on data it cannot know) and stores
// the simulated time between consecutive program elements in the timing graph
// with recordDelay. Constructed, run once and destroyed by the compiling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compiler/asm/asm_entry.h"
#include "compiler/schedule/timing_graph.h"

namespace vorlix::compiler {

struct DeviceConstants;

// One simulated register. An unknown register still carries a value through the
// arithmetic; only branch decisions look at the flag.
struct RegisterState {
  int32_t value = 0;
  bool unknown = false;
};

// The machine state of one simulated path; a fork copies it whole.
struct SimulationState {
  // Register count + 1 entries, indexed by register number: R0 {0, known}, every
  // other register {-1, unknown}.
  explicit SimulationState(size_t registerCount);

  std::vector<RegisterState> registers;
  int64_t prefetchWait = 0;  // cycles until the pending prefetch is done
  int64_t playWait = 0;      // cycles until the wave being played ends
  int64_t timer = 0;         // cycles until the timer expires
  bool timerUnknown = false;  // the timer was loaded from an unknown register
  uint32_t rate = 0;          // rate exponent of the last cwvf
  uint16_t channels = 1;      // channel count of the last cwvf
};

class TimingAnalysis {
 public:
  static constexpr uint32_t kStepLimit = 1000000;  // simulated instructions over all paths
  static constexpr int32_t kBranchBudget = 1000;   // executions of one branch entry

  // Reads the list (entries of command -1 included) and the register count; both
  // must outlive the analysis.
  TimingAnalysis(const DeviceConstants& constants, const AsmList& list);

  // Simulates from entry `index` on with the delay accumulated so far since
  // element `previous` (negative: the graph's first element), recording into
  // `graph`. A branch on data the simulation cannot know is followed both ways,
  // the path that falls through first. Returns when every path has ended (end of
  // the list, a link observed for the fifth time or unreachable, a branch out of
  // budget). Throws TimingAnalysisException at the step limit ("Ops! Sorry, your
  // simulation didn't reach an end"), for a branch to a missing label ("label
  // 'x' not found"), and with the instruction's text form for a register field
  // that is missing or above the register count, a wvfs flag other than 0 or 1,
  // or a play after a cwvf without channel bits. The delays recorded before a
  // failure stay in the graph.
  void run(TimingGraph& graph, size_t index, Delay accumulated, int32_t previous);

 private:
  // A path left for later at a fork: the branch whose label it goes on from,
  // and with what.
  struct Pending {
    size_t branch;
    Delay accumulated;
    int32_t previous;
    SimulationState state;
  };

  // The step delay of one instruction; updates the state.
  Delay execute(const Assembler& instr);
  // The entry that follows the one at `index` on this path (the list's size
  // when the path ends). A fork leaves the taken path in `pending_` and goes on
  // with the one that falls through.
  size_t nextIndex(size_t index, const Assembler& instr, const Delay& accumulated, int32_t previous);
  size_t findLabel(const std::string& name) const;
  bool forcesBothPaths(size_t index, const Assembler& instr) const;

  RegisterState& reg(int32_t number, const Assembler& instr);
  uint32_t playCycles(int32_t size, const Assembler& instr) const;

  const AsmList& list_;
  size_t registerCount_;
  uint32_t steps_ = 0;
  SimulationState state_;
  std::vector<int32_t> budget_;       // per entry
  std::unordered_set<int32_t> played_;  // element ids of entries that played
  std::unordered_map<std::string, size_t> labels_;  // first definition of each label
  std::vector<Pending> pending_;      // newest last
};

}  // namespace vorlix::compiler
