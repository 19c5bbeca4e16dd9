// The logical, bitwise and shift operators and the boolean conversions that the
// comparisons use.
#include "compiler/asm/asm_commands.h"
#include "compiler/eval/eval_results.h"
#include "compiler/eval/operands.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/error_messages.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {

using eval::isConstLike;
using eval::isSingle;
using eval::typeName;

namespace {

bool isBoolean(const EvalResults& results) {
  return results.values.size() == 1 && results.values.front().kind == ValueKind::boolean;
}

// A truth value (0 or 1) stays one through "&" with anything, through "|" only
// with another truth value, and never through a shift; the logical operators
// and "!" take a value that is no longer one for a number and make it 0 or 1
// first.
ValueKind bitwiseKind(ValueKind left, ValueKind right, bool isAnd) {
  // In numbers: 1 & 6 is 0 and 1 & 7 is 1, both still truth values, but 1 | 6 is 7, so the mark is
  // dropped.
  const ValueKind kind = combineValueKinds(left, right);
  if (kind == ValueKind::boolean && !isAnd && (left != ValueKind::boolean || right != ValueKind::boolean)) {
    return ValueKind::none;
  }
  return kind;
}

ValueKind shiftKind(ValueKind left, ValueKind right) {
  const ValueKind kind = combineValueKinds(left, right);
  // 1 << 3 is 8, so even two truth values do not give one.
  return kind == ValueKind::boolean ? ValueKind::none : kind;
}

}  // namespace

// Gives a value that is 0 or 1, or reports an error for a type without a truth value. An operand
// already marked boolean comes back as the same object, not a copy; a null operand gives empty
// results.
Compiler::Results Compiler::toBoolean(const Results& operand, const Scope& scope) {
  if (!operand) {
    return makeResults();
  }
  if (isBoolean(*operand)) {
    return operand;
  }
  auto results = makeResults();
  results->appendAsm(operand->asmEntries);
  const auto truth = [](bool value) { return Value(int32_t{value ? 1 : 0}); };
  if (isSingle(*operand, VarType::var)) {
    const int32_t reg = nextUniqueId();
    const std::string label = scope->newLabel("bool");
    // The new register starts at 0 and the branch skips the setting to 1 when the operand is zero:
    // 6 falls through and gives 1, 0 jumps and leaves 0. The operand's own register is not
    // written.
    results->addAsm(asmCommands_->clearRegister(reg));
    results->addAsm(asmCommands_->BRZ(eval::lastRegister(*operand), label));
    results->addAsm(asmCommands_->setRegisterOne(reg));
    results->addAsm(asmCommands_->label(label));
    results->setValue(VarType::var, ValueKind::boolean, Value(), reg);
  } else if (isConstLike(*operand)) {
    // Folded without instructions. The kind is none, so evalBitwise handles this constant with
    // ANDI or ORI and not through its branch for boolean constants.
    results->setValue(operand->singleVarType(), ValueKind::none, truth(operand->lastValue().toInt() != 0));
  } else if (isSingle(*operand, VarType::string)) {
    // Only the length counts: the text "0" gives 1.
    results->setValue(VarType::const_, ValueKind::none, truth(!operand->lastValue().toString().empty()));
  } else {
    error(ErrorMessages::format(17, typeName(*operand)));
  }
  return results;
}

Compiler::Results Compiler::negateBoolean(const Results& operand, const Scope& scope) {
  if (!operand) {
    return makeResults();
  }
  // For an operand already boolean, x is the operand itself, so the code below extends and changes
  // it in place.
  const Results x = isBoolean(*operand) ? operand : toBoolean(operand, scope);
  if (isSingle(*x, VarType::var)) {
    const int32_t reg = nextUniqueId();
    // XNOR with -2 flips the lowest bit and keeps the others: 0 becomes 1 and 1 becomes 0. This is
    // a logical "not" only because x is already 0 or 1.
    x->appendAsm(asmCommands_->XNORI(reg, eval::lastRegister(*x), -2));
    x->setValue(VarType::var, reg);
  } else if (isConstLike(*x)) {
    x->setValue(x->singleVarType(), ValueKind::none, Value(x->lastValue().toInt() ^ 1));
  } else {
    error(ErrorMessages::format(16, typeName(*x)));
  }
  return x;
}

// Both sides are made 0 or 1 first, because the bits alone would mislead: 2 && 4 is 1, while 2 & 4
// is 0. There is no short circuit; the code of a var operand runs on either side.
Compiler::Results Compiler::evalLogicalAnd(const Results& left, const Results& right, const Scope& scope) {
  const Results l = toBoolean(left, scope);
  const Results r = toBoolean(right, scope);
  return evalBitwiseAnd(l, r, scope);
}

// Converts first for the same reason: 2 || 4 has to give 1, while 2 | 4 is 6.
Compiler::Results Compiler::evalLogicalOr(const Results& left, const Results& right, const Scope& scope) {
  const Results l = toBoolean(left, scope);
  const Results r = toBoolean(right, scope);
  return evalBitwiseOr(l, r, scope);
}

Compiler::Results Compiler::evalBitwiseAnd(const Results& left, const Results& right, const Scope& scope) {
  return evalBitwise(left, right, scope, true);
}

Compiler::Results Compiler::evalBitwiseOr(const Results& left, const Results& right, const Scope& scope) {
  return evalBitwise(left, right, scope, false);
}

// Shared by "&" and "|", with isAnd choosing the operation. Both operands must be non-null, as
// they are read without a test. Mixed operands use an immediate, two vars use registers, and two
// constants are folded.
Compiler::Results Compiler::evalBitwise(const Results& left, const Results& right, const Scope& scope, bool isAnd) {
  auto results = makeResults();
  const bool leftVar = isSingle(*left, VarType::var);
  const bool rightVar = isSingle(*right, VarType::var);
  const ValueKind kinds = bitwiseKind(left->singleValueKind(), right->singleValueKind(), isAnd);

  if ((leftVar && isConstLike(*right)) || (isConstLike(*left) && rightVar)) {
    // Both operations are commutative, so the operands can be sorted into var and constant without
    // regard to their order.
    const Results& var = leftVar ? left : right;
    const Results& constant = leftVar ? right : left;
    const EvalResultValue& c = constant->values.front();
    if (c.kind == ValueKind::boolean) {
      // The constant decides the result, but the var operand's code still runs.
      if (c.value.toBool() == isAnd) {
        const Results x = toBoolean(var, scope);
        results->appendAsm(x->asmEntries);
        results->setValue(VarType::var, combineValueKinds(x->singleValueKind(), c.kind), Value(),
                          eval::lastRegister(*x));
      } else {
        results->appendAsm(var->asmEntries);
        results->setValue(c.type, ValueKind::boolean, c.value);
      }
      return results;
    }
    const int32_t reg = nextUniqueId();
    results->appendAsm(var->asmEntries);
    results->setValue(VarType::var, kinds, Value(), reg);
    const int32_t source = eval::lastRegister(*var);
    results->appendAsm(isAnd ? asmCommands_->ANDI(reg, source, c.value) : asmCommands_->ORI(reg, source, c.value));
  } else if (leftVar && rightVar) {
    results->appendAsm(left->asmEntries);
    results->appendAsm(right->asmEntries);
    const int32_t reg = nextUniqueId();
    results->setValue(VarType::var, kinds, Value(), reg);
    // ANDR and ORR write to their first register, so the left value is copied first; otherwise the
    // operation would overwrite the variable.
    results->appendAsm(asmCommands_->ADDI(reg, eval::lastRegister(*left), 0));
    const int32_t other = eval::lastRegister(*right);
    results->addAsm(isAnd ? asmCommands_->ANDR(reg, other) : asmCommands_->ORR(reg, other));
  } else if (isConstLike(*left) && isConstLike(*right)) {
    const uint32_t a = left->lastValue().toUint();
    const uint32_t b = right->lastValue().toUint();
    results->setValue(combineVarTypes(left->singleVarType(), right->singleVarType()), kinds,
                      Value(isAnd ? a & b : a | b));
  } else {
    error(ErrorMessages::format(isAnd ? 139 : 140, typeName(*left), typeName(*right)));
  }
  return results;
}

Compiler::Results Compiler::evalShift(const Results& left, const Results& right, const Scope& scope,
                                      int32_t direction) {
  auto results = makeResults();
  const ValueKind kinds = shiftKind(left->singleValueKind(), right->singleValueKind());
  // The amount's sign turns the direction; only its low five bits count.
  const auto effective = [direction](int32_t amount, bool& right) {
    // A right shift by -3 becomes a left shift by 3, and an amount of 33 shifts by 1. The wrapped
    // negation matters for the smallest int32_t, whose plain negation would overflow.
    right = (direction == 1) != (amount < 0);
    return (amount < 0 ? eval::negateWrapped(amount) : amount) & 31U;
  };

  if (isConstLike(*left) && isConstLike(*right)) {
    const int32_t value = left->lastValue().toInt();
    bool toRight = false;
    const uint32_t steps = static_cast<uint32_t>(effective(right->lastValue().toInt(), toRight));
    // The left shift goes through uint32_t so that bits pushed past the sign are dropped without
    // signed overflow; the right shift works on the signed value, so -8 by 1 gives -4.
    const int32_t shifted =
        toRight ? value >> steps : static_cast<int32_t>(static_cast<uint32_t>(value) << steps);
    results->setValue(combineVarTypes(left->singleVarType(), right->singleVarType()), kinds, Value(shifted));
    return results;
  }
  const bool leftVar = isSingle(*left, VarType::var);
  const bool rightVar = isSingle(*right, VarType::var);
  // Two constants have been handled above, so at least one side must be a var and the other a var
  // or a constant.
  if ((!leftVar && !rightVar) || !(leftVar || isConstLike(*left)) || !(rightVar || isConstLike(*right))) {
    error(ErrorMessages::format(204, typeName(*left), typeName(*right)));
    return results;
  }

  results->appendAsm(left->asmEntries);
  if (rightVar) {
    results->appendAsm(right->asmEntries);
  }
  const int32_t g = nextUniqueId();
  results->setValue(VarType::var, kinds, Value(), g);
  int32_t source = eval::lastRegister(*left);
  if (!leftVar) {
    // The shift steps work on registers, so a constant left operand is loaded into one first.
    source = nextUniqueId();
    results->appendAsm(asmCommands_->ADDI(source, 0, left->lastValue()));
  }
  const auto step = [&](bool toRight) { return toRight ? asmCommands_->SSR(g) : asmCommands_->SSL(g); };

  if (!rightVar) {
    bool toRight = false;
    const uint32_t steps = static_cast<uint32_t>(effective(right->lastValue().toInt(), toRight));
    results->appendAsm(asmCommands_->ADDI(g, source, 0));
    // A known amount is unrolled into single steps, at most 31: x << 3 gives one copy and three
    // SSL.
    for (uint32_t i = 0; i < steps; ++i) {
      results->addAsm(step(toRight));
    }
    return results;
  }

  // A run-time amount a: a positive one shifts in the operator's direction, a
  // negative one against it, each by the amount's low five bits; a count of 0
  // shifts nothing.
  const int32_t amount = eval::lastRegister(*right);
  const std::string shift = scope->newLabel("shift");
  const std::string end = scope->newLabel("end");
  const int32_t counter = nextUniqueId();
  const std::string innerLoop = scope->newLabel("iloop");
  const std::string loop = scope->newLabel("loop");
  const bool operatorRight = direction == 1;
  // The value is in g before any branch, so a jump straight to the end returns it unshifted.
  results->appendAsm(asmCommands_->ADDI(g, source, 0));
  results->addAsm(asmCommands_->BRGZ(amount, shift));
  results->addAsm(asmCommands_->BRZ(amount, end));
  // Reached only for a negative amount: 0 minus the amount gives the count, so -3 becomes 3. A
  // separate counter leaves the amount's register unchanged.
  results->addAsm(asmCommands_->clearRegister(counter));
  results->addAsm(asmCommands_->SUBR(counter, amount));
  results->appendAsm(asmCommands_->ANDI(counter, counter, 31));
  // The loop shifts before it tests, so a count of 0, as from -32, must skip it or one step would
  // still run.
  results->addAsm(asmCommands_->BRZ(counter, end));
  results->addAsm(asmCommands_->label(innerLoop));
  results->addAsm(step(!operatorRight));
  results->appendAsm(asmCommands_->ADDI(counter, counter, -1));
  results->addAsm(asmCommands_->BRGZ(counter, innerLoop));
  // Register 0 reads as zero, so this branch is always taken and keeps the negative case out of
  // the block for positive amounts.
  results->addAsm(asmCommands_->BRZ(0, end));
  results->addAsm(asmCommands_->label(shift));
  results->appendAsm(asmCommands_->ANDI(counter, amount, 31));
  results->addAsm(asmCommands_->BRZ(counter, end));
  results->addAsm(asmCommands_->label(loop));
  results->addAsm(step(operatorRight));
  results->appendAsm(asmCommands_->ADDI(counter, counter, -1));
  results->addAsm(asmCommands_->BRGZ(counter, loop));
  results->addAsm(asmCommands_->label(end));
  return results;
}

}  // namespace vorlix::compiler
