// Stand-in for the listing text of an instruction until the opcode table exists:
// a label definition as its name and ":", anything else as its command word.
#include <cstdio>

#include "compiler/asm/asm_entry.h"

namespace vorlix::compiler {

std::string Assembler::str() const {
  if (command == kCommandLabel) {
    return label + ":";
  }
  char word[16];
  std::snprintf(word, sizeof word, "0x%08x", static_cast<uint32_t>(command));
  return word;
}

}  // namespace vorlix::compiler
