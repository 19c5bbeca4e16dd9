// The sequencer's instruction vocabulary: the mnemonics with their opcode words
// and four classifications of a command word (mnemonic, machine-word format,
// sequencer cycles, registers read and written). Every later stage of the
// compiler shares it. The table is built once when the library is loaded and is
// read-only afterwards; the functions are pure. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vorlix::compiler {

// Opcode words by mnemonic. Two mnemonics share a word (wprf and wwvfq); end and
// nop carry the pseudo words 0 and 1.
namespace opcode {

constexpr int32_t word(uint32_t bits) { return static_cast<int32_t>(bits); }

inline constexpr int32_t prf = word(0x10000000U);
inline constexpr int32_t wprf = word(0xf0000000U);
inline constexpr int32_t wvf = word(0x20000000U);
inline constexpr int32_t wvfi = word(0x30000000U);
inline constexpr int32_t wvfs = word(0x30000001U);
inline constexpr int32_t wvfe = word(0xfa000000U);
inline constexpr int32_t wvfei = word(0xfb000000U);
inline constexpr int32_t wvfet = word(0xfc000000U);
inline constexpr int32_t wwvf = word(0xf1000000U);
inline constexpr int32_t cwvf = word(0xf2000000U);
inline constexpr int32_t cwvfr = word(0xf9000000U);
inline constexpr int32_t brz = word(0xf3000000U);
inline constexpr int32_t brnz = word(0xf4000000U);
inline constexpr int32_t brgz = word(0xf5000000U);
inline constexpr int32_t addi = word(0x40000000U);
inline constexpr int32_t addiu = word(0x50000000U);
inline constexpr int32_t addr = word(0x60000000U);
inline constexpr int32_t subr = word(0x60000001U);
inline constexpr int32_t andi = word(0x70000000U);
inline constexpr int32_t andiu = word(0x80000000U);
inline constexpr int32_t andr = word(0x60000002U);
inline constexpr int32_t ori = word(0x90000000U);
inline constexpr int32_t oriu = word(0xa0000000U);
inline constexpr int32_t orr = word(0x60000003U);
inline constexpr int32_t xnori = word(0xb0000000U);
inline constexpr int32_t xnoriu = word(0xc0000000U);
inline constexpr int32_t xnorr = word(0x60000004U);
inline constexpr int32_t ssl = word(0x60000005U);
inline constexpr int32_t ssr = word(0x60000006U);
inline constexpr int32_t xorr = word(0x60000007U);
inline constexpr int32_t ld = word(0xd0000000U);
inline constexpr int32_t st = word(0xf6000000U);
inline constexpr int32_t wtrig = word(0xe0000000U);
inline constexpr int32_t wtrigi = word(0xfd000000U);
inline constexpr int32_t jmp = word(0xfe000000U);
inline constexpr int32_t trap = word(0xf7000000U);
inline constexpr int32_t irpt = word(0xf8000000U);
inline constexpr int32_t end = 0;
inline constexpr int32_t nop = 1;
inline constexpr int32_t wwvfq = word(0xf0000000U);
inline constexpr int32_t sync = word(0xff000000U);

}  // namespace opcode

// Mnemonic to opcode word, ordered by the mnemonic; 41 entries.
extern const std::map<std::string, int32_t> opcodeTable;

// The table's initial content (what opcodeTable is built from).
std::map<std::string, int32_t> initOpcodeTable();

// The first mnemonic in text order whose word is `word` ("wprf" for 0xf0000000);
// empty for a word outside the table (2, 3, -1 among them).
std::string opcodeName(int32_t word);

// The machine-word format of the word: 0 (end and every word outside the table),
// 1 (ld), 3 (register and immediate forms, nop) or 4 (control and queue words).
int opcodeFormat(int32_t word);

// Sequencer cycles of one instruction: 3 for the conditional branches, 0 for end
// and every word outside the table, 1 for the rest.
int opcodeCycles(int32_t word);

// Which register fields of an Assembler record the instruction uses: 0 none;
// 1 srcReg and lhsReg read; 2 dstReg written; 3 srcReg read and dstReg written;
// 7 srcReg read and lhsReg read and written. Bit 0 means srcReg is read, bit 1
// that a register is written, bit 2 that the written register is lhsReg.
int opcodeRegisterUsage(int32_t word);

}  // namespace vorlix::compiler
