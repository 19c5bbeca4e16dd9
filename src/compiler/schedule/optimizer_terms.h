// The terms the optimiser's passes share about one entry of the working list:
// live, jump, unconditional jump, and which registers an entry reads and writes
// (by the opcode's register usage, and for a scheduling placeholder the
// registers its node hands to the code the scheduler puts in its place). Pure
// functions, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "compiler/asm/asm_entry.h"
#include "compiler/asm/opcode_table.h"

namespace vorlix::compiler::optimizer {

// Neither removed nor a label.
inline bool isLive(const AsmEntry& entry) {
  return entry.instr.command != kCommandNone && entry.instr.command != kCommandLabel;
}

inline bool isJump(int32_t command) {
  return command == opcode::jmp || command == opcode::brz || command == opcode::brnz || command == opcode::brgz;
}

inline bool isJump(const AsmEntry& entry) { return isJump(entry.instr.command); }

// jmp, or brz on R0, which always reads zero.
inline bool isUnconditionalJump(const AsmEntry& entry) {
  return entry.instr.command == opcode::jmp || (entry.instr.command == opcode::brz && entry.instr.srcReg == 0);
}

// The fields of a node that name a register read by the code standing for it:
// the offset register of an indexed play, table or load and the length register
// of a play whose length is a variable. A field holding 0 or less names no
// register. Null where the node's type has no such field; the first is null
// only when both are.
inline std::array<int32_t*, 2> registerFieldsOf(Node& node) {
  switch (node.type) {
    case NodeType::play:
      return {&node.param1, &node.param3};
    case NodeType::table:
    case NodeType::load:
    case NodeType::plainload:
      return {&node.param1, nullptr};
    default:
      return {nullptr, nullptr};
  }
}

// The register fields of a placeholder entry's node; null for any other entry.
inline std::array<int32_t*, 2> nodeRegisterFields(const AsmEntry& entry) {
  if (!entry.node || entry.instr.command != kCommandNone) {
    return {nullptr, nullptr};
  }
  return registerFieldsOf(*entry.node);
}

inline bool nodeReads(const AsmEntry& entry, int32_t reg) {
  if (reg <= 0) {
    return false;
  }
  for (const int32_t* field : nodeRegisterFields(entry)) {
    if (field != nullptr && *field == reg) {
      return true;
    }
  }
  return false;
}

// Calls use(reg) for each register the fields name.
template <typename Use>
void forEachNamedRegister(const std::array<int32_t*, 2>& fields, Use&& use) {
  for (const int32_t* field : fields) {
    if (field != nullptr && *field > 0) {
      use(*field);
    }
  }
}

// Calls use(reg) for each register the entry's node reads.
template <typename Use>
void forEachNodeRead(const AsmEntry& entry, Use&& use) {
  forEachNamedRegister(nodeRegisterFields(entry), use);
}

// Which entries of a list have a node with register fields, read once. The
// register passes walk a list many times, and the nodes lie scattered over the
// heap: reading every placeholder's node on every walk costs a cache miss per
// placeholder and walk once the list outgrows the caches. Whether an entry is a
// placeholder (its command word) is still read from the entry, so removing
// entries keeps the index right; inserting, moving or re-noding entries does
// not, and a list of another length is read in full. Default-constructed, it
// knows nothing and every node is read.
class NodeFieldIndex {
 public:
  NodeFieldIndex() = default;
  explicit NodeFieldIndex(const AsmList& list) : hasFields_(list.size(), 0) {
    for (size_t p = 0; p < list.size(); ++p) {
      hasFields_[p] = list[p].node && registerFieldsOf(*list[p].node)[0] != nullptr;
    }
  }

  // nodeRegisterFields(list[p]), without reading a node that has none.
  std::array<int32_t*, 2> fields(const AsmList& list, size_t p) const {
    if (hasFields_.size() == list.size() && !hasFields_[p]) {
      return {nullptr, nullptr};
    }
    return nodeRegisterFields(list[p]);
  }

  // forEachNodeRead(list[p], use) likewise.
  template <typename Use>
  void forEachRead(const AsmList& list, size_t p, Use&& use) const {
    forEachNamedRegister(fields(list, p), use);
  }

 private:
  std::vector<char> hasFields_;
};

inline bool reads(const AsmEntry& entry, int32_t reg) {
  const int usage = opcodeRegisterUsage(entry.instr.command);
  return (entry.instr.srcReg == reg && (usage & 1) != 0) || (entry.instr.lhsReg == reg && (usage == 1 || usage == 7)) ||
         nodeReads(entry, reg);
}

inline bool writes(const AsmEntry& entry, int32_t reg) {
  const int usage = opcodeRegisterUsage(entry.instr.command);
  return (entry.instr.dstReg == reg && (usage & 2) != 0) || (entry.instr.lhsReg == reg && usage == 7);
}

// A label name as a key of a hash table, with its hash taken once: the table
// grows and probes without reading the names again, which lie scattered over a
// list that may be far larger than the caches. The text is a view into the list.
struct LabelName {
  explicit LabelName(std::string_view name) : text(name), hash(std::hash<std::string_view>()(name)) {}
  bool operator==(const LabelName& other) const { return hash == other.hash && text == other.text; }

  std::string_view text;
  size_t hash;
};

struct LabelNameHash {
  size_t operator()(const LabelName& name) const noexcept { return name.hash; }
};

inline void remove(AsmEntry& entry) { entry.instr.command = kCommandNone; }

}  // namespace vorlix::compiler::optimizer
