// EvalResultValue: one value that an evaluation yields or a scope read returns (a
// number, a text, a waveform name or a register). A plain record, copied freely;
// any thread.
#pragma once

#include <cstdint>

#include "compiler/frame/value.h"
#include "compiler/frontend/var_type.h"

namespace vorlix::compiler {

struct EvalResultValue {
  VarType type = VarType::notype;
  ValueKind kind = ValueKind::none;
  Value value;       // the number of a const or cvar, the text of a string, the name of a wave
  int32_t reg = -1;  // register of a var, -1 when none
};

}  // namespace vorlix::compiler
