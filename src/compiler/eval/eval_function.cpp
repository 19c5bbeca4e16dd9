// Function definitions, calls of user functions and built-ins, and the return
// statement. User functions are expanded at every call.
#include <algorithm>

#include "compiler/asm/asm_commands.h"
#include "compiler/builtins/custom_functions.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/eval/eval_results.h"
#include "compiler/eval/operands.h"
#include "compiler/eval/signatures.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/error_messages.h"
#include "compiler/frontend/expression.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {

using eval::child;

namespace {

// A call text keeps this many arguments in a waveform's description.
constexpr size_t kDescribedArguments = 10;

// "void f(void)" declares no parameter.
bool noParameters(const std::shared_ptr<Expression>& parameters) {
  // The text must be empty too: a single void parameter that carries a name still counts as a
  // parameter and goes on into the signature and to addParameters.
  return !parameters || (parameters->type == ExpressionType::eVARIABLETYPE && parameters->text.empty() &&
                         parameters->varType == VarType::void_);
}

// Definitions and calls both build their signature here, so the two texts agree character by
// character when the types agree. Names a and b give "(a, b)"; an empty list gives "()".
std::string joinedSignature(const std::vector<std::string>& names) {
  std::string signature = "(";
  for (size_t i = 0; i < names.size(); ++i) {
    signature += (i ? ", " : "") + names[i];
  }
  return signature + ")";
}

// The names of the arguments of a call: a variable gives its name, any other
// expression an empty text, lists their items in order.
void collectArgumentNames(const std::shared_ptr<Expression>& node, std::vector<std::string>& names) {
  if (!node) {
    return;
  }
  switch (node->type) {
    case ExpressionType::eARGLIST:
    case ExpressionType::eDECLLIST:
    case ExpressionType::ePARAMLIST:
    case ExpressionType::eSTMTLIST:
      for (const auto& item : node->children) {
        collectArgumentNames(item, names);
      }
      break;
    case ExpressionType::eVARIABLE:
      names.push_back(node->text);
      break;
    default:
      // The empty text keeps the place of an unnamed argument, so that names[i] still belongs to
      // argument i: f(x, 3, y) gives "x", "" and "y".
      names.emplace_back();
  }
}

std::vector<std::string> argumentNames(const std::shared_ptr<Expression>& call) {
  std::vector<std::string> names;
  collectArgumentNames(child(call, 1), names);
  return names;
}

// A call text with at most ten arguments, the rest shown as " ...)".
std::string describedCall(const std::string& text) {
  size_t commas = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Ten plain arguments hold nine commas and are returned whole; the tenth comma means an
    // eleventh argument, and the text is cut just before it.
    if (text[i] == ',' && ++commas == kDescribedArguments) {
      return text.substr(0, i) + " ...)";
    }
  }
  return text;
}

// Keeps the return-label stack and the call flags of one user call balanced on
// every way out of it.
class CallFrame {
 public:
  // The depth is taken here, so the frame must be built before the call pushes its own label. It
  // keeps references to the compiler's stack, flag and timing graph and must not outlive them.
  CallFrame(std::vector<std::string>& labels, bool& inCall, TimingGraph& timing)
      : labels_(labels), depth_(labels.size()), inCall_(inCall), timing_(timing) {}
  ~CallFrame() {
    leaveBody();
    // On the normal way out the label has already been popped; the minimum makes sure that resize
    // only shortens the stack and never fills it with empty labels.
    labels_.resize(std::min(labels_.size(), depth_));
  }
  // A second copy would resume the timing and restore the flag once more on its own destruction.
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

  // While the body is evaluated: timing suspended, the in-call flag set.
  void enterBody() {
    timing_.suspend();
    // The earlier value is kept instead of assuming false: when a call nested in another body
    // ends, the flag has to stay set for the rest of the outer body.
    saved_ = inCall_;
    inCall_ = true;
    inBody_ = true;
  }
  void leaveBody() {
    // evalUserCall leaves the body explicitly and the destructor does so again; this test makes
    // the second time do nothing, so each suspend is matched by one resume.
    if (inBody_) {
      inCall_ = saved_;
      timing_.resume();
      inBody_ = false;
    }
  }
  // Tells whether the call itself stands in the body of another user call. It is meaningful only
  // after enterBody, since saved_ is false until then.
  bool outerCall() const { return saved_; }

 private:
  std::vector<std::string>& labels_;
  size_t depth_;
  bool& inCall_;
  TimingGraph& timing_;
  bool saved_ = false;
  bool inBody_ = false;
};

}  // namespace

// Only the types enter the signature, not the parameter names. A lone parameter arrives as a bare
// node and not as a list, hence the two branches.
std::string parameterSignature(const std::shared_ptr<Expression>& parameters) {
  std::vector<std::string> names;
  if (!noParameters(parameters)) {
    if (parameters->type == ExpressionType::ePARAMLIST) {
      for (const auto& parameter : parameters->children) {
        names.push_back(varTypeName(parameter ? parameter->varType : VarType::notype));
      }
    } else {
      names.push_back(varTypeName(parameters->varType));
    }
  }
  return joinedSignature(names);
}

// Null results give an empty text, while results without values give "()". Callers pass either
// form on to the function lookup.
std::string argumentSignature(const std::shared_ptr<EvalResults>& arguments) {
  if (!arguments) {
    return {};
  }
  std::vector<std::string> names;
  for (const EvalResultValue& value : arguments->values) {
    names.push_back(varTypeName(value.type));
  }
  return joinedSignature(names);
}

// Registers the function by name and type signature first, then evaluates the body once. For main
// the resulting instructions are the outcome; for other functions the stored tree is what
// evalUserCall expands later, and the results returned here stay empty.
Compiler::Results Compiler::evalFunction(const Node_& node, const Scope& scope) {
  auto results = makeResults();
  if (node->children.empty() || !node->children[0]) {
    error(ErrorMessages::format(68));
    return results;
  }
  // The declarator is the name, or a call-like node whose first child is the name.
  const Node_& declarator = node->children[0];
  const std::string name = declarator->text.empty() && !declarator->children.empty() && declarator->children[0]
                               ? declarator->children[0]->text
                               : declarator->text;
  // A built-in name is refused whatever the signature, before anything is entered in the scope.
  if (customFunctions_->exists(name)) {
    error(ErrorMessages::format(72, name));
    return results;
  }
  const Node_& parameters = child(node, 1);
  const Node_& body = child(node, 2);
  const std::string signature = parameterSignature(parameters);
  const VarType returnType = child(node, 3) ? child(node, 3)->varType : VarType::void_;

  std::shared_ptr<Resources::Function> function;
  try {
    function = scope->addFunction(name, signature, returnType);
  } catch (const ResourcesException& e) {
    error(e.what());
    return results;
  }
  try {
    if (!noParameters(parameters)) {
      function->addParameters(parameters);
    }
  } catch (const ResourcesException& e) {
    error(e.what(), lineOr(parameters->line));
    return results;
  }
  // Prepared once for two exits: a definition without a body, and a body whose evaluation gives
  // null. Both only warn, and the function stays registered.
  const std::string empty = ErrorMessages::format(57, varTypeName(returnType), name, signature);
  if (!body) {
    warning(empty);
    return results;
  }
  function->scope()->setParent(scope);

  Results checked;
  if (name == "main") {
    checked = evaluate(body, function->scope());
    if (checked) {
      mainNode_ = checked->node;
      // Only the instruction list is moved out; checked itself is still needed for the return test
      // at the end.
      results->appendAsm(std::move(checked->asmEntries));
    }
  } else {
    // The body is checked once here: its messages count, its entries do not.
    timingGraph_.suspend();
    // The copy is stored before the original tree is evaluated, so that changes made to the nodes
    // during the check do not reach later expansions.
    function->setBody(copyTree(body));
    inFunctionDefinition_ = true;
    try {
      checked = evaluate(body, function->scope());
    } catch (...) {
      inFunctionDefinition_ = false;
      timingGraph_.resume();
      // The flag and the timing are put back before the exception travels on; otherwise code
      // evaluated after an outer handler would still count as part of a definition.
      throw;
    }
    inFunctionDefinition_ = false;
    timingGraph_.resume();
  }
  if (!checked) {
    warning(empty);
    return makeResults();
  }
  // A function with a result type has to reach a return, with loops taken as running. On failure a
  // fresh results object is returned, which also drops instructions already collected for main.
  if (returnType != VarType::void_ && !checked->returnsIfLoopsRun()) {
    error(ErrorMessages::format(69, name, varTypeName(returnType)), lineOr(node->line));
    return makeResults();
  }
  return results;
}

Compiler::Results Compiler::evalFunctionCall(const Node_& node, const Scope& scope) {
  const Node_& callee = child(node, 0);
  const std::string name = callee ? callee->text : std::string();
  // The lookup goes by name with an empty signature because the argument types are not known yet;
  // evalUserCall evaluates the arguments and then picks the matching overload.
  if (scope->hasFunction(name, "")) {
    return evalUserCall(node, scope, name);
  }
  return evalBuiltinCall(node, scope, name);
}

Compiler::Results Compiler::evalBuiltinCall(const Node_& node, const Scope& scope, const std::string& name) {
  auto results = makeResults();
  const Node_& callee = child(node, 0);
  const Results arguments = evaluate(child(node, 1), scope->newChildScope(name));
  if (arguments) {
    // The argument code goes in ahead of the call's own code, which may read the registers it
    // fills.
    results->appendAsm(arguments->asmEntries);
  }
  try {
    const Results called =
        customFunctions_->call(name, arguments ? arguments->values : std::vector<EvalResultValue>{}, scope);
    results->appendAsm(called->asmEntries);
    results->values = called->values;
    results->node = called->node;
    results->waveform = called->waveform;
  } catch (const CustomFunctionsException& e) {
    error(e.what(), lineOr(callee ? callee->line : -1));
    return results;
  } catch (CustomFunctionsValueException& e) {
    // Inside a user function the rejected value may have come in as a parameter. The exception
    // then takes the name of the variable at that position and goes on to evalUserCall, which
    // compares it with its parameter names. It is caught by non-const reference so that the plain
    // throw carries the new name.
    if (inFunctionCall_) {
      // Reported where the value entered the program: at a call further out.
      const std::vector<std::string> names = argumentNames(node);
      e.setArgumentName(e.argumentIndex() < names.size() ? names[e.argumentIndex()] : std::string());
      throw;
    }
    error(e.what(), lineOr(node->line));
    return results;
  } catch (const WavetableException& e) {
    error(e.what());
    return results;
  }

  results->text = name + "(" + (arguments ? arguments->text : std::string()) + ")";
  const Element element(element_type::inst, results->text, scope->name(), node->line);
  // The id lets an enclosing statement find this entry again: evalReturn uses it to take the
  // element of its expression out of the timing graph.
  results->setElementId(element.id);
  if (results->waveform) {
    results->waveform->function = describedCall(results->text);
  }
  timingGraph_.closeLink(element, false);
  timingGraph_.addAndOpen(element);
  return results;
}

// Expands the function in place: argument code, copies into var parameters, the body, and last the
// return label. Early exits need no cleanup of their own, because the frame drops the label and
// restores the flags.
Compiler::Results Compiler::evalUserCall(const Node_& node, const Scope& scope, const std::string& name) {
  auto results = makeResults();
  CallFrame frame(returnLabels_, inFunctionCall_, timingGraph_);
  const std::string returnLabel = scope->newLabel("ret");
  returnLabels_.push_back(returnLabel);

  // The arguments belong to the caller: they are evaluated in its scope and before enterBody, so
  // their timing is still recorded.
  const Results arguments = evaluate(child(node, 1), scope);
  const std::string signature = argumentSignature(arguments);
  const std::shared_ptr<Resources::Function> function = scope->getFunction(name, signature);
  if (!function) {
    error(ErrorMessages::format(73, name + signature));
    for (const std::string& candidate : scope->functionCandidates(name)) {
      error("\t" + candidate);
    }
    return results;
  }
  // Must come before scope() is read, so that the parameters, return register and return value of
  // this call are written to the renewed scope.
  function->renewScope();
  const Scope functionScope = function->scope();
  const VarType returnType = function->returnType();
  std::vector<std::string> parameterNames;

  if (arguments) {
    results->appendAsm(arguments->asmEntries);
    const auto& parameters = function->parameters();
    // The loop below indexes both lists with the same i, so their sizes have to agree before it
    // starts.
    if (arguments->values.size() != parameters.size()) {
      error(ErrorMessages::format(74, name, parameters.size(), arguments->values.size()));
      return makeResults();
    }
    for (size_t i = 0; i < parameters.size(); ++i) {
      const Resources::Variable& parameter = parameters[i];
      const EvalResultValue& value = arguments->values[i];
      parameterNames.push_back(parameter.name);
      const bool constLike = value.type == VarType::const_ || value.type == VarType::cvar;
      // Stays null when the value fits. const and cvar values are accepted for either of these two
      // parameter types; a var parameter has no test here, since it takes a constant as an
      // immediate and anything else by register.
      const char* expected = nullptr;
      switch (parameter.type) {
        case VarType::string:
          expected = value.type == VarType::string ? nullptr : "string";
          break;
        case VarType::const_:
        case VarType::cvar:
          expected = constLike ? nullptr : "const";
          break;
        case VarType::wave:
          expected = value.type == VarType::wave ? nullptr : "wave";
          break;
        default:
          break;
      }
      if (expected) {
        error(ErrorMessages::format(67, varTypeName(value.type), name, parameter.name, expected));
        return makeResults();
      }
      try {
        switch (parameter.type) {
          case VarType::var: {
            // A var parameter is passed by value in its own register, so assignments in the body
            // leave the caller's variable alone. The constant 5 becomes ADDI(reg, 0, 5), a
            // variable becomes ADDI(reg, value.reg, 0). The other types need no instruction, only
            // an entry in the function's scope.
            const int32_t reg = functionScope->getRegister(parameter.name);
            results->appendAsm(constLike ? asmCommands_->ADDI(reg, 0, value.value)
                                         : asmCommands_->ADDI(reg, value.reg, 0));
            break;
          }
          case VarType::string:
            functionScope->writeString(parameter.name, value.value.toString(), value.kind);
            break;
          case VarType::const_:
            functionScope->writeConst(parameter.name, value.value.toDouble(), value.kind, true);
            break;
          case VarType::wave:
            functionScope->writeWave(parameter.name, value.value.toString(), value.kind);
            break;
          case VarType::cvar:
            functionScope->writeCvar(parameter.name, value.value.toDouble(), value.kind);
            break;
          default:
            break;
        }
      } catch (const ResourcesException& e) {
        error(e.what());
      }
    }
  }
  if (returnType == VarType::var) {
    // Has to be set before the body is evaluated, because each return of a var value emits a copy
    // into this register.
    functionScope->setReturnRegister(nextUniqueId());
  }

  const int32_t callLine = currentLine_;
  frame.enterBody();
  Results body;
  try {
    // Evaluation gets a copy, so the stored body remains unchanged for the next call.
    body = evaluate(copyTree(function->body()), functionScope);
  } catch (CustomFunctionsValueException& e) {
    frame.leaveBody();
    // Follows the rejected value one call outwards. If g(q, p) fails on p and was called as g(x,
    // y), the position is 1 and the outer name is y. When g was itself called from a user
    // function, the exception goes on under the name y; otherwise it is reported here. An argument
    // without a name, such as a literal, also ends the search.
    const auto found = std::find(parameterNames.begin(), parameterNames.end(), e.argumentName());
    if (found == parameterNames.end()) {
      // The value did not come in through a parameter: reported where it stopped.
      error(e.what());
    } else {
      const std::vector<std::string> names = argumentNames(node);
      const auto position = static_cast<size_t>(found - parameterNames.begin());
      const std::string outer = position < names.size() ? names[position] : std::string();
      if (frame.outerCall() && !outer.empty()) {
        e.setArgumentName(outer);
        throw;
      }
      // Evaluating the body may have moved the current line; the message belongs to the line of
      // the call.
      currentLine_ = callLine;
      error(e.what());
    }
  }
  frame.leaveBody();
  // Also reached after a reported value exception. The results then hold the argument code only,
  // and the frame's destructor removes the unused label.
  if (!body) {
    return results;
  }

  results->appendAsm(std::move(body->asmEntries));
  results->node = body->node;
  results->text = name + "(" + (arguments ? arguments->text : std::string()) + ")";
  // With timing suspended during the body, the whole call enters the graph as this single element.
  const Element element(element_type::func, results->text, scope->name(), node->line);
  results->setElementId(element.id);
  timingGraph_.closeLink(element, false);
  timingGraph_.addAndOpen(element);
  if (returnLabels_.empty()) {
    throw CompilerException(ErrorMessages::format(175));
  }
  // Placed after the body, so the jumps emitted by evalReturn land behind its last instruction.
  // The pop then makes the label of an enclosing call the top one again, which later returns in
  // that outer body rely on.
  results->addAsm(asmCommands_->label(returnLabels_.back()));
  returnLabels_.pop_back();
  if (returnType == VarType::void_ || body->returnsIfLoopsRun()) {
    results->setValue(returnType, functionScope->getReturnValue(), functionScope->getReturnRegister());
  }
  return results;
}

Compiler::Results Compiler::evalReturn(const Node_& node, const Scope& scope) {
  auto results = makeResults();
  const Node_& value = child(node, 0);
  // A return without a value is accepted only where the scope's return type is void.
  if (!value) {
    const VarType returnType = scope->getReturnType();
    if (returnType != VarType::void_) {
      error(ErrorMessages::format(174, varTypeName(returnType)));
      return makeResults();
    }
    results->text = "return";
  } else {
    const Results v = evaluate(value, scope);
    if (!v) {
      error(ErrorMessages::format(178));
      return results;
    }
    results->appendAsm(v->asmEntries);
    results->text = "return " + v->text;
    // The return statement adds its own element further down, so the one of its expression is
    // taken out to avoid two entries for one statement.
    timingGraph_.removeElement(v->elementId);

    const VarType returnType = scope->getReturnType();
    const VarType type = v->singleVarType();
    const bool constLike = eval::isConstLike(*v);
    // Stores the value twice: in the results of this statement, and in the scope, where
    // evalUserCall reads it after the body is done.
    const auto record = [&](VarType resultType) {
      results->setValue(resultType, v->singleValueKind(), v->lastValue());
      scope->setReturnValue(v->lastValue());
    };
    bool accepted = true;
    switch (returnType) {
      case VarType::var:
        if (type == VarType::var) {
          // Each return copies into the same register, so the caller reads one place no matter
          // which return ran.
          results->appendAsm(asmCommands_->ADDI(scope->getReturnRegister(), v->values.front().reg, 0));
        } else if (constLike) {
          results->appendAsm(asmCommands_->ADDI(scope->getReturnRegister(), 0, v->lastValue()));
        } else {
          accepted = false;
        }
        break;
      case VarType::const_:
      case VarType::cvar:
        accepted = constLike;
        break;
      case VarType::string:
        accepted = type == VarType::string;
        break;
      case VarType::wave:
        // A string returned as a wave must name a known waveform, checked at once unless its kind
        // is arg. An unknown name is reported, and the statement still gets its jump and timing
        // entry.
        if (type == VarType::string && v->singleValueKind() != ValueKind::arg) {
          const std::string name = v->lastValue().toString();
          if (wavetable_->exists(name)) {
            record(VarType::wave);
          } else {
            error(ErrorMessages::format(225, name));
          }
        } else {
          accepted = type == VarType::wave || type == VarType::string;
        }
        break;
      default:
        error(ErrorMessages::format(176, varTypeName(type)));
        return makeResults();
    }
    if (!accepted) {
      error(ErrorMessages::format(177, varTypeName(returnType), varTypeName(type)));
      return makeResults();
    }
    // These results live at compile time and need no register. A waveform named by a string is
    // left out because record has already stored it as a wave; storing it again here would change
    // its type to const.
    const bool placedAsCompileTime = returnType == VarType::const_ || returnType == VarType::cvar ||
                                     returnType == VarType::string ||
                                     (returnType == VarType::wave && type == VarType::wave);
    if (placedAsCompileTime) {
      results->setValue(VarType::const_, ValueKind::none, v->lastValue());
      scope->setReturnValue(v->lastValue());
    }
  }
  // The stack can be empty, for instance when a body is checked at a top-level definition, and
  // back() must not be called then.
  if (!returnLabels_.empty()) {
    results->addAsm(asmCommands_->JMP(returnLabels_.back()));
  }
  results->returnFlag = true;
  const Element element(element_type::inst, results->text, scope->name(), node->line);
  results->setElementId(element.id);
  timingGraph_.closeLink(element, false);
  timingGraph_.addAndOpen(element);
  return results;
}

}  // namespace vorlix::compiler
