// Definitions, calls and the control-flow statements yield empty results for now.
#include "compiler/eval/eval_results.h"
#include "compiler/frame/compiler.h"

namespace vorlix::compiler {

// Each handler leaves its node and scope unnamed and evaluates no child, so conditions, bodies and
// arguments below these nodes add no instructions and raise no messages here. What comes back is a
// results object made for that one call, not a null pointer, so a caller can append to it or read
// its empty lists without testing it first.
Compiler::Results Compiler::evalFunction(const Node_&, const Scope&) { return makeResults(); }
Compiler::Results Compiler::evalFunctionCall(const Node_&, const Scope&) { return makeResults(); }
Compiler::Results Compiler::evalReturn(const Node_&, const Scope&) { return makeResults(); }
Compiler::Results Compiler::evalIf(const Node_&, const Scope&) { return makeResults(); }
Compiler::Results Compiler::evalIfElse(const Node_&, const Scope&) { return makeResults(); }
Compiler::Results Compiler::evalConditional(const Node_&, const Scope&) { return makeResults(); }
Compiler::Results Compiler::evalSwitch(const Node_&, const Scope&) { return makeResults(); }
Compiler::Results Compiler::evalWhile(const Node_&, const Scope&) { return makeResults(); }
Compiler::Results Compiler::evalDoWhile(const Node_&, const Scope&) { return makeResults(); }
Compiler::Results Compiler::evalFor(const Node_&, const Scope&) { return makeResults(); }
Compiler::Results Compiler::evalRepeat(const Node_&, const Scope&) { return makeResults(); }

}  // namespace vorlix::compiler
