// The working parts of AWGAssembler: the label table, the operand tree of one
// instruction and the two-pass encoder. Used by AWGAssembler and its tests; one
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "compiler/asm/asm_entry.h"
#include "compiler/frame/parse_context.h"

namespace vorlix::compiler {

struct DeviceConstants;

// The labels of one assembly, in definition order. The same name may be defined
// more than once (an error); every lookup takes the first.
class AsmLabelTable {
 public:
  struct Label {
    int32_t address;
    std::string name;
  };

  // Forgets the labels, clears the error flag, sets the line to 1 and installs
  // the receiver of reported errors.
  void reset(ParseContext::ReportCallback report);
  // Adds the label; a name already defined is reported ("label <name> defined
  // more than once") at the context's line and added all the same.
  void define(const std::string& name, int32_t address);
  // The address of the first label of the name, or -1.
  int32_t address(const std::string& name) const;
  // The name of the first label at the address, or an empty text.
  std::string nameAt(int32_t address) const;

  ParseContext& context() { return context_; }
  const ParseContext& context() const { return context_; }

 private:
  ParseContext context_;
  std::vector<Label> labels_;
};

// The operand tree of one instruction.
struct AsmExpression {
  static constexpr int32_t kInstruction = 0;
  static constexpr int32_t kRegister = 1;
  static constexpr int32_t kLabel = 2;  // a label reference
  static constexpr int32_t kValue = 3;

  int32_t kind = kInstruction;
  std::string name;    // label name of a label reference
  int32_t opcode = 0;  // command word of an instruction
  int32_t value = 0;   // register number, or the number of a value
  std::vector<std::shared_ptr<AsmExpression>> args;
};

class AWGAssemblerImpl {
 public:
  struct Error {
    int32_t line;
    std::string text;
  };

  explicit AWGAssemblerImpl(const DeviceConstants* constants);

  void assembleAsmList(const std::vector<Assembler>& list);
  const std::vector<uint32_t>& getMachineCode() const { return words_; }
  std::string getErrors() const;
  void printMachineCode(std::ostream& out, uint32_t offset) const;

  // The machine word of one instruction; errors are recorded at the current line.
  uint32_t encode(const AsmExpression& instruction);

 private:
  // Records {currentLine, text} and marks the assembly failed.
  void error(const std::string& text);
  uint32_t registerOperand(const AsmExpression& operand);
  uint32_t valueOperand(const AsmExpression& operand, int bits);

  const DeviceConstants* constants_;
  std::vector<uint32_t> words_;
  int32_t currentLine_ = 0;
  std::vector<std::string> listing_;
  std::vector<Error> errors_;
  AsmLabelTable labels_;
};

}  // namespace vorlix::compiler
