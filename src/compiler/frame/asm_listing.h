// Read-outs of a finished asm list: the listing of the asm dump, the table that
// maps instruction addresses to source lines, and the source-line comments.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "compiler/asm/asm_entry.h"

namespace vorlix::compiler {

// One line per entry: its source line right-aligned in 3, " (", its asm id
// right-aligned in 3, "): ", the instruction text unless the command is -1.
void printAsmList(std::ostream& stream, const AsmList& list);
// Standard output.
void printAsmList(const AsmList& list);

// Four values per instruction (base + index, index, position, source line);
// entries with command -1 are skipped, labels only advance the position.
std::vector<int32_t> lineNumberTable(const AsmList& list, int32_t base);

// Gives the first real instruction of each run of entries from one source line the
// comment "<n>: <source line n>". Lines beyond the stored ones stay uncommented.
void annotateSource(AsmList& list, const std::vector<std::string>& sourceLines);

}  // namespace vorlix::compiler
