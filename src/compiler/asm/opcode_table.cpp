/*
 * Keeps the opcode vocabulary in one constant array of rows and answers the lookups from it. The
 * mnemonic map is filled from the rows and serves opcodeName, while format, cycles and register
 * usage go through infoOf, which scans the rows directly. A new instruction therefore needs a
 * single new row and a larger array size.
 */
#include "compiler/asm/opcode_table.h"

#include <array>

namespace vorlix::compiler {
namespace {

// One row per mnemonic, not per word: wprf and wwvfq repeat a word, so their classifications must
// stay equal.
struct OpcodeInfo {
  const char* mnemonic;
  int32_t word;
  int format;
  int cycles;
  int usage;
};

// In the order the table is filled; the classifications are looked up by word.
constexpr std::array<OpcodeInfo, 41> kOpcodes = {{
    {"prf", opcode::prf, 3, 1, 1},       {"wprf", opcode::wprf, 4, 1, 0},     {"wvf", opcode::wvf, 3, 1, 1},
    {"wvfi", opcode::wvfi, 3, 1, 1},     {"wvfs", opcode::wvfs, 3, 1, 1},     {"wvfe", opcode::wvfe, 4, 1, 1},
    {"wvfei", opcode::wvfei, 4, 1, 1},   {"wvfet", opcode::wvfet, 4, 1, 1},   {"wwvf", opcode::wwvf, 4, 1, 0},
    {"cwvf", opcode::cwvf, 4, 1, 0},     {"cwvfr", opcode::cwvfr, 4, 1, 1},   {"brz", opcode::brz, 4, 3, 1},
    {"brnz", opcode::brnz, 4, 3, 1},     {"brgz", opcode::brgz, 4, 3, 1},     {"addi", opcode::addi, 3, 1, 3},
    {"addiu", opcode::addiu, 3, 1, 3},   {"addr", opcode::addr, 3, 1, 7},     {"subr", opcode::subr, 3, 1, 7},
    {"andi", opcode::andi, 3, 1, 3},     {"andiu", opcode::andiu, 3, 1, 3},   {"andr", opcode::andr, 3, 1, 7},
    {"ori", opcode::ori, 3, 1, 3},       {"oriu", opcode::oriu, 3, 1, 3},     {"orr", opcode::orr, 3, 1, 7},
    {"xnori", opcode::xnori, 3, 1, 3},   {"xnoriu", opcode::xnoriu, 3, 1, 3}, {"xnorr", opcode::xnorr, 3, 1, 7},
    {"ssl", opcode::ssl, 3, 1, 7},       {"ssr", opcode::ssr, 3, 1, 7},       {"xorr", opcode::xorr, 3, 1, 7},
    {"ld", opcode::ld, 1, 1, 2},         {"st", opcode::st, 4, 1, 1},         {"wtrig", opcode::wtrig, 3, 1, 1},
    {"wtrigi", opcode::wtrigi, 4, 1, 0}, {"jmp", opcode::jmp, 4, 1, 0},       {"trap", opcode::trap, 4, 1, 0},
    {"irpt", opcode::irpt, 4, 1, 0},     {"end", opcode::end, 0, 0, 0},       {"nop", opcode::nop, 3, 1, 0},
    {"wwvfq", opcode::wwvfq, 4, 1, 0},   {"sync", opcode::sync, 4, 1, 0},
}};

// The row of a word; words outside the table read as format 0, 0 cycles, usage 0.
const OpcodeInfo& infoOf(int32_t word) {
  // Static because infoOf returns a reference that must outlive the call.
  static constexpr OpcodeInfo kOutside{"", 0, 0, 0, 0};
  // The first match wins, so 0xf0000000 yields the wprf row.
  for (const OpcodeInfo& info : kOpcodes) {
    if (info.word == word) {
      return info;
    }
  }
  return kOutside;
}

}  // namespace

std::map<std::string, int32_t> initOpcodeTable() {
  std::map<std::string, int32_t> table;
  for (const OpcodeInfo& info : kOpcodes) {
    // emplace keeps the first of two equal mnemonics, so a repeated one would leave the map
    // smaller than the array.
    table.emplace(info.mnemonic, info.word);
  }
  return table;
}

// Filled during dynamic initialization: static initializers in other source files must not rely on
// it or on opcodeName, whereas the classifications read only constants.
const std::map<std::string, int32_t> opcodeTable = initOpcodeTable();

std::string opcodeName(int32_t word) {
  for (const auto& [mnemonic, tableWord] : opcodeTable) {
    if (tableWord == word) {
      return mnemonic;
    }
  }
  return {};
}

// The row of end also holds 0, so this result cannot tell end from an unknown word; opcodeName
// can.
int opcodeFormat(int32_t word) { return infoOf(word).format; }

int opcodeCycles(int32_t word) { return infoOf(word).cycles; }

int opcodeRegisterUsage(int32_t word) { return infoOf(word).usage; }

}  // namespace vorlix::compiler
