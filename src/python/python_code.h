// Calls of the Python face into the interpreter that may run Python code
// (json.dumps, an isinstance test against an abstract base class such as
// numbers.Integral, the display of a warning, a write to sys.stdout), and
// what becomes of a thread that the interpreter's end catches inside one.
//
// Running Python code may hand the interpreter lock to another thread and take
// it back, as may a file write. Once the interpreter finalizes, taking the lock
// back ends every thread but the one that ends the interpreter: CPython 3.11
// calls PyThread_exit_thread there, which is pthread_exit, and glibc ends the
// thread with a forced unwind (abi::__forced_unwind). Passing through the
// library's frames, that unwind would destroy the Python objects they hold
// without the interpreter lock, while the interpreter is being torn down.
// Every such call of the Python face therefore goes through withPythonCode,
// which catches the unwind where it leaves the interpreter, before any frame of
// the library is unwound, and parks the thread there for good (parkThread): it
// blocks without touching Python until the process ends, holding no lock of the
// library (no call of the face holds one while it converts). It never leaves
// the handler, since glibc aborts when a forced unwind is caught and not
// rethrown. ReleaseGil does the same for a thread coming back from a call that
// released the lock.
//
// withPythonCode must not be called inside a catch handler: the C++ runtime
// cannot catch the unwind while another exception is being handled on the
// thread. The call given must own nothing that its unwinding would destroy: a
// lambda that calls one C function of the interpreter with borrowed arguments.
//
// Threads: a Python thread holding the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <string>

namespace vorlix {

// Blocks the calling thread until the process ends, touching nothing.
[[noreturn]] void parkThread() noexcept;

// Returns what `call` returns; parks the thread when the interpreter ends it
// inside the call (above).
template <class Call>
auto withPythonCode(Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (abi::__forced_unwind&) {
    parkThread();
  }
}

// callable(argument); the Python error it raises as error_already_set.
pybind11::object callPython(pybind11::handle callable, pybind11::handle argument);

// The module of that name, imported when it is not yet; its import error as
// error_already_set.
pybind11::module_ importPython(const char* name);

// What print(text) writes: the text and a line feed, to sys.stdout. Nothing when
// sys cannot be imported (while the interpreter ends); the errors of the write
// as error_already_set.
void printLine(const std::string& text);

}  // namespace vorlix
