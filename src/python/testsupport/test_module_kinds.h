// Test support of the Python face: a module kind that pytest drives through the
// module classes of vorlix.core, installed for every kind that has a Python
// class. Built only into the test build of the extension, never installed.
//
// Every loop turn makes one demodulator sample ("/dev1234/demods/0/sample",
// timestamp = the turn's number), which read() returns and the save parameters
// (save/..., through the real save thread) save.
//
// Parameters (relative to the module):
//   "progress"  double 0 to 1: what progress() reports.
//   "fail"      integer: a nonzero value makes the next loop turn throw
//               QZException "Module thread failure in <name>.".
//   "setdelay"  integer, milliseconds: every later parameter write waits this
//               long on the caller's thread before it is taken.
//   "value"     double; "count" integer; "label" text; "grid" vector of doubles.
//   "duration", "flags": read-only, what the recorder's maker was given.
//   "triggers"  read-only integer: how many triggers the module was given.
//
// Threads: as every module (BasicCoreModule).
#pragma once

#include <cstdint>

namespace vorlix::testsupport {

// Installs the test kind as the maker of every kind with a Python class (the
// recorder's maker for "record"); once per process.
void installPythonTestModuleKinds();
// Puts the library's makers that installPythonTestModuleKinds replaced back:
// modules made from then on are the real kinds.
void useLibraryModuleKinds();
// Impedance modules made from then on are the library's, each waiting
// `milliseconds` for every block of its user compensation reads (0: the usual
// wait); a setting of each module made, none of the library's.
void useLibraryImpedanceModules(int64_t readBlockWaitMs);

}  // namespace vorlix::testsupport
