#include "compiler/asm/asm_entry.h"

#include "compiler/frame/compiler_thread_state.h"

namespace vorlix::compiler {

AsmEntry::AsmEntry(const Assembler& instruction, int32_t line_, bool fixed_)
    : asmId(compilerThreadState().asmIdCounter++), instr(instruction), line(line_), fixed(fixed_) {}

AsmEntry::AsmEntry(int32_t line_) : asmId(compilerThreadState().asmIdCounter++), line(line_) {}

std::shared_ptr<Node> makeNode(NodeType type, const AsmEntry& entry) {
  auto node = std::make_shared<Node>();
  node->type = type;
  node->asmId = entry.asmId;
  return node;
}

}  // namespace vorlix::compiler
