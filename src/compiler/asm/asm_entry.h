// The records of the compiler's working asm list: Assembler (one instruction) and
// AsmEntry (one list element with its source line, scheduling node and timing
// element). Used by the compiling thread only; the asm id counter is per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiler/asm/node.h"
#include "foundation/large_storage.h"

namespace vorlix::compiler {

// Pseudo command words; every other word is a machine opcode.
inline constexpr int32_t kCommandNone = -1;  // placeholder or removed entry
inline constexpr int32_t kCommandEnd = 0;
inline constexpr int32_t kCommandNop = 1;
inline constexpr int32_t kCommandLabel = 2;
inline constexpr int32_t kCommandMessage = 3;

// One instruction. Registers are -1 when absent; R0 always reads zero.
struct Assembler {
  // The four words first, together: a list of 100,000s of entries is walked by
  // every pass, and padding between them would cost every entry.
  int32_t command = kCommandNone;  // opcode word or pseudo word
  int32_t srcReg = -1;             // read by immediate forms, branches, st, cwvfr
  int32_t dstReg = -1;             // written by immediate forms and ld
  int32_t lhsReg = -1;             // read and written by register forms
  std::vector<uint32_t> values;    // leading plain operands (the flag of wvfs)
  std::vector<int32_t> immediates;
  std::string label;    // label name, branch target, or message text behind "e"/"i"
  std::string comment;  // shown in listings

  // The listing line: a label as its name and ":"; anything else as a tab, the
  // mnemonic and the operands (values, then dstReg, lhsReg, srcReg as "R<n>",
  // immediates, label) separated by ", "; a comment follows at column 25 after
  // "// ". Never throws beyond allocation.
  std::string str() const;
};

// An instruction record with the command word and nothing else.
Assembler makeInstruction(int32_t command);

struct AsmEntry {
  // An instruction at a line; takes the next asm id of the thread.
  AsmEntry(const Assembler& instruction, int32_t line, bool fixed);
  // The empty entry (command -1) at a line; takes the next asm id.
  explicit AsmEntry(int32_t line);

  // Ordered so that no padding falls between the fields.
  int32_t asmId;
  int32_t line;
  Assembler instr;
  std::shared_ptr<Node> node;  // scheduling node of a placeholder entry
  int32_t elementId = -1;      // timing element, -1 when none
  bool fixed = false;          // the optimiser leaves it in place
};

// The working list; long lists live in storage of their own backed by huge pages
// (a compile builds and rebuilds lists of hundreds of megabytes).
using AsmList = std::vector<AsmEntry, LargeStorageAllocator<AsmEntry>>;

}  // namespace vorlix::compiler
