#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "compiler/frame/compile_callbacks.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/schedule/asm_optimizer.h"
#include "compiler/testsupport/optimizer_fixture.h"

namespace vorlix::compiler {
namespace {

using testsupport::listing;

constexpr const char* kOutOfRegisters = "run out of free registers, please reduce complexity";

class RegisterAllocationTest : public ::testing::Test, public testsupport::OptimizerFixture {
 protected:
  // The register pass alone, with the unread-write clean-up of bit 0x8.
  std::vector<std::string> registerPass(const AsmList& list, uint64_t flags = 0x18) {
    return listing(make(flags).optimizeAsmList(list));
  }
  AsmCommands& a = asm_;
};

TEST_F(RegisterAllocationTest, UnreadFirstWritesAndFoldedCopies) {
  struct Case {
    const char* name;
    AsmList list;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a first write never read goes, even when overwritten later",
       {addi(5, 0, 1), a.NOP(), addi(5, 0, 2)},
       {"nop", "addi R1, R0, 2"}},
      {"a read after the overwrite keeps it", {addi(5, 0, 1), addi(5, 0, 2), a.ST(5, 3)},
       {"addi R1, R0, 1", "addi R1, R0, 2", "st R1, 3"}},
      {"a later write is not a first write", {addi(5, 0, 1), a.ST(5, 3), addi(5, 0, 2)}, {"addi R1, R0, 1", "st R1, 3", "addi R1, R0, 2"}},
      {"a load copied by the next entry loads into the copy", {a.LD(5, 32), addi(6, 5, 0), a.ST(6, 3)}, {"ld R1, 32", "st R1, 3"}},
      {"a copy with an offset is no copy", {a.LD(5, 32), addi(6, 5, 1), a.ST(6, 3)}, {"ld R1, 32", "addi R2, R1, 1", "st R2, 3"}},
      {"a copy of a register read again later stays",
       {a.LD(5, 32), addi(6, 5, 0), a.ST(5, 4), a.ST(6, 3)},
       {"ld R1, 32", "addi R2, R1, 0", "st R1, 4", "st R2, 3"}},
      {"a copy of a register overwritten later stays",
       {a.LD(5, 32), addi(6, 5, 0), a.ST(6, 3), addi(5, 0, 1), a.ST(5, 4)},
       {"ld R1, 32", "addi R2, R1, 0", "st R2, 3", "addi R1, R0, 1", "st R1, 4"}},
      {"a branch on the register counts as a read", {a.LD(5, 32), a.BRZ(5, "x"), a.label("x")}, {"ld R1, 32", "brz R1, x", "x:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registerPass(c.list), c.expected);
  }
  // Without bit 0x8 nothing is removed.
  EXPECT_EQ(registerPass({addi(5, 0, 1), addi(6, 0, 2)}, 0x10),
            (std::vector<std::string>{"addi R1, R0, 1", "addi R1, R0, 2"}));
}

// n registers loaded one after the other and all read at the end overlap.
AsmList overlapping(const testsupport::OptimizerFixture& f, int n, int line = 1) {
  AsmList list;
  for (int i = 0; i < n; ++i) {
    list.push_back(f.asm_.LD(100 + i, i));
    list.back().line = line + i;
  }
  for (int i = 0; i < n; ++i) {
    list.push_back(f.asm_.ST(100 + i, i));
  }
  return list;
}

TEST_F(RegisterAllocationTest, OverlappingRegistersFitFifteen) {
  const std::vector<std::string> fifteen = registerPass(overlapping(*this, 15));
  EXPECT_EQ(fifteen.front(), "ld R1, 0");
  EXPECT_EQ(fifteen[14], "ld R15, 14");
  EXPECT_EQ(fifteen.back(), "st R15, 14");
  // The sixteenth fails at its first use; no constant can be split.
  try {
    registerPass(overlapping(*this, 16, 40));
    FAIL() << "no exception";
  } catch (const OptimizeException& e) {
    EXPECT_STREQ(e.what(), kOutOfRegisters);
    EXPECT_EQ(e.line(), 55);
  }
}

TEST_F(RegisterAllocationTest, DisjointRegistersShareOne) {
  EXPECT_EQ(registerPass({a.LD(7, 1), a.ST(7, 2), a.LD(9, 3), a.ST(9, 4), a.LD(8, 5), a.LD(3, 6), a.ST(8, 7), a.ST(3, 8)}),
            (std::vector<std::string>{"ld R1, 1", "st R1, 2", "ld R1, 3", "st R1, 4", "ld R2, 5", "ld R1, 6", "st R2, 7",
                                      "st R1, 8"}));
}

// Sixteen registers whose spans all meet, one of them holding nothing anyone
// reads over a stretch where the fifteen others live: the spans fail twice, and
// the hole takes one of the others. Around a loop the value still reaches the
// reader at the top from the write at the bottom.
TEST_F(RegisterAllocationTest, HolesInARegistersLifeTakeOthers) {
  // "ld R<first>, 0" ... for the values overlapping() loads, then their stores.
  const auto overlappingListing = [](int n, int first) {
    std::vector<std::string> lines;
    for (const char* mnemonic : {"ld", "st"}) {
      for (int i = 0; i < n; ++i) {
        lines.push_back(std::string(mnemonic) + " R" + std::to_string(first + i) + ", " + std::to_string(i));
      }
    }
    return lines;
  };
  const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  };
  struct Case {
    const char* name;
    AsmList list;
    std::vector<std::string> expected;
  };
  AsmList writtenAgain{a.LD(200, 50), a.ST(200, 51)};
  for (const AsmEntry& entry : overlapping(*this, 15)) {
    writtenAgain.push_back(entry);
  }
  writtenAgain.push_back(a.LD(200, 52));
  writtenAgain.push_back(a.ST(200, 53));
  // y read at the top of the loop and written again at its end; the counter in
  // R300 lives throughout.
  AsmList loop{a.LD(300, 60), a.LD(200, 50), a.label("head"), a.ST(200, 51)};
  for (const AsmEntry& entry : overlapping(*this, 14)) {
    loop.push_back(entry);
  }
  loop.push_back(a.LD(200, 52));
  loop.push_back(a.BRNZ(300, "head"));
  const Case cases[] = {
      {"a register written again after its value died", writtenAgain,
       join({{"ld R1, 50", "st R1, 51"}, overlappingListing(15, 1), {"ld R1, 52", "st R1, 53"}})},
      {"a value carried round a loop, dead in the middle of the body", loop,
       join({{"ld R15, 60", "ld R1, 50", "head:", "st R1, 51"}, overlappingListing(14, 1),
             {"ld R1, 52", "brnz R15, head"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registerPass(c.list), c.expected);
  }
}

// A loop head inside a register's range, jumped to from after the range, keeps
// the register alive up to that jump, so the register after it cannot share;
// a jump to it from inside the range leaves the range as it is.
TEST_F(RegisterAllocationTest, LabelsExtendRangesToJumpsFromOutside) {
  const auto program = [this](bool jumpInside) {
    AsmList list{a.LD(5, 1), a.label("head")};
    if (jumpInside) {
      list.push_back(a.BRNZ(0, "head"));
    }
    for (AsmEntry entry : {a.ST(5, 2), a.LD(6, 3), a.ST(6, 4), a.BRNZ(0, "head")}) {
      list.push_back(entry);
    }
    return list;
  };
  EXPECT_EQ(registerPass(program(false), 0x10),
            (std::vector<std::string>{"ld R1, 1", "head:", "st R1, 2", "ld R2, 3", "st R2, 4", "brnz R0, head"}));
  EXPECT_EQ(registerPass(program(true), 0x10),
            (std::vector<std::string>{"ld R1, 1", "head:", "brnz R0, head", "st R1, 2", "ld R1, 3", "st R1, 4",
                                      "brnz R0, head"}));
}

// Fifteen values live between two reads of a constant: the first run fails,
// the retry reloads the constant next to its far reader.
TEST_F(RegisterAllocationTest, SplittingConstantsMakesRoom) {
  const auto withConstant = [this](bool nearRead) {
    AsmList list{addi(50, 0, 7), a.NOP(), a.NOP(), a.NOP()};
    if (nearRead) {
      list.push_back(a.ST(50, 90));
    }
    AsmList values = overlapping(*this, 15);
    list.insert(list.end(), values.begin(), values.end());
    list.push_back(a.ST(50, 91));
    return list;
  };
  // Read 5 entries after: the definition stays and the far reader gets a reload.
  const std::vector<std::string> kept = registerPass(withConstant(true));
  EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.begin() + 5),
            (std::vector<std::string>{"addi R1, R0, 7", "nop", "nop", "nop", "st R1, 90"}));
  EXPECT_EQ(std::vector<std::string>(kept.end() - 3, kept.end()),
            (std::vector<std::string>{"st R15, 14", "addi R1, R0, 7", "st R1, 91"}));
  // Read only far away: the definition goes, the reload stands before the reader.
  const std::vector<std::string> moved = registerPass(withConstant(false));
  EXPECT_EQ(moved.front(), "nop");
  EXPECT_EQ(std::count(moved.begin(), moved.end(), "addi R1, R0, 7"), 1);
  EXPECT_EQ(std::vector<std::string>(moved.end() - 2, moved.end()),
            (std::vector<std::string>{"addi R1, R0, 7", "st R1, 91"}));
}

TEST_F(RegisterAllocationTest, ConstantSplittingInDetail) {
  struct Case {
    const char* name;
    AsmList list;
    AsmList expected;
  };
  const auto nops = [this](int n) { return AsmList(static_cast<size_t>(n), a.NOP()); };
  const auto join = [](std::initializer_list<AsmList> parts) {
    AsmList all;
    for (const AsmList& part : parts) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  };
  AsmList folded = {addi(5, 0, 0), addiu(5, 0, 4096)};
  folded[0].instr.command = kCommandNone;
  const auto labelled = [this](int32_t command, int32_t src, const char* label) {
    AsmEntry entry = raw(command, -1, src);
    entry.instr.label = label;
    return entry;
  };
  // The 0/1 of a comparison: 0, a branch round the 1, a far reader of either.
  const AsmList eitherValue = join(
      {{addi(5, 0, 0), labelled(opcode::brz, 7, "L"), addi(5, 0, 1), labelled(kCommandLabel, -1, "L")}, nops(10),
       {a.ST(5, 1)}});
  // A play whose length is a variable reads the register through its node.
  const AsmEntry farPlay = a.play(nullptr, false, false, false, -1, 0, false, 0, 0, 5, 0);
  const Case cases[] = {
      {"a near reader keeps the constant",
       join({{addi(5, 0, 7)}, nops(9), {a.ST(5, 1)}}),
       join({{addi(5, 0, 7)}, nops(9), {a.ST(5, 1)}})},
      {"the eleventh live entry is far",
       join({{addi(5, 0, 7)}, nops(10), {a.ST(5, 1)}}),
       join({nops(10), {addi(1000, 0, 7), a.ST(1000, 1)}})},
      {"an upper half is reloaded with it",
       join({{addi(5, 0, 7), addiu(5, 5, 4096)}, nops(10), {a.ST(5, 1)}}),
       join({nops(10), {addi(1000, 0, 7), addiu(1000, 1000, 4096), a.ST(1000, 1)}})},
      {"a folded pair reloads its addiu from R0",
       join({folded, nops(10), {a.ST(5, 1)}}),
       join({nops(10), {addiu(1000, 0, 4096), a.ST(1000, 1)}})},
      {"a register written again is no constant",
       join({{addi(5, 0, 7)}, nops(10), {a.ST(5, 1), addi(5, 0, 8), a.ST(5, 2)}}),
       join({{addi(5, 0, 7)}, nops(10), {a.ST(5, 1), addi(5, 0, 8), a.ST(5, 2)}})},
      {"a constant written on one path only is not split", eitherValue, eitherValue},
      {"a reader before the constant that a loop brings it round to keeps it",
       join({{labelled(kCommandLabel, -1, "L"), a.ST(5, 0), addi(5, 0, 7)}, nops(10),
             {a.ST(5, 1), labelled(opcode::brz, 7, "L")}}),
       join({{labelled(kCommandLabel, -1, "L"), a.ST(5, 0), addi(5, 0, 7)}, nops(10),
             {addi(1000, 0, 7), a.ST(1000, 1), labelled(opcode::brz, 7, "L")}})},
      {"a constant that overwrites another in straight code is split",
       join({{addi(5, 0, 0), a.ST(5, 0), addi(5, 0, 1)}, nops(10), {a.ST(5, 1)}}),
       join({{addi(5, 0, 0), a.ST(5, 0)}, nops(10), {addi(1000, 0, 1), a.ST(1000, 1)}})},
      {"a jump round the constant keeps it for the readers behind the label",
       join({{addi(5, 0, 0), labelled(opcode::brz, 7, "L"), addi(5, 0, 1)}, nops(10),
             {a.ST(5, 1), labelled(kCommandLabel, -1, "L")}, nops(10), {a.ST(5, 2)}}),
       join({{addi(5, 0, 0), labelled(opcode::brz, 7, "L"), addi(5, 0, 1)}, nops(10),
             {addi(1000, 0, 1), a.ST(1000, 1), labelled(kCommandLabel, -1, "L")}, nops(10), {a.ST(5, 2)}})},
      {"a far addi reader gets its own reload",
       join({{addi(5, 0, 7)}, nops(10), {addi(6, 5, 1), a.ST(6, 1)}}),
       join({nops(10), {addi(1000, 0, 7), addi(6, 1000, 1), a.ST(6, 1)}})},
      {"a far play placeholder gets the reload before it",
       join({{addi(5, 0, 64)}, nops(11), {farPlay}}),
       join({nops(11), {addi(1000, 0, 64), farPlay}})},
      {"a reader of two far constants gets both",
       join({{addi(5, 0, 7), addi(6, 0, 8)}, nops(10), {a.WTRIG(5, 6)}}),
       join({nops(10), {addi(1000, 0, 7), addi(1001, 0, 8), a.WTRIG(1000, 1001)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    compilerThreadState().registerCounter = 1000;
    AsmOptimizer optimizer = make(0x18);
    optimizer.list = c.list;
    optimizer.splitConstants();
    EXPECT_EQ(listing(optimizer.list), listing(c.expected));
  }
  EXPECT_EQ(farPlay.node->param3, 1000);
}

// When neither splitting nor the holes in the registers' lives help, the last
// run's failure leaves the pass with the line of the register's first use, and
// the messages stay unreported.
TEST_F(RegisterAllocationTest, SecondFailureReachesTheCaller) {
  AsmOptimizer optimizer = make(0xff);
  bool reported = false;
  optimizer.onError = [&reported](const std::string&, int) { reported = true; };
  AsmList list = overlapping(*this, 17, 10);
  list.push_back(a.message("late", true));
  try {
    optimizer.optimizeAsmList(list);
    FAIL() << "no exception";
  } catch (const OptimizeException& e) {
    EXPECT_STREQ(e.what(), kOutOfRegisters);
    EXPECT_EQ(e.line(), 25);
  }
  EXPECT_FALSE(reported);
}

// Answers yes from its `after`-th question on.
class Cancel : public CancelCallback {
 public:
  explicit Cancel(int after) : after_(after) {}
  bool cancel() const override { return ++asked_ >= after_; }

 private:
  int after_;
  mutable int asked_ = 0;
};

TEST_F(RegisterAllocationTest, CancelStopsTheAnalysisAndTheAllocation) {
  const AsmList list = {a.LD(5, 1), a.ST(5, 2), addi(9, 0, 1)};
  struct Case {
    int after;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {1, {"ld R5, 1", "st R5, 2", "addi R9, R0, 1"}},  // before the first entry: nothing renamed
      {3, {"ld R5, 1", "st R5, 2", "addi R9, R0, 1"}},  // the analysis removed nothing yet
      {4, {"ld R5, 1", "st R5, 2"}},                    // before the merging: the dead write went
      {5, {"ld R1, 1", "st R1, 2"}},                    // after merging into R1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    auto cancel = std::make_shared<Cancel>(c.after);
    AsmOptimizer optimizer = make(0x18);
    optimizer.cancel = cancel;
    EXPECT_EQ(listing(optimizer.optimizeAsmList(list)), c.expected);
  }
}

}  // namespace
}  // namespace vorlix::compiler
