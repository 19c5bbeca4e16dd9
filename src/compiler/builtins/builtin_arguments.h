// Tests on the arguments of built-in functions that every built-in file shares.
// Pure; any thread.
#pragma once

#include "compiler/scope/eval_result_value.h"

namespace vorlix::compiler {

// A compile-time number: a const or a cvar.
inline bool isConstLike(const EvalResultValue& value) {
  return value.type == VarType::const_ || value.type == VarType::cvar;
}

// A number known at compile time or held in a register.
inline bool isNumeric(const EvalResultValue& value) { return value.type == VarType::var || isConstLike(value); }

}  // namespace vorlix::compiler
