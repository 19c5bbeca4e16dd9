/*
 * Turns each generation-dependent command into one list entry. The create function picks one of
 * two encoders, and both fill instructions through the same file-local helpers, so the generations
 * differ only in the opcode, the operand slots and the address they pass. A builder starts from
 * makeInstruction, sets its operands and wraps the result with the source line. A command the
 * generation lacks ends in refuse before any entry exists. None of the encoders calls
 * checkRegister, so a caller whose register may be -1 has to check it first.
 */
#include "compiler/asm/asm_commands_impl.h"

#include "compiler/asm/opcode_table.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/error_messages.h"

namespace vorlix::compiler {
namespace {

constexpr int32_t kDioTriggerFiorel = 96;
constexpr int32_t kDioTriggerBrastow = 104;

// Being noreturn, it can stand as the whole body of a method that returns an AsmEntry.
[[noreturn]] void refuse(const char* name) { throw ResourcesException(ErrorMessages::format(11, name)); }

AsmEntry entry(const Assembler& instruction, int32_t line, bool fixed = false) {
  return AsmEntry(instruction, line, fixed);
}

// An instruction with a source register and one immediate.
Assembler sourceAndImmediate(int32_t command, int32_t src, int32_t imm) {
  // Operand slots not set here keep what makeInstruction gave them; callers add lhsReg or values
  // afterwards.
  Assembler instruction = makeInstruction(command);
  instruction.srcReg = src;
  instruction.immediates = {imm};
  return instruction;
}

// The first register goes into lhsReg and the second into srcReg, whereas wvfe carries its single
// register in srcReg.
AsmEntry wvf(int32_t a, int32_t b, int32_t imm, int32_t line) {
  Assembler instruction = sourceAndImmediate(opcode::wvf, b, imm);
  instruction.lhsReg = a;
  return entry(instruction, line);
}

// The label is stored by name and not resolved here. With register 0 the tested value is zero, so
// the branch is taken unconditionally.
AsmEntry brz(int32_t reg, const std::string& label, bool fixed, int32_t line) {
  Assembler instruction = makeInstruction(opcode::brz);
  instruction.srcReg = reg;
  instruction.label = label;
  return entry(instruction, line, fixed);
}

// The register to shift sits in lhsReg in both generations; only srcReg differs. For register 5,
// Fiorel passes 5 as the second operand and Brastow passes 0.
AsmEntry shift(int32_t command, int32_t reg, int32_t second, int32_t line) {
  Assembler instruction = makeInstruction(command);
  instruction.lhsReg = reg;
  instruction.srcReg = second;
  return entry(instruction, line);
}

// A load names its target in dstReg, not in lhsReg as the shifts do.
AsmEntry loadFrom(int32_t reg, int32_t address, int32_t line) {
  Assembler instruction = makeInstruction(opcode::ld);
  instruction.dstReg = reg;
  instruction.immediates = {address};
  return entry(instruction, line);
}

}  // namespace

// Register 0 passes, because R0 is a valid operand; only the unset marker -1 is rejected.
void checkRegister(int32_t reg, const std::string& name) {
  if (reg == -1) {
    throw ResourcesException(ErrorMessages::format(0, name));
  }
}

std::unique_ptr<AsmCommandsImpl> AsmCommandsImpl::create(AwgDeviceType type) {
  switch (type) {
    case AwgDeviceType::Pralo:
    case AwgDeviceType::DorvanQA:
    case AwgDeviceType::DorvanSG:
    case AwgDeviceType::DorvanQC:
      return std::make_unique<AsmCommandsImplBrastow>();
    // A new device type without its own case above silently gets the Fiorel encoder.
    default:
      return std::make_unique<AsmCommandsImplFiorel>();
  }
}

// Fiorel.

AsmEntry AsmCommandsImplFiorel::WWVFQ(int32_t /*line*/) const { refuse("WWVFQ"); }

// Emits the word that WWVFQ refuses on this generation, so the two methods are not
// interchangeable.
AsmEntry AsmCommandsImplFiorel::waitQueue(int32_t line) const { return entry(makeInstruction(opcode::wwvfq), line); }

AsmEntry AsmCommandsImplFiorel::WVF(int32_t a, int32_t b, int32_t imm, int32_t line) const {
  return wvf(a, b, imm, line);
}

AsmEntry AsmCommandsImplFiorel::WVFI(int32_t a, int32_t b, int32_t imm, int32_t line) const {
  // This refuses real registers too: b = 3 throws just as -1 does, since the immediate form has no
  // place for a second register.
  if (b != 0) {
    throw ResourcesException(ErrorMessages::format(0, "WVFI"));
  }
  Assembler instruction = sourceAndImmediate(opcode::wvfi, 0, imm);
  instruction.lhsReg = a;
  return entry(instruction, line);
}

AsmEntry AsmCommandsImplFiorel::WVFS(int32_t /*flag*/, int32_t /*reg*/, int32_t /*imm*/, int32_t /*line*/) const {
  refuse("WVFS");
}

AsmEntry AsmCommandsImplFiorel::WVFT(int32_t /*reg*/, int32_t /*imm*/, int32_t /*line*/) const { refuse("WVFT"); }

AsmEntry AsmCommandsImplFiorel::jump(int32_t reg, const std::string& label, bool fixed, int32_t line) const {
  return brz(reg, label, fixed, line);
}

AsmEntry AsmCommandsImplFiorel::SSL(int32_t reg, int32_t line) const { return shift(opcode::ssl, reg, reg, line); }

AsmEntry AsmCommandsImplFiorel::SSR(int32_t reg, int32_t line) const { return shift(opcode::ssr, reg, reg, line); }

AsmEntry AsmCommandsImplFiorel::LDIOTRIG(int32_t reg, int32_t line) const {
  return loadFrom(reg, kDioTriggerFiorel, line);
}

// Brastow.

AsmEntry AsmCommandsImplBrastow::WWVFQ(int32_t line) const { return entry(makeInstruction(opcode::wwvfq), line); }

// The entry is built from the line alone, without the wwvfq instruction; on this generation only
// WWVFQ emits that.
AsmEntry AsmCommandsImplBrastow::waitQueue(int32_t line) const { return AsmEntry(line); }

AsmEntry AsmCommandsImplBrastow::WVF(int32_t a, int32_t b, int32_t imm, int32_t line) const {
  if (b != 0) {
    return wvf(a, b, imm, line);
  }
  // With R0 as second register the one-register form is used and a moves to srcReg: WVF(5, 0, 16)
  // gives wvfe with source 5 and immediate 16, while WVF(5, 6, 16) gives wvf with 5 in lhsReg and
  // 6 in srcReg.
  return entry(sourceAndImmediate(opcode::wvfe, a, imm), line);
}

AsmEntry AsmCommandsImplBrastow::WVFI(int32_t /*a*/, int32_t /*b*/, int32_t /*imm*/, int32_t /*line*/) const {
  refuse("WVFI");
}

AsmEntry AsmCommandsImplBrastow::WVFS(int32_t flag, int32_t reg, int32_t imm, int32_t line) const {
  Assembler instruction = sourceAndImmediate(opcode::wvfs, reg, imm);
  // The flag is reduced to one bit, so 4 is stored as 1, and it travels in values, apart from the
  // immediate.
  instruction.values = {flag != 0 ? 1U : 0U};
  return entry(instruction, line);
}

AsmEntry AsmCommandsImplBrastow::WVFT(int32_t reg, int32_t imm, int32_t line) const {
  return entry(sourceAndImmediate(opcode::wvfet, reg, imm), line);
}

AsmEntry AsmCommandsImplBrastow::jump(int32_t reg, const std::string& label, bool fixed, int32_t line) const {
  if (reg != 0) {
    return brz(reg, label, fixed, line);
  }
  // A jmp tests nothing, so srcReg is left unset and only the label is filled in.
  Assembler instruction = makeInstruction(opcode::jmp);
  instruction.label = label;
  return entry(instruction, line, fixed);
}

AsmEntry AsmCommandsImplBrastow::SSL(int32_t reg, int32_t line) const { return shift(opcode::ssl, reg, 0, line); }

AsmEntry AsmCommandsImplBrastow::SSR(int32_t reg, int32_t line) const { return shift(opcode::ssr, reg, 0, line); }

AsmEntry AsmCommandsImplBrastow::LDIOTRIG(int32_t reg, int32_t line) const {
  return loadFrom(reg, kDioTriggerBrastow, line);
}

}  // namespace vorlix::compiler
