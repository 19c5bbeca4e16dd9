/*
 * Implements how scopes declare, find, read, write and dump variables, along with the static and
 * global scopes. A lookup goes from a scope's own table through its living parents to the static
 * scope, and reads and writes share one checking step each before a value is handed out or stored.
 * Register and label numbers come from counters of the thread, which constructing a
 * GlobalResources resets, so that scope has to exist before a compilation draws its first number.
 */
#include "compiler/scope/resources.h"

#include <functional>
#include <iostream>
#include <sstream>

#include <boost/unordered/unordered_flat_map.hpp>

#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/compiler_thread_state.h"
#include "compiler/frame/error_messages.h"
#include "compiler/scope/constant_names.h"

namespace vorlix::compiler {
namespace {

// Being marked as never returning, it lets callers use a pointer right after the null check that
// calls it.
template <class... Arguments>
[[noreturn]] void refuse(int32_t id, const Arguments&... arguments) {
  throw ResourcesException(ErrorMessages::format(id, arguments...));
}

// From this many variables on a scope finds them through its index.
constexpr size_t kIndexedFrom = 8;

const char* kindText(ScopeKind kind) {
  switch (kind) {
    case ScopeKind::loop:
      return "Loop";
    case ScopeKind::branch:
      return "Branch";
    case ScopeKind::loopedBranch:
      return "LoopedBranch";
    default:
      return "";
  }
}

}  // namespace

// Returns the counter's value before the step, so the first call after a global scope is made
// gives 1.
int32_t nextUniqueId() { return compilerThreadState().registerCounter++; }

Resources::Resources(std::string name, std::weak_ptr<Resources> parent)
    : name_(std::move(name)), parent_(std::move(parent)) {
  // The static scope is copied from the parent once, here. Without a living parent it stays null,
  // and GlobalResources then sets its own.
  if (const auto living = parent_.lock()) {
    staticScope_ = living->staticScope_;
  }
}

// Deriving from the map gives the nested type a name that the header can declare without including
// Boost.
struct Resources::VariableIndex
    : boost::unordered_flat_map<std::string_view, Variable*, std::hash<std::string_view>> {};

// Defined here because destroying the index needs its complete type, which the header only
// declares.
Resources::~Resources() = default;

std::shared_ptr<Resources> Resources::newChildScope(const std::string& childName) {
  auto child = std::make_shared<Resources>(name_ + ":" + childName, shared_from_this());
  child->keepsChildren_ = keepsChildren_;
  // The child refers to its parent weakly, so keeping it here makes no ownership cycle. When it is
  // not kept, the returned pointer is its only owner.
  if (keepsChildren_) {
    children_.push_back(child);
  }
  return child;
}

// --- Lookup ---

// Names are unique within a scope (declare refuses a second one), so the index
// finds what a scan in declaration order would.
const std::deque<Resources::Variable>& Resources::variables() const noexcept {
  // One shared empty table stands in for scopes without declarations, so callers get a valid
  // reference without a table being made.
  static const std::deque<Variable> none;
  return variables_ ? *variables_ : none;
}

// With 7 variables this scans; from the 8th on it uses the index that declare has built by then.
Resources::Variable* Resources::findHere(const std::string& name) {
  if (!variables_) {
    return nullptr;
  }
  if (variables_->size() < kIndexedFrom) {
    for (Variable& variable : *variables_) {
      if (variable.name == name) {
        return &variable;
      }
    }
    return nullptr;
  }
  if (!variableIndex_) {
    return nullptr;
  }
  const auto found = variableIndex_->find(name);
  return found == variableIndex_->end() ? nullptr : found->second;
}

void Resources::indexVariables() {
  if (variables().size() < kIndexedFrom) {
    variableIndex_.reset();
    return;
  }
  if (variableIndex_) {
    variableIndex_->clear();
  } else {
    variableIndex_ = std::make_unique<VariableIndex>();
  }
  for (Variable& variable : *variables_) {
    variableIndex_->emplace(variable.name, &variable);
  }
}

// The other overload only reads, so casting away const modifies nothing.
const Resources::Variable* Resources::findHere(const std::string& name) const {
  return const_cast<Resources*>(this)->findHere(name);
}

Resources::Variable* Resources::getVariable(const std::string& name) {
  if (Variable* variable = findHere(name)) {
    // An assignment, not an "or", so marks from earlier lookups are dropped. The scopes the call
    // returns through then add their own flags: a name declared in a scope without the flag and
    // looked up from a trial child ends up marked.
    variable->trialTouched = trial_;
    return variable;
  }
  // A null result from the parent is final, because the topmost scope of the chain has already
  // asked the static scope.
  if (const auto parent = parent_.lock()) {
    Variable* variable = parent->getVariable(name);
    if (variable) {
      variable->trialTouched = variable->trialTouched || trial_;
    }
    return variable;
  }
  return staticScope_ ? staticScope_->getVariable(name) : nullptr;
}

// Takes the same path as getVariable but avoids it, so no trial mark changes, no deprecation
// warning is raised and the sample rate does not count as used.
bool Resources::isVisible(const std::string& name) const {
  if (findHere(name)) {
    return true;
  }
  if (const auto parent = parent_.lock()) {
    return parent->isVisible(name);
  }
  return staticScope_ && staticScope_->isVisible(name);
}

// Parents are not asked, so an inner scope may redeclare a name of an outer one, while a
// predefined constant such as M_PI cannot be redeclared anywhere below.
bool Resources::isDefinedHere(const std::string& name) const {
  return findHere(name) || (staticScope_ && staticScope_->isVisible(name));
}

VarType Resources::getVariableType(const std::string& name) {
  const Variable* variable = getVariable(name);
  if (!variable) {
    refuse(173, name);
  }
  return variable->type;
}

// --- Declarations ---

Resources::Variable& Resources::declare(const std::string& name, Variable variable) {
  // Checked before the table is made or changed, so a refusal leaves the scope as it was.
  if (isDefinedHere(name)) {
    refuse(167, name);
  }
  variable.name = name;
  if (!variables_) {
    variables_ = std::make_unique<std::deque<Variable>>();
  }
  // Adding at the end of a deque does not move the existing entries, so pointers from earlier
  // lookups and the string views in the index stay valid.
  Variable& declared = variables_->emplace_back(std::move(variable));
  // The 8th variable takes the second branch, which indexes all eight; the 9th and later ones are
  // added singly.
  if (variables_->size() > kIndexedFrom && variableIndex_) {
    variableIndex_->emplace(declared.name, &declared);
  } else if (variables_->size() >= kIndexedFrom) {
    indexVariables();
  }
  return declared;
}

void Resources::declareVar(const std::string& name, ValueKind kind) {
  // Drawn at declaration, so declaration order decides the numbers: the first two vars after a
  // reset get 1 and 2.
  declare(name, {VarType::var, kind, int32_t{0}, -1, {}, kind == ValueKind::arg}).reg = nextUniqueId();
}

void Resources::declareConst(const std::string& name, ValueKind kind) {
  // Unless it is a parameter, the const stays uninitialised, which is what lets writeConst accept
  // its first write without `allowOverwrite`.
  declare(name, {VarType::const_, kind, int32_t{0}, -1, {}, kind == ValueKind::arg});
}

void Resources::declareCvar(const std::string& name, ValueKind kind) {
  declare(name, {VarType::cvar, kind, int32_t{0}, -1, {}, kind == ValueKind::arg});
}

void Resources::declareString(const std::string& name, ValueKind kind) {
  declare(name, {VarType::string, kind, std::string(), -1, {}, kind == ValueKind::arg});
}

void Resources::declareWave(const std::string& name, ValueKind kind) {
  declare(name, {VarType::wave, kind, std::string(), -1, {}, true});
}

void Resources::defineConst(const std::string& name, double value, ValueKind kind) {
  declare(name, {VarType::const_, kind, value, -1, {}, true});
}

void Resources::defineWave(const std::string& name, const std::string& waveformName) {
  declare(name, {VarType::wave, ValueKind::none, waveformName, -1, {}, true});
}

// --- Reads ---

void Resources::checkVarReadable(const std::string& name) {
  const Variable* variable = getVariable(name);
  if (!variable || !variable->initialised) {
    refuse(172, name);
  }
}

int32_t Resources::getRegister(const std::string& name) {
  Variable* variable = getVariable(name);
  if (!variable) {
    refuse(172, name);
  }
  // Both -1 and 0 count as unassigned. The number is stored in the entry, so later calls return
  // the same one.
  if (variable->reg < 1) {
    variable->reg = nextUniqueId();
  }
  return variable->reg;
}

Resources::Variable& Resources::variableToRead(const std::string& name, bool mustBeInitialised) {
  Variable* variable = getVariable(name);
  if (!variable || (mustBeInitialised && !variable->initialised)) {
    refuse(172, name);
  }
  return *variable;
}

EvalResultValue Resources::readConst(const std::string& name, bool mustBeInitialised) {
  const Variable& variable = variableToRead(name, mustBeInitialised);
  // This read alone checks the type; the other three label the result with their own type whatever
  // the variable is.
  if (variable.type != VarType::const_) {
    refuse(171, varTypeName(VarType::const_), varTypeName(variable.type));
  }
  return {VarType::const_, variable.kind, variable.value, -1};
}

EvalResultValue Resources::readCvar(const std::string& name, bool mustBeInitialised) {
  const Variable& variable = variableToRead(name, mustBeInitialised);
  return {VarType::cvar, variable.kind, variable.value, -1};
}

EvalResultValue Resources::readString(const std::string& name, bool mustBeInitialised) {
  const Variable& variable = variableToRead(name, mustBeInitialised);
  return {VarType::string, variable.kind, variable.value.toString(), -1};
}

EvalResultValue Resources::readWave(const std::string& name, bool mustBeInitialised) {
  const Variable& variable = variableToRead(name, mustBeInitialised);
  return {VarType::wave, variable.kind, variable.value.toString(), -1};
}

// --- Writes ---

Resources::Variable& Resources::variableToWrite(const std::string& name, VarType writtenType) {
  Variable* variable = getVariable(name);
  if (!variable) {
    refuse(172, name);
  }
  if (variable->type != writtenType) {
    refuse(171, varTypeName(writtenType), varTypeName(variable->type));
  }
  // A var is exempt because its value lives in a register at run time. The other types hold their
  // value in the scope during compilation, where a body that may run many times or not at all
  // cannot be followed.
  if (writtenType != VarType::var && crossesLoopOrBranch(name)) {
    refuse(220, varTypeName(writtenType));
  }
  return *variable;
}

namespace {

// A write met under a trial flag only marks the variable initialised.
void store(Resources::Variable& variable, Value value, ValueKind kind) {
  // The mark comes from the latest lookup, so variableToWrite must run just before this. A trial
  // write of 5 over 0 leaves 0 in place, yet the variable now passes the checks for being
  // initialised.
  if (!variable.trialTouched) {
    variable.value = std::move(value);
    variable.kind = kind;
  }
  variable.initialised = true;
}

}  // namespace

void Resources::writeConst(const std::string& name, double value, ValueKind kind, bool allowOverwrite) {
  Variable& variable = variableToWrite(name, VarType::const_);
  if (variable.initialised && !allowOverwrite) {
    refuse(32);
  }
  store(variable, value, kind);
}

void Resources::writeCvar(const std::string& name, double value, ValueKind kind) {
  store(variableToWrite(name, VarType::cvar), value, kind);
}

void Resources::writeString(const std::string& name, const std::string& text, ValueKind kind) {
  store(variableToWrite(name, VarType::string), text, kind);
}

void Resources::writeWave(const std::string& name, const std::string& waveformName, ValueKind kind) {
  store(variableToWrite(name, VarType::wave), waveformName, kind);
}

void Resources::writeVar(const std::string& name) { variableToWrite(name, VarType::var).initialised = true; }

// --- Loops and branches ---

bool Resources::crossesLoopOrBranch(const std::string& name) const {
  const bool marked = kind_ != ScopeKind::plain;
  // The nearest declaration decides, as in a lookup. For a cvar of an unmarked global scope
  // written from a loop scope below it, the global scope answers false and the loop's own mark
  // turns that into true, so the write is refused.
  if (findHere(name)) {
    return marked;
  }
  const auto parent = parent_.lock();
  return parent && (parent->crossesLoopOrBranch(name) || marked);
}

// A mark cannot be taken back: any call on a marked scope, even with `plain`, makes it a looped
// branch.
void Resources::setScopeKind(ScopeKind kind) { kind_ = kind_ != ScopeKind::plain ? ScopeKind::loopedBranch : kind; }

// --- Labels and the dump ---

std::string Resources::newLabel(const std::string& prefix) {
  // All prefixes share one counter: after a reset, an empty prefix gives "label0" and a following
  // "loop" gives "loop1".
  return (prefix.empty() ? std::string("label") : prefix) + std::to_string(compilerThreadState().labelCounter++);
}

std::string Resources::describe() const {
  std::ostringstream out;
  out << "scope " << name_ << " (" << static_cast<const void*>(this) << ", " << kindText(kind_) << (trial_ ? " L" : "")
      << ")\n"
      << std::string(36, '-') << "\n";
  // Walks the table directly, so dumping a scope changes no trial marks and raises no warnings.
  for (const Variable& variable : variables()) {
    switch (variable.type) {
      case VarType::var:
        out << "v: " << variable.name << "(Reg: " << variable.reg << ")";
        break;
      case VarType::string:
        out << "s: " << variable.name << " -> " << variable.value.toString();
        break;
      case VarType::const_:
        out << "c: " << variable.name << " -> " << variable.value.toDouble();
        break;
      case VarType::wave:
        out << "w: " << variable.name << " -> " << variable.value.toString();
        break;
      case VarType::cvar:
        out << "cv:" << variable.name << " -> " << variable.value.toDouble();
        break;
      default:
        out << "?: " << variable.name;
        break;
    }
    out << "\n";
  }
  for (const auto& function : functions_) {
    out << "f: " << function->name() << function->signature() << "\n";
  }
  out << "\n";
  return out.str();
}

void Resources::printTree(std::ostream& out) const {
  out << describe();
  for (const auto& child : children_) {
    child->printTree(out);
  }
}

void Resources::printTree() const { printTree(std::cout); }

// --- The static and the global scope ---

StaticResources::StaticResources(WarningCallback warningCallback)
    : Resources("static", {}), warningCallback_(std::move(warningCallback)) {}

StaticResources::~StaticResources() = default;

Resources::Variable* StaticResources::getVariable(const std::string& name) {
  // Set before the search, so the use is recorded even on a type that does not define the
  // constant.
  if (name == kDeviceSampleRate) {
    deviceSampleRateUsed_ = true;
  }
  Variable* variable = Resources::getVariable(name);
  // Scopes below reach this override through the virtual call, so their lookups warn as well.
  if (variable && (name == kAwgMonitorTrigger || name == kAwgIntegrationTrigger || name == kAwgIntegrationArm)) {
    warningCallback_(ErrorMessages::format(50, name, "'startQA' function"));
  }
  return variable;
}

GlobalResources::GlobalResources(std::shared_ptr<Resources> staticScope) : Resources("global", {}) {
  // The static scope is not the parent: parent() is null here, and lookups reach the constants as
  // their last step.
  staticScope_ = std::move(staticScope);
  CompilerThreadState& state = compilerThreadState();
  // These counters belong to the thread, not to this object. Making a second global scope while
  // the first is still in use would hand out the same register numbers and labels again.
  state.registerCounter = 1;
  state.labelCounter = 0;
  state.random.seed(std::mt19937_64::default_seed);
}

}  // namespace vorlix::compiler
