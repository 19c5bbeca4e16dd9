/*
 * Checks the timing simulation by running it over short hand-built instruction lists and reading
 * the delays it leaves on the links of a small graph. A test first names its links, which creates
 * the elements, then lays down a program whose entries carry those elements' ids, runs the
 * analysis from the first entry and looks the links up by name. The order matters: the simulation
 * starts from the graph's first element, so the links come before the program. Graph, name map and
 * list live in the fixture, and the table tests reset them together before each case.
 */
#include "compiler/schedule/timing_analysis.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "compiler/asm/opcode_table.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix::compiler {
namespace {

// Instruction records as the builders lay them down.
Assembler make(int32_t command, int32_t dst, int32_t lhs, int32_t src, std::vector<int32_t> immediates = {},
               std::string label = {}) {
  // A register field of -1 means the operand is absent, which the analysis rejects where the
  // command needs it, so R0 has to be passed explicitly as 0.
  Assembler instr = makeInstruction(command);
  instr.dstReg = dst;
  instr.lhsReg = lhs;
  instr.srcReg = src;
  instr.immediates = std::move(immediates);
  instr.label = std::move(label);
  return instr;
}
Assembler immediateForm(int32_t command, int32_t dst, int32_t src, int32_t imm) {
  return make(command, dst, -1, src, {imm});
}
Assembler addi(int32_t dst, int32_t src, int32_t imm) { return immediateForm(opcode::addi, dst, src, imm); }
// The lhs register is both first operand and destination, so dst stays absent: subr with 5 in R1
// and 5 in R2 leaves 0 in R1.
Assembler registerForm(int32_t command, int32_t lhs, int32_t src) { return make(command, -1, lhs, src); }
// The simulation cannot know what ld brings in, so a later branch on dst forks.
Assembler ld(int32_t dst) { return make(opcode::ld, dst, -1, -1, {96}); }
Assembler st(int32_t src, int32_t address) { return make(opcode::st, -1, -1, src, {address}); }
Assembler wvf(int32_t size) { return make(opcode::wvf, -1, 0, 0, {size}); }
Assembler wvfi(int32_t size) { return make(opcode::wvfi, -1, 0, 0, {size}); }
// The flag goes into values, apart from the immediates. With flag 1 the length is the register
// plus the immediate: 100 in R1 and size 60 play 160 samples.
Assembler wvfs(uint32_t flag, int32_t reg, int32_t size) {
  Assembler instr = make(opcode::wvfs, -1, -1, reg, {size});
  instr.values = {flag};
  return instr;
}
// The low two bits select channels and the bits above them hold the rate exponent: 9 is rate 2 on
// one channel, 3 is rate 0 on two channels, and 4 has a rate but no channel.
Assembler cwvf(int32_t settings) { return make(opcode::cwvf, -1, -1, -1, {settings}); }
Assembler prf(int32_t size) { return make(opcode::prf, -1, 0, 0, {size}); }
Assembler wtrig(int32_t lhs, int32_t src) { return make(opcode::wtrig, -1, lhs, src, {0}); }
Assembler plain(int32_t command) { return makeInstruction(command); }
Assembler branch(int32_t command, int32_t reg, const std::string& label) {
  return make(command, -1, -1, reg, {}, label);
}
Assembler jmp(const std::string& label) { return make(opcode::jmp, -1, -1, -1, {}, label); }
// The name sits in the same field a branch uses for its target, so the two are matched by equal
// text.
Assembler label(const std::string& name) { return make(kCommandLabel, -1, -1, -1, {}, name); }

// One asm entry and the name of its element ("" for none).
using Line = std::pair<std::string, Assembler>;

// A graph of named elements with "source>target" links, the first named
// "start", and a hand-built asm list stamped with their ids.
class TimingAnalysisTest : public ::testing::Test {
 protected:
  void links(std::initializer_list<std::string> pairs) {
    // Created before any pair is read, so that it is the graph's first element, from which a run
    // with a negative previous element sets out.
    element("start");
    for (const std::string& pair : pairs) {
      const size_t arrow = pair.find('>');
      // closeLink completes the newest open link, so closing straight after opening joins exactly
      // this source and target.
      graph.addLink(element(pair.substr(0, arrow)), "", false);
      graph.closeLink(element(pair.substr(arrow + 1)), false);
    }
  }

  Element element(const std::string& name) {
    const auto found = elements.find(name);
    if (found != elements.end()) {
      return found->second;
    }
    // Constructing an Element takes a fresh id from the thread's counter, and the graph tells
    // elements apart by id. A second construction for the same name would add a separate element
    // without links, hence the map.
    const Element made(element_type::inst, name, "global", 1);
    graph.addUnique(made);
    elements.emplace(name, made);
    return made;
  }

  void program(const std::vector<Line>& lines) {
    for (const auto& [name, instr] : lines) {
      AsmEntry entry(instr, 1, false);
      // With -1 the entry belongs to no element, and its cycles count towards the element before
      // it.
      entry.elementId = name.empty() ? -1 : element(name).id;
      list.push_back(entry);
    }
  }

  // A new analysis per call starts with fresh registers, waits, budgets and step count. Since
  // previous is -1, arriving at the first entry of "a" records a delay of 0 on start>a.
  void run() { TimingAnalysis(constants, list).run(graph, 0, Delay(0), -1); }

  // For the next case of a table.
  void reset() {
    // The id counter belongs to the thread and keeps rising. The map must therefore go with the
    // graph, or names would lead to ids the new graph does not hold.
    graph = TimingGraph(constants);
    elements.clear();
    list.clear();
  }

  const Link& link(const std::string& pair) {
    const size_t arrow = pair.find('>');
    const int32_t source = element(pair.substr(0, arrow)).id;
    const int32_t target = element(pair.substr(arrow + 1)).id;
    for (const Link& l : graph.links()) {
      if (l.source == source && l.target == target) return l;
    }
    // ADD_FAILURE marks the test failed without leaving the function, so a reference still has to
    // be returned; the static object outlives the call.
    ADD_FAILURE() << "no link " << pair;
    static const Link none;
    return none;
  }
  // A minimum of -1 marks a link without an observation, and the first merge replaces it, so even
  // a recorded delay of 0 counts as observed.
  bool observed(const std::string& pair) { return link(pair).delay.min >= 0; }

  // Declared ahead of the graph, which is constructed from it and keeps a pointer to it.
  DeviceConstants constants = getDeviceConstants(AwgDeviceType::DorvanSG);
  TimingGraph graph{constants};
  std::map<std::string, Element> elements;
  AsmList list;
};

// The instructions of element "a" and the entries without an element after
// them make up the delay of the link to "b".
TEST_F(TimingAnalysisTest, StepsAddUpOnTheLinkLeavingTheirElement) {
  // The immediate is shifted up by 12 bits. A wtrig whose registers both hold the result waits for
  // the timer; with other values the wait has no known end and the delay becomes AtLeast.
  const int32_t timer = 0x20000;  // addiu puts it at 0x20000000, the timer's trigger
  struct Case {
    const char* name;
    std::vector<Assembler> a;
    std::vector<Assembler> after;  // entries without an element
    Delay expected;
  };
  // A wait is shortened by the cycles already spent, the starting instruction's own included: a
  // 10-cycle wave leaves 9 after its wvf, then the waiting instruction adds 1. Rate 2 makes 10
  // cycles 40, and two channels make them 5. Storing 100 at address 26 sets the timer to 104; st
  // and addiu use up 2, so wtrig waits 102. Storing -10 gives -6, already expired, hence no wait.
  // Where wprf and wtrig both blur a delay, Approximate is kept.
  const std::vector<Case> cases = {
      {"three addi", {addi(1, 0, 1), addi(1, 1, 1), addi(1, 1, 1)}, {}, Delay(3)},
      {"entries without an element", {addi(1, 0, 1)}, {plain(kCommandNone), plain(opcode::nop), label("l")}, Delay(2)},
      // 160 samples of one channel play for 160 / 2 / 8 = 10 cycles.
      {"a wvf waits for the wave before", {wvf(160), wvf(160)}, {}, Delay(1 + 9 + 1)},
      {"wvfi and wvfs do not wait", {wvf(160), wvfi(160), wvfs(0, 0, 160)}, {}, Delay(3)},
      {"wwvf waits for the end", {wvf(160)}, {plain(opcode::wwvf)}, Delay(1 + 9 + 1)},
      // Rate 2 divides the sample clock by 2^2.
      {"a rate stretches the play", {cwvf(2 << 2 | 1), wvf(160), plain(opcode::wwvf)}, {}, Delay(2 + 39 + 1)},
      {"two channels share the samples", {cwvf(3), wvf(160), plain(opcode::wwvf)}, {}, Delay(2 + 4 + 1)},
      {"wvfs plays a register's length", {addi(1, 0, 100), wvfs(1, 1, 60), plain(opcode::wwvf)}, {},
       Delay(2 + 9 + 1)},
      {"wprf waits about the prefetch", {prf(1600), plain(opcode::wprf)}, {}, Delay(1 + 99 + 1, 0, Delay::Approximate, 0)},
      {"wtrig without the timer", {addi(1, 0, 5), wtrig(1, 1)}, {}, Delay(2, 0, Delay::AtLeast, 0)},
      {"approximate then at least", {plain(opcode::wprf), wtrig(0, 0)}, {}, Delay(2, 0, Delay::Approximate, 0)},
      {"wtrig waits for the timer",
       {addi(1, 0, 100), st(1, 26), immediateForm(opcode::addiu, 2, 0, timer), wtrig(2, 2)}, {},
       Delay(3 + (104 - 2) + 1)},
      {"a timer already run out", {addi(1, 0, -10), st(1, 26), immediateForm(opcode::addiu, 2, 0, timer), wtrig(2, 2)},
       {}, Delay(4)},
      {"a store elsewhere sets no timer",
       {addi(1, 0, 100), st(1, 27), immediateForm(opcode::addiu, 2, 0, timer), wtrig(2, 2)}, {}, Delay(4)},
      {"a timer from an unknown register", {ld(1), st(1, 26), immediateForm(opcode::addiu, 2, 0, timer), wtrig(2, 2)},
       {}, Delay(4, 0, Delay::AtLeast, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    links({"start>a", "a>b"});
    std::vector<Line> lines;
    for (const Assembler& instr : c.a) lines.emplace_back("a", instr);
    for (const Assembler& instr : c.after) lines.emplace_back("", instr);
    // The delay of a>b is recorded on arrival at an entry of "b", so the list needs this entry
    // even though it adds no cycles.
    lines.emplace_back("b", plain(kCommandEnd));
    program(lines);
    run();
    Delay expected = c.expected;
    // The table leaves the observation count out; a link passed once has a count of 1.
    expected.count = 1;
    EXPECT_EQ(link("a>b").delay, expected);
    EXPECT_EQ(link("start>a").delay, Delay(0, 0, Delay::Exact, 1));
  }
}

// "a" ends in a branch to "c" past "b": which of a>b and a>c the simulation
// reaches shows where the branch went.
TEST_F(TimingAnalysisTest, BranchesFollowKnownRegistersAndForkOnUnknownOnes) {
  enum Way { taken, fallsThrough, both };
  struct Case {
    const char* name;
    std::vector<Assembler> setup;
    int32_t command;
    int32_t reg;
    // The name matters beyond finding the label: "while_true" and "loop_end" make a branch on a
    // known R1 fork, while a brz on R0 to "if_true" is simply taken.
    std::string target;
    Way way;
  };
  // The setups leave a telling value in R1. For andi and ori, 0 | 4 is 4 and 4 & 3 is 0, so brz is
  // taken. ssr turns -2 into -1, and brgz, which accepts 0 and above, falls through. ssl writes
  // twice R2, 6, into R1, and adding -6 gives 0. With addr, the unknown R2 makes the known 5 in R1
  // unknown too.
  const std::vector<Case> cases = {
      {"brz on 0", {addi(1, 0, 0)}, opcode::brz, 1, "skip", taken},
      {"brz on 5", {addi(1, 0, 5)}, opcode::brz, 1, "skip", fallsThrough},
      {"brnz on 5", {addi(1, 0, 5)}, opcode::brnz, 1, "skip", taken},
      {"brnz on 0", {addi(1, 0, 0)}, opcode::brnz, 1, "skip", fallsThrough},
      {"brgz on 0", {addi(1, 0, 0)}, opcode::brgz, 1, "skip", taken},
      {"brgz on 1", {addi(1, 0, 1)}, opcode::brgz, 1, "skip", taken},
      {"brgz on -1", {addi(1, 0, -1)}, opcode::brgz, 1, "skip", fallsThrough},
      {"jmp", {}, opcode::jmp, -1, "skip", taken},
      {"brz on R0 is always taken", {}, opcode::brz, 0, "if_true", taken},
      {"a register from ld", {ld(1)}, opcode::brz, 1, "skip", both},
      {"a true label", {addi(1, 0, 5)}, opcode::brnz, 1, "while_true", both},
      {"an end label on a register", {addi(1, 0, 5)}, opcode::brnz, 1, "loop_end", both},
      {"unknown spreads through addr", {ld(2), addi(1, 0, 5), registerForm(opcode::addr, 1, 2)}, opcode::brz, 1,
       "skip", both},
      {"subr", {addi(1, 0, 5), addi(2, 0, 5), registerForm(opcode::subr, 1, 2)}, opcode::brz, 1, "skip", taken},
      {"xnorr without inversion", {addi(1, 0, 5), addi(2, 0, 5), registerForm(opcode::xnorr, 1, 2)}, opcode::brnz, 1,
       "skip", fallsThrough},
      {"xorr combines its registers", {addi(1, 0, 5), registerForm(opcode::xorr, 1, 1)}, opcode::brnz, 1, "skip",
       fallsThrough},
      {"andi and ori", {immediateForm(opcode::ori, 1, 0, 4), immediateForm(opcode::andi, 1, 1, 3)}, opcode::brz, 1,
       "skip", taken},
      {"ssr keeps the sign", {addi(1, 0, -2), registerForm(opcode::ssr, 1, 1)}, opcode::brgz, 1, "skip", fallsThrough},
      {"ssl doubles", {addi(2, 0, 3), registerForm(opcode::ssl, 1, 2), addi(1, 1, -6)}, opcode::brz, 1, "skip",
       taken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // Each step a path can make has a direct link. Without a>c, recordDelay would look for a way
    // round through a>b and set that link to 0, so it would wrongly appear observed.
    links({"start>a", "a>b", "a>c", "b>c", "c>end"});
    std::vector<Line> lines;
    for (const Assembler& instr : c.setup) lines.emplace_back("a", instr);
    lines.emplace_back("a", c.command == opcode::jmp ? jmp(c.target) : branch(c.command, c.reg, c.target));
    lines.emplace_back("b", plain(opcode::nop));
    lines.emplace_back("", label(c.target));
    lines.emplace_back("c", plain(opcode::nop));
    lines.emplace_back("end", plain(kCommandEnd));
    program(lines);
    run();
    // A fork observes both links, a taken branch just a>c and a branch that falls through just
    // a>b.
    EXPECT_EQ(observed("a>c"), c.way != fallsThrough);
    EXPECT_EQ(observed("a>b"), c.way != taken);
    EXPECT_TRUE(observed("c>end"));
  }
}

// The path taken at a fork starts from the state of the fork, not from what
// the path that fell through left: here a long wave still playing.
TEST_F(TimingAnalysisTest, TheTakenPathStartsFromTheStateOfTheFork) {
  links({"start>a", "a>b", "a>c", "b>d", "c>d"});
  program({
      {"a", ld(1)},
      {"a", branch(opcode::brz, 1, "taken")},
      {"b", wvf(1600)},  // 100 cycles
      {"b", jmp("out")},
      {"", label("taken")},
      {"c", plain(opcode::wwvf)},
      {"", label("out")},
      {"d", plain(kCommandEnd)},
  });
  run();
  // One cycle for ld and three for the branch, which costs three when it falls through as well.
  EXPECT_EQ(link("a>b").delay.min, 1 + 3);
  EXPECT_EQ(link("b>d").delay.min, 2);
  // No wave is playing in the state saved at the fork, so wwvf costs its own cycle. Had the wave
  // from "b" leaked in, 98 of its 100 cycles would remain after wvf and jmp, and the delay would
  // be 99.
  EXPECT_EQ(link("c>d").delay, Delay(1, 0, Delay::Exact, 1));
}

// "a" forks; the path that falls through loops in "b" forever. With a play in
// the loop its branch is not charged to the budget: the step limit ends the
// analysis before the taken path ran, keeping what was recorded. Without a play
// the branch's budget ends the loop and the taken path runs.
TEST_F(TimingAnalysisTest, AnEndlessPathEndsAtTheStepLimitKeepingItsDelays) {
  for (const bool plays : {true, false}) {
    SCOPED_TRACE(plays ? "playing loop" : "silent loop");
    reset();
    links({"start>a", "a>b", "a>c", "b>c", "c>end"});
    program({
        {"a", ld(1)},
        {"a", branch(opcode::brz, 1, "taken")},
        {"", label("loop")},
        {"b", plays ? wvf(32) : plain(opcode::nop)},
        {"b", jmp("loop")},
        {"", label("taken")},
        {"c", plain(opcode::nop)},
        {"end", plain(kCommandEnd)},
    });
    if (plays) {
      VORLIX_EXPECT_THROW_TEXT(run(), TimingAnalysisException, "Ops! Sorry, your simulation didn't reach an end");
    } else {
      run();
    }
    // Later rounds stay inside "b" and do not come from "a" again, so the count remains 1 however
    // long the loop runs.
    EXPECT_EQ(link("a>b").delay, Delay(4, 0, Delay::Exact, 1));
    EXPECT_EQ(observed("a>c"), !plays);
    // A path whose branch runs out of budget stops at that branch; it does not drop through to the
    // entry below.
    EXPECT_FALSE(observed("b>c"));
  }
}

// A loop over two elements: the back link's fifth observation ends the path.
TEST_F(TimingAnalysisTest, ALoopEndsAtTheFifthObservationOfItsLinks) {
  links({"start>a", "a>b", "b>c", "c>b", "c>end"});
  program({
      {"a", addi(1, 0, 0)},
      {"", label("top")},
      {"b", plain(opcode::nop)},
      {"c", branch(opcode::brz, 1, "top")},
      {"end", plain(kCommandEnd)},
  });
  run();
  // R1 is 0, so brz goes back each time. The links are observed in turn, b>c first, so b>c reaches
  // five while c>b stands at four; merge then returns false and the path ends before the branch
  // runs again.
  EXPECT_EQ(link("b>c").delay, Delay(1, 0, Delay::Exact, 5));
  EXPECT_EQ(link("c>b").delay, Delay(3, 0, Delay::Exact, 4));
  EXPECT_FALSE(observed("c>end"));
}

// The faulty instruction belongs to "a", so start>a is recorded before the exception and must
// survive it. Register, flag and channel failures are reported as the instruction's text,
// beginning with a tab.
TEST_F(TimingAnalysisTest, FailuresNameTheInstruction) {
  struct Case {
    const char* name;
    std::vector<Assembler> a;
    std::string message;
  };
  // An absent register is left out of the text, so the message shows two operands instead of
  // three.
  Assembler noTarget = addi(1, 0, 1);
  noTarget.dstReg = -1;
  // R17 lies above this device's register count. The cwvf without channels passes by itself; the
  // wvf that follows is the one that fails and is named.
  const std::vector<Case> cases = {
      {"a missing label", {jmp("x")}, "label 'x' not found"},
      {"a register above the count", {addi(17, 0, 1)}, "\taddi R17, R0, 1"},
      {"a missing register", {noTarget}, "\taddi R0, 1"},
      {"a missing prefetch register", {make(opcode::prf, -1, 0, -1, {16})}, "\tprf R0, 16"},
      {"a wvfs flag other than 0 or 1", {wvfs(2, 1, 5)}, "\twvfs 2, R1, 5"},
      {"a play without channels", {cwvf(4), wvf(160)}, "\twvf R0, R0, 160"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    links({"start>a", "a>end"});
    std::vector<Line> lines;
    for (const Assembler& instr : c.a) lines.emplace_back("a", instr);
    lines.emplace_back("end", plain(kCommandEnd));
    program(lines);
    VORLIX_EXPECT_THROW_TEXT(run(), TimingAnalysisException, c.message);
    EXPECT_TRUE(observed("start>a"));
  }
}

}  // namespace
}  // namespace vorlix::compiler
