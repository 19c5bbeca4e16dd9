// A small fixture for the optimiser's tests: lists built with the Fiorel entry
// builders (where a jump is brz on R0), compared as listing lines.
#pragma once

#include <string>
#include <vector>

#include "compiler/asm/asm_commands.h"
#include "compiler/asm/opcode_table.h"
#include "compiler/frame/compiler_thread_state.h"
#include "compiler/frame/device_constants.h"
#include "compiler/schedule/asm_optimizer.h"

namespace vorlix::compiler::testsupport {

// The listing lines of the entries that are not removed, without the tab.
inline std::vector<std::string> listing(const AsmList& list) {
  std::vector<std::string> lines;
  for (const AsmEntry& entry : list) {
    if (entry.instr.command != kCommandNone) {
      std::string text = entry.instr.str();
      if (!text.empty() && text.front() == '\t') {
        text.erase(0, 1);
      }
      lines.push_back(text);
    }
  }
  return lines;
}

class OptimizerFixture {
 public:
  OptimizerFixture() {
    // Fresh register numbers continue above every number the lists use.
    compilerThreadState().registerCounter = 1000;
    compilerThreadState().asmIdCounter = 0;
  }

  AsmOptimizer make(uint64_t flags) { return AsmOptimizer(&constants, flags); }

  // An instruction with the given fields at the builders' current line.
  AsmEntry raw(int32_t command, int32_t dst, int32_t src, std::vector<int32_t> immediates = {},
               int32_t lhs = -1) const {
    Assembler instr = makeInstruction(command);
    instr.dstReg = dst;
    instr.srcReg = src;
    instr.lhsReg = lhs;
    instr.immediates = std::move(immediates);
    return AsmEntry(instr, asm_.line, false);
  }
  AsmEntry addi(int32_t dst, int32_t src, int32_t imm) const { return raw(opcode::addi, dst, src, {imm}); }
  AsmEntry addiu(int32_t dst, int32_t src, int32_t imm) const { return raw(opcode::addiu, dst, src, {imm}); }

  DeviceConstants constants = getDeviceConstants(AwgDeviceType::VeskLI);
  AsmCommands asm_{AwgDeviceType::VeskLI, {}};
};

}  // namespace vorlix::compiler::testsupport
