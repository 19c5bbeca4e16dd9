// The extension module vorlix.core: the interpreter check, numpy's interface, the
// module attributes, the errors submodule and the declarations of every class,
// in the order a program sees them.
#include <pybind11/pybind11.h>

#include <exception>

#include "foundation/build_info.h"
#include "python/bindings/bindings.h"
#include "python/interpreter_check.h"
#include "modules/factory/module_kinds.h"
#include "python/numpy_array.h"
#include "session/api_session.h"

namespace vorlix {
namespace {

namespace py = pybind11;

constexpr int32_t kPythonFlavour = 1;

void initCoreModule(py::module_& module) {
  if (!importNumpyInterface()) {
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "Failed to import numpy. Is it installed?");
    throw py::error_already_set();
  }
  module.attr("__doc__") = "Kestrane Tellis Python API Driver.";
  module.attr("__version__") = "22.08.35048";
  module.attr("__commit_hash__") = VORLIX_COMMIT_HASH;
  defineErrorsModule(module);
  setApiFlavour(kPythonFlavour);
  installModuleKinds();
  defineServerClass(module);
}

}  // namespace
}  // namespace vorlix

extern "C" PYBIND11_EXPORT PyObject* PyInit_core() {
  namespace py = pybind11;
  if (const auto mismatch = vorlix::interpreterVersionMismatch(vorlix::builtForPythonVersion(), Py_GetVersion())) {
    PyErr_SetString(PyExc_ImportError, mismatch->c_str());
    return nullptr;
  }
  PYBIND11_ENSURE_INTERNALS_READY
  static PyModuleDef definition{};
  auto module = py::module_::create_extension_module("core", nullptr, &definition);
  try {
    vorlix::initCoreModule(module);
    return module.ptr();
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_ImportError)) {
      error.restore();
    } else {
      py::raise_from(error, PyExc_ImportError, "initialization failed");
    }
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_ImportError, error.what());
  }
  return nullptr;
}
