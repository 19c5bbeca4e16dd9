/*
 * Builds the ELF exceptions with their common prefix and keeps libelf's version check in a static,
 * run once.
 */
#include "compiler/elf/elf_error.h"

#include <libelf.h>

namespace vorlix::compiler {

ElfException elfError(const std::string& detail) { return ElfException("ELF Exception: " + detail); }

void startLibelf() {
  static const bool known = elf_version(EV_CURRENT) != EV_NONE;
  if (!known) {
    throw elfError(std::string("libelf: ") + elf_errmsg(-1));
  }
}

}  // namespace vorlix::compiler
