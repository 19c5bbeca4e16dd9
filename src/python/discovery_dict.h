// The properties of one discovered device as a Python dictionary of 18 entries,
// numbers as plain ints and bools.
//
// Runs on a Python thread holding the interpreter lock. A text field that is not
// valid UTF-8 raises UnicodeDecodeError, an entry of "interfaces" or "options"
// RuntimeError "Could not allocate string object!".
#pragma once

#include <pybind11/pybind11.h>

namespace vorlix {

struct CoreDiscoveryProperty;

pybind11::dict discoveryPropertiesToPython(const CoreDiscoveryProperty& properties);

}  // namespace vorlix
