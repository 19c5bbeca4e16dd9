// What the ELF writer and reader share: the exception text and libelf's start.
// Any thread.
#pragma once

#include <string>

#include "compiler/frame/compiler_exceptions.h"

namespace vorlix::compiler {

// ElfException with the text "ELF Exception: " followed by the detail.
ElfException elfError(const std::string& detail);

// Tells libelf the ELF version this program speaks; once per process, before the
// first libelf call. Throws ElfException when libelf does not know it.
void startLibelf();

}  // namespace vorlix::compiler
