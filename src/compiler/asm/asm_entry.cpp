/*
 * Builds and prints the records of the asm list and links their scheduling nodes. Each new entry
 * draws an asm id from the per-thread counter, and makeNode copies that id into a node, so the
 * entry has to exist first. Nodes are then joined into a tree through body, next and branches, and
 * PlayConfig packs its settings into one 32-bit word.
 */
#include "compiler/asm/asm_entry.h"

#include <iomanip>
#include <sstream>

#include "compiler/asm/opcode_table.h"
#include "compiler/frame/compiler_thread_state.h"

namespace vorlix::compiler {

std::string Assembler::str() const {
  if (command == kCommandLabel) {
    return label + ":";
  }
  std::ostringstream text;
  text << '\t' << opcodeName(command);
  for (uint32_t value : values) {
    text << ' ' << value << ',';
  }
  // Absent registers are -1, so the test lets R0 through.
  for (int32_t reg : {dstReg, lhsReg, srcReg}) {
    if (reg >= 0) {
      text << " R" << reg << ',';
    }
  }
  for (int32_t immediate : immediates) {
    text << ' ' << immediate << ',';
  }
  if (!label.empty()) {
    text << ' ' << label;
  }
  std::string line = text.str();
  // Each operand brings its own comma and the last one is dropped here. A branch target has none,
  // so "brz R0, start" stays as it is.
  if (!line.empty() && line.back() == ',') {
    line.pop_back();
  }
  if (comment.empty()) {
    return line;
  }
  std::ostringstream commented;
  // The tab counts as one character of the 25. A longer line is not cut; the comment then follows
  // it directly.
  commented << std::left << std::setw(25) << line << "// " << comment;
  return commented.str();
}

Assembler makeInstruction(int32_t command) {
  Assembler instruction;
  instruction.command = command;
  return instruction;
}

// Copies keep the id, since only these two constructors advance the counter.
AsmEntry::AsmEntry(const Assembler& instruction, int32_t line_, bool fixed_)
    : asmId(compilerThreadState().asmIdCounter++), line(line_), instr(instruction), fixed(fixed_) {}

AsmEntry::AsmEntry(int32_t line_) : asmId(compilerThreadState().asmIdCounter++), line(line_) {}

// Combined values such as 24 = 8 | 16 match no case and give "unknown".
std::string nodeTypeName(NodeType type) {
  switch (type) {
    case NodeType::load:
      return "load";
    case NodeType::play:
      return "play";
    case NodeType::branch:
      return "branch";
    case NodeType::loop:
      return "loop";
    case NodeType::setvar:
      return "setvar";
    case NodeType::rate:
      return "rate";
    case NodeType::lock:
      return "lock";
    case NodeType::unlock:
      return "unlock";
    case NodeType::syncFiorel:
      return "sync_fiorel";
    case NodeType::table:
      return "table";
    case NodeType::wtrig:
      return "wtrig";
    case NodeType::dummyplay:
      return "dummyplay";
    case NodeType::setprecomp:
      return "setprecomp";
    case NodeType::syncBrastow:
      return "sync_brastow";
    case NodeType::plainload:
      return "plainload";
  }
  return "unknown";
}

uint32_t PlayConfig::word(int32_t defaultRate) const {
  const int32_t effectiveRate = rate >= 0 ? rate : defaultRate;
  const bool special = noWave || holdFlag;
  // A play without a wave or with hold has 1 in the low bits instead of its mask; bit 23 marks it.
  uint32_t word = special ? 1U : static_cast<uint32_t>(channelMask) & 3U;
  if (effectiveRate >= 0) {
    word |= (static_cast<uint32_t>(effectiveRate) & 0xfU) << 2;
  }
  // Hold replaces the play field. Each field is masked before its shift, so an oversized value
  // cannot spill into its neighbour.
  word |= (holdFlag ? 636U : static_cast<uint32_t>(playField) & 0x3fffU) << 6;
  if (maskInWord) {
    word |= (static_cast<uint32_t>(channelMask) & 3U) << 20;
  }
  // Set when neither the play nor the caller gives a rate; rate 0 counts as given.
  if (effectiveRate < 0) {
    word |= 1U << 22;
  }
  if (special) {
    word |= 1U << 23;
  }
  word |= (static_cast<uint32_t>(markerBits) & 0xfU) << 24;
  word |= (static_cast<uint32_t>(highBits) & 3U) << 28;
  word |= (static_cast<uint32_t>(topBits) & 3U) << 30;
  return word;
}

// Returns null for null. The chain must not be circular, or the walk would not end.
std::shared_ptr<Node> lastOfSequence(std::shared_ptr<Node> node) {
  while (node && node->next) {
    node = node->next;
  }
  return node;
}

void Node::appendChild(const std::shared_ptr<Node>& parent, const std::shared_ptr<Node>& child) {
  if (!parent || !child) {
    return;
  }
  // Children of a branch are alternatives; those of other nodes run in sequence.
  if (parent->type == NodeType::branch) {
    parent->branches.push_back(child);
  } else if (!parent->body) {
    parent->body = child;
  } else {
    lastOfSequence(parent->body)->next = child;
  }
}

void Node::appendAnchoredChild(const std::shared_ptr<Node>& parent, const std::shared_ptr<Node>& child) {
  if (!parent || !child) {
    return;
  }
  std::shared_ptr<Node> previous;
  if (parent->type == NodeType::branch) {
    previous = parent->branches.empty() ? nullptr : parent->branches.back();
  } else {
    previous = lastOfSequence(parent->body);
  }
  // Must precede the append, after which the child would be its own predecessor.
  child->asmId = previous ? previous->asmId : parent->asmId;
  appendChild(parent, child);
}

// Does not attach the node; the caller stores it in the entry.
std::shared_ptr<Node> makeNode(NodeType type, const AsmEntry& entry) {
  auto node = std::make_shared<Node>();
  node->type = type;
  node->asmId = entry.asmId;
  return node;
}

}  // namespace vorlix::compiler
