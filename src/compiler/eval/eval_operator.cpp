// The frame of the two-operand operators and the assignment.
#include <algorithm>

#include "compiler/asm/asm_commands.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/eval/eval_results.h"
#include "compiler/eval/operands.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/error_messages.h"
#include "compiler/frontend/expression.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {
namespace {

// The text placed between the operands' texts; null for "++", "--" and the
// operators without an operation.
const char* joiner(OperatorType type) {
  switch (type) {
    case OperatorType::add: return " + ";
    case OperatorType::subtract: return " - ";
    case OperatorType::multiply: return " * ";
    case OperatorType::divide: return " / ";
    case OperatorType::modulo: return " % ";
    case OperatorType::shiftRight: return " >> ";
    case OperatorType::shiftLeft: return " << ";
    case OperatorType::greater: return " > ";
    case OperatorType::less: return " < ";
    case OperatorType::lessEqual: return " <= ";
    case OperatorType::greaterEqual: return " >= ";
    case OperatorType::equal: return " == ";
    case OperatorType::notEqual: return " != ";
    case OperatorType::bitAnd: return " & ";
    case OperatorType::bitOr: return " | ";
    case OperatorType::logicalAnd: return " && ";
    case OperatorType::logicalOr: return " || ";
    case OperatorType::assign: return " = ";
    default: return nullptr;
  }
}

}  // namespace

// Evaluates both operands, checks that their types combine, hands over to the method for the
// operator, then gives the result its text and its timing element. Text and element come last
// because the dispatch replaces the results object.
Compiler::Results Compiler::evalOperator(const Node_& node, const Scope& scope) {
  Results results = makeResults();
  if (!node) {
    error(ErrorMessages::format(43));
    return results;
  }
  if (node->type != ExpressionType::eOPERATOR) {
    error(ErrorMessages::format(143), lineOr(node->line));
    return results;
  }
  const Node_ leftNode = node->children.size() > 0 ? node->children[0] : nullptr;
  const Node_ rightNode = node->children.size() > 1 ? node->children[1] : nullptr;
  // A type declared on the assignment is handed to its target, and this has to happen before the
  // target is evaluated below.
  if (node->operatorType == OperatorType::assign && node->varType != VarType::notype && leftNode) {
    leftNode->varType = node->varType;
  }

  // Only the outermost operator is recorded as an element.
  timingGraph_.suspend();
  // A missing operand, as with ++ and --, becomes an empty result. That keeps it distinct from an
  // evaluation that gives null, which ends the method without recording an element.
  const Results left = leftNode ? evaluate(leftNode, scope) : makeResults();
  const Results right = rightNode ? evaluate(rightNode, scope) : makeResults();
  timingGraph_.resume();
  if (!left || !right) {
    return results;
  }

  try {
    // Mainly a check: an exception here stops operand types that do not combine. The value set
    // survives only for the operators that report an error below, since the others replace
    // results.
    results->setValue(combineVarTypes(left->singleVarType(), right->singleVarType()));
  } catch (const VarTypeException& e) {
    error(e.what(), lineOr(node->line));
    return results;
  }

  const OperatorType type = node->operatorType;
  switch (type) {
    case OperatorType::add: results = evalAdd(left, right, scope); break;
    case OperatorType::subtract: results = evalSubtract(left, right, scope); break;
    case OperatorType::multiply: results = evalMultiply(left, right, scope); break;
    case OperatorType::divide: results = evalDivide(left, right); break;
    case OperatorType::modulo: results = evalModulo(left, right); break;
    // The last argument is the direction: 1 shifts right, 0 shifts left.
    case OperatorType::shiftRight: results = evalShift(left, right, scope, 1); break;
    case OperatorType::shiftLeft: results = evalShift(left, right, scope, 0); break;
    case OperatorType::greater: results = evalGreater(left, right, scope); break;
    case OperatorType::less: results = evalLess(left, right, scope); break;
    // Only greater, less and equal have methods of their own; the other three comparisons negate
    // one of them. For 3 <= 3, 3 > 3 is false and its negation gives true.
    case OperatorType::lessEqual: results = negateBoolean(evalGreater(left, right, scope), scope); break;
    case OperatorType::greaterEqual: results = negateBoolean(evalLess(left, right, scope), scope); break;
    case OperatorType::equal: results = evalEqual(left, right, scope); break;
    case OperatorType::notEqual: results = negateBoolean(evalEqual(left, right, scope), scope); break;
    case OperatorType::increment: results = evalIncrement(left, right, scope); break;
    case OperatorType::decrement: results = evalDecrement(left, right, scope); break;
    case OperatorType::bitAnd: results = evalBitwiseAnd(left, right, scope); break;
    case OperatorType::bitOr: results = evalBitwiseOr(left, right, scope); break;
    case OperatorType::bitXor: error(ErrorMessages::format(234)); break;
    case OperatorType::logicalAnd: results = evalLogicalAnd(left, right, scope); break;
    case OperatorType::logicalOr: results = evalLogicalOr(left, right, scope); break;
    case OperatorType::assign: results = evalAssign(left, right, node, scope); break;
    case OperatorType::none: error(ErrorMessages::format(122), lineOr(node->line)); break;
  }

  if (const char* text = joiner(type)) {
    results->text = left->text + text + right->text;
  } else if (type == OperatorType::increment || type == OperatorType::decrement) {
    // One operand's text is empty, so joining both works whichever side the operand is on: "i" and
    // "" give "i++".
    results->text = left->text + right->text + (type == OperatorType::increment ? "++" : "--");
  }

  // Created after the text is set, because the element carries it. For a nested expression the
  // outer operator has suspended recording, so just the outermost one reaches the graph.
  const Element element(element_type::inst, results->text, scope->name(), node->line);
  results->setElementId(element.id);
  timingGraph_.closeLink(element, false);
  timingGraph_.addAndOpen(element);
  return results;
}

// Tries the pairs of target and source type in turn, and the first that fits does the store. A var
// target gets instructions; const, cvar, string and wave targets change only compile-time state
// and add no code. A pair that fits nowhere ends at the type error at the bottom.
Compiler::Results Compiler::evalAssign(const Results& left, const Results& right, const Node_& node,
                                       const Scope& scope) {
  // When the left side carries a reference to an element, the store goes to that element and not
  // to the value read from it.
  const Results target = left->elementReference ? left->elementReference : left;
  const EvalResults& source = *right;
  const Node_& targetNode = node->children[0];
  const std::string name = targetNode ? targetNode->text : std::string();
  auto results = makeResults();
  // Gives an empty value unless there is exactly one, so front() is never called on an empty list.
  const auto sourceValue = [&source]() {
    return source.values.size() == 1 ? source.values.front() : EvalResultValue{};
  };

  try {
    const bool sourceConstLike = eval::isConstLike(source);
    // A var target takes the constant or the copy of the register; the result is
    // the target itself, so an assignment can feed another one.
    const auto assignVar = [&](AsmList load) {
      const int32_t reg = target->values.front().reg;
      results->appendAsm(std::move(load));
      const AsmEntry placeholder = asmCommands_->setVar(reg);
      results->addAsm(placeholder);
      results->node = placeholder.node;
      results->setValue(VarType::var, reg);
    };
    if (eval::isSingle(*target, VarType::var) && sourceConstLike) {
      // Comes before any code is appended: if the scope refuses the write by throwing, the results
      // hold no half-finished assignment.
      scope->writeVar(name);
      assignVar(asmCommands_->ADDI(target->values.front().reg, 0, source.lastValue()));
      return results;
    }
    // The cases below read the single target value, so a target with none or several leaves here
    // with empty results.
    if (target->values.size() != 1) {
      return results;
    }
    const EvalResultValue& t = target->values.front();
    const EvalResultValue s = sourceValue();
    if (t.type == VarType::var && eval::isSingle(source, VarType::var)) {
      scope->writeVar(name);
      // The source's code must run before its register is copied. In a = b = 3 this is the code
      // that loads b; the outer assignment then copies b's register to a by adding 0.
      results->appendAsm(source.asmEntries);
      assignVar(asmCommands_->ADDI(t.reg, s.reg, 0));
      return results;
    }
    if (t.type == VarType::const_ && sourceConstLike) {
      scope->writeConst(name, s.value.toDouble(), s.kind, false);
      results->setValue(VarType::const_, s.kind, s.value);
      return results;
    }
    if (t.type == VarType::cvar && sourceConstLike) {
      scope->writeCvar(name, s.value.toDouble(), s.kind);
      results->setValue(VarType::cvar, s.kind, s.value);
      return results;
    }
    if (t.type == VarType::string && eval::isSingle(source, VarType::string)) {
      scope->writeString(name, s.value.toString(), s.kind);
      results->setValue(VarType::string, s.kind, s.value);
      return results;
    }
    if (t.type == VarType::wave && eval::isSingle(source, VarType::wave)) {
      // A wave target of kind vect is one sample, not a whole waveform, so a wave cannot be stored
      // there. The next test refuses the reverse, a vect source for a whole wave.
      if (t.kind == ValueKind::vect) {
        error(ErrorMessages::format(135, "wave", "const"));
      } else if (s.kind == ValueKind::vect) {
        error(ErrorMessages::format(135, "const", "wave"));
      } else {
        scope->writeWave(name, s.value.toString(), s.kind);
        results->setValue(VarType::wave, s.kind, s.value);
      }
      return results;
    }
    if (t.type == VarType::wave && eval::isSingle(source, VarType::string)) {
      if (t.kind == ValueKind::vect) {
        // A string names a waveform, which cannot go into a single sample.
        error(ErrorMessages::format(135, "string", "const"));
      } else if (s.kind == ValueKind::arg) {
        // A source of kind arg is not looked up in the wavetable: a new waveform is made from the
        // variable's name, and the scope stores the name that waveform was given. Other strings
        // must name an existing waveform.
        const std::string waveformName = wavetable_->newWaveform(name)->name;
        scope->writeWave(name, waveformName, ValueKind::none);
        results->setValue(VarType::wave, ValueKind::arg, Value(waveformName));
      } else if (wavetable_->exists(s.value.toString())) {
        scope->writeWave(name, s.value.toString(), s.kind);
        results->setValue(VarType::wave, s.kind, s.value);
      } else {
        error(ErrorMessages::format(225, s.value.toString()));
      }
      return results;
    }
    if (t.type == VarType::wave && sourceConstLike) {
      // Beyond this test the target is a single sample; a number cannot replace a whole wave.
      if (t.kind != ValueKind::vect) {
        error(ErrorMessages::format(135, varTypeName(s.type), "wave"));
        return results;
      }
      // A store into one sample: a waveform other values share is copied first.
      std::shared_ptr<Waveform> waveform = target->waveform;
      if (waveform->useCount >= 2) {
        const std::shared_ptr<Waveform> copy = wavetable_->addWaveform(waveform);
        // This variable moves to the copy, so the old waveform has one user fewer: a count of 2
        // drops to 1, and the remaining user keeps the old samples.
        --waveform->useCount;
        waveform = copy;
        // The target node is the index expression, so the variable's name is taken from its first
        // child.
        const Node_& indexed = targetNode && !targetNode->children.empty() ? targetNode->children[0] : nullptr;
        scope->writeWave(indexed ? indexed->text : std::string(), copy->name, s.kind);
      }
      const auto index = static_cast<size_t>(t.value.toInt());
      waveform->samples[index] = s.value.toDouble();
      // Grows the markers to the number of samples, filling with 0, before one is written by
      // index; max() keeps a longer list from shrinking. With no markers and 16 samples it ends up
      // with 16.
      waveform->markers.resize(std::max(waveform->markers.size(), waveform->samples.size()), 0);
      waveform->markers[index] = 0;
      waveform->modified = true;
      return results;
    }
    // Reported only when both sides have a type; with notype on either side the result is left
    // empty without a message.
    if (t.type != VarType::notype && source.values.size() == 1 && s.type != VarType::notype) {
      error(ErrorMessages::format(135, varTypeName(s.type), varTypeName(t.type)));
    }
    return results;
  } catch (const ResourcesException& e) {
    error(e.what());
    // After the error the result still takes the source's value, so an enclosing expression has a
    // typed operand to go on with.
    const EvalResultValue s = sourceValue();
    results->setValue(s.type, s.kind, s.value);
    return results;
  }
}

}  // namespace vorlix::compiler
