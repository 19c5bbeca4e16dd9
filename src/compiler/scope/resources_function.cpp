// Functions declared in scopes, and the return bookkeeping of function scopes.
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/error_messages.h"
#include "compiler/frontend/expression.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {
namespace {

// Builds the message from its id and arguments and throws it as a ResourcesException. Because it
// is marked noreturn, callers may go on after a failed check without an else or a dummy return
// value.
template <class... Arguments>
[[noreturn]] void refuse(int32_t id, const Arguments&... arguments) {
  throw ResourcesException(ErrorMessages::format(id, arguments...));
}

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text is not matched again. The searched text must not be empty: it would match at every position
// and the loop would not end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The signature with the numeric types var, const and cvar made one.
std::string numericTypesMerged(std::string signature) {
  // The order matters: "(const, cvar)" becomes "(const, const)" and then "(var, var)". With the
  // two steps swapped it would end as "(var, const)" and no longer equal "(var, var)".
  replaceAll(signature, "cvar", "const");
  replaceAll(signature, "const", "var");
  return signature;
}

}  // namespace

// --- Resources::Function ---

Resources::Function::Function(std::string name, std::string signature, VarType returnType,
                              const std::shared_ptr<Resources>& declaringScope)
    : name_(std::move(name)),
      signature_(std::move(signature)),
      returnType_(returnType),
      scope_(std::make_shared<Resources>(name_, declaringScope)) {
  // The constructor of the scope takes just a name and a parent, so the return type is copied in
  // here; getReturnType, asked from a scope inside the function, reads this copy.
  scope_->returnType_ = returnType_;
}

// A null list means no parameters, and a lone parameter arrives as its own node rather than as a
// list of one. Null children of a list are skipped.
void Resources::Function::addParameters(const std::shared_ptr<Expression>& parameterList) {
  if (!parameterList) {
    return;
  }
  if (parameterList->type != ExpressionType::ePARAMLIST) {
    addParameter(parameterList->text, parameterList->varType);
    return;
  }
  for (const auto& parameter : parameterList->children) {
    if (parameter) {
      addParameter(parameter->text, parameter->varType);
    }
  }
}

// Checks and declares the name in the function's scope first and records the parameter last. A
// wrong type or a duplicate name throws before the push_back, so parameters_ holds accepted
// parameters only.
void Resources::Function::addParameter(const std::string& name, VarType type) {
  switch (type) {
    case VarType::var:
      if (returnType_ != VarType::void_ && returnType_ != VarType::var) {
        refuse(166, name_, varTypeName(returnType_));
      }
      scope_->declareVar(name, ValueKind::arg);
      break;
    case VarType::string:
      scope_->declareString(name, ValueKind::arg);
      break;
    case VarType::const_:
      scope_->declareConst(name, ValueKind::arg);
      break;
    case VarType::wave:
      scope_->declareWave(name, ValueKind::arg);
      break;
    case VarType::cvar:
      scope_->declareCvar(name, ValueKind::arg);
      break;
    default:
      refuse(67, varTypeName(type), name_, name, "const, cvar, string, wave or var");
  }
  // The record stays unbound, with an empty value and register -1, unlike the entry just declared
  // in the scope. renewScope copies these records, so nothing from an earlier call leaks into the
  // next.
  parameters_.push_back({type, ValueKind::none, Value(), -1, name, true, false});
}

// Signatures of at most two characters count as equal, which lets an empty signature stand for
// "()". Longer ones are compared as text once their numeric types are merged.
bool Resources::Function::matchesSignature(const std::string& signature) const {
  if (signature_.size() <= 2 && signature.size() <= 2) {
    return true;
  }
  return numericTypesMerged(signature_) == numericTypesMerged(signature);
}

// The return fields and the parent live in the old scope, so they are saved before it is released.
// Pointers to the old scope taken earlier do not follow to the new one.
void Resources::Function::renewScope() {
  const VarType returnType = scope_->returnType_;
  const Value returnValue = scope_->returnValue_;
  const int32_t returnRegister = scope_->returnRegister_;
  const std::weak_ptr<Resources> parent = scope_->parent_;
  scope_.reset();

  scope_ = std::make_shared<Resources>(name_ + signature_, parent);
  if (!parameters_.empty()) {
    scope_->variables_ = std::make_unique<std::deque<Variable>>(parameters_.begin(), parameters_.end());
  }
  // The records were copied straight into variables_ and not declared one by one, so the index is
  // built after the copy.
  scope_->indexVariables();
  scope_->returnType_ = returnType;
  scope_->returnValue_ = returnValue;
  scope_->returnRegister_ = returnRegister;
}

// --- Functions of a scope ---

const std::vector<Resources::Function*>* Resources::functionsNamed(const std::string& name) const {
  const auto found = functionIndex_.find(name);
  return found == functionIndex_.end() ? nullptr : &found->second;
}

// Looks for a clash in this scope alone, so an inner scope may declare the same function again and
// hide the outer one. The scope must be owned by a shared_ptr, or shared_from_this throws
// std::bad_weak_ptr.
std::shared_ptr<Resources::Function> Resources::addFunction(const std::string& name, const std::string& signature,
                                                            VarType returnType) {
  if (const auto* named = functionsNamed(name)) {
    for (const Function* function : *named) {
      if (function->matchesSignature(signature)) {
        refuse(167, name);
      }
    }
  }
  auto function = std::make_shared<Function>(name, signature, returnType, shared_from_this());
  // functions_ shares ownership while the index stores raw pointers, so both have to change
  // together.
  functions_.push_back(function);
  functionIndex_[function->name()].push_back(function.get());
  return function;
}

// Tries this scope's overloads in declaration order and then the parent, so the nearest match
// wins; null when the chain ends without one.
std::shared_ptr<Resources::Function> Resources::getFunction(const std::string& name,
                                                            const std::string& signature) const {
  if (const auto* named = functionsNamed(name)) {
    for (Function* function : *named) {
      if (function->matchesSignature(signature)) {
        return function->shared_from_this();
      }
    }
  }
  const auto parent = parent_.lock();
  return parent ? parent->getFunction(name, signature) : nullptr;
}

// An empty signature asks for the name alone. It must not reach getFunction, which would take it
// for "()" and miss overloads that have parameters.
bool Resources::hasFunction(const std::string& name, const std::string& signature) const {
  if (!signature.empty()) {
    return getFunction(name, signature) != nullptr;
  }
  if (functionsNamed(name)) {
    return true;
  }
  const auto parent = parent_.lock();
  return parent && parent->hasFunction(name, signature);
}

// Inner candidates come before outer ones, and a hidden function with the same signature is still
// listed.
std::vector<std::string> Resources::functionCandidates(const std::string& name) const {
  std::vector<std::string> candidates;
  if (const auto* named = functionsNamed(name)) {
    for (const Function* function : *named) {
      candidates.push_back(function->name() + function->signature());
    }
  }
  if (const auto parent = parent_.lock()) {
    const std::vector<std::string> outer = parent->functionCandidates(name);
    candidates.insert(candidates.end(), outer.begin(), outer.end());
  }
  return candidates;
}

bool Resources::hasMain() const { return functionsNamed("main") != nullptr; }

void Resources::setParent(const std::shared_ptr<Resources>& parent) { parent_ = parent; }

// --- Return bookkeeping ---

template <class Read>
auto Resources::fromFunctionScope(Read read) const {
  // Climbs to the nearest function scope and reads there; running out of parents means the return
  // stands outside a function.
  if (isFunctionScope()) {
    return read(*this);
  }
  const auto parent = parent_.lock();
  if (!parent) {
    refuse(169);
  }
  return parent->fromFunctionScope(read);
}

VarType Resources::getReturnType() const {
  return fromFunctionScope([](const Resources& scope) { return scope.returnType_; });
}

int32_t Resources::getReturnRegister() const {
  return fromFunctionScope([](const Resources& scope) { return scope.returnRegister_; });
}

Value Resources::getReturnValue() const {
  return fromFunctionScope([](const Resources& scope) { return scope.returnValue_; });
}

// The call climbs to the function scope first and throws if there is none, so a refused call
// stores nothing. On the way back each scope passed also stores the register, but the getter reads
// the function scope's copy.
void Resources::setReturnRegister(int32_t reg) {
  if (!isFunctionScope()) {
    const auto parent = parent_.lock();
    if (!parent) {
      refuse(169);
    }
    parent->setReturnRegister(reg);
  }
  returnRegister_ = reg;
}

void Resources::setReturnValue(const Value& value) {
  // The flag is tested again at each scope on the way up, so one trial scope in between keeps the
  // value from the function scope. It is tested before the search for a function, so a trial scope
  // outside a function does not refuse.
  if (trial_) {
    return;
  }
  if (!isFunctionScope()) {
    const auto parent = parent_.lock();
    if (!parent) {
      refuse(169);
    }
    parent->setReturnValue(value);
  }
  returnValue_ = value;
}

}  // namespace vorlix::compiler
