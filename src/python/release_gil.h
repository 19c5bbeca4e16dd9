// ReleaseGil: releases the interpreter lock for one scope and takes it back when
// the scope ends, also when an exception leaves it. Only blocking work that
// touches no Python object may run inside. Every release of the lock in the
// Python face goes through it.
//
// At the interpreter's end a thread may still come back from such a scope (a
// daemon thread of the script). Once the interpreter is finalizing, taking the
// lock back ends the calling thread by unwinding it, which the C++ runtime turns
// into an abort. So from the moment the script's exit callbacks reach this
// library's, a thread that comes back is parked instead: it blocks for good
// without touching Python and without holding any lock of the library, which
// it released on the way out of its call. The exit callback lets every thread
// that came back before then take the lock first, while the interpreter still
// lets it, so that none is caught inside. The thread that runs the exit
// callbacks (and ends the interpreter) goes on through its own scopes. The way
// stays closed for the rest of the process: the module is imported into one
// interpreter only.
#pragma once

#include <Python.h>

namespace vorlix {

class ReleaseGil {
 public:
  ReleaseGil() noexcept;
  // Takes the lock back, or parks the thread for good (see above).
  ~ReleaseGil();
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

// Registers, in the interpreter importing the module, the exit callback that
// closes the way back for threads coming out of a ReleaseGil scope. Called once
// by the module's initialization, with the lock held; raises the registration's
// Python error as pybind11::error_already_set.
void closeReleasesAtInterpreterEnd();

}  // namespace vorlix
