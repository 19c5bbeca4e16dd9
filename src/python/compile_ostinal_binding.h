// compileOstinalBinding: the body of vorlix.core.compile_ostinal. Turns the
// Python arguments into the texts the compile entry takes, compiles with the
// interpreter lock released and returns (ELF image as bytes, decoded result).
//
// Called on a Python thread holding the interpreter lock; the lock is released
// only around the compile itself.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace vorlix {

// The compile entry's shape: program, device type, options text, AWG index and
// keyword JSON in; ELF image and result JSON out. Runs without the interpreter
// lock, so it must touch no Python object.
using CompileEntry = std::function<std::pair<std::string, std::string>(
    const std::string&, const std::string&, const std::string&, uint64_t, const std::string&)>;

// The options text: a str or bytes unchanged; otherwise every element of the
// iterable converted like a path and followed by a line feed. An element that is
// no text raises RuntimeError (pybind11's cast error) and an object that cannot be
// iterated raises its Python error.
std::string compileOptionsText(const pybind11::handle& options);

// Compiles through entry (compileOstinal when empty). Errors of the options and
// of json.dumps come before the entry runs; the entry's own exceptions leave
// unchanged once the lock is held again.
pybind11::tuple compileOstinalBinding(const std::string& code, const std::string& devtype,
                                      const pybind11::object& options, uint64_t index,
                                      const pybind11::kwargs& kwargs, const CompileEntry& entry = {});

}  // namespace vorlix
