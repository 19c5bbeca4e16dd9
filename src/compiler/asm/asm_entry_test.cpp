/*
 * Tests the entry and node records on their own: the numbering of asm ids, the default field
 * values, the packed play word and the listing text. The id test sets the counter of its thread to
 * zero first, because the expected ids are absolute and other tests on the same thread also
 * advance it.
 */
#include "compiler/asm/asm_entry.h"

#include <gtest/gtest.h>

#include <thread>

#include "compiler/asm/opcode_table.h"
#include "compiler/frame/compiler_thread_state.h"

namespace vorlix::compiler {
namespace {

TEST(AsmEntry, IdsCountPerThreadAndCopiesKeepThem) {
  compilerThreadState().asmIdCounter = 0;
  const AsmEntry first(makeInstruction(opcode::addi), 3, true);
  AsmEntry placeholder(7);
  placeholder.node = makeNode(NodeType::play, placeholder);
  EXPECT_EQ(first.asmId, 0);
  EXPECT_TRUE(first.fixed);
  EXPECT_EQ(placeholder.asmId, 1);
  EXPECT_EQ(placeholder.node->asmId, 1);

  // A copy takes no new id and shares the scheduling node instead of cloning it.
  const AsmEntry copy = placeholder;
  EXPECT_EQ(copy.asmId, 1);
  EXPECT_EQ(copy.node, placeholder.node);
  // Two constructions, two ids: neither makeNode nor the copy drew one.
  EXPECT_EQ(compilerThreadState().asmIdCounter, 2);

  // Another thread numbers from its own counter.
  int32_t otherId = -1;
  // The join comes before the read of otherId, which the thread writes through a reference.
  std::thread([&otherId] { otherId = AsmEntry(1).asmId; }).join();
  EXPECT_EQ(otherId, 0);
  // The other thread's entry did not move this counter, so the next id here is 2.
  EXPECT_EQ(AsmEntry(1).asmId, 2);
}

TEST(AsmEntry, EmptyEntryHoldsNoInstruction) {
  const AsmEntry empty(12);
  EXPECT_EQ(empty.instr.command, kCommandNone);
  EXPECT_EQ(empty.instr.srcReg, -1);
  EXPECT_EQ(empty.instr.dstReg, -1);
  EXPECT_EQ(empty.instr.lhsReg, -1);
  EXPECT_EQ(empty.line, 12);
  EXPECT_FALSE(empty.node);
  EXPECT_FALSE(empty.fixed);
  EXPECT_EQ(empty.elementId, -1);
}

TEST(Node, StartsWithTheCarrierDefaults) {
  const AsmEntry entry(0);
  const std::shared_ptr<Node> node = makeNode(NodeType::table, entry);
  EXPECT_EQ(node->type, NodeType::table);
  EXPECT_EQ(node->playConfig.channelMask, -1);
  EXPECT_EQ(node->param1, -1);
  // The exception among the parameters: it starts at 0, the others at -1.
  EXPECT_EQ(node->param2, 0);
  EXPECT_EQ(node->param3, -1);
  EXPECT_EQ(node->param4, -1);
  EXPECT_EQ(node->rate, -1);
  EXPECT_FALSE(node->waveform);
  EXPECT_FALSE(node->next);
  EXPECT_TRUE(node->branches.empty());
  // Works because makeNode creates the node through make_shared; a node on the stack would throw
  // here.
  EXPECT_EQ(node->shared_from_this(), node);
}

TEST(Node, TypeNames) {
  // Pins the numeric value of each type along with its name. The types are single bits, and 24
  // combines loop and setvar, so it has no name.
  const std::pair<int32_t, const char*> cases[] = {
      {1, "load"},          {2, "play"},
      {4, "branch"},        {8, "loop"},
      {16, "setvar"},       {32, "rate"},
      {64, "lock"},         {128, "unlock"},
      {256, "sync_fiorel"}, {512, "table"},
      {1024, "wtrig"},      {2048, "dummyplay"},
      {4096, "setprecomp"}, {8192, "sync_brastow"},
      {16384, "plainload"}, {24, "unknown"},
      {0, "unknown"},
  };
  for (const auto& [type, name] : cases) {
    EXPECT_EQ(nodeTypeName(static_cast<NodeType>(type)), name) << type;
  }
}

TEST(PlayConfig, PacksThePlayWord) {
  struct Case {
    const char* name;
    PlayConfig config;
    int32_t defaultRate;
    uint32_t word;
  };
  const auto config = [](int32_t mask, int32_t rate, int32_t field) {
    PlayConfig c;
    c.channelMask = mask;
    c.rate = rate;
    c.playField = field;
    return c;
  };
  // The play field of 5 must vanish from the expected word, because hold puts 636 in its place.
  PlayConfig held = config(1, -1, 5);
  held.markerBits = 6;
  held.highBits = 1;
  held.holdFlag = true;
  // No rate of its own, so the default of 4 from the table applies. Mask 3 appears twice, in the
  // low bits and at bit 20.
  PlayConfig masked = config(3, -1, 0x3fff);
  masked.maskInWord = true;
  // Mask 2 must not reach the low bits, which read 1 when there is no wave.
  PlayConfig noWave = config(2, 1, 0);
  noWave.noWave = true;
  // Mask, rate and field are all 0, so just the top bits remain. Rate 0 is a real rate and leaves
  // bit 22 clear.
  PlayConfig top = config(0, 0, 0);
  top.topBits = 3;
  top.pairFlag = true;
  const Case cases[] = {
      {"plain", config(3, 2, 100), -1, 0x190b},
      {"no rate, no default", config(1, -1, 0), -1, 1U | 1U << 22},
      {"default rate", config(1, -1, 0), 3, 1U | 3U << 2},
      {"hold", held, -1, 1U | 636U << 6 | 1U << 22 | 1U << 23 | 6U << 24 | 1U << 28},
      {"mask in word", masked, 4, 3U | 4U << 2 | 0x3fffU << 6 | 3U << 20},
      {"no wave", noWave, -1, 1U | 1U << 2 | 1U << 23},
      {"top bits, pair flag not packed", top, -1, 3U << 30},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.config.word(c.defaultRate), c.word) << c.name;
  }
}

TEST(Assembler, ListingLines) {
  const auto record = [](int32_t command) { return makeInstruction(command); };
  Assembler label = record(kCommandLabel);
  label.label = "start";
  // A label line ends at its colon, so this text must not appear.
  label.comment = "ignored";
  Assembler addi = record(opcode::addi);
  addi.dstReg = 1;
  addi.srcReg = 0;
  addi.immediates = {5};
  Assembler wvfs = record(opcode::wvfs);
  wvfs.values = {1};
  wvfs.srcReg = 2;
  wvfs.immediates = {-3};
  Assembler branch = record(opcode::brz);
  // Register 0 has to be printed, as it differs from the absent -1.
  branch.srcReg = 0;
  branch.label = "start";
  Assembler registers = record(opcode::xnorr);
  registers.lhsReg = 5;
  registers.srcReg = 7;
  Assembler commented = addi;
  commented.comment = "3: var a = 5;";
  // The last row shows the padding: the tab and "addi R1, R0, 5" make 15 characters, so 10 spaces
  // follow to reach 25. The empty command has no mnemonic and leaves just the tab.
  const std::pair<Assembler, const char*> cases[] = {
      {label, "start:"},
      {addi, "\taddi R1, R0, 5"},
      {wvfs, "\twvfs 1, R2, -3"},
      {branch, "\tbrz R0, start"},
      {registers, "\txnorr R5, R7"},
      {record(opcode::wwvf), "\twwvf"},
      {record(kCommandNone), "\t"},
      {commented, "\taddi R1, R0, 5          // 3: var a = 5;"},
  };
  for (const auto& [instruction, text] : cases) {
    EXPECT_EQ(instruction.str(), text);
  }
}

}  // namespace
}  // namespace vorlix::compiler
