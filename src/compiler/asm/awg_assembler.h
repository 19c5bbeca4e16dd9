// AWGAssembler: turns the final instruction list of one compilation into the
// 32-bit machine words of one AWG core program, with one listing line per
// instruction. Labels resolve to word addresses in a first pass, so forward and
// backward references resolve alike; every operand is checked against its
// instruction's format and every error is collected with the position (from 1,
// labels counted) of its record; only at the end does a failed assembly throw.
// One per compilation, used by its thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiler/asm/asm_entry.h"

namespace vorlix::compiler {

class AWGAssemblerImpl;
struct DeviceConstants;

class AWGAssembler {
 public:
  // The constants (register and user-register counts) are not owned and must
  // outlive the assembler.
  explicit AWGAssembler(const DeviceConstants* constants);
  ~AWGAssembler();
  AWGAssembler(const AWGAssembler&) = delete;
  AWGAssembler& operator=(const AWGAssembler&) = delete;

  // Assembles the list into the machine words (replacing those of an earlier
  // assembly) and appends the listing lines and errors. A program that does not
  // end in the word 0 gets one appended; an empty list gives no words. When an
  // error was recorded, writes getErrors() and a line end to standard output and
  // throws QZAWGCompilerException "Syntax error while assembling machine code";
  // the words then hold what was encoded, 0 for each failed instruction.
  void assembleAsmList(const std::vector<Assembler>& list);
  // The words of the last assembly; word address = index.
  const std::vector<uint32_t>& getMachineCode() const;
  // "Assembler Error (line: <n>): <text>\n" for every recorded error, in order.
  std::string getErrors() const;
  // Writes each word as "<address>: <word> <listing line>" (8 hexadecimal digits,
  // address plus `offset`), each label on a line of its own before its address,
  // to standard output.
  void printMachineCode(uint32_t offset) const;

 private:
  std::unique_ptr<AWGAssemblerImpl> impl_;
};

}  // namespace vorlix::compiler
