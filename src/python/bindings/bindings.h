// The declarations of vorlix.core, one function per group, called in this order
// by the module body (core_module.cpp). Classes that arrive later (the module
// classes, their factories, discovery, the compile function, the list flags) add
// a function here and a file of their own.
#pragma once

#include <pybind11/pybind11.h>

namespace vorlix {

// The submodule "errors" with its eleven classes, and the translation of the
// library's exceptions into them.
void defineErrorsModule(pybind11::module_& module);

// Class qzDAQServer: constructors, methods and properties.
void defineServerClass(pybind11::module_& module);

}  // namespace vorlix
