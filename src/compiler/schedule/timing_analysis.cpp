/*
 * Simulates an assembler program entry by entry and records in a TimingGraph how many cycles pass
 * between its elements. run drives the loop: execute applies an entry to the registers and wait
 * counters of state_ and returns its delay, combine adds that to the delay since the last element,
 * and nextIndex picks the next entry. A branch on an unknown register leaves a copy of the state
 * in pending_, which run takes up once the current path ends. The branch budgets, the set of
 * played elements and the step count are not part of that copy, so they carry over from path to
 * path.
 */
#include "compiler/schedule/timing_analysis.h"

#include <bit>

#include "compiler/asm/opcode_table.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frame/error_messages.h"
#include "foundation/logger.h"

namespace vorlix::compiler {
namespace {

constexpr int32_t kTimerAddress = 26;         // I/O address of the timer
constexpr int32_t kTimerTrigger = 0x20000000;  // wtrig operand that waits for the timer

// 32-bit arithmetic with wrap-around, as the sequencer computes.
int32_t wrapped(uint32_t bits) { return static_cast<int32_t>(bits); }
uint32_t bits(int32_t value) { return static_cast<uint32_t>(value); }

int32_t immediate(const Assembler& instr) { return instr.immediates.empty() ? 0 : instr.immediates.front(); }

bool isPlay(int32_t command) {
  return command == opcode::wvf || command == opcode::wvfi || command == opcode::wvfs;
}

bool isBranch(int32_t command) {
  return command == opcode::jmp || command == opcode::brz || command == opcode::brnz || command == opcode::brgz;
}

// Relies on Exact being the lowest and AtLeast the highest of the kind values.
bool knownKind(int32_t kind) { return kind >= Delay::Exact && kind <= Delay::AtLeast; }

// The delay accumulated so far followed by one step's delay.
Delay combine(const Delay& a, const Delay& s) {
  const int64_t d = s.min;
  const int64_t m = s.max;
  if (!knownKind(a.kind) || !knownKind(s.kind)) {
    VORLIX_LOG(debug) << "Delay + Delay: unexpected combination";
    return Delay(0);
  }
  if (a.kind == s.kind) {
    return {a.min + d, a.max + m, a.kind, 0};
  }
  // Both vague kinds keep their cycles in min and leave max at 0, so the mixed cases below must
  // not read max from them.
  const bool aVague = a.kind == Delay::Approximate || a.kind == Delay::AtLeast;
  const bool sVague = s.kind == Delay::Approximate || s.kind == Delay::AtLeast;
  if (a.kind == Delay::Exact && s.kind == Delay::Range) {
    // An Exact 10 followed by a Range of 2 to 6 gives a Range of 12 to 16.
    return {a.min + d, a.min + m, Delay::Range, 0};
  }
  if (a.kind == Delay::Exact && sVague) {
    return {a.min + d, 0, s.kind, 0};
  }
  // An AtLeast after a Range counts with its minimum and the result stays a Range: 4 to 8 followed
  // by at least 3 gives 7 to 11.
  if (a.kind == Delay::Range && (s.kind == Delay::Exact || s.kind == Delay::AtLeast)) {
    return {a.min + d, a.max + d, Delay::Range, 0};
  }
  if (aVague && s.kind == Delay::Exact) {
    return {a.min + d, 0, a.kind, 0};
  }
  if (a.kind == Delay::AtLeast && s.kind == Delay::Range) {
    return {a.min + d, a.min + m, Delay::Range, 0};
  }
  if (aVague && sVague) {  // Approximate with AtLeast, either way round
    return {a.min + d, 0, Delay::Approximate, 0};
  }
  if (a.kind == Delay::Approximate) {  // with a Range
    // The Range counts with its midpoint, rounded down by the integer division: Approximate 10
    // followed by 4 to 7 gives Approximate 15.
    return {a.min + (d + m) / 2, 0, Delay::Approximate, 0};
  }
  // A Range with an Approximate.
  return {(a.min + a.max) / 2 + d, 0, Delay::Approximate, 0};
}

}  // namespace

// One more than registerCount, so that numbers 0 to registerCount are all valid. Registers start
// unknown except R0, which is known to be 0.
SimulationState::SimulationState(size_t registerCount) : registers(registerCount + 1, RegisterState{-1, true}) {
  registers[0] = RegisterState{0, false};
}

TimingAnalysis::TimingAnalysis(const DeviceConstants& constants, const AsmList& list)
    : list_(list),
      registerCount_(static_cast<size_t>(constants.registerCount)),
      state_(registerCount_),
      budget_(list.size(), kBranchBudget) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].instr.command == kCommandLabel) {
      labels_.emplace(list[i].instr.label, i);  // the first definition wins
    }
  }
}

// Simulates from index until no path is left. accumulated is the delay since element previous; a
// negative previous stands for the first element of the graph.
void TimingAnalysis::run(TimingGraph& graph, size_t index, Delay accumulated, int32_t previous) {
  if (previous < 0 && !graph.elements().empty()) {
    previous = graph.elements().front().id;
  }
  for (;;) {
    while (index < list_.size()) {
      const AsmEntry& entry = list_[index];
      const Assembler& instr = entry.instr;
      const int32_t element = entry.elementId;
      // Recorded before the entry executes, so the delay runs up to the start of the new element
      // and the entry's own cycles count towards the next one. Entries with an element id of 0 or
      // less add their delay without ending the stretch.
      if (element > 0 && element != previous && instr.command != kCommandNone) {
        if (!graph.recordDelay(previous, element, accumulated)) {
          // Leaves only the inner loop: this path is given up, and a pending one may still go on.
          break;
        }
        accumulated = Delay(0);
        previous = element;
      }
      if (isPlay(instr.command)) {
        played_.insert(element);
      }
      const Delay step = execute(instr);
      // The counters run down by the minimum of the step, including the entry that has just set
      // them, and may fall below zero; the waits in execute therefore count only positive values.
      // A wwvf that finds 20 cycles left waits them out and leaves playWait negative by its own
      // cycles.
      state_.prefetchWait -= step.min;
      state_.playWait -= step.min;
      state_.timer -= step.min;
      accumulated = combine(accumulated, step);
      // Must follow the updates above, because a fork saves accumulated and state_ with the
      // branch's own cycles already counted.
      index = nextIndex(index, instr, accumulated, previous);
      // Counts the steps of all paths together, so many forks can reach the limit as well as one
      // endless loop.
      if (++steps_ >= kStepLimit) {
        throw TimingAnalysisException("Ops! Sorry, your simulation didn't reach an end");
      }
    }
    // This path has ended: the newest path left at a fork goes on from its label.
    if (pending_.empty()) {
      return;
    }
    Pending next = std::move(pending_.back());
    pending_.pop_back();
    index = findLabel(list_[next.branch].instr.label);
    accumulated = next.accumulated;
    previous = next.previous;
    state_ = std::move(next.state);
  }
}

// The one bounds check for register numbers. execute also calls it without using the result, just
// to refuse an instruction that names an invalid register.
RegisterState& TimingAnalysis::reg(int32_t number, const Assembler& instr) {
  if (number < 0 || static_cast<size_t>(number) > registerCount_) {
    throw TimingAnalysisException(instr.str());
  }
  return state_.registers[static_cast<size_t>(number)];
}

// The play length in cycles of a wave of `size`: samples per channel, times the
// rate division 2^rate, in units of 8 samples.
uint32_t TimingAnalysis::playCycles(int32_t size, const Assembler& instr) const {
  // cwvf sets the channel count; with none selected the division below would be by zero.
  if (state_.channels == 0) {
    throw TimingAnalysisException(instr.str());
  }
  // A size of 256 on 2 channels is 64 samples per channel; rate 1 doubles that to 128, which makes
  // 16 cycles.
  const int32_t perChannel = size / (2 * static_cast<int32_t>(state_.channels));
  return (bits(perChannel) << state_.rate) >> 3;
}

Delay TimingAnalysis::execute(const Assembler& instr) {
  const int32_t command = instr.command;
  const int64_t c = opcodeCycles(command);
  const int32_t imm = immediate(instr);
  SimulationState& s = state_;
  // An immediate form: dst = src op imm, taking src's flag.
  const auto immediateForm = [&](auto op) {
    const RegisterState src = reg(instr.srcReg, instr);
    RegisterState& dst = reg(instr.dstReg, instr);
    dst.value = wrapped(op(bits(src.value)));
    dst.unknown = src.unknown;
  };
  // A register form: lhs = lhs op src, lhs unknown when either is.
  const auto registerForm = [&](auto op) {
    const RegisterState src = reg(instr.srcReg, instr);
    RegisterState& lhs = reg(instr.lhsReg, instr);
    lhs.value = wrapped(op(bits(lhs.value), bits(src.value)));
    lhs.unknown = lhs.unknown || src.unknown;
  };
  // The upper forms place the immediate above the low 12 bits: 0x12 becomes 0x12000.
  const uint32_t upper = bits(imm) << 12;

  switch (command) {
    case opcode::prf:
      reg(instr.lhsReg, instr);
      reg(instr.srcReg, instr);
      // A prefetch of 256 is taken to need 16 cycles, which wprf later waits for as far as they
      // have not yet passed.
      s.prefetchWait = imm / 16;
      return Delay(c);
    case opcode::wvf: {
      reg(instr.lhsReg, instr);
      // wvf first waits until the running wave has ended, whereas wvfi and wvfs replace playWait
      // without adding a wait.
      const int64_t extra = s.playWait > 0 ? s.playWait : 0;
      s.playWait = playCycles(imm, instr);
      return Delay(extra + c);
    }
    case opcode::wvfi:
      reg(instr.lhsReg, instr);
      s.playWait = playCycles(imm, instr);
      return Delay(c);
    case opcode::wvfs: {
      // The hold flag leads the operands; the length is a register plus imm.
      if (instr.values.empty() || instr.values.front() > 1) {
        throw TimingAnalysisException(instr.str());
      }
      const RegisterState length = reg(instr.srcReg, instr);
      s.playWait = playCycles(wrapped(bits(length.value) + bits(imm)), instr);
      return Delay(c);
    }
    case opcode::addi:
      immediateForm([&](uint32_t v) { return v + bits(imm); });
      return Delay(c);
    case opcode::addiu:
      immediateForm([&](uint32_t v) { return v + upper; });
      return Delay(c);
    case opcode::andi:
      immediateForm([&](uint32_t v) { return v & bits(imm); });
      return Delay(c);
    case opcode::andiu:
      immediateForm([&](uint32_t v) { return v & upper; });
      return Delay(c);
    case opcode::ori:
      immediateForm([&](uint32_t v) { return v | bits(imm); });
      return Delay(c);
    case opcode::oriu:
      immediateForm([&](uint32_t v) { return v | upper; });
      return Delay(c);
    case opcode::xnori:  // simulated without the inversion
      immediateForm([&](uint32_t v) { return v ^ bits(imm); });
      return Delay(c);
    case opcode::xnoriu:
      immediateForm([&](uint32_t v) { return v ^ upper; });
      return Delay(c);
    case opcode::addr:
      registerForm([](uint32_t l, uint32_t r) { return l + r; });
      return Delay(c);
    case opcode::subr:
      registerForm([](uint32_t l, uint32_t r) { return l - r; });
      return Delay(c);
    case opcode::andr:
      registerForm([](uint32_t l, uint32_t r) { return l & r; });
      return Delay(c);
    case opcode::orr:
      registerForm([](uint32_t l, uint32_t r) { return l | r; });
      return Delay(c);
    case opcode::xnorr:  // simulated without the inversion, like xorr
    case opcode::xorr:
      registerForm([](uint32_t l, uint32_t r) { return l ^ r; });
      return Delay(c);
    case opcode::ssl:
    case opcode::ssr: {
      const RegisterState src = reg(instr.srcReg, instr);
      RegisterState& lhs = reg(instr.lhsReg, instr);
      // ssr shifts the signed value, so the sign stays: -4 becomes -2.
      lhs.value = command == opcode::ssl ? wrapped(bits(src.value) << 1) : src.value >> 1;
      // The old value of lhs plays no part in the result, so its flag is overwritten, not merged
      // as in registerForm.
      lhs.unknown = src.unknown;
      return Delay(c);
    }
    case opcode::ld:
      // What is loaded is not simulated; marking it unknown makes a later branch on this register
      // follow both ways.
      reg(instr.dstReg, instr) = RegisterState{0, true};
      return Delay(c);
    case opcode::st: {
      const RegisterState src = reg(instr.srcReg, instr);
      if (imm == kTimerAddress) {
        s.timerUnknown = src.unknown;
        s.timer = wrapped(bits(src.value) + 4U);
      }
      return Delay(c);
    }
    case opcode::wtrig: {
      const RegisterState src = reg(instr.srcReg, instr);
      const RegisterState lhs = reg(instr.lhsReg, instr);
      // Only a wait for the timer, with the trigger value in both operands and a known timer, has
      // an exact length: what is left on the timer plus the opcode's cycles. Other triggers may
      // come at any later time, hence AtLeast.
      if (src.value == kTimerTrigger && lhs.value == kTimerTrigger && !s.timerUnknown) {
        const int64_t extra = s.timer > 0 ? s.timer : 0;
        s.timer = 0;
        return Delay(extra + c);
      }
      return Delay(c, 0, Delay::AtLeast, 0);
    }
    case opcode::wprf:  // also wwvfq
      return Delay(c + (s.prefetchWait > 0 ? s.prefetchWait : 0), 0, Delay::Approximate, 0);
    case opcode::wwvf:
      return Delay(c + (s.playWait > 0 ? s.playWait : 0));
    case opcode::cwvf:
      // The low two bits select the channels and the next four hold the rate: an immediate of 7
      // means 2 channels and rate 1.
      s.channels = static_cast<uint16_t>(std::popcount(bits(imm) & 3U));
      s.rate = (bits(imm) >> 2) & 0xfU;
      return Delay(c);
    case opcode::brz:
    case opcode::brnz:
    case opcode::brgz:
      reg(instr.srcReg, instr);
      return Delay(c);
    default:
      return Delay(c);
  }
}

size_t TimingAnalysis::nextIndex(size_t index, const Assembler& instr, const Delay& accumulated, int32_t previous) {
  // Returning the list size ends the path in run. Only branches spend their budget, and it is not
  // restored for pending paths.
  if (budget_[index] <= 0) {
    return list_.size();
  }
  const int32_t command = instr.command;
  if (!isBranch(command)) {
    return index + 1;
  }
  // Limits loops whose branch belongs to an element that has not played; once it has, kStepLimit
  // is the remaining bound.
  if (!played_.contains(list_[index].elementId)) {
    --budget_[index];
  }
  // R0 reads 0, so brz on it is always taken and never forks.
  if (command == opcode::jmp || (command == opcode::brz && instr.srcReg == 0)) {
    return findLabel(instr.label);
  }
  // A reference on purpose: the unknown flag stays in the register, and being set before the copy
  // into pending_ it holds on both paths.
  RegisterState& condition = reg(instr.srcReg, instr);
  condition.unknown = condition.unknown || forcesBothPaths(index, instr);
  if (condition.unknown) {
    // The taken path waits with a copy of the state while the path that falls
    // through is simulated to its end.
    pending_.push_back(Pending{index, accumulated, previous, state_});
    return index + 1;
  }
  bool taken = false;
  if (command == opcode::brz) {
    taken = condition.value == 0;
  } else if (command == opcode::brnz) {
    taken = condition.value != 0;
  } else {
    taken = condition.value >= 0;  // brgz is taken at 0 too
  }
  return taken ? findLabel(instr.label) : index + 1;
}

// Gives the position of the label entry itself, from the map built in the constructor; an
// undefined name throws.
size_t TimingAnalysis::findLabel(const std::string& name) const {
  const auto found = labels_.find(name);
  if (found == labels_.end()) {
    throw TimingAnalysisException(ErrorMessages::format(117, name));
  }
  return found->second;
}

// Until its element has played, a branch to a "true" label, or to an "end" label
// on a register, is followed both ways: its register counts as unknown from
// then on.
bool TimingAnalysis::forcesBothPaths(size_t index, const Assembler& instr) const {
  if (played_.contains(list_[index].elementId)) {
    return false;
  }
  // The words are matched anywhere in the name, so a label "send1" counts as an "end" label too.
  return instr.label.find("true") != std::string::npos ||
         (instr.label.find("end") != std::string::npos && instr.srcReg != 0);
}

}  // namespace vorlix::compiler
