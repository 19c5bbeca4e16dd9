// The module kinds this library builds, installed into the session facade's
// module factory. The faces call installModuleKinds when they initialise, so the
// makers are in place whichever way the library is linked (a static
// initialiser could be dropped by the linker).
//
// Threads: any; safe to call concurrently and more than once.
#pragma once

namespace vorlix {

// Installs the maker of every built module kind once per process. Kinds that are
// not built keep no maker: creating them raises the factory's "not available in
// this build" error.
void installModuleKinds();

}  // namespace vorlix
