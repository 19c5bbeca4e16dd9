// The type of a language variable or value (VarType) and the additional marking
// a value carries (ValueKind), with the names every message and dump prints and
// the types and kinds of a combination of two operands. Pure; any thread.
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

// The type of an operation on a left operand of type `a` and a right operand of
// type `b`; not symmetric (const with string is wave, string with const is
// string). Throws VarTypeException "can't combine variables of type <a> and <b>"
// (the names of varTypeName) when either lies outside 0 to 6.
VarType combineVarTypes(VarType a, VarType b);
// b when a is none, a when b is none, else arg when either is arg, else bool when
// either is bool, else none.
ValueKind combineValueKinds(ValueKind a, ValueKind b);

}  // namespace vorlix::compiler
