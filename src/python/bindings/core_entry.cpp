// The entry of the extension module vorlix.core.
#include <pybind11/pybind11.h>

#include "python/bindings/bindings.h"

extern "C" PYBIND11_EXPORT PyObject* PyInit_core() { return vorlix::createCoreModule(); }
