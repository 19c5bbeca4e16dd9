// The records of the compiler's working asm list: Assembler (one instruction),
// AsmEntry (one list element with its source line, scheduling node and timing
// element) and the carrier side of the scheduling Node. Used by the compiling
// thread only; the asm id counter is per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorlix::compiler {

// Pseudo command words; every other word is a machine opcode.
inline constexpr int32_t kCommandNone = -1;  // placeholder or removed entry
inline constexpr int32_t kCommandEnd = 0;
inline constexpr int32_t kCommandNop = 1;
inline constexpr int32_t kCommandLabel = 2;
inline constexpr int32_t kCommandMessage = 3;

struct Assembler {
  int32_t command = kCommandNone;
  std::vector<uint32_t> values;  // leading plain operands
  int32_t srcReg = -1;
  int32_t dstReg = -1;
  int32_t lhsReg = -1;
  std::vector<int32_t> immediates;
  std::string label;    // label name, branch target or message text
  std::string comment;  // shown in listings

  // The listing text of the instruction.
  std::string str() const;
};

// One bit per kind of scheduling node.
enum class NodeType : int32_t {
  load = 1,
  play = 2,
  branch = 4,
  loop = 8,
  setvar = 16,
  rate = 32,
  lock = 64,
  unlock = 128,
  syncFiorel = 256,
  table = 512,
  wtrig = 1024,
  dummyplay = 2048,
  setprecomp = 4096,
  syncBrastow = 8192,
  plainload = 16384,
};

// A node of the scheduling tree, anchored to the asm entry that carries it.
struct Node : std::enable_shared_from_this<Node> {
  int32_t asmId = 0;
  NodeType type = NodeType::load;
};

struct AsmEntry {
  // An instruction at a line; takes the next asm id of the thread.
  AsmEntry(const Assembler& instruction, int32_t line, bool fixed);
  // The empty entry (command -1) at a line; takes the next asm id.
  explicit AsmEntry(int32_t line);

  int32_t asmId;
  Assembler instr;
  int32_t line;
  std::shared_ptr<Node> node;  // scheduling node of a placeholder entry
  bool fixed = false;          // the optimiser leaves it in place
  int32_t elementId = -1;      // timing element, -1 when none
};

using AsmList = std::vector<AsmEntry>;

// A node of the type anchored to the entry (its asm id); the caller stores it in
// the entry.
std::shared_ptr<Node> makeNode(NodeType type, const AsmEntry& entry);

}  // namespace vorlix::compiler
