// The terms the optimiser's passes share about one entry of the working list:
// live, jump, unconditional jump, and which registers an entry reads and writes
// (by the opcode's register usage). Pure functions, any thread.
#pragma once

#include <cstdint>

#include "compiler/asm/asm_entry.h"
#include "compiler/asm/opcode_table.h"

namespace vorlix::compiler::optimizer {

// Neither removed nor a label.
inline bool isLive(const AsmEntry& entry) {
  return entry.instr.command != kCommandNone && entry.instr.command != kCommandLabel;
}

inline bool isJump(int32_t command) {
  return command == opcode::jmp || command == opcode::brz || command == opcode::brnz || command == opcode::brgz;
}

inline bool isJump(const AsmEntry& entry) { return isJump(entry.instr.command); }

// jmp, or brz on R0, which always reads zero.
inline bool isUnconditionalJump(const AsmEntry& entry) {
  return entry.instr.command == opcode::jmp || (entry.instr.command == opcode::brz && entry.instr.srcReg == 0);
}

inline bool reads(const AsmEntry& entry, int32_t reg) {
  const int usage = opcodeRegisterUsage(entry.instr.command);
  return (entry.instr.srcReg == reg && (usage & 1) != 0) || (entry.instr.lhsReg == reg && (usage == 1 || usage == 7));
}

inline bool writes(const AsmEntry& entry, int32_t reg) {
  const int usage = opcodeRegisterUsage(entry.instr.command);
  return (entry.instr.dstReg == reg && (usage & 2) != 0) || (entry.instr.lhsReg == reg && usage == 7);
}

inline void remove(AsmEntry& entry) { entry.instr.command = kCommandNone; }

}  // namespace vorlix::compiler::optimizer
