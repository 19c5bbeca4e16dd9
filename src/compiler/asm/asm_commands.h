// AsmCommands: the one place where asm-list entries are made. Every entry is
// stamped with the current source line `line`. Only the builders the compile
// pipeline frames a program with exist so far. One per Compiler, used by its
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "compiler/asm/asm_entry.h"
#include "compiler/frame/device_constants.h"

namespace vorlix::compiler {

class AsmCommands {
 public:
  using Warning = std::function<void(const std::string&)>;

  AsmCommands(AwgDeviceType deviceType, Warning warn);

  // Defines a label at its place in the list (command 2, line 0).
  AsmEntry label(const std::string& name) const;
  // Placeholder entry (command -1) carrying a new scheduling node of type load.
  AsmEntry load() const;
  AsmEntry END() const;
  AsmEntry NOP() const;
  AsmEntry WWVF() const;
  // Stores register 0 to the I/O addresses 68 and 69, in that order.
  std::vector<AsmEntry> prologue() const;

  int32_t line = 0;

 private:
  [[maybe_unused]] AwgDeviceType deviceType_;
  [[maybe_unused]] Warning warn_;
};

}  // namespace vorlix::compiler
