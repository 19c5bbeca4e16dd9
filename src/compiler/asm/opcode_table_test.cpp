/*
 * Checks the opcode table in both directions and its classifications by sample. The first test
 * walks the whole map, so it covers new mnemonics, but its expected size must be raised with them.
 * The other two use fixed cases, including words outside the table.
 */
#include "compiler/asm/opcode_table.h"

#include <gtest/gtest.h>

namespace vorlix::compiler {
namespace {

// Every mnemonic names its own word, except wwvfq, which shares wprf's word and
// sorts after it: a word typed twice would print under the wrong name.
TEST(OpcodeTable, EveryMnemonicNamesItsWord) {
  EXPECT_EQ(opcodeTable.size(), 41U);
  for (const auto& [mnemonic, word] : opcodeTable) {
    EXPECT_EQ(opcodeName(word), mnemonic == "wwvfq" ? "wprf" : mnemonic) << mnemonic;
  }
}

// The pseudo words 0 and 1 have names, while their neighbours 2, 3 and -1 must give an empty
// string.
TEST(OpcodeTable, NamesOfSpecialWords) {
  const std::pair<int32_t, const char*> cases[] = {
      {opcode::wprf, "wprf"}, {0, "end"}, {1, "nop"}, {2, ""}, {3, ""}, {-1, ""}, {opcode::ssl, "ssl"},
  };
  for (const auto& [word, name] : cases) {
    EXPECT_EQ(opcodeName(word), name) << word;
  }
}

TEST(OpcodeTable, FormatCyclesAndRegisterUsage) {
  struct Case {
    int32_t word;
    int format;
    int cycles;
    int usage;
  };
  // 0x60000008 is one past xorr: it shares the upper bits of the register forms yet must read as
  // unknown, because lookup compares whole words.
  const Case cases[] = {
      {opcode::wvfs, 3, 1, 1},
      {opcode::ld, 1, 1, 2},
      {opcode::word(0x60000008U), 0, 0, 0},
      {opcode::jmp, 4, 1, 0},
      {opcode::brz, 4, 3, 1},
      {opcode::brgz, 4, 3, 1},
      {opcode::end, 0, 0, 0},
      {opcode::nop, 3, 1, 0},
      {opcode::ssl, 3, 1, 7},
      {opcode::addiu, 3, 1, 3},
      {opcode::st, 4, 1, 1},
      {opcode::wwvfq, 4, 1, 0},
      {opcode::cwvfr, 4, 1, 1},
      {opcode::wtrig, 3, 1, 1},
      {opcode::xorr, 3, 1, 7},
      {2, 0, 0, 0},
      {3, 0, 0, 0},
      {-1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Unknown words have no name, so the number identifies the failing case.
    SCOPED_TRACE(opcodeName(c.word) + " " + std::to_string(c.word));
    EXPECT_EQ(opcodeFormat(c.word), c.format);
    EXPECT_EQ(opcodeCycles(c.word), c.cycles);
    EXPECT_EQ(opcodeRegisterUsage(c.word), c.usage);
  }
}

}  // namespace
}  // namespace vorlix::compiler
