/*
 * Encodes a list of instruction records into 32-bit machine words in two passes. The first gives
 * each label the index of the next word and turns the other records into operand trees; the second
 * encodes those trees, so a jump can name a label defined further on. An operand error goes into
 * errors_ and sets the failure flag in the label table's context while encoding goes on, so one
 * run gathers the errors of the whole list before it throws. The facade at the end forwards to the
 * encoder.
 */
#include "compiler/asm/awg_assembler.h"

#include <iomanip>
#include <iostream>

#include "compiler/asm/awg_assembler_impl.h"
#include "compiler/asm/opcode_table.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frame/error_messages.h"
#include "foundation/qz_exception.h"

namespace vorlix::compiler {
namespace {

using Operand = std::shared_ptr<AsmExpression>;

Operand operand(int32_t kind, int32_t value, std::string name = {}) {
  auto made = std::make_shared<AsmExpression>();
  made->kind = kind;
  made->value = value;
  made->name = std::move(name);
  return made;
}

// The operand tree of a record: its values, its registers (dstReg, lhsReg,
// srcReg, each when present), its immediates, its label.
AsmExpression instructionOf(const Assembler& record) {
  // encode finds operands by position alone, so the order in which they are pushed here matters.
  // For wvfs the flag sits in values and so becomes args[0], ahead of the register and the
  // immediate.
  AsmExpression instruction;
  instruction.kind = AsmExpression::kInstruction;
  instruction.opcode = record.command;
  for (uint32_t value : record.values) {
    instruction.args.push_back(operand(AsmExpression::kValue, static_cast<int32_t>(value)));
  }
  // A negative number marks an absent register and adds no operand, so a record with only dstReg
  // and srcReg yields two neighbouring register operands.
  for (int32_t reg : {record.dstReg, record.lhsReg, record.srcReg}) {
    if (reg >= 0) {
      instruction.args.push_back(operand(AsmExpression::kRegister, reg));
    }
  }
  for (int32_t immediate : record.immediates) {
    instruction.args.push_back(operand(AsmExpression::kValue, immediate));
  }
  if (!record.label.empty()) {
    instruction.args.push_back(operand(AsmExpression::kLabel, 0, record.label));
  }
  return instruction;
}

bool isRegisterPair(int32_t word) {
  return word == opcode::addr || word == opcode::subr || word == opcode::andr || word == opcode::orr ||
         word == opcode::xnorr || word == opcode::xorr;
}

bool takesNoOperand(int32_t word) {
  return word == opcode::wprf || word == opcode::wwvf || word == opcode::trap || word == opcode::irpt ||
         word == opcode::sync;
}

// setw holds for one output only, but hex and the fill character stay set on the stream, so both
// go back to decimal and space for whatever is printed next.
void writeHex(std::ostream& out, uint32_t number) {
  out << std::hex << std::setw(8) << std::setfill('0') << number << std::dec << std::setfill(' ');
}

}  // namespace

// Label table.

void AsmLabelTable::reset(ParseContext::ReportCallback report) {
  labels_.clear();
  context_.reset();
  context_.setReportCallback(std::move(report));
}

void AsmLabelTable::define(const std::string& name, int32_t address) {
  if (this->address(name) >= 0) {
    context_.report("label " + name + " defined more than once\n");
  }
  labels_.push_back(Label{address, name});
}

int32_t AsmLabelTable::address(const std::string& name) const {
  for (const Label& label : labels_) {
    if (label.name == name) {
      return label.address;
    }
  }
  return -1;
}

std::string AsmLabelTable::nameAt(int32_t address) const {
  for (const Label& label : labels_) {
    if (label.address == address) {
      return label.name;
    }
  }
  return {};
}

// Encoder.

AWGAssemblerImpl::AWGAssemblerImpl(const DeviceConstants* constants) : constants_(constants) {}

void AWGAssemblerImpl::error(const std::string& text) {
  errors_.push_back(Error{currentLine_, text});
  labels_.context().setError();
}

void AWGAssemblerImpl::assembleAsmList(const std::vector<Assembler>& list) {
  // The label table reports through this receiver, with the context's line instead of
  // currentLine_. Setting the flag here lets a duplicate label fail the assembly at the check
  // after the second pass.
  labels_.reset([this](int line, const std::string& text) {
    errors_.push_back(Error{line, text});
    labels_.context().setError();
  });
  currentLine_ = 0;

  struct Pending {
    AsmExpression instruction;
    int32_t line;
  };
  std::vector<Pending> pending;
  pending.reserve(list.size());
  for (const Assembler& record : list) {
    ++currentLine_;
    if (record.command == kCommandLabel) {
      // pending.size() is the index the next instruction will get, so a label takes a position but
      // no word. After jmp and nop, two labels in a row both get address 2.
      labels_.define(record.label, static_cast<int32_t>(pending.size()));
      continue;
    }
    pending.push_back(Pending{instructionOf(record), currentLine_});
    listing_.push_back(record.str());
  }

  words_.clear();
  words_.reserve(pending.size() + 1);
  for (const Pending& instruction : pending) {
    currentLine_ = instruction.line;
    words_.push_back(encode(instruction.instruction));
  }

  // The flag is tested rather than errors_, because reset clears the flag while errors_ still
  // holds the entries of earlier assemblies.
  if (labels_.context().hasError()) {
    std::cout << getErrors() << std::endl;
    throw QZAWGCompilerException("Syntax error while assembling machine code");
  }
  // Reached only without errors. A program that already ends in the word 0 is left as it is, and
  // an empty one has no last word to look at.
  if (!words_.empty() && words_.back() != 0) {
    words_.push_back(0);
  }
}

uint32_t AWGAssemblerImpl::registerOperand(const AsmExpression& operand) {
  if (operand.kind != AsmExpression::kRegister) {
    error(ErrorMessages::format(8));
    return 0;
  }
  if (operand.value < 0 || static_cast<uint64_t>(operand.value) >= constants_->registerCount) {
    error(ErrorMessages::format(3));
    return 0;
  }
  return static_cast<uint32_t>(operand.value);
}

uint32_t AWGAssemblerImpl::valueOperand(const AsmExpression& operand, int bits) {
  const uint32_t mask = static_cast<uint32_t>((uint64_t{1} << bits) - 1);
  if (operand.kind == AsmExpression::kValue) {
    // Only the upper end is checked: for 20 bits, 1048575 passes and 1048576 is an error. A
    // negative value passes and keeps its low bits in two's complement, so -1 becomes 0xfffff.
    if (static_cast<int64_t>(operand.value) > static_cast<int64_t>(mask)) {
      error(ErrorMessages::format(5, operand.value, bits));
      return 0;
    }
    return static_cast<uint32_t>(operand.value) & mask;
  }
  if (operand.kind == AsmExpression::kLabel) {
    const int32_t address = labels_.address(operand.name);
    if (address < 0) {
      error(ErrorMessages::format(117, operand.name));
      return 0;
    }
    return static_cast<uint32_t>(address) & mask;
  }
  error(ErrorMessages::format(9));
  return 0;
}

uint32_t AWGAssemblerImpl::encode(const AsmExpression& instruction) {
  const int32_t word = instruction.opcode;
  const uint32_t w = static_cast<uint32_t>(word);
  const std::vector<std::shared_ptr<AsmExpression>>& args = instruction.args;
  const size_t count = args.size();
  const int format = opcodeFormat(word);
  const auto mnemonic = [word] { return opcodeName(word); };  // for messages only

  switch (format) {
    case 1: {
      if (count < 2) {
        error(ErrorMessages::format(7, mnemonic(), format, 2));
        return 0;
      }
      const uint32_t reg = registerOperand(*args[0]);
      const uint32_t address = valueOperand(*args[1], 20);
      // The register goes in from bit 24 up and the value in the low 20 bits: command word
      // 0xd0000000, register 5 and value 0x66 give 0xd5000066.
      return w | reg << 24 | address;
    }
    case 3: {
      if (word == opcode::nop) {
        // A nop is encoded as addi with both registers and the value 0, which is the bare addi
        // word; operands on the record are ignored.
        return static_cast<uint32_t>(opcode::addi);
      }
      if (count < 2) {
        error(ErrorMessages::format(4, mnemonic(), format, 2, count));
        return 0;
      }
      if (isRegisterPair(word) && count != 2) {
        error(ErrorMessages::format(6));
      }
      if (count == 3) {
        if (word == opcode::wvfs) {
          const uint32_t flag = valueOperand(*args[0], 1);
          const uint32_t reg = registerOperand(*args[1]);
          const uint32_t value = valueOperand(*args[2], 20);
          // The flag picks the top byte, 0x30 or 0x31, so this word is built without w: flag 1,
          // register 2 and value 5 give 0x31200005.
          return (flag | 0x30U) << 24 | reg << 20 | value;
        }
        const uint32_t first = registerOperand(*args[0]);
        const uint32_t second = registerOperand(*args[1]);
        const uint32_t value = valueOperand(*args[2], 20);
        return w | first << 24 | second << 20 | value;
      }
      const uint32_t first = registerOperand(*args[0]);
      const uint32_t second = registerOperand(*args[1]);
      return w | first << 24 | second << 20;
    }
    case 4: {
      if (count == 0) {
        if (takesNoOperand(word)) {
          return w;
        }
        error(ErrorMessages::format(4, mnemonic(), format, 1, 0));
        return 0;
      }
      if (count == 1) {
        if (word == opcode::cwvf) {
          return w | valueOperand(*args[0], 24);
        }
        if (word == opcode::st || word == opcode::cwvfr) {
          return w | registerOperand(*args[0]) << 20;
        }
        if (word == opcode::wtrigi) {
          return w | valueOperand(*args[0], 5);
        }
        if (word == opcode::jmp) {
          return w | valueOperand(*args[0], 20);
        }
        error(ErrorMessages::format(7, mnemonic(), format, 2));
        return 0;
      }
      if (count == 2) {
        const uint32_t reg = registerOperand(*args[0]);
        const uint32_t value = valueOperand(*args[1], 20);
        if (word == opcode::st) {
          // The user register number has its own limit besides the 20-bit field. If valueOperand
          // has already failed, it returned 0, which passes here for a nonzero count, so one bad
          // operand gives one error.
          if (value < constants_->userRegisterCount) {
            return w | reg << 20 | value;
          }
          error(ErrorMessages::format(10, constants_->userRegisterCount));
          return w | reg << 20;
        }
        return w | reg << 20 | value;
      }
      error(ErrorMessages::format(7, mnemonic(), format, 2));
      return w;
    }
    default:
      if (count == 0) {
        return w;
      }
      error(ErrorMessages::format(7, mnemonic(), 0, 0));
      return 0;
  }
}

std::string AWGAssemblerImpl::getErrors() const {
  std::string text;
  for (const Error& error : errors_) {
    text += "Assembler Error (line: " + std::to_string(error.line) + "): " + error.text + "\n";
  }
  return text;
}

void AWGAssemblerImpl::printMachineCode(std::ostream& out, uint32_t offset) const {
  for (size_t i = 0; i < words_.size(); ++i) {
    // A label behind the last instruction has the index of the closing word and is printed ahead
    // of it.
    const std::string label = labels_.nameAt(static_cast<int32_t>(i));
    if (!label.empty()) {
      out << label << "\n";
    }
    const bool listed = i < listing_.size();
    if (!listed && words_[i] != 0) {
      continue;
    }
    writeHex(out, static_cast<uint32_t>(i) + offset);
    out << ": ";
    writeHex(out, words_[i]);
    out << " " << (listed ? listing_[i] : std::string("\tend")) << "\n";
  }
}

// Facade.

AWGAssembler::AWGAssembler(const DeviceConstants* constants) : impl_(std::make_unique<AWGAssemblerImpl>(constants)) {}

// Defined here because unique_ptr needs the complete AWGAssemblerImpl to delete it, and the header
// only declares that class.
AWGAssembler::~AWGAssembler() = default;

void AWGAssembler::assembleAsmList(const std::vector<Assembler>& list) { impl_->assembleAsmList(list); }

const std::vector<uint32_t>& AWGAssembler::getMachineCode() const { return impl_->getMachineCode(); }

std::string AWGAssembler::getErrors() const { return impl_->getErrors(); }

void AWGAssembler::printMachineCode(uint32_t offset) const { impl_->printMachineCode(std::cout, offset); }

}  // namespace vorlix::compiler
