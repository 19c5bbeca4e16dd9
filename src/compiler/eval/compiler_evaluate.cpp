// The evaluator's frame: the one entry through which every node is evaluated, the
// three list nodes, literals, array element reads and labels.
#include <algorithm>
#include <sstream>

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

// At most this many evaluations may be in progress at once, one less than the limit.
constexpr uint64_t kRecursionLimit = 500;

// The room a top-level list of `count` statements is given when its entries
// outgrow it after `done` statements brought `needed` entries: their mean
// carried over to the whole list and a quarter more, so that a program of
// statements alike grows its list once or twice rather than at every doubling
// (an entry list of a long program is hundreds of megabytes, and the room not
// filled is never touched). At least double the room held, as a vector grows.
size_t topLevelRoom(size_t needed, size_t held, size_t done, size_t count) {
  constexpr size_t kProjectedFrom = 64;
  size_t room = std::max(needed, 2 * held);
  if (done >= kProjectedFrom && done < count) {
    // The mean kept whole: truncated to an integer, a mean of 8.9 entries a
    // statement would project a ninth too little.
    const size_t projected = static_cast<size_t>(static_cast<double>(needed) / static_cast<double>(done) *
                                                 static_cast<double>(count));
    room = std::max(room, projected + projected / 4);
  }
  return room;
}

// Counts one evaluation in progress for as long as it lives.
class DepthCount {
 public:
  explicit DepthCount(uint64_t& depth) : depth_(depth) { ++depth_; }
  ~DepthCount() { --depth_; }
  DepthCount(const DepthCount&) = delete;
  DepthCount& operator=(const DepthCount&) = delete;

 private:
  uint64_t& depth_;
};

[[noreturn]] void internalError(ExpressionType type, const char* where) {
  throw CompilerException("Internal compiler error: type " + expressionTypeName(type) + where);
}

// The texts of a list's items joined by ", ", extended in place so a long list
// costs its length and not its square.
void appendText(std::string& text, const std::string& item, bool first) {
  if (first) {
    text = item;
    return;
  }
  text += ", ";
  text += item;
}

// R += X for a list item: entries, values, return flag and text.
void joinItem(EvalResults& list, const EvalResults& item, bool first) {
  list.appendAsm(item.asmEntries);
  list.values.insert(list.values.end(), item.values.begin(), item.values.end());
  list.returnFlag = list.returnFlag || item.returnFlag;
  list.returnIfLoopsRun = !list.returnFlag && (list.returnIfLoopsRun || item.returnIfLoopsRun);
  appendText(list.text, item.text, first);
}

}  // namespace

namespace eval {

bool numericallyEqual(const Value& a, const Value& b) {
  const auto numeric = [](const Value& v) {
    return v.type() == ValueType::integer || v.type() == ValueType::unsignedInteger ||
           v.type() == ValueType::boolean || v.type() == ValueType::floating;
  };
  if (numeric(a) && numeric(b)) {
    return Value(a.toDouble()) == Value(b.toDouble());
  }
  return a == b;
}

}  // namespace eval

void Compiler::enterLine(int32_t line) {
  currentLine_ = line;
  asmCommands_->line = line;
  wavetable_->currentLine = line;
}

std::shared_ptr<EvalResults> Compiler::evaluate(const std::shared_ptr<Expression>& node,
                                                const std::shared_ptr<Resources>& scope) {
  if (!node) {
    return nullptr;
  }
  const DepthCount depth(recursionDepth_);
  if (recursionDepth_ >= kRecursionLimit) {
    throw CompilerException("Internal compiler error: Recursion depth limit (" + std::to_string(kRecursionLimit) +
                            ") exceeded during program evaluation");
  }
  if (cancelRequested()) {
    return nullptr;
  }
  enterLine(node->line);
  return dispatch(node, scope);
}

std::shared_ptr<EvalResults> Compiler::evaluateProgram(std::shared_ptr<Expression> tree,
                                                       const std::shared_ptr<Resources>& scope) {
  if (!tree || tree->type != ExpressionType::eSTMTLIST || cancelRequested()) {
    return evaluate(tree, scope);
  }
  const DepthCount depth(recursionDepth_);
  enterLine(tree->line);
  return evalStatementList(tree, scope, true);
}

Compiler::Results Compiler::dispatch(const Node_& node, const Scope& scope) {
  switch (node->type) {
    case ExpressionType::eCOMMAND:
      return evalCommand(node, scope);
    case ExpressionType::eFUNCTION:
      return evalFunction(node, scope);
    case ExpressionType::eFUNCTIONCALL:
      return evalFunctionCall(node, scope);
    case ExpressionType::eVARIABLE:
      return evalVariable(node, scope);
    case ExpressionType::eOPERATOR:
      return evalOperator(node, scope);
    case ExpressionType::eARRAY:
      return evalArray(node, scope);
    case ExpressionType::eARGLIST:
      return evalArgList(node, scope);
    case ExpressionType::eDECLLIST:
      return evalDeclList(node, scope);
    case ExpressionType::eSTMTLIST:
      return evalStatementList(node, scope);
    case ExpressionType::eLABEL: {
      auto results = makeResults();
      const Node_ name = node->children.empty() ? nullptr : node->children.front();
      results->addAsm(asmCommands_->label(name ? name->text : std::string()));
      return results;
    }
    case ExpressionType::eVARIABLETYPE:
      return nullptr;
    case ExpressionType::eVALUE:
      return evalValue(node);
    default:
      internalError(node->type, " should never need to be evaluated.");
  }
}

Compiler::Results Compiler::evalArgument(const Node_& node, const Scope& scope) {
  if (!node) {
    return nullptr;
  }
  enterLine(node->line);
  switch (node->type) {
    case ExpressionType::eCOMMAND:
    case ExpressionType::eFUNCTIONCALL:
    case ExpressionType::eVARIABLE:
    case ExpressionType::eOPERATOR:
    case ExpressionType::eARRAY:
    case ExpressionType::eVALUE:
      return dispatch(node, scope);
    default:
      internalError(node->type, " should never appear in an argument list.");
  }
}

Compiler::Results Compiler::evalStatement(const Node_& node, const Scope& scope) {
  if (!node) {
    return nullptr;
  }
  enterLine(node->line);
  switch (node->type) {
    case ExpressionType::eCOMMAND:
    case ExpressionType::eFUNCTION:
    case ExpressionType::eFUNCTIONCALL:
    case ExpressionType::eVARIABLE:
    case ExpressionType::eOPERATOR:
    case ExpressionType::eDECLLIST:
    case ExpressionType::eSTMTLIST:
      return dispatch(node, scope);
    default:
      internalError(node->type, " should never appear in a statement list.");
  }
}

Compiler::Results Compiler::evalArgList(const Node_& node, const Scope& scope) {
  auto results = makeResults();
  bool first = true;
  for (const Node_& child : node->children) {
    const Results item = evalArgument(child, scope);
    if (!item) {
      warning(ErrorMessages::format(18, "argument"));
      return results;
    }
    joinItem(*results, *item, first);
    first = false;
  }
  return results;
}

Compiler::Results Compiler::evalDeclList(const Node_& node, const Scope& scope) {
  auto results = makeResults();
  bool first = true;
  for (const Node_& child : node->children) {
    Results item;
    if (child && child->type == ExpressionType::eVARIABLE) {
      item = evalVariable(child, scope);
    } else if (child && child->type == ExpressionType::eOPERATOR) {
      item = evalOperator(child, scope);
    }
    if (!item) {
      warning(ErrorMessages::format(18, "declaration"));
      return results;
    }
    joinItem(*results, *item, first);
    first = false;
  }
  return results;
}

Compiler::Results Compiler::evalStatementList(const Node_& node, const Scope& scope, bool release) {
  auto results = makeResults();
  NodeChain chain(results->node);
  bool first = true;
  for (size_t i = 0; i < node->children.size(); ++i) {
    Node_ child = node->children[i];
    Results item;
    if (release && child && child->type == ExpressionType::eSTMTLIST) {
      enterLine(child->line);
      item = evalStatementList(child, scope, true);
    } else {
      item = evalStatement(child, scope);
    }
    if (release) {
      // Freed with `child` at the end of the turn, unless a scope holds a part.
      node->children[i].reset();
    }
    if (!item) {
      warning(ErrorMessages::format(18, "statement"));
      return results;
    }
    AsmList& entries = results->asmEntries;
    const size_t needed = entries.size() + item->asmEntries.size();
    // Unless the item's own list has room for both: it then takes these entries
    // in at its front (appendAsm).
    if (release && needed > entries.capacity() && !entries.empty() && item->asmEntries.capacity() < needed) {
      entries.reserve(topLevelRoom(needed, entries.capacity(), i + 1, node->children.size()));
    }
    results->appendAsm(std::move(item->asmEntries));
    results->values.insert(results->values.end(), item->values.begin(), item->values.end());
    if (item->returnFlag) {
      // The statements after a return are never reached.
      if (child->type == ExpressionType::eCOMMAND && child->commandType == CommandType::eRETURN &&
          i + 1 < node->children.size()) {
        const Node_& next = node->children[i + 1];
        warning(ErrorMessages::format(34), next ? lineOr(next->line) : currentLine_);
      }
      scope->setReturnValue(item->lastValue());
      results->returnFlag = true;
      results->returnIfLoopsRun = false;
      return results;
    }
    results->returnIfLoopsRun = results->returnIfLoopsRun || item->returnIfLoopsRun;
    appendText(results->text, item->text, first);
    first = false;
    if (item->node) {
      chain.append(item->node);
    }
  }
  return results;
}

Compiler::Results Compiler::evalValue(const Node_& node) {
  auto results = makeResults();
  if (node->varType == VarType::string) {
    std::string text = node->text;
    if (!text.empty() && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
      text = text.size() == 1 ? std::string() : text.substr(1, text.size() - 2);
    }
    results->setValue(VarType::string, text);
    results->text = text;
    return results;
  }
  results->setValue(node->number);
  std::ostringstream text;
  text.precision(5);
  text << node->number;
  results->text = text.str();
  return results;
}

Compiler::Results Compiler::evalArray(const Node_& node, const Scope& scope) {
  auto results = makeResults();
  if (node->children.size() != 2) {
    return results;
  }
  const Results array = evaluate(node->children[0], scope);
  const Results index = evaluate(node->children[1], scope);
  if (!array || !eval::isSingle(*array, VarType::wave)) {
    error(ErrorMessages::format(13));
    return results;
  }
  if (!index || !eval::isConstLike(*index)) {
    error(ErrorMessages::format(14));
    return results;
  }
  const std::string name = array->lastValue().toString();
  const std::shared_ptr<Waveform> waveform = wavetable_->getWaveform(name);
  if (!waveform) {
    error(ErrorMessages::format(225, name));
    return results;
  }
  const uint32_t position = index->lastValue().toUint();
  waveform->materialize();
  if (position >= waveform->samples.size()) {
    error(ErrorMessages::format(15));
    return results;
  }
  auto element = makeResults();
  element->setValue(VarType::wave, ValueKind::vect, Value(position));
  element->waveform = waveform;
  results->elementReference = element;
  results->setValue(VarType::cvar, Value(waveform->samples[position]));
  return results;
}

}  // namespace vorlix::compiler
