/*
 * Runs the optimiser's passes on short hand-built lists and compares the listing of what is left.
 * Most tests set a single flag bit, so that a listing shows one pass alone; the back-edge test
 * combines label merging with register allocation, and the placeholder test sets all the bits.
 * Entries copied into a list still share their scheduling nodes with the originals, which is how
 * tests see node changes after handing a list over. Messages are checked through the two report
 * callbacks, with the flags both clear and set.
 */
#include "compiler/schedule/asm_optimizer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "compiler/asm/node.h"
#include "compiler/testsupport/optimizer_fixture.h"

namespace vorlix::compiler {
namespace {

using testsupport::listing;

// The fixture base supplies the command factory, the addi and addiu helpers and `make`, which
// builds an optimiser for the given flags.
class AsmOptimizerTest : public ::testing::Test, public testsupport::OptimizerFixture {
 protected:
  AsmCommands& a = asm_;
};

struct PassCase {
  const char* name;
  // A function rather than a finished list, so that each call yields new entries and one run
  // cannot affect the next. It gets the fixture as a parameter because most of the table's lambdas
  // capture nothing.
  std::function<AsmList(testsupport::OptimizerFixture&)> build;
  std::vector<std::string> expected;
};

TEST_F(AsmOptimizerTest, UnreachableEntriesAfterAnUnconditionalJump) {
  // Only pass 0x4 runs here, so labels stay in the listing even when no remaining jump names them.
  const PassCase cases[] = {
      {"branch on R0 jumps always",
       [](auto& f) {
         // A branch if zero on R0 is the unconditional jump. It records "end" as a target, the nop
         // and the addi go, and the label "end" closes the dead stretch, so the last nop survives.
         return AsmList{f.asm_.BRZ(0, "end"), f.asm_.NOP(), f.addi(3, 0, 1), f.asm_.label("end"), f.asm_.NOP()};
       },
       {"brz R0, end", "end:", "nop"}},
      {"branch on R1 may fall through",
       [](auto& f) { return AsmList{f.asm_.BRZ(1, "end"), f.asm_.NOP(), f.asm_.label("end"), f.asm_.END()}; },
       {"brz R1, end", "nop", "end:", "end"}},
      {"a label targeted only by a later jump stays in the dead stretch",
       [](auto& f) {
         // When "head" is reached, only "after" has been recorded as a target, so the stretch goes
         // on. The BRNZ back to "head" is removed without being recorded, and "after" ends the
         // stretch.
         return AsmList{f.asm_.BRZ(0, "after"), f.asm_.label("head"), f.asm_.NOP(), f.asm_.BRNZ(2, "head"),
                        f.asm_.label("after"), f.asm_.END()};
       },
       {"brz R0, after", "head:", "after:", "end"}},
      {"messages and fixed entries in the dead stretch go too",
       [](auto& f) {
         // A fixed mark gives no protection in this pass, unlike in the removal of jumps to the
         // next label. The message goes before the reporting step of the later call could see it.
         return AsmList{f.asm_.BRZ(0, "end"), f.asm_.message("boom", true), f.asm_.BRZ(0, "end", true),
                        f.asm_.label("end")};
       },
       {"brz R0, end", "end:"}},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    AsmOptimizer optimizer = make(0x4);
    EXPECT_EQ(listing(optimizer.optimizeAsmListPre(c.build(*this))), c.expected);
    // The other passes are not the pre-pass's business, and it is off without its bit.
    const AsmList list = c.build(*this);
    // The mask leaves 0xfb, every low bit but this pass's own. The list is passed by value, so
    // `list` still holds the input to compare with.
    EXPECT_EQ(listing(make(0xff & ~0x4).optimizeAsmListPre(list)), listing(list));
  }
}

// The scheduling node of a removed entry leaves the tree: its successor takes its place.
TEST_F(AsmOptimizerTest, UnreachableEntriesLeaveTheSchedulingTree) {
  AsmEntry before = a.play(nullptr, false, false, false, -1, 0, false, -1, 0, -1, 0);
  AsmEntry dead = a.play(nullptr, false, false, false, -1, 0, false, -1, 0, -1, 0);
  AsmEntry after = a.play(nullptr, false, false, false, -1, 0, false, -1, 0, -1, 0);
  // Links before, dead and after into a chain in both directions. The parent link is weak, so it
  // has to be locked before it is compared.
  before.node->next = dead.node;
  dead.node->parent = before.node;
  dead.node->next = after.node;
  after.node->parent = dead.node;
  // The list holds copies of the entries, but their nodes are shared with the locals, so the
  // checks below see the relinked tree.
  make(0x4).optimizeAsmListPre({before, a.BRZ(0, "end"), dead, a.label("end"), after});
  EXPECT_EQ(before.node->next, after.node);
  EXPECT_EQ(after.node->parent.lock(), before.node);
  // The removed node must also let go of its successor, which now belongs to `before`.
  EXPECT_EQ(dead.node->next, nullptr);
}

TEST_F(AsmOptimizerTest, JumpsToTheFollowingLabel) {
  // The pass goes forward once. In the conditional row, BRNZ is followed by BRGZ, an instruction,
  // and stays; BRGZ is then followed by its label and goes, but BRNZ is not looked at again.
  const PassCase cases[] = {
      {"over another label", [](auto& f) { return AsmList{f.asm_.BRZ(0, "b"), f.asm_.label("a"), f.asm_.label("b")}; },
       {"a:", "b:"}},
      {"over a removed entry",
       [](auto& f) {
         // Imitates an entry that an earlier pass removed: it keeps its place in the list with the
         // empty command, and the search for the label must step over it.
         AsmEntry removed = f.asm_.NOP();
         removed.instr.command = kCommandNone;
         return AsmList{f.asm_.BRZ(0, "b"), removed, f.asm_.label("b")};
       },
       {"b:"}},
      {"an instruction in between keeps the jump",
       [](auto& f) { return AsmList{f.asm_.BRZ(0, "b"), f.asm_.NOP(), f.asm_.label("b")}; },
       {"brz R0, b", "nop", "b:"}},
      {"conditional branches go the same way",
       [](auto& f) { return AsmList{f.asm_.BRNZ(4, "b"), f.asm_.BRGZ(4, "b"), f.asm_.label("b")}; },
       {"brnz R4, b", "b:"}},
      {"a fixed jump stays", [](auto& f) { return AsmList{f.asm_.BRZ(0, "b", true), f.asm_.label("b")}; },
       {"brz R0, b", "b:"}},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listing(make(0x1).optimizeAsmList(c.build(*this))), c.expected);
  }
}

TEST_F(AsmOptimizerTest, LabelsWithoutJumpsAndLabelRuns) {
  const PassCase cases[] = {
      {"a run takes the jumps of its later labels",
       [](auto& f) {
         // "a" heads the run and takes the jumps of "b" and "c", including the jump to "c" that
         // comes after the run.
         return AsmList{f.asm_.BRZ(1, "a"), f.asm_.BRZ(2, "b"), f.asm_.BRZ(3, "c"), f.asm_.label("a"),
                        f.asm_.label("b"),  f.asm_.label("c"),  f.asm_.NOP(),       f.asm_.BRZ(4, "c")};
       },
       {"brz R1, a", "brz R2, a", "brz R3, a", "a:", "nop", "brz R4, a"}},
      {"an unused head goes first and the next label takes the run",
       [](auto& f) {
         // "a" is not targeted and is dropped when reached; the scan then starts a new run at "b",
         // which takes over "c".
         return AsmList{f.asm_.BRZ(2, "b"), f.asm_.BRZ(3, "c"), f.asm_.label("a"), f.asm_.label("b"),
                        f.asm_.label("c")};
       },
       {"brz R2, b", "brz R3, b", "b:"}},
      {"labels apart are not a run",
       [](auto& f) {
         return AsmList{f.asm_.BRZ(1, "a"), f.asm_.BRZ(2, "b"), f.asm_.label("a"), f.asm_.NOP(), f.asm_.label("b"),
                        f.asm_.label("unused")};
       },
       {"brz R1, a", "brz R2, b", "a:", "nop", "b:"}},
      {"a label without jumps inside a run goes and ends the run",
       [](auto& f) {
         // The search from "a" stops at "unused", so "c" does not join it even though only a
         // removed entry ends up between them. "c" then heads its own run and takes the jump to
         // "d".
         return AsmList{f.asm_.BRZ(1, "a"), f.asm_.BRZ(2, "c"), f.asm_.label("a"), f.asm_.label("unused"),
                        f.asm_.label("c"), f.asm_.label("d"), f.asm_.BRZ(3, "d")};
       },
       {"brz R1, a", "brz R2, c", "a:", "c:", "brz R3, c"}},
      {"jumps before and after a run of three all go to its head",
       [](auto& f) {
         // Splicing joins whole chains, so their order need not follow the list: "a" starts with
         // the jump at position 5, then gains 0 and 6 from "b" and 1 and 7 from "c". All five must
         // be renamed.
         return AsmList{f.asm_.BRZ(1, "b"), f.asm_.BRZ(2, "c"), f.asm_.label("a"),  f.asm_.label("b"),
                        f.asm_.label("c"),  f.asm_.BRZ(3, "a"), f.asm_.BRZ(4, "b"), f.asm_.BRZ(5, "c")};
       },
       {"brz R1, a", "brz R2, a", "a:", "brz R3, a", "brz R4, a", "brz R5, a"}},
      {"two runs each keep their own head",
       [](auto& f) {
         return AsmList{f.asm_.BRZ(1, "c"), f.asm_.label("a"),  f.asm_.label("b"),  f.asm_.NOP(),
                        f.asm_.label("c"),  f.asm_.label("d"),  f.asm_.BRZ(2, "a"), f.asm_.BRZ(3, "b"),
                        f.asm_.BRZ(4, "d")};
       },
       {"brz R1, c", "a:", "nop", "c:", "brz R2, a", "brz R3, a", "brz R4, c"}},
      {"a jump to a name no label carries changes no run",
       [](auto& f) {
         // A target without a label still gets a number and a chain, but no label ever takes that
         // chain over, so the jump keeps its name.
         return AsmList{f.asm_.BRZ(1, "a"), f.asm_.BRZ(2, "nowhere"), f.asm_.label("a"), f.asm_.label("b")};
       },
       {"brz R1, a", "brz R2, nowhere", "a:"}},
      {"a name given to two labels in a run and apart",
       [](auto& f) {
         // The second "a" has the same number as the head, so it is removed with no jumps to move.
         // The third stands behind the nop and stays, as its name is targeted.
         return AsmList{f.asm_.BRZ(1, "a"), f.asm_.label("a"), f.asm_.label("a"), f.asm_.NOP(), f.asm_.label("a")};
       },
       {"brz R1, a", "a:", "nop", "a:"}},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listing(make(0x2).optimizeAsmList(c.build(*this))), c.expected);
  }
}

// The register pass follows the jumps as the label pass renamed them: the back
// edge to a loop head merged into the label before it keeps the value read at
// the top of the loop apart from the loop's temporary.
TEST_F(AsmOptimizerTest, ABackEdgeToAMergedLabelCarriesItsValue) {
  // 0x12 is label merging plus allocation. Register 5 is read again on every turn, so it keeps R1
  // through the loop and register 6 must take R2; without the renamed back edge, 5 would look
  // finished after the ST.
  const AsmList list{addi(5, 0, 7),  a.JMP("top"), a.label("top"),    a.label("head"),
                     a.ST(5, 1), a.LD(6, 32),  a.BRNZ(6, "head")};
  EXPECT_EQ(listing(make(0x12).optimizeAsmList(list)),
            (std::vector<std::string>{"addi R1, R0, 7", "brz R0, top", "top:", "st R1, 1", "ld R2, 32", "brnz R2, top"}));
}

TEST_F(AsmOptimizerTest, ConstantPairs) {
  const auto fixedZero = [](auto& f) {
    AsmEntry zero = f.addi(5, 0, 0);
    zero.fixed = true;
    return zero;
  };
  // R0 reads as zero, so adding the upper half to it gives the same value as adding it to a
  // register just loaded with zero. The fold needs both instructions to write the same register
  // and to be neighbours in the list.
  const PassCase cases[] = {
      {"a zero load and its upper half", [](auto& f) { return AsmList{f.addi(5, 0, 0), f.addiu(5, 5, 4096)}; },
       {"addiu R5, R0, 4096"}},
      {"a lower half that is not zero", [](auto& f) { return AsmList{f.addi(5, 0, 7), f.addiu(5, 5, 4096)}; },
       {"addi R5, R0, 7", "addiu R5, R5, 4096"}},
      {"a fixed load", [&fixedZero](auto& f) { return AsmList{fixedZero(f), f.addiu(5, 5, 4096)}; },
       {"addi R5, R0, 0", "addiu R5, R5, 4096"}},
      {"an upper half of another register", [](auto& f) { return AsmList{f.addi(5, 0, 0), f.addiu(6, 5, 4096)}; },
       {"addi R5, R0, 0", "addiu R6, R5, 4096"}},
      {"not directly after", [](auto& f) { return AsmList{f.addi(5, 0, 0), f.asm_.NOP(), f.addiu(5, 5, 4096)}; },
       {"addi R5, R0, 0", "nop", "addiu R5, R5, 4096"}},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Bit 0x8 without 0x10 does the fold alone, so the registers keep the numbers they were built
    // with.
    EXPECT_EQ(listing(make(0x8).optimizeAsmList(c.build(*this))), c.expected);
  }
}

// A play, table or plain load placeholder reads the registers its node names
// (a variable length or an index offset): their loads stay, the node follows
// the renaming, and no other value shares the register while it waits. A
// setvar names its variable's register without reading it.
TEST_F(AsmOptimizerTest, PlaceholdersReadTheRegistersOfTheirNodes) {
  struct Case {
    const char* name;
    std::function<AsmList(AsmCommands&)> build;  // the placeholder comes last
    // Selects the node field that should follow the renaming, so one loop can check both offsets
    // and lengths.
    int32_t Node::*field;
    std::vector<std::string> expected;
  };
  const auto play = [](AsmCommands& c, int32_t offset, int32_t lengthRegister) {
    return c.play(nullptr, false, false, false, -1, 0, false, offset, 0, lengthRegister, 0);
  };
  // The expected listings have no line for the placeholder itself. In the waiting row, register 5
  // is in use until the play at the end, so register 6 gets R2 although the ST is its last use. In
  // the setvar row nothing reads the load, so it is removed and the listing is empty.
  const Case cases[] = {
      {"a play's length register", [&](AsmCommands& c) { return AsmList{addi(5, 0, 64), play(c, 0, 5)}; },
       &Node::param3, {"addi R1, R0, 64"}},
      {"a play's offset register", [&](AsmCommands& c) { return AsmList{addi(5, 0, 8), play(c, 5, -1)}; },
       &Node::param1, {"addi R1, R0, 8"}},
      {"a table's offset register",
       [&](AsmCommands& c) {
         return AsmList{addi(5, 0, 8), c.table(0, nullptr, false, false, -1, 0, false, 5, 0)};
       },
       &Node::param1, {"addi R1, R0, 8"}},
      {"a plain load's offset register",
       [&](AsmCommands& c) { return AsmList{addi(5, 0, 8), c.plainLoad(nullptr, 5, 0)}; }, &Node::param1,
       {"addi R1, R0, 8"}},
      {"a value used while the length waits takes another register",
       [&](AsmCommands& c) { return AsmList{addi(5, 0, 64), c.LD(6, 1), c.ST(6, 2), play(c, 0, 5)}; },
       &Node::param3, {"addi R1, R0, 64", "ld R2, 1", "st R2, 2"}},
      {"a setvar reads nothing", [&](AsmCommands& c) { return AsmList{addi(5, 0, 64), c.setVar(5)}; },
       &Node::param1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AsmList list = c.build(a);
    EXPECT_EQ(listing(make(0xff).optimizeAsmList(list)), c.expected);
    if (!c.expected.empty()) {
      // The optimiser worked on a copy of the list, but the node is shared: its field must have
      // changed from 5 to 1, the register that the load now writes.
      EXPECT_EQ((*list.back().node).*c.field, 1);
    }
  }
}

// Messages are reported whatever the flags, and never reach the program.
TEST_F(AsmOptimizerTest, MessagesBecomeCompilerMessages) {
  // Declared outside the loop, so it gathers the reports of both runs; the expected list therefore
  // holds the same pair twice.
  std::vector<std::string> reports;
  for (uint64_t flags : {uint64_t{0}, uint64_t{0xff}}) {
    AsmOptimizer optimizer = make(flags);
    optimizer.onError = [&reports](const std::string& text, int line) {
      reports.push_back("error " + std::to_string(line) + ": " + text);
    };
    optimizer.onInfo = [&reports](const std::string& text, int line) {
      reports.push_back("info " + std::to_string(line) + ": " + text);
    };
    AsmList list{a.message("boom", true), a.NOP(), a.message("done", false), a.END()};
    list[0].line = 4;
    list[2].line = 6;
    // The copy's text is then changed to start with "x", which is neither the "e" of an error nor
    // the "i" of an info. Such a message is removed like the others but reported to nobody.
    list.push_back(list[2]);
    list.back().instr.label = "xother";
    EXPECT_EQ(listing(optimizer.optimizeAsmList(list)), (std::vector<std::string>{"nop", "end"}));
  }
  EXPECT_EQ(reports, (std::vector<std::string>{"error 4: boom", "info 6: done", "error 4: boom", "info 6: done"}));
}

}  // namespace
}  // namespace vorlix::compiler
