/*
 * Checks variables and constants in nested scopes: declaring, looking up, reading and writing
 * them, and what loops, branches and trial flags do to writes. Most tests share a fixture whose
 * chain of scopes runs from a plain body through a loop up to the global and the static scope, so
 * a lookup from the body crosses all of them. Further tests cover the warnings and marks raised by
 * lookups, the text dump of the tree, the lifetime of child scopes, and the registers and labels
 * that restart with each global scope. The tests use the public methods and compare refusals by
 * their exact text.
 */
#include "compiler/scope/resources.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix::compiler {
namespace {

using vorlix::testing::thrownText;

// A compilation for a quantum-analyzer target: its static scope with the
// predefined constants (warnings collected), the global scope and a run-time loop
// below it (global:while, whose body scope global:while:body is plain).
class ScopeTest : public ::testing::Test {
 protected:
  // The members with initialisers, staticScope among them, exist before this body runs. The
  // constants depend on the device type, so that is set before they are added.
  ScopeTest() {
    AWGCompilerConfig config;
    config.deviceType = AwgDeviceType::VeskQA;
    staticScope->addPredefinedConstants(config, getDeviceConstants(config.deviceType));
    global = std::make_shared<GlobalResources>(staticScope);
    loop = global->newChildScope("while");
    // Only the loop scope is marked. The body below stays plain, so what blocks its writes to
    // global variables is the scope in between.
    loop->setScopeKind(ScopeKind::loop);
    body = loop->newChildScope("body");
  }

  static std::string refusal(const std::function<void()>& call) { return thrownText<ResourcesException>(call); }

  // The callback below appends to this list, so a test can compare the warnings and their order.
  std::vector<std::string> warnings;
  std::shared_ptr<StaticResources> staticScope =
      std::make_shared<StaticResources>([this](const std::string& text) { warnings.push_back(text); });
  // The tests hold the scopes by shared pointers, because a scope refers to its parent weakly and
  // creating a child needs a shared owner.
  std::shared_ptr<GlobalResources> global;
  std::shared_ptr<Resources> loop;
  std::shared_ptr<Resources> body;
};

// The heading of a dump without the scope's address, which differs per run.
std::string withoutAddress(std::string dump) {
  // Cuts the text between " (" and the next ", ": "scope global (ADDRESS, )" becomes "scope global
  // (, )". Both marks must be present, and the first " (" must be the one in the heading.
  const size_t open = dump.find(" (");
  const size_t comma = dump.find(", ", open);
  return dump.erase(open + 2, comma - open - 2);
}

TEST_F(ScopeTest, LookupRunsUpTheParentsIntoTheStaticScope) {
  // The same name on two levels, with the loop scope between them, so that the result tells which
  // declaration a lookup has reached.
  global->defineConst("a", 1, ValueKind::none);
  body->defineConst("a", 2, ValueKind::none);
  const auto inner = body->newChildScope("if-body");
  EXPECT_EQ(inner->name(), "global:while:body:if-body");
  EXPECT_EQ(inner->staticScope(), staticScope);

  EXPECT_EQ(inner->getVariable("a")->value.toDouble(), 2) << "the inner declaration hides the outer one";
  EXPECT_EQ(loop->getVariable("a")->value.toDouble(), 1);
  EXPECT_EQ(inner->getVariable("M_PI")->value.toDouble(), 3.141592653589793);
  EXPECT_EQ(inner->getVariable("nothing"), nullptr);

  // isVisible follows the whole chain, while isDefinedHere answers for the scope itself.
  EXPECT_TRUE(inner->isVisible("a"));
  EXPECT_FALSE(inner->isDefinedHere("a"));
  EXPECT_TRUE(body->isDefinedHere("a"));
  EXPECT_TRUE(inner->isDefinedHere("M_PI")) << "a predefined constant counts as declared in every scope";
  EXPECT_FALSE(global->isVisible("nothing"));

  EXPECT_EQ(inner->getVariableType("M_PI"), VarType::const_);
  // getVariable returns null for an unknown name, but asking for its type is refused.
  EXPECT_EQ(refusal([&] { inner->getVariableType("nothing"); }), "tried to access unknown variable 'nothing'");
  // A temporary without a shared owner cannot become a parent.
  EXPECT_THROW(Resources("free", {}).newChildScope("x"), std::bad_weak_ptr);
}

// Every way of declaring: what the new entry holds, for statements (kind none)
// and for parameters (kind arg), and that a name is declared once per scope and
// never over a predefined constant.
TEST_F(ScopeTest, Declarations) {
  // The last field gives the initialised flag expected for kind none; parameters are expected to
  // be initialised in every row.
  struct Case {
    const char* name;
    std::function<void(Resources&, const std::string&, ValueKind)> declare;
    VarType type;
    Value value;
    bool initialisedAsStatement;
  };
  // As statements, just wave and the defined const start out initialised. The numeric types start
  // with the integer 0, and string and wave with an empty text.
  const Case cases[] = {
      {"var", [](Resources& s, auto& n, ValueKind k) { s.declareVar(n, k); }, VarType::var, int32_t{0}, false},
      {"const", [](Resources& s, auto& n, ValueKind k) { s.declareConst(n, k); }, VarType::const_, int32_t{0}, false},
      {"cvar", [](Resources& s, auto& n, ValueKind k) { s.declareCvar(n, k); }, VarType::cvar, int32_t{0}, false},
      {"string", [](Resources& s, auto& n, ValueKind k) { s.declareString(n, k); }, VarType::string, "", false},
      {"wave", [](Resources& s, auto& n, ValueKind k) { s.declareWave(n, k); }, VarType::wave, "", true},
      {"defined const", [](Resources& s, auto& n, ValueKind k) { s.defineConst(n, 2.5, k); }, VarType::const_, 2.5,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const ValueKind kind : {ValueKind::none, ValueKind::arg}) {
      // A new scope for each kind keeps "x" free for the declaration.
      const auto scope = global->newChildScope(c.name);
      c.declare(*scope, "x", kind);
      ASSERT_EQ(scope->variables().size(), 1u);
      const Resources::Variable& x = scope->variables().front();
      EXPECT_EQ(x.name, "x");
      EXPECT_EQ(x.type, c.type);
      EXPECT_EQ(x.kind, kind);
      EXPECT_TRUE(x.value == c.value);
      // A parameter counts as initialised from the start, even where a statement of the same type
      // would not.
      EXPECT_EQ(x.initialised, c.initialisedAsStatement || kind == ValueKind::arg);
      EXPECT_FALSE(x.trialTouched);
      if (c.type == VarType::var) {
        EXPECT_GE(x.reg, 1) << "a var takes its register when declared";
      } else {
        EXPECT_EQ(x.reg, -1);
      }

      EXPECT_EQ(refusal([&] { c.declare(*scope, "x", kind); }), "tried to define 'x' but it is already defined");
      // The predefined constant lives in the static scope, yet it blocks the name here as a local
      // entry would.
      EXPECT_EQ(refusal([&] { c.declare(*scope, "M_PI", kind); }), "tried to define 'M_PI' but it is already defined");
      EXPECT_EQ(scope->variables().size(), 1u) << "a refused declaration adds nothing";
      c.declare(*scope->newChildScope("inner"), "x", kind);  // an inner scope may reuse the name
    }
  }
  // Called without a kind, defineWave stores the entry with kind none.
  global->defineWave("w", "wave7");
  const Resources::Variable& w = global->variables().back();
  EXPECT_TRUE(w.type == VarType::wave && w.kind == ValueKind::none && w.initialised);
  EXPECT_EQ(w.value.toString(), "wave7");
  EXPECT_EQ(refusal([&] { global->declareVar("M_PI", ValueKind::none); }),
            "tried to define 'M_PI' but it is already defined");
}

// A pointer from getVariable stays valid however many names the declaring scope
// takes afterwards.
TEST_F(ScopeTest, VariablePointersSurviveLaterDeclarations) {
  global->declareCvar("first", ValueKind::none);
  Resources::Variable* first = global->getVariable("first");
  // A thousand further names would expose storage that moves its elements as it grows.
  for (int n = 0; n < 1000; ++n) {
    global->declareConst("c" + std::to_string(n), ValueKind::none);
  }
  // Checks the address and then reads through the old pointer, so both the entry and its contents
  // must have stayed in place.
  EXPECT_EQ(global->getVariable("first"), first);
  EXPECT_EQ(first->name, "first");
}

// Scopes of every size find each of their names, refuse each a second time and
// hide the outer names, however many names came before or after.
TEST_F(ScopeTest, EveryNameOfAScopeIsFoundWhateverItsSize) {
  // Runs through all sizes from 1 to 40, so that a change of lookup method at some size within
  // this range would not go unnoticed.
  for (int count = 1; count <= 40; ++count) {
    SCOPED_TRACE(count);
    const auto outer = global->newChildScope("outer");
    // One name is declared again in the scope under test and the other is not, which covers both
    // hiding and climbing. The negative values cannot be confused with the inner ones.
    outer->defineConst("shadowed", -1, ValueKind::none);
    outer->defineConst("outerOnly", -2, ValueKind::none);
    const auto scope = outer->newChildScope("s");
    for (int n = 0; n < count; ++n) {
      scope->defineConst("n" + std::to_string(n), n, ValueKind::none);
    }
    // Declared last, so the hiding name comes after all the others; its value is the count of this
    // round.
    scope->defineConst("shadowed", count, ValueKind::none);
    for (int n = 0; n < count; ++n) {
      const std::string name = "n" + std::to_string(n);
      // Asking from a child makes the lookup pass through an empty scope first. The entry belongs
      // to the outer scope, so the pointer outlives the temporary child.
      const Resources::Variable* found = scope->newChildScope("inner")->getVariable(name);
      ASSERT_NE(found, nullptr) << name;
      EXPECT_EQ(found->name, name);
      EXPECT_EQ(found->value.toDouble(), n);
      EXPECT_TRUE(scope->isDefinedHere(name));
      EXPECT_EQ(refusal([&] { scope->declareVar(name, ValueKind::none); }),
                "tried to define '" + name + "' but it is already defined");
    }
    EXPECT_EQ(scope->getVariable("shadowed")->value.toDouble(), count);
    EXPECT_EQ(scope->getVariable("outerOnly")->value.toDouble(), -2);
    EXPECT_FALSE(scope->isDefinedHere("outerOnly"));
    // The first name not declared: with a count of 3 the scope holds "n0" to "n2", and "n3" must
    // not be found.
    EXPECT_EQ(scope->getVariable("n" + std::to_string(count)), nullptr);
    EXPECT_EQ(scope->getVariable("M_PI")->value.toDouble(), 3.141592653589793);
    // The extra entry is "shadowed"; the refused declarations of the loop add nothing to it.
    EXPECT_EQ(scope->variables().size(), static_cast<size_t>(count) + 1) << "refusals add nothing";
  }
}

TEST_F(ScopeTest, DeprecatedConstantsWarnAtEveryLookup) {
  // Two reads of the same constant must give two warnings, so the warning is not limited to the
  // first use.
  for (int n = 0; n < 2; ++n) {
    EXPECT_EQ(body->readConst("AWG_INTEGRATION_ARM", true).value.toDouble(), 67043328);
  }
  // Asking for the type goes through a lookup too and therefore warns.
  EXPECT_EQ(global->getVariableType("AWG_MONITOR_TRIGGER"), VarType::const_);
  EXPECT_TRUE(global->isVisible("AWG_INTEGRATION_TRIGGER")) << "not a lookup: no warning";
  // A lookup of a constant that is not deprecated; it must leave the list unchanged.
  global->getVariable("AWG_TRIGGER1");
  // Two reads and one type query make three entries, in the order of the calls.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "constant 'AWG_INTEGRATION_ARM' is deprecated, please use 'startQA' function",
                          "constant 'AWG_INTEGRATION_ARM' is deprecated, please use 'startQA' function",
                          "constant 'AWG_MONITOR_TRIGGER' is deprecated, please use 'startQA' function",
                      }));
}

TEST(StaticResources, LookingUpTheSampleRateMarksTheCompilation) {
  // Pralo without a configured rate has no DEVICE_SAMPLE_RATE: the mark comes
  // from the lookup, not from finding it.
  auto staticScope = std::make_shared<StaticResources>(nullptr);
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceType::Pralo;
  staticScope->addPredefinedConstants(config, getDeviceConstants(config.deviceType));
  auto global = std::make_shared<GlobalResources>(staticScope);
  const auto trial = global->newChildScope("if");
  // The trial flag must not hold back the mark, so the sample rate is looked up from below a trial
  // scope.
  trial->setTrial(true);

  // A lookup of another constant must leave the mark unset; otherwise the check after the sample
  // rate would prove nothing.
  global->getVariable("M_PI");
  EXPECT_FALSE(staticScope->deviceSampleRateUsed());
  EXPECT_EQ(trial->newChildScope("x")->getVariable("DEVICE_SAMPLE_RATE"), nullptr);
  EXPECT_TRUE(staticScope->deviceSampleRateUsed());

  // Defined here so that the lookup finds it and has something to warn about. The callback is
  // empty, and calling an empty std::function throws std::bad_function_call.
  staticScope->defineConst("AWG_MONITOR_TRIGGER", 32, ValueKind::none);
  EXPECT_THROW(global->getVariable("AWG_MONITOR_TRIGGER"), std::bad_function_call) << "a warning needs a callback";
}

TEST_F(ScopeTest, Reads) {
  global->declareConst("c", ValueKind::none);
  global->declareCvar("k", ValueKind::none);
  // The kind boolean differs from the declared kind none, so the read below shows that the kind is
  // stored with the value.
  global->writeCvar("k", 2.5, ValueKind::boolean);
  global->declareString("s", ValueKind::none);
  global->writeString("s", "abc", ValueKind::none);
  global->defineWave("w", "wave1");
  global->declareVar("v", ValueKind::none);

  // The second argument decides whether the variable must be initialised. With false the same
  // const can be read and gives its starting value 0.
  EXPECT_EQ(refusal([&] { body->readConst("c", true); }), "tried to access uninitialized variable 'c'");
  const EvalResultValue c = body->readConst("c", false);
  EXPECT_TRUE(c.type == VarType::const_ && c.kind == ValueKind::none && c.value == Value(int32_t{0}) && c.reg == -1);
  // The declared type must fit the read method: "k" is a cvar, so readConst refuses it although it
  // has a value. The message is the same as for a write of the wrong type.
  EXPECT_EQ(refusal([&] { body->readConst("k", true); }), "type mismatch, can't write const to cvar");
  // An unknown name is refused even when no initialised value is asked for, with the same message
  // as an uninitialised one.
  EXPECT_EQ(refusal([&] { body->readCvar("nothing", false); }), "tried to access uninitialized variable 'nothing'");

  const EvalResultValue k = body->readCvar("k", true);
  // Variables other than var have no register, so the result carries -1.
  EXPECT_TRUE(k.type == VarType::cvar && k.kind == ValueKind::boolean && k.value == Value(2.5) && k.reg == -1);
  const EvalResultValue s = body->readString("s", true);
  EXPECT_TRUE(s.type == VarType::string && s.value == Value("abc"));
  const EvalResultValue w = body->readWave("w", true);
  EXPECT_TRUE(w.type == VarType::wave && w.value == Value("wave1"));

  // Declaring gave "v" a register, but it is not readable until something has been written to it.
  EXPECT_EQ(refusal([&] { body->checkVarReadable("v"); }), "tried to access uninitialized variable 'v'");
  EXPECT_EQ(refusal([&] { body->checkVarReadable("nothing"); }), "tried to access uninitialized variable 'nothing'");
  // writeVar takes no value: for a var it is enough to mark the variable initialised, even from
  // inside the loop.
  body->writeVar("v");
  body->checkVarReadable("v");
  // "v" was declared last, so the last entry of the global scope is its record; the body gets the
  // same register, not one of its own.
  EXPECT_EQ(body->getRegister("v"), global->variables().back().reg);
  EXPECT_EQ(refusal([&] { body->getRegister("nothing"); }), "tried to access uninitialized variable 'nothing'");
}

// Who may write what, from where. The loop scope lies between the body and the
// global scope, so a body may write only what it declares itself (and vars).
TEST_F(ScopeTest, WriteRules) {
  global->declareConst("c", ValueKind::none);
  global->declareCvar("k", ValueKind::none);
  global->declareString("s", ValueKind::none);
  global->declareWave("w", ValueKind::none);
  global->declareVar("v", ValueKind::none);
  // The one non-var variable declared inside the loop, so writes to it from the body or below meet
  // no loop on the way.
  body->declareCvar("local", ValueKind::none);

  struct Case {
    const char* what;
    std::function<void()> write;
    const char* refusal;  // empty: accepted
  };
  // The rows run in order on the same variables: the first write initialises "c", which is why the
  // second is refused, and the permitted third leaves it at 3. "predefined from the loop" shows
  // that the crossing of a loop is checked before the rule for const values. The last two rows are
  // the writes that succeed from inside the loop.
  const Case cases[] = {
      {"const", [&] { global->writeConst("c", 1, ValueKind::none, false); }, ""},
      {"const again", [&] { global->writeConst("c", 2, ValueKind::none, false); }, "tried to modify const value"},
      {"const again, allowed", [&] { global->writeConst("c", 3, ValueKind::none, true); }, ""},
      {"predefined", [&] { global->writeConst("M_E", 3, ValueKind::none, false); }, "tried to modify const value"},
      {"predefined from the loop", [&] { body->writeConst("M_E", 3, ValueKind::none, false); },
       "can't modify a const variable depending on a var or inside of a repeat loop"},
      {"unknown", [&] { global->writeCvar("nothing", 1, ValueKind::none); },
       "tried to access uninitialized variable 'nothing'"},
      {"cvar to const", [&] { global->writeCvar("c", 1, ValueKind::none); },
       "type mismatch, can't write cvar to const"},
      {"const to cvar", [&] { global->writeConst("k", 1, ValueKind::none, true); },
       "type mismatch, can't write const to cvar"},
      {"var to cvar", [&] { global->writeVar("k"); }, "type mismatch, can't write var to cvar"},
      {"string to wave", [&] { global->writeString("w", "x", ValueKind::none); },
       "type mismatch, can't write string to wave"},
      {"wave to string", [&] { global->writeWave("s", "x", ValueKind::none); },
       "type mismatch, can't write wave to string"},
      {"cvar from the loop", [&] { body->writeCvar("k", 1, ValueKind::none); },
       "can't modify a cvar variable depending on a var or inside of a repeat loop"},
      {"string from the loop", [&] { body->writeString("s", "x", ValueKind::none); },
       "can't modify a string variable depending on a var or inside of a repeat loop"},
      {"wave from the loop", [&] { body->writeWave("w", "x", ValueKind::none); },
       "can't modify a wave variable depending on a var or inside of a repeat loop"},
      {"initialised const from the loop", [&] { body->writeConst("c", 1, ValueKind::none, true); },
       "can't modify a const variable depending on a var or inside of a repeat loop"},
      {"var from the loop", [&] { body->writeVar("v"); }, ""},
      {"the body's own cvar", [&] { body->newChildScope("if")->writeCvar("local", 4, ValueKind::none); }, ""},
  };
  for (const Case& c : cases) {
    // An empty text in the table stands for acceptance and is turned into the "<no exception>"
    // that refusal returns.
    EXPECT_EQ(refusal(c.write), *c.refusal ? c.refusal : "<no exception>") << c.what;
  }
  // Still the value of the permitted rewrite, so the later refused write from the loop has not
  // touched it.
  EXPECT_EQ(global->readConst("c", true).value.toDouble(), 3);
  // The write came from a child of the body and must have reached the body's own entry.
  EXPECT_EQ(body->readCvar("local", true).value.toDouble(), 4);
}

TEST_F(ScopeTest, RefusedWritesChangeNothing) {
  global->declareConst("c", ValueKind::none);
  global->declareCvar("k", ValueKind::none);
  // Value 1 and kind boolean both differ from the starting state, so a write that stored part of
  // its data before the refusal would be seen below. The const is still uninitialised, and the
  // last argument even permits rewriting.
  EXPECT_EQ(refusal([&] { body->writeConst("c", 1, ValueKind::boolean, true); }),
            "can't modify a const variable depending on a var or inside of a repeat loop")
      << "refused whether or not the const is initialised";
  EXPECT_EQ(refusal([&] { body->writeCvar("k", 1, ValueKind::boolean); }),
            "can't modify a cvar variable depending on a var or inside of a repeat loop");
  // Checks flag, value and kind of each global variable, as a refused write may alter none of
  // them.
  for (const Resources::Variable& variable : global->variables()) {
    EXPECT_FALSE(variable.initialised) << variable.name;
    EXPECT_TRUE(variable.value == Value(int32_t{0})) << variable.name;
    EXPECT_EQ(variable.kind, ValueKind::none) << variable.name;
  }
}

// A write met under a trial flag, anywhere between the writing scope and the
// declaring one, marks the variable initialised but keeps its value and kind.
TEST_F(ScopeTest, TrialWritesKeepTheValue) {
  // "k" has a value before the trial, "c" and "s" have none, so both keeping a value and becoming
  // initialised can be observed.
  global->declareCvar("k", ValueKind::none);
  global->writeCvar("k", 1, ValueKind::none);
  global->declareConst("c", ValueKind::none);
  global->declareString("s", ValueKind::none);
  const auto trial = global->newChildScope("if");
  trial->setTrial(true);
  // Carries no flag itself; its writes are affected because they pass the trial scope on the way
  // to the global one.
  const auto below = trial->newChildScope("if-body");

  below->writeCvar("k", 5, ValueKind::boolean);
  below->writeConst("c", 7, ValueKind::boolean, false);
  // Written from the flagged scope itself, the case next to the two writes from below it.
  trial->writeString("s", "new", ValueKind::boolean);
  // Neither the value 5 nor the kind boolean has arrived.
  EXPECT_EQ(global->readCvar("k", true).value.toDouble(), 1);
  EXPECT_EQ(global->readCvar("k", true).kind, ValueKind::none);
  // Reading with the check switched on succeeds, which proves that "c" became initialised although
  // its value is still 0.
  const EvalResultValue c = global->readConst("c", true);
  EXPECT_TRUE(c.value == Value(int32_t{0}) && c.kind == ValueKind::none) << "initialised, value kept";
  EXPECT_EQ(global->readString("s", true).value.toString(), "");

  // The trial write counts as the first write of the const, so a real one afterwards is refused.
  EXPECT_EQ(refusal([&] { global->writeConst("c", 1, ValueKind::none, false); }), "tried to modify const value");
  // This write starts in the declaring scope and does not pass the trial scope, so its value is
  // stored.
  global->writeCvar("k", 6, ValueKind::none);
  EXPECT_EQ(global->readCvar("k", true).value.toDouble(), 6) << "a lookup without trial clears the mark";
}

TEST_F(ScopeTest, ScopeKinds) {
  struct Case {
    std::vector<ScopeKind> marks;
    ScopeKind kind;
    const char* shown;
  };
  // Each row applies its marks in turn. A branch mark on a scope already marked as loop or as
  // branch gives loopedBranch, so a mark builds on the earlier one and does not simply replace it.
  const Case cases[] = {
      {{}, ScopeKind::plain, ""},
      {{ScopeKind::loop}, ScopeKind::loop, "Loop"},
      {{ScopeKind::branch}, ScopeKind::branch, "Branch"},
      {{ScopeKind::loop, ScopeKind::branch}, ScopeKind::loopedBranch, "LoopedBranch"},
      {{ScopeKind::branch, ScopeKind::branch}, ScopeKind::loopedBranch, "LoopedBranch"},
  };
  for (const Case& c : cases) {
    const auto scope = global->newChildScope("s");
    for (const ScopeKind mark : c.marks) {
      scope->setScopeKind(mark);
    }
    EXPECT_EQ(scope->kind(), c.kind);
    // The kind's text stands behind the comma in the heading and is empty for a plain scope; a
    // line of 36 dashes and a blank line follow.
    EXPECT_EQ(withoutAddress(scope->describe()),
              std::string("scope global:s (, ") + c.shown + ")\n" + std::string(36, '-') + "\n\n");
  }
  // A branch below the declaring scope blocks writes as a loop does.
  global->declareCvar("k", ValueKind::none);
  const auto branch = global->newChildScope("if");
  // The same scope is asked before and after it is marked, so the mark alone accounts for the
  // change.
  EXPECT_FALSE(branch->crossesLoopOrBranch("k"));
  branch->setScopeKind(ScopeKind::branch);
  EXPECT_TRUE(branch->newChildScope("if-body")->crossesLoopOrBranch("k"));
  // An unknown name has no declaring scope that could be cut off, so the answer is false and not
  // an exception.
  EXPECT_FALSE(global->crossesLoopOrBranch("nothing"));
}

TEST_F(ScopeTest, DumpOfTheScopeTree) {
  // One variable of each type plus a function, so the dump shows a line of every form. The var is
  // the first to take a register after the new global scope, hence "Reg: 1".
  global->declareVar("r", ValueKind::none);
  global->declareString("s", ValueKind::none);
  global->writeString("s", "abc", ValueKind::none);
  // Has more digits than the dump prints: the expected text is 3.14159.
  global->defineConst("c", 3.14159265, ValueKind::none);
  global->defineWave("w", "wave1");
  global->declareCvar("k", ValueKind::none);
  global->writeCvar("k", 2.5, ValueKind::none);
  global->addFunction("f", "(var, wave)", VarType::void_);
  // The trial flag appears in the dump as the " L" in the heading of the body scope.
  body->setTrial(true);
  // Created after the loop and expected behind the loop's body, which shows that the tree is
  // printed depth first. The scope of the function "f" gets no dump of its own.
  global->newChildScope("after");

  std::ostringstream out;
  global->printTree(out);
  std::vector<std::string> dumps;
  // Cuts the output into one dump per scope. Each ends with a blank line, and adding 2 keeps those
  // line breaks in the piece and puts the next start right behind them.
  for (size_t at = 0, next; at < out.str().size(); at = next) {
    next = out.str().find("\n\n", at) + 2;
    dumps.push_back(withoutAddress(out.str().substr(at, next - at)));
  }
  const std::string dashes(36, '-');
  EXPECT_EQ(dumps,
            (std::vector<std::string>{
                "scope global (, )\n" + dashes +
                    "\nv: r(Reg: 1)\ns: s -> abc\nc: c -> 3.14159\nw: w -> wave1\ncv:k -> 2.5\nf: f(var, wave)\n\n",
                "scope global:while (, Loop)\n" + dashes + "\n\n",
                "scope global:while:body (,  L)\n" + dashes + "\n\n",
                "scope global:after (, )\n" + dashes + "\n\n",
            }));
}

// A scope that does not keep its children lets each go with its last holder;
// the scopes under a child take the setting, and still find what lies above.
TEST_F(ScopeTest, ScopesNotKeptGoWithTheirEvaluation) {
  global->declareVar("r", ValueKind::none);
  // The fixture's loop is already among the children, so the count is compared with this value and
  // not with zero.
  const size_t before = global->children().size();
  global->setKeepsChildren(false);
  std::weak_ptr<Resources> gone;
  {
    // These two pointers are the sole holders once the parents no longer keep their children.
    const std::shared_ptr<Resources> block = global->newChildScope("if");
    const std::shared_ptr<Resources> inner = block->newChildScope("if-body");
    gone = inner;
    // The setting was made on the global scope alone; the empty list shows that the child has
    // taken it over.
    EXPECT_TRUE(block->children().empty());
    // Not being listed by its parent does not cut the scope off: the lookup still climbs to the
    // global scope.
    EXPECT_EQ(inner->getRegister("r"), global->getRegister("r"));
  }
  // Both holders ended with the block above, so the inner scope must be gone, and the global list
  // has not grown.
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(global->children().size(), before);

  global->setKeepsChildren(true);
  // The returned shared pointer is dropped at once, so the scope can survive only through the list
  // of its parent.
  const std::weak_ptr<Resources> kept = global->newChildScope("after");
  EXPECT_FALSE(kept.expired());
  EXPECT_EQ(global->children().back(), kept.lock());
}

// Registers count from 1 and labels from 0 in every compilation on a thread: the
// global scope of the next compilation starts them again.
TEST(Resources, RegistersAndLabelsRestartWithEveryGlobalScope) {
  // Two rounds on the same thread: the second gets the same numbers only if the new global scope
  // has reset both counters.
  for (int compilation = 0; compilation < 2; ++compilation) {
    auto staticScope = std::make_shared<StaticResources>([](const std::string&) {});
    auto global = std::make_shared<GlobalResources>(staticScope);
    // Registers come from the same counter as these ids: 1 and 2 are taken here, so the var
    // declared below gets 3.
    EXPECT_EQ(nextUniqueId(), 1);
    EXPECT_EQ(nextUniqueId(), 2);
    // One counter serves labels of every prefix, so the number rises from "ret0" to "while1". An
    // empty prefix is replaced by "label".
    EXPECT_EQ(global->newLabel("ret"), "ret0");
    EXPECT_EQ(global->newLabel("while"), "while1");
    EXPECT_EQ(global->newLabel(""), "label2");
    global->declareVar("v", ValueKind::none);
    EXPECT_EQ(global->getRegister("v"), 3);
  }
}

}  // namespace
}  // namespace vorlix::compiler
