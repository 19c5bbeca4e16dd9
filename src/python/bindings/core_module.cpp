// The module body of vorlix.core: numpy's interface, the module attributes, the
// errors submodule and the declarations of every class, in the order a program
// sees them; and the creation of the module behind the extension's entry.
#include <pybind11/pybind11.h>

#include <exception>

#include "foundation/build_info.h"
#include "python/bindings/bindings.h"
#include "modules/factory/module_kinds.h"
#include "python/interpreter_check.h"
#include "python/numpy_array.h"
#include "python/py_daq_server.h"
#include "session/api_session.h"

namespace vorlix {

namespace py = pybind11;

namespace {
constexpr int32_t kPythonFlavour = 1;
}  // namespace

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
  defineCompileFunction(module);
  setApiFlavour(kPythonFlavour);
  installModuleKinds();
  defineDiscoveryClass(module);
  py::class_<PyDaqServer> server = defineServerClass(module);
  defineModuleBaseClass(module);
  defineModuleFactories(server);
  defineListEnum(module);
}

PyObject* createCoreModule() {
  if (const auto mismatch = interpreterVersionMismatch(builtForPythonVersion(), Py_GetVersion())) {
    PyErr_SetString(PyExc_ImportError, mismatch->c_str());
    return nullptr;
  }
  PYBIND11_ENSURE_INTERNALS_READY
  static PyModuleDef definition{};
  auto module = py::module_::create_extension_module("core", nullptr, &definition);
  try {
    initCoreModule(module);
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

}  // namespace vorlix
