// ReleaseGil: releases the interpreter lock for one scope and takes it back when
// the scope ends, also when an exception leaves it. Only blocking work that
// touches no Python object may run inside. Every release of the lock in the
// Python face goes through it.
//
// At the interpreter's end a thread may still come back from such a scope (a
// daemon thread of the script). Until the interpreter finalizes, it takes the
// lock back as at any other time: while the script's exit callbacks run,
// whatever their order of registration, a thread inside a call comes back from
// it, so that a callback may join the thread or take a lock the thread holds
// around its calls. Once the interpreter finalizes, taking the lock back ends
// every thread but the one that ends the interpreter: this relies on CPython
// 3.11, where PyEval_RestoreThread calls PyThread_exit_thread, which is
// pthread_exit, once the runtime is finalizing, with no lock of the interpreter
// held (also when the thread was already waiting for the lock). glibc ends such
// a thread with a forced unwind (abi::__forced_unwind), which would leave the
// non-throwing destructor and abort the process. The destructor takes the lock
// back through withPythonCode (python_code.h), which catches that unwind and
// parks the thread for good: it blocks without touching Python and without
// holding any lock of the library, which it released on the way out of its
// call, until the process ends. A scope must therefore not be opened inside a
// catch handler: the C++ runtime cannot catch the unwind while another
// exception is being handled on the thread.
#pragma once

#include <Python.h>

namespace vorlix {

class ReleaseGil {
 public:
  ReleaseGil() noexcept;
  // Takes the lock back, or parks the thread for good once the interpreter
  // finalizes (see above).
  ~ReleaseGil();
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace vorlix
