#include "compiler/asm/asm_commands.h"

namespace vorlix::compiler {
namespace {

constexpr int32_t kOpcodeWwvf = static_cast<int32_t>(0xf1000000U);
constexpr int32_t kOpcodeSt = static_cast<int32_t>(0xf6000000U);

Assembler command(int32_t word) {
  Assembler instruction;
  instruction.command = word;
  return instruction;
}

}  // namespace

AsmCommands::AsmCommands(AwgDeviceType deviceType, Warning warn) : deviceType_(deviceType), warn_(std::move(warn)) {}

AsmEntry AsmCommands::label(const std::string& name) const {
  Assembler instruction = command(kCommandLabel);
  instruction.label = name;
  return AsmEntry(instruction, 0, false);
}

AsmEntry AsmCommands::load() const {
  AsmEntry entry(line);
  entry.node = makeNode(NodeType::load, entry);
  return entry;
}

AsmEntry AsmCommands::END() const { return AsmEntry(command(kCommandEnd), line, false); }

AsmEntry AsmCommands::NOP() const { return AsmEntry(command(kCommandNop), line, false); }

AsmEntry AsmCommands::WWVF() const { return AsmEntry(command(kOpcodeWwvf), line, false); }

std::vector<AsmEntry> AsmCommands::prologue() const {
  std::vector<AsmEntry> entries;
  for (int32_t address : {68, 69}) {
    Assembler store = command(kOpcodeSt);
    store.srcReg = 0;
    store.immediates = {address};
    entries.emplace_back(store, line, false);
  }
  return entries;
}

}  // namespace vorlix::compiler
