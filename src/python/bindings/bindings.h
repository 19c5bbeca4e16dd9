// The declarations of vorlix.core, one function per group, called in this order
// by the module body (core_module.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace vorlix {

class PyDaqServer;

// The submodule "errors" with its eleven classes, and the translation of the
// library's exceptions into them.
void defineErrorsModule(pybind11::module_& module);

// The module function compile_ostinal.
void defineCompileFunction(pybind11::module_& module);

// Class qzDiscovery.
void defineDiscoveryClass(pybind11::module_& module);

// Class qzDAQServer: constructors, methods and properties; returns the class for
// the module factories.
pybind11::class_<PyDaqServer> defineServerClass(pybind11::module_& module);

// Class ModuleBase, then the twelve module classes.
void defineModuleBaseClass(pybind11::module_& module);

// The module factories of qzDAQServer, then their deprecated forms with
// arguments; the module classes must exist.
void defineModuleFactories(pybind11::class_<PyDaqServer>& server);

// The enum qzListEnum.
void defineListEnum(pybind11::module_& module);

// The whole module body, in declaration order.
void initCoreModule(pybind11::module_& module);

// The entry of the extension: the interpreter check, then a new module "core"
// filled by initCoreModule; null with a Python error set on failure.
PyObject* createCoreModule();

}  // namespace vorlix
