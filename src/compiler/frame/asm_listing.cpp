/*
 * Formats a finished entry list as text, derives the address-to-line table and writes source text
 * into instruction comments. Each pass walks the list once in order and treats kCommandNone as an
 * entry without an instruction.
 */
#include "compiler/frame/asm_listing.h"

#include <iomanip>
#include <iostream>

namespace vorlix::compiler {

void printAsmList(std::ostream& stream, const AsmList& list) {
  for (const AsmEntry& entry : list) {
    stream << std::setw(3) << entry.line << " (" << std::setw(3) << entry.asmId << "): ";
    if (entry.instr.command != kCommandNone) {
      stream << entry.instr.str();
    }
    stream << '\n';
  }
}

void printAsmList(const AsmList& list) { printAsmList(std::cout, list); }

std::vector<int32_t> lineNumberTable(const AsmList& list, int32_t base) {
  std::vector<int32_t> table;
  int32_t index = 0;
  int32_t position = 1;
  for (const AsmEntry& entry : list) {
    if (entry.instr.command == kCommandNone) {
      continue;
    }
    // With base 100, a label followed by two instructions gives {100, 0, 2, line} and {101, 1, 3,
    // line}: the label used up position 1 but no index.
    if (entry.instr.command != kCommandLabel) {
      table.insert(table.end(), {base + index, index, position, entry.line});
      ++index;
    }
    ++position;
  }
  return table;
}

void annotateSource(AsmList& list, const std::vector<std::string>& sourceLines) {
  int32_t remembered = 0;
  for (AsmEntry& entry : list) {
    const int32_t line = entry.line;
    const int32_t command = entry.instr.command;
    // Skipped labels and nops leave remembered alone, so the comment moves on to the line's next
    // real instruction.
    if (line > 0 && line != remembered && static_cast<size_t>(line) <= sourceLines.size() &&
        !sourceLines[static_cast<size_t>(line) - 1].empty() && command != kCommandNone && command != kCommandNop &&
        command != kCommandLabel) {
      remembered = line;
      entry.instr.comment = std::to_string(line) + ": " + sourceLines[static_cast<size_t>(line) - 1];
    }
    if (line == 0) {
      remembered = 0;
    }
  }
}

}  // namespace vorlix::compiler
