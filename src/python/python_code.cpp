#include "python/python_code.h"

#include <unistd.h>

namespace vorlix {

namespace py = pybind11;

void parkThread() noexcept {
  // A signal handled on this thread ends one pause; the next one begins.
  for (;;) pause();
}

py::object callPython(py::handle callable, py::handle argument) {
  PyObject* result = withPythonCode([&] { return PyObject_CallOneArg(callable.ptr(), argument.ptr()); });
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::module_ importPython(const char* name) {
  PyObject* module = withPythonCode([&] { return PyImport_ImportModule(name); });
  if (module == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::module_>(module);
}

void printLine(const std::string& text) {
  py::object stdoutFile;
  try {
    stdoutFile = importPython("sys").attr("stdout");
  } catch (const py::error_already_set&) {
    // The interpreter is ending and has no sys any more: nothing to print to.
    return;
  }
  const py::object write = stdoutFile.attr("write");
  callPython(write, py::str(text));
  callPython(write, py::str("\n"));
}

}  // namespace vorlix
