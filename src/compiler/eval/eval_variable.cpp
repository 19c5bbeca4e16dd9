// Declarations and variable reads.
#include "compiler/builtins/wavetable.h"
#include "compiler/eval/eval_results.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/error_messages.h"
#include "compiler/frontend/expression.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {

// Turns a variable node into results: a node of type notype looks its name up in the scope, while
// one with a type declares the name there first. A var is passed on as a register, the other kinds
// as what the scope reads or as a bare type. Scope failures end as messages, not as exceptions to
// the caller.
Compiler::Results Compiler::evalVariable(const Node_& node, const Scope& scope) {
  auto results = makeResults();
  const std::string& name = node->text;
  // Every access except Access::in counts as a read, so a pure write target skips the readability
  // check below.
  const bool read = node->access != Access::in;
  try {
    switch (node->varType) {
      case VarType::notype:
        switch (scope->getVariableType(name)) {
          case VarType::var:
            if (read && !scope->trial()) {
              scope->checkVarReadable(name);
            }
            results->setValue(VarType::var, scope->getRegister(name));
            break;
          case VarType::string:
            results->setValue(scope->readString(name, read));
            break;
          case VarType::const_:
            results->setValue(scope->readConst(name, read));
            break;
          case VarType::wave:
            results->setValue(scope->readWave(name, read));
            break;
          case VarType::cvar:
            results->setValue(scope->readCvar(name, read));
            break;
          default:
            break;
        }
        break;
      case VarType::var:
        // Declaring comes first because the register is then looked up by name.
        scope->declareVar(name, ValueKind::none);
        results->setValue(VarType::var, scope->getRegister(name));
        break;
      case VarType::string:
        scope->declareString(name, ValueKind::none);
        results->setValue(VarType::string);
        break;
      case VarType::const_:
        scope->declareConst(name, ValueKind::none);
        results->setValue(VarType::const_);
        break;
      case VarType::wave: {
        // The scope stores the name the wavetable returns, so later reads need not assume it
        // equals the variable's name.
        const std::string waveformName = wavetable_->newWaveform(name)->name;
        scope->defineWave(name, waveformName);
        results->setValue(VarType::wave, waveformName);
        break;
      }
      case VarType::cvar:
        scope->declareCvar(name, ValueKind::none);
        results->setValue(VarType::cvar);
        break;
      default:
        error(ErrorMessages::format(216, name), lineOr(node->line));
        break;
    }
  } catch (const ResourcesException& e) {
    error(e.what(), lineOr(node->line));
    // A failed node hands on no values; other exception types pass through uncaught.
    results->values.clear();
  }
  // Reached after a caught failure too, so the name is set either way.
  results->text = name;
  return results;
}

}  // namespace vorlix::compiler
