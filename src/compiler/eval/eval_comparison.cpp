// The comparison operators "==", "<" and ">"; the frame derives "!=", ">=" and
// "<=" by logical negation.
#include "compiler/asm/asm_commands.h"
#include "compiler/eval/eval_results.h"
#include "compiler/eval/operands.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/error_messages.h"
#include "compiler/frontend/expression.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {

using eval::isConstLike;
using eval::isSingle;
using eval::negateWrapped;
using eval::subtractWrapped;

// Compiles a comparison into a constant 0 or 1 when both sides are known, and otherwise into code
// that leaves 0 or 1 in a register. The three operators differ only in the type they pass to
// compare. For run-time operands it emits their code, forms one difference, branches on whether
// that is zero or positive, and sets or clears the flag around the branch. Both kinds of result
// are marked boolean.
Compiler::Results Compiler::evalEqual(const Results& left, const Results& right, const Scope& scope) {
  return compare(left, right, scope, OperatorType::equal);
}

Compiler::Results Compiler::evalLess(const Results& left, const Results& right, const Scope& scope) {
  return compare(left, right, scope, OperatorType::less);
}

Compiler::Results Compiler::evalGreater(const Results& left, const Results& right, const Scope& scope) {
  return compare(left, right, scope, OperatorType::greater);
}

Compiler::Results Compiler::compare(const Results& left, const Results& right, const Scope& scope,
                                    OperatorType type) {
  auto results = makeResults();
  results->appendAsm(left->asmEntries);
  results->appendAsm(right->asmEntries);
  const bool leftVar = isSingle(*left, VarType::var);
  const bool rightVar = isSingle(*right, VarType::var);
  const bool leftConst = isConstLike(*left);
  const bool rightConst = isConstLike(*right);

  if (leftConst && rightConst) {
    const Value a = left->lastValue();
    const Value b = right->lastValue();
    bool holds = false;
    VarType resultType = VarType::cvar;
    // Equality has its own numeric helper and yields a cvar, while the ordered comparisons work on
    // doubles and take the combined type of the operands.
    if (type == OperatorType::equal) {
      holds = eval::numericallyEqual(a, b);
    } else {
      holds = type == OperatorType::less ? a.toDouble() < b.toDouble() : a.toDouble() > b.toDouble();
      resultType = combineVarTypes(left->singleVarType(), right->singleVarType());
    }
    results->setValue(resultType, ValueKind::boolean, Value(int32_t{holds ? 1 : 0}));
    return results;
  }
  // Two constants have returned by now, so past this check at least one side is a var. The final
  // else branches below rely on that when they take the left side as the constant.
  if (!((leftVar || leftConst) && (rightVar || rightConst))) {
    error(ErrorMessages::format(142, eval::typeName(*left), eval::typeName(*right)));
    return results;
  }

  // d holds a difference whose sign decides; pattern T sets f when the branch on d
  // is taken, pattern F clears it then.
  const int32_t l = eval::lastRegister(*left);
  const int32_t r = eval::lastRegister(*right);
  const int32_t d = nextUniqueId();
  bool patternT = true;
  bool onZero = type == OperatorType::equal;
  if (type == OperatorType::equal) {
    if (leftVar && rightVar) {
      results->appendAsm(asmCommands_->ADDI(d, l, 0));
      results->addAsm(asmCommands_->SUBR(d, r));
    } else if (leftVar) {
      const double constant = right->lastValue().toDouble();
      const int32_t v = right->lastValue().toInt();
      // A constant such as 3000000000 is loaded into its own register and subtracted; one such as
      // 5 is negated into the immediate. Both bounds are exclusive.
      if (constant > 2147483647.0 && constant < 4294967295.0) {
        results->appendAsm(asmCommands_->ADDI(d, l, 0));
        const int32_t e = nextUniqueId();
        results->appendAsm(asmCommands_->ADDI(e, 0, v));
        results->addAsm(asmCommands_->SUBR(d, e));
      } else {
        results->appendAsm(asmCommands_->ADDI(d, l, negateWrapped(v)));
      }
    } else {
      results->appendAsm(asmCommands_->ADDI(d, r, negateWrapped(left->lastValue().toInt())));
    }
  } else {
    const bool less = type == OperatorType::less;
    if (leftVar && rightVar) {
      // Swapping the operands lets one positive test serve both operators: for 3 < 5 the
      // difference is 5 - 3 = 2, so the branch is taken.
      results->appendAsm(asmCommands_->ADDI(d, less ? r : l, 0));
      results->addAsm(asmCommands_->SUBR(d, less ? l : r));
    } else if (leftVar) {
      const int32_t v = right->lastValue().toInt();
      // Less-than against a constant tests the opposite: l + 1 - v is positive when l >= v,
      // barring overflow. For l < 5, l = 4 gives 0 and the flag is set, while l = 5 gives 1 and
      // the branch keeps it clear.
      results->appendAsm(asmCommands_->ADDI(d, l, less ? subtractWrapped(1, v) : negateWrapped(v)));
      patternT = !less;
    } else {
      const int32_t v = left->lastValue().toInt();
      // With the constant on the left the roles swap: 5 < r tests r - 5 directly, while 5 > r
      // tests r - 4, which is positive once r reaches 5.
      results->appendAsm(asmCommands_->ADDI(d, r, less ? negateWrapped(v) : subtractWrapped(1, v)));
      patternT = less;
    }
  }
  const std::string label = scope->newLabel(patternT ? "true" : "false");
  const int32_t f = nextUniqueId();
  if (patternT) {
    // The flag gets its branch-taken value first; the instruction after the branch overwrites it
    // only on fall-through.
    results->addAsm(asmCommands_->setRegisterOne(f));
    results->addAsm(onZero ? asmCommands_->BRZ(d, label) : asmCommands_->BRGZ(d, label));
    results->addAsm(asmCommands_->clearRegister(f));
  } else {
    results->addAsm(asmCommands_->clearRegister(f));
    results->addAsm(asmCommands_->BRGZ(d, label));
    results->addAsm(asmCommands_->setRegisterOne(f));
  }
  results->addAsm(asmCommands_->label(label));
  results->setValue(VarType::var, ValueKind::boolean, Value(), f);
  return results;
}

}  // namespace vorlix::compiler
