/*
 * Checks the builders of AsmCommands by comparing what they return with expected listing text,
 * register fields, exceptions and scheduling nodes. The fixture holds one builder set for each of
 * the two generations, and both report into one warnings list. The table-driven tests pick a set
 * through of(), run a stored lambda on it and compare the result. Entries take their source line
 * from the public line member, so it has to be set before the call. Split logic immediates may
 * draw a register from the per-thread counter, so a test that expects a certain register number
 * has to set that counter first.
 */
#include "compiler/asm/asm_commands.h"

#include <boost/numeric/conversion/converter_policies.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

#include "compiler/asm/opcode_table.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/compiler_thread_state.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frame/value.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix::compiler {
namespace {

// The values are bits, so a table row can be tested with &: both is fiorel | brastow, 1 | 2 = 3. A
// further generation would need the next free bit, and both would have to include it.
enum Generation { fiorel = 1, brastow = 2, both = 3 };

// The listing lines of entries, without their leading tab.
std::vector<std::string> lines(const AsmList& entries) {
  // Relies on Assembler::str() starting every entry but a label with a tab. A label such as
  // "start:" therefore passes through whole, and an empty entry, listed as a lone tab, becomes an
  // empty string that still counts as one line.
  std::vector<std::string> texts;
  for (const AsmEntry& entry : entries) {
    std::string text = entry.instr.str();
    if (!text.empty() && text.front() == '\t') {
      text.erase(0, 1);
    }
    texts.push_back(text);
  }
  return texts;
}

// Wraps a single entry in a list, so that builders returning one AsmEntry fit the same build
// signature as those returning an AsmList.
AsmList one(AsmEntry entry) { return {std::move(entry)}; }

// One builder set per generation (VeskLI for Fiorel, DorvanSG for Brastow), with
// the warnings they report.
class AsmCommandsTest : public ::testing::Test {
 protected:
  // Expects a single generation. Passing both would give the Brastow set, since anything other
  // than fiorel falls to the second branch.
  AsmCommands& of(Generation generation) { return generation == fiorel ? fiorel_ : brastow_; }

  // Shared by both builder sets, so a test has to clear it between checks that look at separate
  // warnings. It is declared before the sets whose callbacks write to it, so it is constructed
  // before them and destroyed after them.
  std::vector<std::string> warnings;

 private:
  // The callback captures this, so the builder set must not be copied out of the fixture and used
  // after the test ends.
  AsmCommands fiorel_{AwgDeviceType::VeskLI, [this](const std::string& text) { warnings.push_back(text); }};
  AsmCommands brastow_{AwgDeviceType::DorvanSG, [this](const std::string& text) { warnings.push_back(text); }};
};

TEST_F(AsmCommandsTest, BuildersGiveTheirInstructions) {
  struct Case {
    // A mask of the generations that must produce these lines. Where the two differ, the table has
    // one row for each.
    Generation generation;
    std::function<AsmList(AsmCommands&)> build;
    std::vector<std::string> lines;
  };
  // The addi/addiu pair splits a 32-bit immediate: addi takes the low 12 bits, addiu the upper 20
  // as an unsigned number. 0x12345678 gives 0x678 = 1656 and 0x12345 = 74565; -524288 is
  // 0xfff80000, which gives 0 and 0xfff80 = 1048448. The rows pin both ends of the
  // single-instruction range, -524287 to 524286, and the next value on either side is split. Logic
  // immediates build the constant in the destination first and then combine it with the source
  // through the register form.
  const Case cases[] = {
      // Immediates within one instruction's range, and the split at both ends.
      {both, [](AsmCommands& c) { return c.ADDI(3, 2, 524286); }, {"addi R3, R2, 524286"}},
      {both, [](AsmCommands& c) { return c.ADDI(3, 2, 524287); }, {"addi R3, R2, 4095", "addiu R3, R3, 127"}},
      {both, [](AsmCommands& c) { return c.ADDI(3, 2, -524287); }, {"addi R3, R2, -524287"}},
      {both, [](AsmCommands& c) { return c.ADDI(3, 2, -524288); }, {"addi R3, R2, 0", "addiu R3, R3, 1048448"}},
      {both, [](AsmCommands& c) { return c.ADDI(3, 3, 0x12345678); }, {"addi R3, R3, 1656", "addiu R3, R3, 74565"}},
      {both,
       [](AsmCommands& c) { return c.ORI(3, 2, 0x80000); },
       {"addi R3, R0, 0", "addiu R3, R3, 128", "orr R3, R2"}},
      {both, [](AsmCommands& c) { return c.ORI(3, 2, Value(0x7f000)); }, {"ori R3, R2, 520192"}},
      {both,
       [](AsmCommands& c) { return c.ANDI(4, 1, -524288); },
       {"addi R4, R0, 0", "addiu R4, R4, 1048448", "andr R4, R1"}},
      {both, [](AsmCommands& c) { return c.ANDI(4, 1, Value(-5)); }, {"andi R4, R1, -5"}},
      {both,
       [](AsmCommands& c) { return c.XNORI(5, 6, 0x80000); },
       {"addi R5, R0, 0", "addiu R5, R5, 128", "xnorr R5, R6"}},
      {both, [](AsmCommands& c) { return c.XNORI(5, 5, 7); }, {"xnori R5, R5, 7"}},
      // No split form: the immediate stays for the assembler to refuse.
      {both, [](AsmCommands& c) { return c.immediateInstr(opcode::andiu, 3, 3, 0x100000); }, {"andiu R3, R3, 1048576"}},
      {both, [](AsmCommands& c) { return one(c.ADDR(1, 2)); }, {"addr R1, R2"}},
      {both, [](AsmCommands& c) { return one(c.SUBR(1, 2)); }, {"subr R1, R2"}},
      {both, [](AsmCommands& c) { return one(c.ANDR(1, 2)); }, {"andr R1, R2"}},
      {both, [](AsmCommands& c) { return one(c.ORR(1, 2)); }, {"orr R1, R2"}},
      {both, [](AsmCommands& c) { return one(c.setRegisterOne(3)); }, {"addi R3, R0, 1"}},
      {both, [](AsmCommands& c) { return one(c.clearRegister(3)); }, {"addi R3, R0, 0"}},
      {fiorel, [](AsmCommands& c) { return one(c.SSL(4)); }, {"ssl R4, R4"}},
      {brastow, [](AsmCommands& c) { return one(c.SSL(4)); }, {"ssl R4, R0"}},
      {fiorel, [](AsmCommands& c) { return one(c.SSR(4)); }, {"ssr R4, R4"}},
      {brastow, [](AsmCommands& c) { return one(c.SSR(4)); }, {"ssr R4, R0"}},
      // Loads and stores.
      {both, [](AsmCommands& c) { return one(c.LD(5, 40)); }, {"ld R5, 40"}},
      {both, [](AsmCommands& c) { return one(c.LCNT(5, 2)); }, {"ld R5, 102"}},
      {both, [](AsmCommands& c) { return one(c.LDIO(5)); }, {"ld R5, 32"}},
      {both, [](AsmCommands& c) { return one(c.LTRIG(5)); }, {"ld R5, 34"}},
      {both, [](AsmCommands& c) { return one(c.LUSER(5, 7)); }, {"ld R5, 7"}},
      {fiorel, [](AsmCommands& c) { return one(c.LDIOTRIG(4)); }, {"ld R4, 96"}},
      {brastow, [](AsmCommands& c) { return one(c.LDIOTRIG(4)); }, {"ld R4, 104"}},
      {both, [](AsmCommands& c) { return one(c.ST(3, 40)); }, {"st R3, 40"}},
      {both, [](AsmCommands& c) { return one(c.SDIO(3)); }, {"st R3, 32"}},
      {both, [](AsmCommands& c) { return one(c.SDI(3)); }, {"st R3, 33"}},
      {both, [](AsmCommands& c) { return one(c.STRIG(3)); }, {"st R3, 34"}},
      {both, [](AsmCommands& c) { return one(c.SUSER(3, 17)); }, {"st R3, 17"}},
      {both, [](AsmCommands& c) { return one(c.clearIO110()); }, {"st R0, 110"}},
      {both, [](AsmCommands& c) { return one(c.mapTrigger(3)); }, {"st R0, 67"}},
      // Branches.
      {both, [](AsmCommands& c) { return one(c.BRGZ(3, "x")); }, {"brgz R3, x"}},
      {both, [](AsmCommands& c) { return one(c.BRNZ(3, "x")); }, {"brnz R3, x"}},
      {both, [](AsmCommands& c) { return one(c.BRZ(3, "x")); }, {"brz R3, x"}},
      {fiorel, [](AsmCommands& c) { return one(c.BRZ(0, "x")); }, {"brz R0, x"}},
      {brastow, [](AsmCommands& c) { return one(c.BRZ(0, "x")); }, {"jmp x"}},
      {fiorel, [](AsmCommands& c) { return one(c.JMP("x")); }, {"brz R0, x"}},
      {brastow, [](AsmCommands& c) { return one(c.JMP("x")); }, {"jmp x"}},
      // Waveform, prefetch and trigger commands.
      {fiorel, [](AsmCommands& c) { return one(c.WVF(2, 0, 100)); }, {"wvf R2, R0, 100"}},
      {brastow, [](AsmCommands& c) { return one(c.WVF(2, 0, 100)); }, {"wvfe R2, 100"}},
      {both, [](AsmCommands& c) { return one(c.WVF(2, 3, 100)); }, {"wvf R2, R3, 100"}},
      {fiorel, [](AsmCommands& c) { return one(c.WVFI(2, 0, 5)); }, {"wvfi R2, R0, 5"}},
      {brastow, [](AsmCommands& c) { return one(c.WVFS(1, -1, 5)); }, {"wvfs 1, R0, 5"}},
      {brastow, [](AsmCommands& c) { return one(c.WVFS(7, 2, 5)); }, {"wvfs 1, R2, 5"}},
      {brastow, [](AsmCommands& c) { return one(c.WVFS(0, 2, 5)); }, {"wvfs 0, R2, 5"}},
      {brastow, [](AsmCommands& c) { return one(c.WVFT(2, 5)); }, {"wvfet R2, 5"}},
      {both, [](AsmCommands& c) { return one(c.CWVF(7)); }, {"cwvf 7"}},
      {both, [](AsmCommands& c) { return one(c.CWVFR(3)); }, {"cwvfr R3"}},
      {both, [](AsmCommands& c) { return one(c.WWVF()); }, {"wwvf"}},
      {both, [](AsmCommands& c) { return one(c.WPRF()); }, {"wprf"}},
      {both, [](AsmCommands& c) { return one(c.PRF(1, 2, 3)); }, {"prf R1, R2, 3"}},
      {both, [](AsmCommands& c) { return one(c.WTRIG(1, 2)); }, {"wtrig R1, R2"}},
      {both, [](AsmCommands& c) { return one(c.WTRIGI(3)); }, {"wtrigi 3"}},
      {both, [](AsmCommands& c) { return one(c.END()); }, {"end"}},
      {both, [](AsmCommands& c) { return one(c.NOP()); }, {"nop"}},
      {both, [](AsmCommands& c) { return one(c.TRAP()); }, {"trap"}},
      // Composite sequences.
      {both, [](AsmCommands& c) { return c.SMAP(4, 5, 10); }, {"addi R4, R0, 10", "st R4, 98", "st R5, 99"}},
      {both, [](AsmCommands& c) { return c.prologue(); }, {"st R0, 68", "st R0, 69"}},
      {both,
       [](AsmCommands& c) { return c.syncHandshake(1, 2, true); },
       {"addi R2, R0, 0", "addiu R2, R2, 1024", "addi R1, R0, 1", "st R1, 68", "addi R1, R0, 0", "addiu R1, R1, 2048",
        "wtrig R1, R1", "st R0, 68", "wtrig R2, R2", "st R0, 68"}},
      {both,
       [](AsmCommands& c) { return c.syncHandshake(1, 2, false); },
       {"addi R2, R0, 0", "addiu R2, R2, 1024", "addi R1, R0, 0", "addiu R1, R1, 2048", "wtrig R1, R1",
        "addi R1, R0, 1", "st R1, 69", "wtrig R2, R2", "st R0, 69"}},
  };
  for (const Case& c : cases) {
    for (Generation generation : {fiorel, brastow}) {
      // Skips the generation that the row does not name; a row marked both runs twice, once on
      // each set.
      if (!(c.generation & generation)) {
        continue;
      }
      // Names the generation and the first expected line in a failure message. Each row therefore
      // needs at least one expected line, as front() on an empty vector is undefined.
      SCOPED_TRACE((generation == fiorel ? "Fiorel: " : "Brastow: ") + c.lines.front());
      AsmCommands& commands = of(generation);
      // Set on the chosen set before the build, because the two sets keep separate line members.
      commands.line = 12;
      const AsmList entries = c.build(commands);
      EXPECT_EQ(lines(entries), c.lines);
      // Sequences of several instructions must stamp the line on each of their entries, not just
      // the first, and no builder may mark an entry fixed without being asked to.
      for (const AsmEntry& entry : entries) {
        EXPECT_EQ(entry.line, 12);
        EXPECT_FALSE(entry.fixed);
      }
    }
  }
  // Checked once after the whole table, which covers both sets: immediates given as a Value that
  // fit 32 bits, such as Value(-5), must not warn.
  EXPECT_TRUE(warnings.empty());
}

// Entries that list alike but differ in which register field holds the register.
TEST_F(AsmCommandsTest, RegisterFieldsOfGenerationForms) {
  // The listing prints dstReg, lhsReg and srcReg alike as "R<n>", so a register in the wrong field
  // would not show in the text comparison. The fields have to be read directly.
  const AsmEntry wvfe = of(brastow).WVF(2, 0, 100);
  EXPECT_EQ(wvfe.instr.command, opcode::wvfe);
  EXPECT_EQ(wvfe.instr.srcReg, 2);
  // With second register 0, Brastow changes to the one-register form wvfe. The register then moves
  // from lhsReg, where wvf keeps it, to srcReg.
  EXPECT_EQ(wvfe.instr.lhsReg, -1);
  const AsmEntry wvf = of(fiorel).WVF(2, 0, 100);
  EXPECT_EQ(wvf.instr.lhsReg, 2);
  EXPECT_EQ(wvf.instr.srcReg, 0);
  // The Brastow jump has its own opcode and needs no register, so the three register fields stay
  // at -1.
  const AsmEntry jmp = of(brastow).JMP("x", true);
  EXPECT_EQ(jmp.instr.command, opcode::jmp);
  EXPECT_EQ(jmp.instr.srcReg, -1);
  EXPECT_EQ(jmp.instr.dstReg, -1);
  EXPECT_EQ(jmp.instr.lhsReg, -1);
  EXPECT_TRUE(jmp.fixed);
  // Fiorel jumps with brz on R0. R0 reads zero, so the branch is taken every time, and srcReg must
  // be 0 rather than absent.
  const AsmEntry brz = of(fiorel).JMP("x", true);
  EXPECT_EQ(brz.instr.srcReg, 0);
  EXPECT_TRUE(brz.fixed);
  EXPECT_TRUE(of(fiorel).BRNZ(3, "x", true).fixed);
  EXPECT_TRUE(of(brastow).BRGZ(3, "x", true).fixed);
  // The flag is a leading plain operand, so it belongs in values and not in immediates. The
  // listing table above shows that a nonzero flag such as 7 is reduced to 1.
  EXPECT_EQ(of(brastow).WVFS(1, 2, 5).instr.values, std::vector<uint32_t>{1});
}

// With the destination as the source, a split logic immediate must not overwrite
// the source before reading it: the constant goes into a fresh register.
TEST_F(AsmCommandsTest, SplitLogicImmediateOnItsOwnRegisterUsesAFreshOne) {
  struct Case {
    std::function<AsmList(AsmCommands&)> build;
    // The final instruction, which differs between the rows; the two that load the constant are
    // the same for all three.
    const char* form;
  };
  // 0x80000 is 128 << 12, so its low 12 bits are 0 and its upper part is 128. It lies outside the
  // single-instruction range and forces the split. Building it in R5 would destroy the operand
  // that the register form still has to read.
  const Case cases[] = {
      {[](AsmCommands& c) { return c.XNORI(5, 5, 0x80000); }, "xnorr R5, R40"},
      {[](AsmCommands& c) { return c.ORI(5, 5, Value(0x80000)); }, "orr R5, R40"},
      {[](AsmCommands& c) { return c.ANDI(5, 5, 0x80000); }, "andr R5, R40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    // Reset for each row, so that the fresh register is R40 each time instead of moving on with
    // the row before.
    compilerThreadState().registerCounter = 40;
    EXPECT_EQ(lines(c.build(of(brastow))),
              (std::vector<std::string>{"addi R40, R0, 0", "addiu R40, R40, 128", c.form}));
    // Exactly one register is taken per split: the counter goes from 40 to 41.
    EXPECT_EQ(compilerThreadState().registerCounter, 41);
  }
  // addi reads its source before it writes: no fresh register.
  EXPECT_EQ(lines(of(brastow).ADDI(5, 5, 0x80000)), (std::vector<std::string>{"addi R5, R5, 0", "addiu R5, R5, 128"}));
  // Still 41 from the last row, which shows that the addi split took no register.
  EXPECT_EQ(compilerThreadState().registerCounter, 41);
}

TEST_F(AsmCommandsTest, RefusedRegistersAndCommands) {
  struct Case {
    Generation generation;
    // Returns void because the result is dropped; what counts is the exception thrown on the way.
    std::function<void(AsmCommands&)> build;
    const char* message;
  };
  // The register -1 stands for an absent one. The message names the instruction that refuses it,
  // so syncHandshake reports addi, the first step that uses its bad register, while SMAP reports
  // itself. A split immediate does not bypass the check: ADDI with 524287 and no source is refused
  // as well. On Fiorel, WVFI refuses register 1 as its second operand although 1 is a valid
  // number; the listing table passes 0 there. Commands that a generation lacks are refused even
  // with good registers.
  const Case cases[] = {
      {both, [](AsmCommands& c) { c.LDIO(-1); }, "LDIO command without valid register"},
      {both, [](AsmCommands& c) { c.ADDR(-1, 2); }, "addr command without valid register"},
      {both, [](AsmCommands& c) { c.ADDI(1, -1, 524287); }, "addi command without valid register"},
      {both, [](AsmCommands& c) { c.XNORI(-1, 2, 5); }, "xnori command without valid register"},
      {both, [](AsmCommands& c) { c.LCNT(-1, 0); }, "LCNT command without valid register"},
      {both, [](AsmCommands& c) { c.LUSER(-1, 0); }, "LUSER command without valid register"},
      {both, [](AsmCommands& c) { c.SUSER(-1, 3); }, "SUSER command without valid register"},
      {both, [](AsmCommands& c) { c.STRIG(-1); }, "STRIG command without valid register"},
      {both, [](AsmCommands& c) { c.LDIOTRIG(-1); }, "LDIOTRIG command without valid register"},
      {both, [](AsmCommands& c) { c.BRZ(-1, "x"); }, "BRZ command without valid register"},
      {both, [](AsmCommands& c) { c.BRNZ(-1, "x"); }, "BRNZ command without valid register"},
      {both, [](AsmCommands& c) { c.SSL(-1); }, "SSL command without valid register"},
      {both, [](AsmCommands& c) { c.WVF(-1, 0, 1); }, "WVF command without valid register"},
      {both, [](AsmCommands& c) { c.PRF(1, -1, 0); }, "PRF command without valid register"},
      {both, [](AsmCommands& c) { c.WTRIG(1, -1); }, "WTRIG command without valid register"},
      {both, [](AsmCommands& c) { c.SMAP(1, -1, 5); }, "SMAP command without valid register"},
      {both, [](AsmCommands& c) { c.syncHandshake(-1, 2, true); }, "addi command without valid register"},
      {fiorel, [](AsmCommands& c) { c.WVFI(-1, 0, 5); }, "WVFI command without valid register"},
      {fiorel, [](AsmCommands& c) { c.WVFI(2, 1, 5); }, "WVFI command without valid register"},
      {fiorel, [](AsmCommands& c) { c.WVFS(1, 2, 5); }, "WVFS is not a valid opcode"},
      {fiorel, [](AsmCommands& c) { c.WVFT(2, 5); }, "WVFT is not a valid opcode"},
      {brastow, [](AsmCommands& c) { c.WVFI(2, 0, 5); }, "WVFI is not a valid opcode"},
  };
  for (const Case& c : cases) {
    for (Generation generation : {fiorel, brastow}) {
      if (c.generation & generation) {
        // The row's message is not in the trace, so the generation is what tells apart the two
        // runs of a row marked both.
        SCOPED_TRACE(generation == fiorel ? "Fiorel" : "Brastow");
        VORLIX_EXPECT_THROW_TEXT(c.build(of(generation)), ResourcesException, c.message);
      }
    }
  }
}

TEST_F(AsmCommandsTest, EncodersOfTheTwoGenerations) {
  // Works on the raw numbers of the device types, so a changed enum value shows up here.
  for (uint32_t type : {2U, 8U, 16U, 32U}) {
    EXPECT_TRUE(AsmCommandsImpl::create(static_cast<AwgDeviceType>(type))->hasMarkerBits()) << type;
  }
  // 3 contains the bit of 2 and still gives false, so a plain bit test for 2 would fail. Numbers
  // such as 0 and 64 must also yield an encoder, since the result is dereferenced at once.
  for (uint32_t type : {1U, 4U, 0U, 3U, 64U}) {
    EXPECT_FALSE(AsmCommandsImpl::create(static_cast<AwgDeviceType>(type))->hasMarkerBits()) << type;
  }
  // The queue waits: only Brastow has wwvfq; Fiorel waits with the same word.
  const AsmCommandsImplFiorel fiorelImpl;
  const AsmCommandsImplBrastow brastowImpl;
  VORLIX_EXPECT_THROW_TEXT(fiorelImpl.WWVFQ(3), ResourcesException, "WWVFQ is not a valid opcode");
  EXPECT_EQ(brastowImpl.WWVFQ(3).instr.command, opcode::wwvfq);
  // waitQueue differs from WWVFQ: on Fiorel it gives the command word that WWVFQ refuses, and on
  // Brastow it gives an empty entry that still keeps the line it was passed.
  EXPECT_EQ(fiorelImpl.waitQueue(3).instr.command, opcode::wwvfq);
  const AsmEntry empty = brastowImpl.waitQueue(3);
  EXPECT_EQ(empty.instr.command, kCommandNone);
  EXPECT_EQ(empty.line, 3);
}

TEST_F(AsmCommandsTest, LabelsAndMessagesCarryNoLine) {
  AsmCommands& commands = of(brastow);
  // A nonzero line is set first, so that the zeros below prove that labels and messages ignore it.
  commands.line = 12;
  const AsmEntry label = commands.label("loop3");
  EXPECT_EQ(label.instr.command, kCommandLabel);
  EXPECT_EQ(label.instr.label, "loop3");
  EXPECT_EQ(label.line, 0);
  // The second argument picks the prefix of the stored text: "e" when true, giving "ex", and "i"
  // when false, giving "iy" below. The text sits in the label field, so the command word is what
  // tells a message from a label.
  const AsmEntry error = commands.message("x", true);
  EXPECT_EQ(error.instr.command, kCommandMessage);
  EXPECT_EQ(error.instr.label, "ex");
  EXPECT_EQ(error.line, 0);
  EXPECT_EQ(commands.message("y", false).instr.label, "iy");
}

TEST_F(AsmCommandsTest, ValueImmediatesClampWithAWarning) {
  struct Case {
    Value value;
    int32_t immediate;
    const char* warning;  // nullptr: none
  };
  // Values beyond the int32 range go to the nearest limit, and the warning shows the number in
  // floating-point form: 4000000000 reads as 4e+09 even though it was given as an integer.
  // Fractions are cut towards zero, so -7.9 gives -7 and not -8. Booleans and numeric strings
  // convert without a warning. The lower limit is written as -2147483647 - 1 because 2147483648
  // does not fit an int.
  const Case cases[] = {
      {Value(1e10), 2147483647, "value 1e+10 is out of range for 32 bits"},
      {Value(-1e10), -2147483647 - 1, "value -1e+10 is out of range for 32 bits"},
      {Value(uint32_t{4000000000U}), 2147483647, "value 4e+09 is out of range for 32 bits"},
      {Value(-7.9), -7, nullptr},
      {Value(true), 1, nullptr},
      {Value("12"), 12, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.toString());
    // The list grows across calls, so each row starts from an empty one.
    warnings.clear();
    EXPECT_EQ(of(brastow).immediateFromValue(c.value), c.immediate);
    EXPECT_EQ(warnings, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
  }
  // The clamped value is split like any other.
  warnings.clear();
  // 2147483647 is 0x7fffffff: the low 12 bits give 4095 and the upper 20 give 0x7ffff = 524287.
  EXPECT_EQ(lines(of(fiorel).ADDI(3, 2, Value(1e10))),
            (std::vector<std::string>{"addi R3, R2, 4095", "addiu R3, R3, 524287"}));
  // One warning although two instructions were built: the value is converted once, before the
  // split.
  EXPECT_EQ(warnings, std::vector<std::string>{"value 1e+10 is out of range for 32 bits"});
  // Errors other than a range pass through; nothing is warned.
  warnings.clear();
  // NaN has no nearest limit to clamp to, so the conversion error reaches the caller, as does the
  // one for text that is not a number.
  EXPECT_THROW(of(brastow).immediateFromValue(Value(std::nan(""))), boost::numeric::bad_numeric_cast);
  EXPECT_THROW(of(brastow).ADDI(1, 0, Value("x")), std::invalid_argument);
  EXPECT_TRUE(warnings.empty());
  // Without a warning sink the clamp still happens.
  const AsmCommands silent(AwgDeviceType::Pralo, nullptr);
  EXPECT_EQ(silent.immediateFromValue(Value(1e10)), 2147483647);
}

// Builds a waveform with just the fields that the play builders are tested on. The default index
// of -1 makes it unindexed, which decides whether play() may write its play word.
std::shared_ptr<Waveform> waveform(uint16_t channels, std::vector<uint8_t> markerBits, int32_t index = -1) {
  static const DeviceConstants constants = getDeviceConstants(AwgDeviceType::Pralo);
  auto wave = std::make_shared<Waveform>("w", 2, constants);
  wave->channels = channels;
  wave->marker_bits = std::move(markerBits);
  wave->index = index;
  return wave;
}

TEST_F(AsmCommandsTest, PlayConfigurationOfAWaveform) {
  struct Case {
    const char* name;
    Generation generation;
    std::shared_ptr<Waveform> wave;
    bool secondChannel;
    int32_t channelMask;
    int32_t markerBits;
    bool noWave;
  };
  // The mask has one bit per channel: two channels give 3, four give 15. A single channel moved to
  // the second place gives 2, but the second-channel flag changes nothing for a pair. Marker bits
  // take two bits per channel, lowest channel first, and an entry of 1 gives 1 while 2 or 3 gives
  // 3. So {1, 2} packs to 1 | 3 << 2 = 13, and {1, 0, 0, 3} to 1 | 3 << 6 = 0xc1. Without a
  // waveform the mask is 0 even though the flag is set.
  const Case cases[] = {
      {"two channels", brastow, waveform(2, {1, 2}), false, 3, 13, false},
      {"no marker bits on Fiorel", fiorel, waveform(2, {1, 2}), false, 3, 0, false},
      {"one channel", brastow, waveform(1, {2}), false, 1, 3, false},
      {"on the second channel", brastow, waveform(1, {2}), true, 2, 12, false},
      {"second channel of a pair", brastow, waveform(2, {0, 1}), true, 3, 4, false},
      {"four channels", brastow, waveform(4, {1, 0, 0, 3}), false, 15, 0xc1, false},
      {"no waveform", brastow, nullptr, true, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlayConfig config =
        of(c.generation).fillPlayConfig(c.wave, c.secondChannel, true, true, false, 5, 100, true, 2);
    EXPECT_EQ(config.channelMask, c.channelMask);
    EXPECT_EQ(config.markerBits, c.markerBits);
    EXPECT_EQ(config.noWave, c.noWave);
    EXPECT_EQ(config.rate, 5);
    EXPECT_EQ(config.playField, 100);
    EXPECT_TRUE(config.maskInWord);
    EXPECT_EQ(config.highBits, 2);
    EXPECT_TRUE(config.pairFlag);
    EXPECT_FALSE(config.holdFlag);
    EXPECT_EQ(config.topBits, 0);
  }
}

TEST_F(AsmCommandsTest, PlaysMarkTheirWaveform) {
  AsmCommands& commands = of(brastow);
  commands.line = 9;
  const auto unindexed = waveform(2, {0, 0});
  const AsmEntry play = commands.play(unindexed, false, false, false, 2, 100, false, 4, 5, 6, 0);
  EXPECT_EQ(play.instr.command, kCommandNone);
  EXPECT_EQ(play.line, 9);
  // Asserted rather than expected, since the lines below dereference the node.
  ASSERT_TRUE(play.node);
  EXPECT_EQ(play.node->type, NodeType::play);
  // The shared asm id ties the node to its place in the list.
  EXPECT_EQ(play.node->asmId, play.asmId);
  EXPECT_EQ(play.node->waveform, unindexed);
  EXPECT_EQ(play.node->param1, 4);
  EXPECT_EQ(play.node->param2, 5);
  EXPECT_EQ(play.node->param3, 6);
  EXPECT_TRUE(unindexed->used);
  // The word is 3 | 2 << 2 | 100 << 6 = 3 + 8 + 6400 = 6411 = 0x190b: mask 3 for two channels,
  // rate 2 and play field 100. The marker bits are 0 and add nothing.
  EXPECT_EQ(unindexed->play_config, 0x190b);

  // An indexed waveform keeps the word it has.
  const auto indexed = waveform(1, {0}, 3);
  // An arbitrary word set beforehand, so that an overwrite by play() would show. The used flag
  // must be set all the same.
  indexed->play_config = 77;
  commands.play(indexed, false, false, true, -1, 0, false, -1, 0, -1, 0);
  EXPECT_TRUE(indexed->used);
  EXPECT_EQ(indexed->play_config, 77);

  // A play without a waveform still gets its node; the absence is recorded in noWave, so that the
  // play word can mark it.
  const AsmEntry silent = commands.play(nullptr, false, false, false, -1, 0, false, -1, 0, -1, 0);
  EXPECT_FALSE(silent.node->waveform);
  EXPECT_TRUE(silent.node->playConfig.noWave);
}

TEST_F(AsmCommandsTest, SchedulingPlaceholdersCarryTheirNodes) {
  AsmCommands& commands = of(fiorel);
  commands.line = 4;
  // Three separate waveforms, because the used flags are compared at the end and one shared object
  // would mix the effects of lock, table and plainLoad.
  const auto wave = waveform(1, {1});
  const auto tableWave = waveform(1, {1});
  const auto loaded = waveform(1, {1});
  struct Case {
    AsmEntry entry;
    NodeType type;
    // Checks the fields particular to the node type; nullptr where the type alone is tested.
    std::function<void(const Node&)> check;
  };
  // The entries are built while this array is initialised, so the line must already be set and the
  // used flags have changed before the loop runs.
  const Case cases[] = {
      {commands.load(), NodeType::load, nullptr},
      {commands.branch(), NodeType::branch, nullptr},
      {commands.loop(), NodeType::loop, nullptr},
      {commands.syncFiorel(), NodeType::syncFiorel, nullptr},
      {commands.dummyPlay(), NodeType::dummyplay, nullptr},
      {commands.setVar(7), NodeType::setvar, [](const Node& n) { EXPECT_EQ(n.param1, 7); }},
      {commands.rate(3), NodeType::rate, [](const Node& n) { EXPECT_EQ(n.rate, 3); }},
      {commands.wtrig(2), NodeType::wtrig, [](const Node& n) { EXPECT_EQ(n.triggerArg, 2); }},
      {commands.setPrecomp(5), NodeType::setprecomp, [](const Node& n) { EXPECT_EQ(n.precomp, 5); }},
      {commands.lock(wave), NodeType::lock, [&wave](const Node& n) { EXPECT_EQ(n.waveform, wave); }},
      {commands.unlock(wave), NodeType::unlock, [&wave](const Node& n) { EXPECT_EQ(n.waveform, wave); }},
      {commands.table(9, tableWave, true, false, 1, 0x3fff, false, 2, 3), NodeType::table,
       [&tableWave](const Node& n) {
         EXPECT_EQ(n.waveform, tableWave);
         EXPECT_EQ(n.param1, 2);
         EXPECT_EQ(n.param2, 3);
         EXPECT_EQ(n.param4, 9);
         // One channel placed second gives mask 2, by the same rule as for plays.
         EXPECT_EQ(n.playConfig.channelMask, 2);
         EXPECT_FALSE(n.playConfig.noWave);
         EXPECT_FALSE(n.playConfig.holdFlag);
       }},
      {commands.table(9, nullptr, false, false, 1, 0, false, 2, 3), NodeType::table,
       [](const Node& n) {
         EXPECT_FALSE(n.waveform);
         // Unlike play(), a table without a waveform does not set noWave.
         EXPECT_FALSE(n.playConfig.noWave);
       }},
      {commands.plainLoad(loaded, 6, 8), NodeType::plainload,
       [&loaded](const Node& n) {
         EXPECT_EQ(n.waveform, loaded);
         EXPECT_EQ(n.param1, 6);
         EXPECT_EQ(n.param2, 8);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nodeTypeName(c.type));
    EXPECT_EQ(c.entry.instr.command, kCommandNone);
    EXPECT_EQ(c.entry.line, 4);
    ASSERT_TRUE(c.entry.node);
    EXPECT_EQ(c.entry.node->type, c.type);
    EXPECT_EQ(c.entry.node->asmId, c.entry.asmId);
    // An empty std::function converts to false; calling it would throw.
    if (c.check) {
      c.check(*c.entry.node);
    }
  }
  // Locks leave the used flag to the scheduler; tables and plain loads set it.
  EXPECT_FALSE(wave->used);
  EXPECT_TRUE(tableWave->used);
  EXPECT_TRUE(loaded->used);
}

}  // namespace
}  // namespace vorlix::compiler
