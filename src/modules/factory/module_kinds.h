// The module kinds this library builds: one table (module_kinds.cpp), a line per
// kind sorted by type number, each naming the kind's maker. installModuleKinds
// puts those makers into the session facade's module factory; every kind without
// a line keeps no maker, and creating it raises the factory's "not available in
// this build" error. Tests walk the same table (the contract test of every kind,
// the lists of kinds not built), so adding a kind touches its table line and its
// own folder only.
//
// Threads: any; installModuleKinds is safe to call concurrently and more than once.
#pragma once

#include <span>

#include "modules/framework/module_maker.h"
#include "session/core_module.h"

namespace vorlix {

struct ModuleKind {
  CoreModuleType type;
  ModuleMaker make;
};

// The built kinds, sorted by type number.
std::span<const ModuleKind> moduleKinds() noexcept;
// Whether the table has a line for the kind.
bool isModuleKindAvailable(CoreModuleType type) noexcept;

// Installs the maker of every built kind once per process. The faces call it
// when they initialise, so the makers are in place whichever way the library is
// linked (a static initialiser could be dropped by the linker).
void installModuleKinds();

}  // namespace vorlix
