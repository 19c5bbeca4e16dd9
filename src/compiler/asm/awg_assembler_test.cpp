/*
 * Checks the assembler through its public facade, comparing machine words, error texts and the
 * printed listing. Records come from two instruction builders or, where an unusual operand is
 * wanted, from the hand-filled helpers at the top. One fixture helper expects a list to assemble
 * and returns its words; the other expects the throw and returns the error text. The last two
 * tests drive an assembler directly, to assemble twice and to print.
 */
#include "compiler/asm/awg_assembler.h"

#include <gtest/gtest.h>

#include "compiler/asm/asm_commands.h"
#include "compiler/asm/opcode_table.h"
#include "compiler/frame/device_constants.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix::compiler {
namespace {

// Records built by hand, for operands no builder would produce.
Assembler record(int32_t command, std::vector<int32_t> registers = {}, std::vector<int32_t> immediates = {},
                 std::string label = {}) {
  Assembler instruction = makeInstruction(command);
  // Registers in listing order: dstReg, lhsReg, srcReg; the tests use dstReg and
  // srcReg for two, srcReg for one.
  if (registers.size() == 1) {
    instruction.srcReg = registers[0];
  } else if (registers.size() == 2) {
    instruction.dstReg = registers[0];
    instruction.srcReg = registers[1];
  }
  instruction.immediates = std::move(immediates);
  instruction.label = std::move(label);
  return instruction;
}

Assembler labelAt(const std::string& name) {
  Assembler instruction = makeInstruction(kCommandLabel);
  instruction.label = name;
  return instruction;
}

class AWGAssemblerTest : public ::testing::Test {
 protected:
  // The words of a list that must assemble.
  std::vector<uint32_t> words(const std::vector<Assembler>& list) {
    // A new assembler for each call, because errors pile up in one that is used again.
    AWGAssembler assembler(&constants);
    assembler.assembleAsmList(list);
    EXPECT_EQ(assembler.getErrors(), "");
    return assembler.getMachineCode();
  }

  // The error text of a list that must fail; `code` receives the words.
  std::string errors(const std::vector<Assembler>& list, std::vector<uint32_t>* code = nullptr) {
    AWGAssembler assembler(&constants);
    ::testing::internal::CaptureStdout();
    VORLIX_EXPECT_THROW_TEXT(assembler.assembleAsmList(list), QZAWGCompilerException,
                             "Syntax error while assembling machine code");
    // Ends the capture begun before the call. Each recorded error brings its own line end, and the
    // failing assembly prints one more after the whole text.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, assembler.getErrors() + "\n");
    if (code) {
      *code = assembler.getMachineCode();
    }
    return assembler.getErrors();
  }

  AsmCommands brastow{AwgDeviceType::DorvanSG, nullptr};
  AsmCommands fiorel{AwgDeviceType::VeskLI, nullptr};
  // Instructions of both builders are encoded with these constants, so the register limits are
  // those of DorvanSG even for the fiorel cases.
  DeviceConstants constants = getDeviceConstants(AwgDeviceType::DorvanSG);
};

// A jump holds the word index of its target in its low bits. In the second list jmp is word 0 and
// nop word 1, so both labels mean 2; its end instruction already encodes as 0, so no further 0
// follows.
TEST_F(AWGAssemblerTest, ResolvesLabelsAndEndsTheProgram) {
  // A backward jump, and the closing word appended.
  EXPECT_EQ(words({labelAt("start"), record(opcode::addi, {1, 0}, {5}), record(opcode::brz, {0}, {}, "start")}),
            (std::vector<uint32_t>{0x41000005, 0xf3000000, 0}));
  // A forward jump; two labels in a row share the address of what follows them.
  EXPECT_EQ(words({brastow.JMP("later").instr, brastow.NOP().instr, labelAt("later"), labelAt("also"),
                   brastow.BRNZ(3, "also").instr, brastow.END().instr}),
            (std::vector<uint32_t>{0xfe000002, 0x40000000, 0xf4300002, 0}));
  // Without an instruction there is no last word to test, so no closing word is added, even when a
  // label is present.
  EXPECT_TRUE(words({}).empty());
  EXPECT_TRUE(words({labelAt("alone")}).empty());
}

TEST_F(AWGAssemblerTest, EncodesEachFormat) {
  const auto wvfs = [this](int32_t flag) { return brastow.WVFS(flag, 2, 5).instr; };
  // The low 20 bits often hold a value, with register fields above them: PRF(1, 2, 3) gives
  // 0x10000000 | 1 << 24 | 2 << 20 | 3 = 0x11200003. ADDI with -1 shows a negative value cut to 20
  // bits, and the nop row shows that its operands are dropped.
  const std::pair<Assembler, uint32_t> cases[] = {
      {record(opcode::st, {0}, {68}), 0xf6000044},
      {record(opcode::st, {3}, {1023}), 0xf63003ff},
      {wvfs(1), 0x31200005},
      {wvfs(0), 0x30200005},
      {fiorel.WVFI(2, 0, 5).instr, 0x32000005},
      {brastow.WVF(2, 3, 100).instr, 0x22300064},
      {brastow.WVF(2, 0, 100).instr, 0xfa200064},
      {brastow.WVFT(4, 7).instr, 0xfc400007},
      {brastow.LCNT(5, 2).instr, 0xd5000066},
      {brastow.ADDR(3, 2).instr, 0x63200000},
      {brastow.SSL(4).instr, 0x64000005},
      {fiorel.SSR(4).instr, 0x64400006},
      {brastow.ADDI(1, 0, -1).front().instr, 0x410fffff},
      {brastow.PRF(1, 2, 3).instr, 0x11200003},
      {brastow.WTRIG(1, 2).instr, 0xe1200000},
      {brastow.WTRIGI(31).instr, 0xfd00001f},
      {brastow.CWVF(0xabcdef).instr, 0xf2abcdef},
      {brastow.CWVFR(3).instr, 0xf9300000},
      {brastow.WPRF().instr, 0xf0000000},
      {brastow.TRAP().instr, 0xf7000000},
      {record(opcode::sync), 0xff000000},
      {record(opcode::nop, {3, 4}, {9}), 0x40000000},
  };
  for (const auto& [instruction, word] : cases) {
    SCOPED_TRACE(instruction.str());
    const std::vector<uint32_t> code = words({instruction});
    // Stops the test before front is called on an empty vector, which would be undefined.
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(code.front(), word);
  }
}

// Every error is recorded with its record's position (labels counted) and its
// operand encodes as 0; the list is still encoded to the end.
TEST_F(AWGAssemblerTest, RecordsEveryOperandError) {
  // Both operands are immediates, so the 5 stands where st wants a register; it encodes as 0 and
  // the 10 still goes in, giving 0xf600000a.
  Assembler valueForRegister = record(opcode::st, {}, {5, 10});
  Assembler registerForValue = record(opcode::ld, {1, 2});
  Assembler wvfsFlag = brastow.WVFS(1, 2, 5).instr;
  wvfsFlag.values = {2};
  struct Case {
    std::vector<Assembler> list;
    std::string errors;
    uint32_t first;  // the first word
  };
  // A bad operand clears only its own field: register 16 in addi leaves 0x40000001, with the value
  // 1 in place. Too few operands give the word 0, while brz with three keeps its bare command word
  // and addr with three is encoded in full.
  const Case cases[] = {
      {{record(opcode::addi, {1, 0}, {0x100000})}, "value 1048576 is out of range for 20 bits", 0x41000000},
      {{record(opcode::addi, {16, 0}, {1})}, "register does not exist", 0x40000001},
      {{valueForRegister}, "wrong argument type, expected register", 0xf600000a},
      {{registerForValue}, "wrong argument type, expected value", 0xd1000000},
      {{record(opcode::st, {3}, {1024})}, "user register does not exist, just 1024 registers available", 0xf6300000},
      {{record(opcode::wtrigi, {}, {32})}, "value 32 is out of range for 5 bits", 0xfd000000},
      {{wvfsFlag}, "value 2 is out of range for 1 bits", 0x30200005},
      {{record(opcode::ld, {}, {4})}, "instruction ld (opcode 1) expects 2 arguments", 0},
      {{record(opcode::addi, {1})},
       "instruction addi (opcode 3) expects at least 2 argument(s), 1 argument(s) given",
       0},
      {{record(opcode::brz)}, "instruction brz (opcode 4) expects at least 1 argument(s), 0 argument(s) given", 0},
      {{record(opcode::brz, {}, {}, "x")}, "instruction brz (opcode 4) expects 2 arguments", 0},
      {{record(opcode::brz, {1}, {2, 3})}, "instruction brz (opcode 4) expects 2 arguments", 0xf3000000},
      {{record(kCommandMessage, {}, {}, "etext")}, "instruction  (opcode 0) expects 0 arguments", 0},
      {{record(opcode::addr, {1, 2}, {3})}, "addr, subr, andr, orr and xnorr expect exactly 2 arguments", 0x61200003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errors);
    std::vector<uint32_t> code;
    EXPECT_EQ(errors(c.list, &code), "Assembler Error (line: 1): " + c.errors + "\n");
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(code.front(), c.first);
  }
}

TEST_F(AWGAssemblerTest, CollectsErrorsWithTheirPositions) {
  std::vector<uint32_t> code;
  EXPECT_EQ(errors({record(opcode::st, {0}, {1024}), record(opcode::brz, {0}, {}, "x")}, &code),
            "Assembler Error (line: 1): user register does not exist, just 1024 registers available\n"
            "Assembler Error (line: 2): label 'x' not found\n");
  // Failed words stay; no closing word is appended to a failed program.
  EXPECT_EQ(code, (std::vector<uint32_t>{0xf6000000, 0xf3000000}));
  // Labels count as positions; a duplicate label is reported at line 1.
  EXPECT_EQ(errors({labelAt("a"), brastow.NOP().instr, labelAt("a"), record(opcode::addi, {1, 99}, {0})}),
            "Assembler Error (line: 1): label a defined more than once\n\n"
            "Assembler Error (line: 4): register does not exist\n");
}

TEST_F(AWGAssemblerTest, ANewAssemblyReplacesTheWords) {
  AWGAssembler assembler(&constants);
  assembler.assembleAsmList({labelAt("x"), brastow.NOP().instr});
  // y gets address 1, counted from the start of this list, and the new words replace the old ones
  // instead of following them.
  assembler.assembleAsmList({brastow.JMP("y").instr, labelAt("y"), brastow.END().instr});
  EXPECT_EQ(assembler.getMachineCode(), (std::vector<uint32_t>{0xfe000001, 0}));
}

TEST_F(AWGAssemblerTest, PrintsTheMachineCode) {
  AWGAssembler assembler(&constants);
  brastow.line = 3;
  assembler.assembleAsmList({labelAt("start"), brastow.ADDI(1, 0, 5).front().instr, brastow.JMP("start").instr});
  ::testing::internal::CaptureStdout();
  // The offset moves only the printed addresses: jmp start still holds 0, although start is
  // printed above address 00000100. The third word is the appended 0, which has no listing line
  // and shows as end.
  assembler.printMachineCode(0x100);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "start\n"
            "00000100: 41000005 \taddi R1, R0, 5\n"
            "00000101: fe000000 \tjmp start\n"
            "00000102: 00000000 \tend\n");
}

}  // namespace
}  // namespace vorlix::compiler
