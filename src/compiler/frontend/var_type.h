// The type of a language variable or value (VarType) and the additional marking
// a value carries (ValueKind), with the names every message and dump prints.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vorlix::compiler {

enum class VarType : int32_t {
  notype = 0,
  void_ = 1,   // only a function's return type
  var = 2,     // a run-time value in a register
  string = 3,  // a compile-time text
  const_ = 4,  // a compile-time number written once
  wave = 5,    // a waveform name
  cvar = 6,    // a compile-time number that may be rewritten
};

enum class ValueKind : int32_t {
  none = 0,
  boolean = 1,  // a truth value
  arg = 2,      // a function parameter, bound by a call
  vect = 3,     // an element reference
};

// "void", "var", "string", "const", "wave", "cvar"; "notype" for 0 and every
// value outside 1 to 6.
std::string varTypeName(VarType type);
// "bool", "arg", "vect"; "none" for every other value.
std::string valueKindName(ValueKind kind);

}  // namespace vorlix::compiler
