// Scopes of a program and their symbol tables. Each compilation builds one tree:
// the static scope with the target's predefined constants, the global scope the
// program is evaluated in, and below it the scopes that statements and function
// calls open. A scope resolves names from itself up through its parents to the
// static scope, enforces what each variable type may do, keeps the functions
// declared in it with their return bookkeeping, hands out register numbers and
// labels, and dumps itself for debugging.
//
// Every refusal is a ResourcesException with the catalogue text, and leaves the
// scope as it was. Scopes, the register and label counters and the random
// generator belong to the compiling thread; nothing here is locked.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compiler/frame/value.h"
#include "compiler/frontend/var_type.h"
#include "compiler/scope/eval_result_value.h"

namespace vorlix::compiler {

struct AWGCompilerConfig;
struct DeviceConstants;
struct Expression;

// The thread's register counter, which then advances: every fresh register number
// of a compilation comes from here, from 1 on (register 0 always reads zero and is
// never handed out). The global scope resets the counter. Never throws.
int32_t nextUniqueId();

// What a scope encloses at run time; a scope marked twice is a looped branch.
enum class ScopeKind : int32_t { plain = 0, loop = 1, branch = 2, loopedBranch = 3 };

class Resources : public std::enable_shared_from_this<Resources> {
 public:
  // One entry of a variable table; the first four fields are an EvalResultValue's.
  struct Variable {
    VarType type = VarType::notype;
    ValueKind kind = ValueKind::none;  // replaced by every stored write
    Value value;                       // int 0 for a var and for an unwritten const or cvar
    int32_t reg = -1;                  // register of a var; -1 while none is assigned
    std::string name;
    bool initialised = false;
    bool trialTouched = false;  // the trial flags met by the latest lookup
  };
  class Function;

  // A scope under `parent` (empty for the static and the global scope); it shares
  // a live parent's static scope. Scopes are made with std::make_shared.
  Resources(std::string name, std::weak_ptr<Resources> parent);
  virtual ~Resources();
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;

  // A child named this scope's name, ":" and `childName`, appended to the
  // children. Throws std::bad_weak_ptr when this scope is not owned by a
  // std::shared_ptr.
  std::shared_ptr<Resources> newChildScope(const std::string& childName);

  // --- Variables ---

  // The variable of that name seen from here (this scope, its parents, then the
  // static scope), or null. Marks it with the trial flags of the scopes between
  // here and the declaring one. The entry stays where it is for the scope's life,
  // whatever is declared afterwards. The static scope may warn (see there).
  virtual Variable* getVariable(const std::string& name);
  // Whether a lookup from here finds the name; touches no flag.
  bool isVisible(const std::string& name) const;
  // Whether the name is declared in this scope or is a predefined constant.
  bool isDefinedHere(const std::string& name) const;
  // The type of the variable; throws ResourcesException 173 when none is seen.
  VarType getVariableType(const std::string& name);

  // Declarations in this scope with the given kind; a parameter (kind arg) is
  // initialised at once, and a var takes its register at once. All throw
  // ResourcesException 167 when isDefinedHere.
  void declareVar(const std::string& name, ValueKind kind);
  void declareConst(const std::string& name, ValueKind kind);
  void declareCvar(const std::string& name, ValueKind kind);
  void declareString(const std::string& name, ValueKind kind);
  void declareWave(const std::string& name, ValueKind kind);  // always initialised
  // An initialised const or wave; throw ResourcesException 167 like the above.
  void defineConst(const std::string& name, double value, ValueKind kind);
  void defineWave(const std::string& name, const std::string& waveformName);

  // Throws ResourcesException 172 unless the variable is seen and initialised.
  void checkVarReadable(const std::string& name);
  // The register of the variable, assigned from nextUniqueId on first use.
  // Throws ResourcesException 172 when no variable is seen.
  int32_t getRegister(const std::string& name);
  // The value of a const, cvar, string or wave. Throw ResourcesException 172 when
  // no variable is seen, or it is uninitialised and `mustBeInitialised`;
  // readConst also 171 when the variable is not a const.
  EvalResultValue readConst(const std::string& name, bool mustBeInitialised);
  EvalResultValue readCvar(const std::string& name, bool mustBeInitialised);
  EvalResultValue readString(const std::string& name, bool mustBeInitialised);
  EvalResultValue readWave(const std::string& name, bool mustBeInitialised);

  // Writes of a value and its kind; the variable becomes initialised. A variable
  // met under a trial flag keeps its value and kind. All throw ResourcesException:
  // 172 when no variable is seen, 171 when it has another type, 220 when a loop or
  // branch lies between here and its declaration; writeConst also 32 for a second
  // write without `allowOverwrite`.
  void writeConst(const std::string& name, double value, ValueKind kind, bool allowOverwrite);
  void writeCvar(const std::string& name, double value, ValueKind kind);
  void writeString(const std::string& name, const std::string& text, ValueKind kind);
  void writeWave(const std::string& name, const std::string& waveformName, ValueKind kind);
  // Marks a var initialised (its value lives in its register); throws
  // ResourcesException 172 or 171 as above.
  void writeVar(const std::string& name);

  // Whether the declaring scope of the name, or a scope between it and here, is
  // marked as a run-time loop or branch.
  bool crossesLoopOrBranch(const std::string& name) const;
  // Marks the scope; a second mark makes it a looped branch.
  void setScopeKind(ScopeKind kind);

  // --- Functions and return bookkeeping ---

  // Declares a function in this scope. Throws ResourcesException 167 when one of
  // that name with a matching signature is declared here, std::bad_weak_ptr when
  // this scope is not owned by a std::shared_ptr.
  std::shared_ptr<Function> addFunction(const std::string& name, const std::string& signature, VarType returnType);
  // With a signature: whether getFunction finds one; with an empty one: whether a
  // function of that name is declared here or in an ancestor.
  bool hasFunction(const std::string& name, const std::string& signature) const;
  // The first function of that name with a matching signature, here or in the
  // nearest ancestor that has one; null when none.
  std::shared_ptr<Function> getFunction(const std::string& name, const std::string& signature) const;
  // name + signature of every function of that name, this scope's first, then the
  // parent's and so on.
  std::vector<std::string> functionCandidates(const std::string& name) const;
  // Whether this scope declares a function named "main".
  bool hasMain() const;
  // Hangs this scope under another one.
  void setParent(const std::shared_ptr<Resources>& parent);

  // The return type, register or value of the enclosing function scope. Throw
  // ResourcesException 169 outside a function.
  VarType getReturnType() const;
  int32_t getReturnRegister() const;
  Value getReturnValue() const;
  // Sets the register on every scope from here up to the function scope. Throws
  // ResourcesException 169 outside a function.
  void setReturnRegister(int32_t reg);
  // Likewise for the value, except that nothing is set from a scope carrying the
  // trial flag. Throws ResourcesException 169 outside a function.
  void setReturnValue(const Value& value);

  // --- Constants, labels and the dump ---

  // Enters the target's predefined constants (called on the static scope). Throws
  // ResourcesException 167 when one of them is already defined here.
  void addPredefinedConstants(const AWGCompilerConfig& config, const DeviceConstants& constants);
  // The prefix ("label" when empty) followed by the thread's label counter, which
  // then advances. Never throws.
  std::string newLabel(const std::string& prefix);
  // The heading, variables and functions of this scope.
  std::string describe() const;
  // describe of this scope and of every scope below it, depth first, to the stream
  // (standard output without one).
  void printTree(std::ostream& out) const;
  void printTree() const;

  // --- State ---

  const std::string& name() const noexcept { return name_; }
  std::shared_ptr<Resources> parent() const { return parent_.lock(); }
  const std::shared_ptr<Resources>& staticScope() const noexcept { return staticScope_; }
  ScopeKind kind() const noexcept { return kind_; }
  // Set while a statement evaluates code only to check it: writes met through this
  // scope keep the values, and returned values stay here.
  bool trial() const noexcept { return trial_; }
  void setTrial(bool trial) noexcept { trial_ = trial; }
  // Set and read by a folded switch.
  bool caseMatched() const noexcept { return caseMatched_; }
  void setCaseMatched(bool matched) noexcept { caseMatched_ = matched; }
  // In declaration order; a deque, so entries never move.
  const std::deque<Variable>& variables() const noexcept;
  const std::vector<std::shared_ptr<Function>>& functions() const noexcept { return functions_; }
  // The scopes made under this one, in order, kept (and kept alive) for the scope
  // dump only while this scope keeps its children; otherwise a scope lives as
  // long as its evaluation holds it.
  const std::vector<std::shared_ptr<Resources>>& children() const noexcept { return children_; }
  // On by default; a scope made under this one takes the setting it has then.
  void setKeepsChildren(bool keep) noexcept { keepsChildren_ = keep; }

 protected:
  std::shared_ptr<Resources> staticScope_;

 private:
  Variable* findHere(const std::string& name);
  const Variable* findHere(const std::string& name) const;
  Variable& declare(const std::string& name, Variable variable);
  // Indexes every variable by name once the scope holds enough of them that a
  // scan costs more than a hash; smaller scopes are scanned.
  void indexVariables();
  // The functions of this scope named so, in declaration order; null for none.
  const std::vector<Function*>* functionsNamed(const std::string& name) const;
  // The variable for a write of `writtenType`, after the 172, 171 and 220 checks.
  Variable& variableToWrite(const std::string& name, VarType writtenType);
  // The variable for a read, after the 172 check.
  Variable& variableToRead(const std::string& name, bool mustBeInitialised);
  bool isFunctionScope() const noexcept { return returnType_ != VarType::notype; }
  // `read` of the nearest function scope from here up; throws 169 when none.
  template <class Read>
  auto fromFunctionScope(Read read) const;

  std::string name_;
  std::weak_ptr<Resources> parent_;
  ScopeKind kind_ = ScopeKind::plain;
  VarType returnType_ = VarType::notype;  // non-zero in a function scope
  Value returnValue_ = int32_t{0};
  int32_t returnRegister_ = 0;
  bool trial_ = false;
  bool caseMatched_ = false;
  bool keepsChildren_ = true;
  // Made with the first declaration: most scopes declare nothing, and an empty
  // deque already holds a block.
  std::unique_ptr<std::deque<Variable>> variables_;
  // Keys view the names held by the entries, which never move or change. An
  // open-addressing table (resources.cpp): a scope of 100,000 variables is
  // searched without a node per name. Made once the scope is searched by it.
  struct VariableIndex;
  std::unique_ptr<VariableIndex> variableIndex_;
  std::vector<std::shared_ptr<Function>> functions_;
  std::unordered_map<std::string_view, std::vector<Function*>> functionIndex_;
  std::vector<std::shared_ptr<Resources>> children_;
};

// A function declared in a scope. Each call evaluates a private copy of the body in
// a fresh scope holding the parameters (renewScope). Held by std::shared_ptr.
class Resources::Function : public std::enable_shared_from_this<Resources::Function> {
 public:
  // Makes the function's scope, named `name`, under the declaring scope, with the
  // function's return type.
  Function(std::string name, std::string signature, VarType returnType,
           const std::shared_ptr<Resources>& declaringScope);

  // addParameter for each child of an ePARAMLIST node, or for the single
  // parameter node; nothing for an empty pointer.
  void addParameters(const std::shared_ptr<Expression>& parameterList);
  // Declares a parameter (kind arg) in the function's scope and records it.
  // Throws ResourcesException 166 for a var parameter of a function returning
  // neither void nor var, 67 for a type that no parameter may have, 167 for a
  // repeated name; nothing is recorded then.
  void addParameter(const std::string& name, VarType type);
  // Whether a call with that signature may use this function: var, const and cvar
  // are interchangeable, string and wave are not; two empty lists match.
  bool matchesSignature(const std::string& signature) const;
  // Replaces the function's scope by a new one named name + signature under the
  // same parent, holding only the parameters (initialised, without value or
  // register) and the old return fields.
  void renewScope();

  const std::string& name() const noexcept { return name_; }
  const std::string& signature() const noexcept { return signature_; }
  VarType returnType() const noexcept { return returnType_; }
  const std::vector<Variable>& parameters() const noexcept { return parameters_; }
  const std::shared_ptr<Resources>& scope() const noexcept { return scope_; }
  const std::shared_ptr<Expression>& body() const noexcept { return body_; }
  void setBody(std::shared_ptr<Expression> body) { body_ = std::move(body); }

 private:
  std::string name_;
  std::string signature_;  // "(var, wave)"; "()" without parameters
  VarType returnType_;
  std::vector<Variable> parameters_;
  std::shared_ptr<Resources> scope_;
  std::shared_ptr<Expression> body_;
};

// The outermost scope, named "static", holding the predefined constants.
class StaticResources : public Resources {
 public:
  using WarningCallback = std::function<void(const std::string&)>;

  // The callback receives the warnings of deprecated constants.
  explicit StaticResources(WarningCallback warningCallback);
  ~StaticResources() override;

  // As the base; a lookup of DEVICE_SAMPLE_RATE marks the compilation as using
  // the sample rate (found or not), and a found AWG_MONITOR_TRIGGER,
  // AWG_INTEGRATION_TRIGGER or AWG_INTEGRATION_ARM warns at every lookup. Throws
  // std::bad_function_call when it must warn without a callback.
  Variable* getVariable(const std::string& name) override;

  // Whether the program looked up DEVICE_SAMPLE_RATE.
  bool deviceSampleRateUsed() const noexcept { return deviceSampleRateUsed_; }

 private:
  bool deviceSampleRateUsed_ = false;
  WarningCallback warningCallback_;
};

// The scope named "global" in which a program is evaluated. Constructing it starts
// the thread's registers at 1 and labels at 0 and re-seeds its random generator
// with 5489, so every compilation on a thread begins alike.
class GlobalResources : public Resources {
 public:
  explicit GlobalResources(std::shared_ptr<Resources> staticScope);
};

}  // namespace vorlix::compiler
