// The arithmetic operators: addition, subtraction, multiplication, division,
// remainder, increment and decrement, with the waveform helpers they share.
#include <cmath>

#include "compiler/asm/asm_commands.h"
#include "compiler/builtins/waveform_generator.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/eval/eval_results.h"
#include "compiler/eval/operands.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/error_messages.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {

using eval::isConstLike;
using eval::isSingle;
using eval::typeName;

namespace {

// The folded value of two compile-time operands.
std::shared_ptr<EvalResults> folded(const EvalResults& left, const EvalResults& right, double value) {
  auto results = makeResults();
  results->setValue(combineVarTypes(left.singleVarType(), right.singleVarType()),
                    combineValueKinds(left.singleValueKind(), right.singleValueKind()), Value(value));
  return results;
}

// Reads the last value as a double, so the folding below works in floating point even for whole
// numbers: a constant 7 / 2 folds to 3.5, not 3.
double number(const EvalResults& results) { return results.lastValue().toDouble(); }

// r := left <op> right for two vars: a copy of the left register, then the
// register form with the right one.
std::shared_ptr<EvalResults> registerPair(const EvalResults& left, const EvalResults& right,
                                          const AsmCommands& commands,
                                          AsmEntry (AsmCommands::*operation)(int32_t, int32_t) const) {
  auto results = makeResults();
  const int32_t reg = nextUniqueId();
  // Operand code goes in before the copy and the operation, because both of those read the
  // registers that this code fills.
  results->appendAsm(left.asmEntries);
  results->appendAsm(right.asmEntries);
  // Adding 0 turns ADDI into a plain copy. The operation overwrites its first register, so working
  // on the copy leaves the left operand's own register intact.
  results->appendAsm(commands.ADDI(reg, eval::lastRegister(left), 0));
  results->addAsm((commands.*operation)(reg, eval::lastRegister(right)));
  results->setValue(VarType::var, reg);
  return results;
}

// True for exactly one value of kind arg, the kind zeroDivisor ties to the parameters of a
// function under definition. The callers here hand such an operand back instead of computing with
// it.
bool isArg(const EvalResults& results) {
  return results.values.size() == 1 && results.values.front().kind == ValueKind::arg;
}

}  // namespace

// --- Waveform helpers ---

Compiler::Results Compiler::generateWave(const std::string& name, const std::vector<Value>& arguments) {
  // Either generator exception becomes a reported error, so callers need no handler of their own.
  // When reporting returns, they receive results without a value.
  try {
    return waveformGenerator_->evalToResults(name, arguments);
  } catch (const WaveformGeneratorException& e) {
    error(e.what());
  } catch (const WaveformGeneratorValueException& e) {
    error(e.what());
  }
  return makeResults();
}

// A wave of kind arg skips generation and is itself the result. The first operand is tested first,
// so it is the one returned when both are of that kind.
Compiler::Results Compiler::callWaveFunction(const std::string& name, const Results& a, const Results& b) {
  if (isArg(*a)) {
    return a;
  }
  if (isArg(*b)) {
    return b;
  }
  return generateWave(name, {a->lastValue(), b->lastValue()});
}

// The generator takes the wave before the factor, the reverse of the parameters here. Only the
// wave is tested for kind arg; the factor is passed on with whatever value it holds.
Compiler::Results Compiler::scaleWave(const Results& factor, const Results& wave) {
  if (isArg(*wave)) {
    return wave;
  }
  return generateWave("scale", {wave->lastValue(), factor->lastValue()});
}

// Turns a constant into a wave so that an offset can reuse wave addition. Callers pass the length
// of the wave on the other side, so both inputs match: length 1024 and value 0.5 ask for "rect"
// with 1024 and 0.5.
Compiler::Results Compiler::makeConstWave(uint64_t length, double value) {
  return generateWave("rect", {Value(static_cast<uint32_t>(length)), Value(value)});
}

// --- Operations ---

Compiler::Results Compiler::evalAdd(const Results& left, const Results& right, const Scope& /*scope*/) {
  auto results = makeResults();
  const EvalResults& l = *left;
  const EvalResults& r = *right;
  // The sum goes to a fresh register, so the variable keeps its value: x + 3 emits x's own code,
  // then ADDI from x's register with the immediate 3.
  if (isSingle(l, VarType::var) && isConstLike(r)) {
    const int32_t reg = nextUniqueId();
    results->appendAsm(l.asmEntries);
    results->appendAsm(asmCommands_->ADDI(reg, eval::lastRegister(l), r.lastValue()));
    results->setValue(VarType::var, reg);
  } else if (isConstLike(l) && isSingle(r, VarType::var)) {
    // Addition commutes, so the var still supplies the source register and the constant the
    // immediate, whichever side each stands on.
    const int32_t reg = nextUniqueId();
    results->appendAsm(r.asmEntries);
    results->appendAsm(asmCommands_->ADDI(reg, eval::lastRegister(r), l.lastValue()));
    results->setValue(VarType::var, reg);
  } else if (isSingle(l, VarType::var) && isSingle(r, VarType::var)) {
    return registerPair(l, r, *asmCommands_, &AsmCommands::ADDR);
  } else if (isConstLike(l) && isConstLike(r)) {
    return folded(l, r, number(l) + number(r));
  } else if (isSingle(l, VarType::string) && isSingle(r, VarType::string)) {
    results->setValue(VarType::string, combineValueKinds(l.singleValueKind(), r.singleValueKind()),
                      Value(l.lastValue().toString() + r.lastValue().toString()));
  } else if (isSingle(l, VarType::wave) && isSingle(r, VarType::wave)) {
    return callWaveFunction("add", left, right);
  } else if (isSingle(l, VarType::wave) && isConstLike(r)) {
    // This test has to come before the call below. C++ evaluates the arguments first, so the
    // length lookup and the constant wave would already have run by the time callWaveFunction made
    // its own test.
    if (isArg(l)) {
      return left;
    }
    return callWaveFunction("add", left, makeConstWave(wavetable_->getLength(l.lastValue().toString()), number(r)));
  } else if (isConstLike(l) && isSingle(r, VarType::wave)) {
    if (isArg(r)) {
      return right;
    }
    return callWaveFunction("add", makeConstWave(wavetable_->getLength(r.lastValue().toString()), number(l)), right);
  } else {
    error(ErrorMessages::format(112, typeName(l), typeName(r)));
  }
  return results;
}

// The wave cases call the generator's "add" with a negated right side, so both operators rely on
// the same wave function and the same handling of kind arg.
Compiler::Results Compiler::evalSubtract(const Results& left, const Results& right, const Scope& /*scope*/) {
  auto results = makeResults();
  const EvalResults& l = *left;
  const EvalResults& r = *right;
  if (isSingle(l, VarType::var) && isConstLike(r)) {
    const int32_t reg = nextUniqueId();
    results->appendAsm(l.asmEntries);
    // Subtracting a constant is adding its negation, which needs just one immediate instruction: x
    // - 5 becomes ADDI with -5.
    results->appendAsm(asmCommands_->ADDI(reg, eval::lastRegister(l), eval::negateWrapped(r.lastValue().toInt())));
    results->setValue(VarType::var, reg);
  } else if (isConstLike(l) && isSingle(r, VarType::var)) {
    const int32_t reg = nextUniqueId();
    results->appendAsm(r.asmEntries);
    // Order matters in a subtraction, and SUBR subtracts from its first register, so the constant
    // must be loaded there first. For 10 - x, reg becomes 10 and then 10 - x; source 0 makes ADDI
    // a plain load.
    results->appendAsm(asmCommands_->ADDI(reg, 0, l.lastValue()));
    results->addAsm(asmCommands_->SUBR(reg, eval::lastRegister(r)));
    results->setValue(VarType::var, reg);
  } else if (isSingle(l, VarType::var) && isSingle(r, VarType::var)) {
    return registerPair(l, r, *asmCommands_, &AsmCommands::SUBR);
  } else if (isConstLike(l) && isConstLike(r)) {
    return folded(l, r, number(l) - number(r));
  } else if (isSingle(l, VarType::wave) && isSingle(r, VarType::wave)) {
    // Computes a - b as a + (-1 * b). A right side of kind arg passes through negateWave unchanged
    // and is then returned by callWaveFunction, unless the left side is of kind arg too and wins.
    return callWaveFunction("add", left, negateWave(-1, right));
  } else if (isSingle(l, VarType::wave) && isConstLike(r)) {
    if (isArg(l)) {
      return left;
    }
    return callWaveFunction("add", left, makeConstWave(wavetable_->getLength(l.lastValue().toString()), -number(r)));
  } else if (isConstLike(l) && isSingle(r, VarType::wave)) {
    if (isArg(r)) {
      return right;
    }
    // A constant minus a wave is the constant wave plus the wave scaled by -1, so a sample of 0.2
    // under the constant 0.5 becomes 0.3. The length is taken from the wave before scaling.
    const Results negated = negateWave(-1, right);
    const Results constant = makeConstWave(wavetable_->getLength(r.lastValue().toString()), number(l));
    return callWaveFunction("add", constant, negated);
  } else {
    error(ErrorMessages::format(113, typeName(l), typeName(r)));
  }
  return results;
}

Compiler::Results Compiler::evalMultiply(const Results& left, const Results& right, const Scope& scope) {
  const EvalResults& l = *left;
  const EvalResults& r = *right;
  // The product is symmetric, so both mixed orders reach multiplyVarByConst with the var first.
  // Two vars have no branch of their own here.
  if (isSingle(l, VarType::var) && isConstLike(r)) {
    return multiplyVarByConst(left, right, scope);
  }
  if (isConstLike(l) && isSingle(r, VarType::var)) {
    return multiplyVarByConst(right, left, scope);
  }
  if (isConstLike(l) && isConstLike(r)) {
    return folded(l, r, number(l) * number(r));
  }
  if (isSingle(l, VarType::wave) && isSingle(r, VarType::wave)) {
    return callWaveFunction("multiply", left, right);
  }
  if (isConstLike(l) && isSingle(r, VarType::wave)) {
    return scaleWave(left, right);
  }
  if (isSingle(l, VarType::wave) && isConstLike(r)) {
    return scaleWave(right, left);
  }
  error(ErrorMessages::format(136, typeName(l), typeName(r)));
  return makeResults();
}

Compiler::Results Compiler::multiplyVarByConst(const Results& var, const Results& constant, const Scope& /*scope*/) {
  const double factor = number(*constant);
  // Shifts and adds can only build whole, non-negative multiples, so 2.5 and -3 are both rejected
  // before an instruction is emitted.
  if (factor != std::floor(factor) || factor < 0) {
    error(ErrorMessages::format(134));
    return makeResults();
  }
  // An operand of kind arg yields the var as it stands, with no product code. The factor test
  // comes first, so a fractional or negative factor is reported even then.
  if (isArg(*var) || isArg(*constant)) {
    return var;
  }
  const uint32_t bits = constant->lastValue().toUint();
  const int32_t source = eval::lastRegister(*var);
  const int32_t reg = nextUniqueId();
  auto results = makeResults();
  results->setValue(VarType::var, reg);
  results->appendAsm(var->asmEntries);
  // Zero has no set bit, so the loop would never write reg; clearing it supplies the product. The
  // var's code is already appended, so effects such as an increment inside the operand still
  // happen.
  if (bits == 0) {
    results->addAsm(asmCommands_->clearRegister(reg));
    return results;
  }
  // Shift and add from the highest set bit down.
  bool started = false;
  // With factor 10, binary 1010, bit 3 copies the source (1x), bit 2 doubles it (2x), bit 1
  // doubles and adds (5x), and bit 0 doubles again (10x).
  for (int bit = 31; bit >= 0; --bit) {
    // Doubling comes before the bit is tested, so a step never doubles the source it adds itself.
    // Zeros above the highest set bit emit nothing.
    if (started) {
      results->addAsm(asmCommands_->SSL(reg));
    }
    if ((bits >> bit) & 1U) {
      if (started) {
        results->addAsm(asmCommands_->ADDR(reg, source));
      } else {
        results->appendAsm(asmCommands_->ADDI(reg, source, 0));
        started = true;
      }
    }
  }
  return results;
}

// The comparison is exact: 0 and -0.0 count as zero, while a tiny divisor passes. The divisor must
// already be known to hold a single value, since its kind is read here.
bool Compiler::zeroDivisor(const Results& divisor) const {
  // While a function is checked at its definition its parameters hold 0; a zero
  // there says nothing about the calls.
  return number(*divisor) == 0.0 && !(inFunctionDefinition_ && divisor->singleValueKind() == ValueKind::arg);
}

Compiler::Results Compiler::evalDivide(const Results& left, const Results& right) {
  const EvalResults& l = *left;
  const EvalResults& r = *right;
  // Tested first, so a var on either side gets message 215 whatever it is paired with, even a
  // wave.
  if (isSingle(l, VarType::var) || isSingle(r, VarType::var)) {
    error(ErrorMessages::format(215));
  } else if (isConstLike(l) && isConstLike(r)) {
    if (zeroDivisor(right)) {
      error(ErrorMessages::format(40));
    } else {
      return folded(l, r, number(l) / number(r));
    }
  } else if (isSingle(l, VarType::wave) && isConstLike(r)) {
    if (zeroDivisor(right)) {
      error(ErrorMessages::format(40));
    } else {
      // Dividing a wave is scaling by the reciprocal, so w / 4 asks the generator for a scale by
      // 0.25.
      auto reciprocal = makeResults();
      reciprocal->setValue(1.0 / number(r));
      return scaleWave(reciprocal, left);
    }
  } else if (isConstLike(l) && isSingle(r, VarType::wave)) {
    error(ErrorMessages::format(41));
  } else {
    error(ErrorMessages::format(137, typeName(l), typeName(r)));
  }
  return makeResults();
}

Compiler::Results Compiler::evalModulo(const Results& left, const Results& right) {
  const EvalResults& l = *left;
  const EvalResults& r = *right;
  if (!isConstLike(l) || !isConstLike(r)) {
    error(ErrorMessages::format(138, typeName(l), typeName(r)));
  } else if (zeroDivisor(right)) {
    error(ErrorMessages::format(40));
  } else {
    // The remainder accepts fractions and takes the sign of the dividend: 5.5 and 2 give 1.5,
    // while -7 and 3 give -1.
    return folded(l, r, std::fmod(number(l), number(r)));
  }
  return makeResults();
}

Compiler::Results Compiler::evalIncrement(const Results& left, const Results& right, const Scope& scope) {
  return evalStep(left, right, scope, 1);
}

Compiler::Results Compiler::evalDecrement(const Results& left, const Results& right, const Scope& scope) {
  return evalStep(left, right, scope, -1);
}

// An operand on the left is treated as postfix and yields the value before the step; one on the
// right is prefix and yields the value after it. Both pointers are dereferenced, so the unused
// side must still be a results object.
Compiler::Results Compiler::evalStep(const Results& left, const Results& right, const Scope& scope, int32_t step) {
  auto results = makeResults();
  const int32_t message = step > 0 ? 108 : 109;
  const EvalResults& l = *left;
  const EvalResults& r = *right;
  // A write the scope refuses is reported with the same message as an operand of an unsupported
  // type.
  const auto writeCvar = [&](const EvalResults& operand, double value) {
    try {
      scope->writeCvar(operand.text, value, ValueKind::none);
    } catch (const ResourcesException&) {
      error(ErrorMessages::format(message, typeName(operand), operand.text));
    }
  };
  if (isSingle(l, VarType::var)) {
    const int32_t reg = nextUniqueId();
    const int32_t variable = eval::lastRegister(l);
    results->appendAsm(l.asmEntries);
    // The copy must precede the step, or the result would be the new value. With x at 4, reg
    // receives 4 and x's register then becomes 5.
    results->appendAsm(asmCommands_->ADDI(reg, variable, 0));
    results->appendAsm(asmCommands_->ADDI(variable, variable, step));
    results->setValue(VarType::var, reg);
  } else if (isSingle(r, VarType::var)) {
    const int32_t variable = eval::lastRegister(r);
    results->appendAsm(r.asmEntries);
    results->appendAsm(asmCommands_->ADDI(variable, variable, step));
    // The result is the variable's own register and not a copy, so a later write to the variable
    // also changes what this result reads.
    results->setValue(VarType::var, variable);
  } else if (isSingle(l, VarType::cvar)) {
    // The step on a cvar takes effect during compilation and emits no instruction: i++ with i at 4
    // yields 4 and stores 5.
    results->setValue(VarType::cvar, ValueKind::none, Value(number(l)));
    writeCvar(l, number(l) + step);
  } else if (isSingle(r, VarType::cvar)) {
    writeCvar(r, number(r) + step);
    results->setValue(VarType::cvar, ValueKind::none, Value(number(r) + step));
  } else if (l.values.size() == 1 && l.singleVarType() != VarType::notype) {
    error(ErrorMessages::format(message, typeName(l), l.text));
  } else if (r.values.size() == 1 && r.singleVarType() != VarType::notype) {
    error(ErrorMessages::format(message, typeName(r), r.text));
  }
  return results;
}

}  // namespace vorlix::compiler
