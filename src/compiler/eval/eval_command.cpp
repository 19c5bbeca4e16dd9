// Command dispatch and the unary operators: minus, plus, bit inversion and
// logical not.
#include "compiler/asm/asm_commands.h"
#include "compiler/eval/eval_results.h"
#include "compiler/eval/operands.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/error_messages.h"
#include "compiler/frontend/expression.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {

using eval::isConstLike;
using eval::isSingle;
using eval::typeName;

// Routes a command node to the evaluator for its kind and lowers the unary operators. Control
// statements pass on with the same node and scope, plus is simply its operand, and a misplaced
// continue or break is reported. The unary evaluators first evaluate child 0, then extend and
// return that same results object, which keeps the operand's code ahead of the instructions added
// here. A var result gets a fresh register, a constant is folded, and a negated wave goes through
// scaleWave in the arithmetic code.
Compiler::Results Compiler::evalCommand(const Node_& node, const Scope& scope) {
  switch (node->commandType) {
    case CommandType::eIF:
      return evalIf(node, scope);
    case CommandType::eIFELSE:
      return evalIfElse(node, scope);
    case CommandType::eSWITCH:
      return evalSwitch(node, scope);
    case CommandType::eCASE:
      // Unlike the neighbouring errors this one throws, so the enclosing evaluation stops here
      // unless a caller catches it.
      throw CompilerException(ErrorMessages::format(29));
    case CommandType::eFOR:
      return evalFor(node, scope);
    case CommandType::eWHILE:
      return evalWhile(node, scope);
    case CommandType::eDOWHILE:
      return evalDoWhile(node, scope);
    case CommandType::eREPEAT:
      return evalRepeat(node, scope);
    case CommandType::eCONDEXPR:
      return evalConditional(node, scope);
    case CommandType::eCONTINUE:
      error(ErrorMessages::format(205, "continue"), lineOr(node->line));
      return makeResults();
    case CommandType::eBREAK:
      error(ErrorMessages::format(205, "break"), lineOr(node->line));
      return makeResults();
    case CommandType::eRETURN:
      return evalReturn(node, scope);
    case CommandType::eNEG:
      return evalNegate(node, scope);
    case CommandType::ePOS:
      return evaluate(eval::child(node, 0), scope);
    case CommandType::eINV:
      return evalInvert(node, scope);
    case CommandType::eNOT:
      return evalNot(node, scope);
    case CommandType::eNOCMD:
      error(ErrorMessages::format(33));
      return makeResults();
  }
  // Reached only when the command type matches none of the cases; the caller still gets a results
  // object and not null.
  return makeResults();
}

Compiler::Results Compiler::evalNegate(const Node_& node, const Scope& scope) {
  const Results x = evaluate(eval::child(node, 0), scope);
  if (!x) {
    error(ErrorMessages::format(121, "none"));
    return makeResults();
  }
  if (isSingle(*x, VarType::var)) {
    // The operand's register is read before setValue records the new one. The result is 0 - source
    // in a fresh register, so negating a variable leaves the variable itself unchanged.
    const int32_t source = x->values.front().reg;
    const int32_t reg = nextUniqueId();
    x->addAsm(asmCommands_->clearRegister(reg));
    x->addAsm(asmCommands_->SUBR(reg, source));
    x->setValue(VarType::var, reg);
    return x;
  }
  if (isConstLike(*x)) {
    x->setValue(-x->lastValue().toDouble());
    return x;
  }
  if (isSingle(*x, VarType::wave)) {
    return negateWave(-1, x);
  }
  error(ErrorMessages::format(121, typeName(*x)));
  return x;
}

// Wraps the plain number in a results object, the form scaleWave expects for its factor. The sign
// change comes from the caller, which passes -1.
Compiler::Results Compiler::negateWave(double factor, const Results& wave) {
  auto constant = makeResults();
  constant->setValue(factor);
  return scaleWave(constant, wave);
}

Compiler::Results Compiler::evalInvert(const Node_& node, const Scope& scope) {
  const Results x = evaluate(eval::child(node, 0), scope);
  if (!x) {
    error(ErrorMessages::format(116, "none"));
    return makeResults();
  }
  if (isSingle(*x, VarType::var)) {
    const int32_t source = x->values.front().reg;
    const int32_t reg = nextUniqueId();
    // In two's complement ~x equals -1 - x, so loading -1 and subtracting the source inverts every
    // bit: 5 gives -6.
    x->appendAsm(asmCommands_->ADDI(reg, 0, -1));
    x->addAsm(asmCommands_->SUBR(reg, source));
    x->setValue(VarType::var, reg);
    return x;
  }
  if (isConstLike(*x)) {
    // The inversion runs on the unsigned form of the constant, and the result is a plain const
    // even if the operand was a cvar.
    x->setValue(VarType::const_, ValueKind::none, Value(~x->lastValue().toUint()));
    return x;
  }
  error(ErrorMessages::format(116, typeName(*x)));
  return x;
}

Compiler::Results Compiler::evalNot(const Node_& node, const Scope& scope) {
  const Results x = evaluate(eval::child(node, 0), scope);
  if (!x) {
    error(ErrorMessages::format(130, "none"));
    return makeResults();
  }
  if (isSingle(*x, VarType::var)) {
    const int32_t source = x->values.front().reg;
    const int32_t reg = nextUniqueId();
    const std::string zero = scope->newLabel("nzero");
    const std::string end = scope->newLabel("end");
    // The result starts at 0 and changes only on the zero path. A source of 0 branches to the
    // first label and sets 1; a source of 7 falls through to the jump, which skips that and keeps
    // 0.
    x->addAsm(asmCommands_->clearRegister(reg));
    x->addAsm(asmCommands_->BRZ(source, zero));
    x->addAsm(asmCommands_->JMP(end));
    x->addAsm(asmCommands_->label(zero));
    x->addAsm(asmCommands_->setRegisterOne(reg));
    x->addAsm(asmCommands_->label(end));
    x->setValue(VarType::var, reg);
    return x;
  }
  if (isConstLike(*x)) {
    x->setValue(Value(int32_t{x->lastValue().toInt() == 0 ? 1 : 0}));
    return x;
  }
  if (isSingle(*x, VarType::string) || isSingle(*x, VarType::wave)) {
    x->setValue(Value(int32_t{x->lastValue().toString().empty() ? 0 : 1}));
    return x;
  }
  error(ErrorMessages::format(130, typeName(*x)));
  return x;
}

}  // namespace vorlix::compiler
