/*
 * Checks how functions are declared in scopes, matched by signature, found from nested scopes and
 * prepared for a call, and how return values and registers reach the function scope. Each test
 * starts with a new static scope and a global scope on top of it, then builds child scopes and
 * functions as needed. Functions are registered through addFunction with a signature text, and
 * their parameters are added in a separate step. Refusals are compared by their full message text,
 * so a changed wording fails here too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frontend/expression.h"
#include "compiler/scope/resources.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix::compiler {
namespace {

using vorlix::testing::thrownText;

// The global scope is built from the static one, so staticScope has to be declared first: members
// are initialised in the order of their declaration. The callback given to the static scope drops
// its text, as no test here looks at warnings.
class FunctionScopeTest : public ::testing::Test {
 protected:
  // Gives the text of the exception thrown by the call, or "<no exception>" when it returns
  // normally, so accepted and refused calls can be compared in one expectation.
  static std::string refusal(const std::function<void()>& call) { return thrownText<ResourcesException>(call); }

  std::shared_ptr<StaticResources> staticScope = std::make_shared<StaticResources>([](const std::string&) {});
  std::shared_ptr<GlobalResources> global = std::make_shared<GlobalResources>(staticScope);
};

// var, const and cvar parameters are interchangeable for overloading; string and
// wave are types of their own.
TEST_F(FunctionScopeTest, OverloadsDifferInStringAndWaveParameters) {
  // The second signature is added after the first under the same name; clash tells whether that
  // must be refused.
  struct Case {
    const char* first;
    const char* second;
    bool clash;
  };
  const Case cases[] = {
      {"(var)", "(var)", true},
      {"(var)", "(const)", true},
      {"(cvar)", "(var)", true},
      {"(const, cvar)", "(var, var)", true},
      {"(var, wave)", "(cvar, wave)", true},
      {"()", "()", true},
      {"()", "", true},
      {"(var)", "(wave)", false},
      {"(var, wave)", "(var, string)", false},
      {"(string)", "(wave)", false},
      {"(var)", "(var, var)", false},
      {"(var)", "()", false},
  };
  for (const Case& c : cases) {
    // A new scope for each row keeps the "f" of earlier rows from clashing with this one.
    const auto scope = global->newChildScope("s");
    const auto first = scope->addFunction("f", c.first, VarType::void_);
    // The match is asked directly first and then through addFunction, which must come to the same
    // answer.
    EXPECT_EQ(first->matchesSignature(c.second), c.clash) << c.first << " " << c.second;
    const std::string refused = refusal([&] { scope->addFunction("f", c.second, VarType::void_); });
    EXPECT_EQ(refused, c.clash ? "tried to define 'f' but it is already defined" : "<no exception>")
        << c.first << " " << c.second;
    // A refused function is not stored, so a clash leaves just the first one.
    EXPECT_EQ(scope->functions().size(), c.clash ? 1u : 2u);
    scope->addFunction("g", c.first, VarType::void_);                          // another name
    scope->newChildScope("inner")->addFunction("f", c.first, VarType::void_);  // another scope
  }
}

TEST_F(FunctionScopeTest, FindingAFunctionForACall) {
  // Two overloads lie in the global scope and a third in its child; the searches start one level
  // further down, so they have to climb.
  const auto fVar = global->addFunction("f", "(var)", VarType::void_);
  const auto fWave = global->addFunction("f", "(wave)", VarType::void_);
  const auto child = global->newChildScope("if");
  const auto fString = child->addFunction("f", "(string)", VarType::void_);
  const auto inner = child->newChildScope("if-body");
  // Declared in the static scope alone, to show below that the search ends at the global scope.
  staticScope->addFunction("g", "()", VarType::void_);

  // "(cvar)" finds the function declared with "(var)", since the numeric types count as one.
  EXPECT_EQ(inner->getFunction("f", "(cvar)"), fVar);
  EXPECT_EQ(inner->getFunction("f", "(wave)"), fWave);
  EXPECT_EQ(inner->getFunction("f", "(string)"), fString);
  EXPECT_EQ(global->getFunction("f", "(string)"), nullptr) << "functions of child scopes are not seen";
  EXPECT_EQ(global->getFunction("g", "()"), nullptr) << "the static scope is not searched";

  // With an empty signature the name is enough, although no overload of "f" takes zero parameters.
  EXPECT_TRUE(inner->hasFunction("f", ""));
  EXPECT_TRUE(inner->hasFunction("f", "(const)"));
  EXPECT_FALSE(global->hasFunction("f", "(string)"));
  EXPECT_FALSE(inner->hasFunction("g", ""));
  // The child's overload comes first, followed by the global ones in the order they were declared.
  EXPECT_EQ(inner->functionCandidates("f"), (std::vector<std::string>{"f(string)", "f(var)", "f(wave)"}));
  EXPECT_TRUE(inner->functionCandidates("h").empty());

  EXPECT_FALSE(global->hasMain());
  child->addFunction("main", "()", VarType::void_);
  EXPECT_FALSE(global->hasMain()) << "only the asked scope's own functions count";
  global->addFunction("main", "()", VarType::void_);
  EXPECT_TRUE(global->hasMain());

  // This scope is a temporary without a shared owner, so addFunction cannot hand itself on as the
  // parent of the function's scope.
  EXPECT_THROW(Resources("free", {}).addFunction("f", "()", VarType::void_), std::bad_weak_ptr);
}

TEST_F(FunctionScopeTest, Parameters) {
  // The signature is plain text and is not compared with the parameters added afterwards. The
  // return type var is needed here, as it permits a var parameter.
  const auto f = global->addFunction("f", "(var, string, const, wave, cvar)", VarType::var);
  // Before the first renewal the scope bears the bare name; the signature joins it in renewScope.
  EXPECT_EQ(f->scope()->name(), "f");
  EXPECT_EQ(f->scope()->parent(), global);
  EXPECT_EQ(f->scope()->staticScope(), staticScope);
  const std::pair<const char*, VarType> parameters[] = {
      {"v", VarType::var}, {"s", VarType::string}, {"c", VarType::const_}, {"w", VarType::wave}, {"k", VarType::cvar}};
  for (const auto& [name, type] : parameters) {
    f->addParameter(name, type);
  }
  ASSERT_EQ(f->parameters().size(), 5u);
  ASSERT_EQ(f->scope()->variables().size(), 5u);
  // Each parameter exists twice: as an unbound record of the function, and as an entry of kind arg
  // in the scope. Both lists keep the order in which the parameters were added.
  for (size_t n = 0; n < 5; ++n) {
    const Resources::Variable& record = f->parameters()[n];
    EXPECT_EQ(record.name, parameters[n].first);
    EXPECT_EQ(record.type, parameters[n].second);
    EXPECT_TRUE(record.kind == ValueKind::none && record.value.type() == ValueType::none && record.reg == -1 &&
                record.initialised);
    const Resources::Variable& declared = f->scope()->variables()[n];
    EXPECT_TRUE(declared.kind == ValueKind::arg && declared.initialised) << "bound by the call";
  }

  // The name alone decides: "v" was a var and is refused as a cvar as well.
  EXPECT_EQ(refusal([&] { f->addParameter("v", VarType::cvar); }), "tried to define 'v' but it is already defined");
  // void and notype both end in the default branch, whose message names the type, the function and
  // the argument.
  EXPECT_EQ(refusal([&] { f->addParameter("x", VarType::void_); }),
            "invalid argument type void in function 'f'; expects argument 'x' to be const, cvar, string, wave or var");
  EXPECT_EQ(
      refusal([&] { f->addParameter("x", VarType::notype); }),
      "invalid argument type notype in function 'f'; expects argument 'x' to be const, cvar, string, wave or var");
  EXPECT_EQ(f->parameters().size(), 5u) << "refused parameters are not recorded";

  // A var parameter only where the result is void or var.
  for (const VarType returnType : {VarType::const_, VarType::cvar, VarType::string, VarType::wave}) {
    // The type's name is part of the function's name, so the four functions do not clash in the
    // global scope.
    const auto g = global->addFunction("g" + varTypeName(returnType), "(var)", returnType);
    EXPECT_EQ(
        refusal([&] { g->addParameter("x", VarType::var); }),
        "function '" + g->name() + "' can't have a var argument with a " + varTypeName(returnType) + " return value");
    // The return type is checked before the variable is declared, so the refusal leaves neither a
    // record nor a scope entry.
    EXPECT_TRUE(g->parameters().empty() && g->scope()->variables().empty());
  }
  // The accepted counterpart with a void result; an exception here would fail the test.
  global->addFunction("h", "(var)", VarType::void_)->addParameter("x", VarType::var);
}

TEST_F(FunctionScopeTest, ParametersFromTheDeclaration) {
  // Builds a parameter node with the two fields that addParameters reads besides the node type:
  // the name and the variable type.
  const auto parameter = [](const char* name, VarType type) {
    auto node = std::make_shared<Expression>(ExpressionType::eVARIABLE);
    node->text = name;
    node->varType = type;
    return node;
  };
  auto list = std::make_shared<Expression>(ExpressionType::ePARAMLIST);
  list->children = {parameter("a", VarType::var), parameter("w", VarType::wave)};

  const auto two = global->addFunction("two", "(var, wave)", VarType::void_);
  two->addParameters(list);
  const auto one = global->addFunction("one", "(string)", VarType::void_);
  // A single node that is not a list is taken as the one parameter.
  one->addParameters(parameter("s", VarType::string));
  const auto none = global->addFunction("none", "()", VarType::void_);
  // A null pointer stands for an empty parameter list and must be accepted.
  none->addParameters(nullptr);

  ASSERT_EQ(two->parameters().size(), 2u);
  EXPECT_EQ(two->parameters()[0].name, "a");
  EXPECT_EQ(two->parameters()[1].type, VarType::wave);
  ASSERT_EQ(one->parameters().size(), 1u);
  EXPECT_EQ(one->parameters()[0].type, VarType::string);
  EXPECT_TRUE(none->parameters().empty());
}

// Each call starts in a new scope that holds only the parameters; the return
// fields carry over.
TEST_F(FunctionScopeTest, RenewScopeStartsEachCallWithTheParametersOnly) {
  const auto f = global->addFunction("f", "(var, wave)", VarType::var);
  f->addParameter("x", VarType::var);
  f->addParameter("w", VarType::wave);
  // A local of the first call, which must not show up after the renewal.
  f->scope()->declareCvar("fromLastCall", ValueKind::none);
  f->scope()->setReturnRegister(7);
  f->scope()->setReturnValue(Value(1.5));
  // Held weakly, because a shared pointer would keep the old scope alive and the expiry below
  // could not be seen.
  const std::weak_ptr<Resources> oldScope = f->scope();

  f->renewScope();
  const std::shared_ptr<Resources> scope = f->scope();
  EXPECT_TRUE(oldScope.expired()) << "the previous call's scope is released";
  EXPECT_EQ(scope->name(), "f(var, wave)");
  EXPECT_EQ(scope->parent(), global);
  EXPECT_EQ(scope->staticScope(), staticScope);
  ASSERT_EQ(scope->variables().size(), 2u);
  // The old scope's "x" had taken a register when it was declared; the renewed entry starts from
  // the unbound record, without register or value.
  for (const Resources::Variable& parameter : scope->variables()) {
    EXPECT_TRUE(parameter.initialised && parameter.reg == -1 && parameter.value.type() == ValueType::none)
        << parameter.name;
  }
  // All three return fields were saved from the old scope and written into the new one.
  EXPECT_EQ(scope->getReturnType(), VarType::var);
  EXPECT_EQ(scope->getReturnRegister(), 7);
  EXPECT_TRUE(scope->getReturnValue() == Value(1.5));

  const int32_t reg = scope->getRegister("x");
  EXPECT_GE(reg, 1) << "a var parameter gets its register on first use";
  // A second request must not hand out another register.
  EXPECT_EQ(scope->getRegister("x"), reg);
  scope->writeWave("w", "wave3", ValueKind::none);
  EXPECT_EQ(scope->readWave("w", true).value.toString(), "wave3");
}

// A call scope renewed for a function with many parameters finds each of them.
TEST_F(FunctionScopeTest, RenewedScopesFindEveryParameter) {
  // The text "(many)" names no real types, which does no harm as the signature is not parsed.
  const auto f = global->addFunction("f", "(many)", VarType::void_);
  for (int n = 0; n < 20; ++n) {
    f->addParameter("p" + std::to_string(n), n % 2 ? VarType::var : VarType::const_);
  }
  // The second pass proves that the local declared in the first one is gone: otherwise declaring
  // "local" again would be refused.
  for (int call = 0; call < 2; ++call) {
    f->renewScope();
    const auto scope = f->scope();
    for (int n = 0; n < 20; ++n) {
      const std::string name = "p" + std::to_string(n);
      ASSERT_NE(scope->getVariable(name), nullptr) << name;
      EXPECT_EQ(scope->getVariable(name)->name, name);
      // The renewed parameters also block a second declaration, just as names declared one by one
      // do.
      EXPECT_EQ(refusal([&] { scope->declareCvar(name, ValueKind::none); }),
                "tried to define '" + name + "' but it is already defined");
    }
    scope->declareCvar("local", ValueKind::none);
    EXPECT_EQ(scope->getVariable("local")->type, VarType::cvar);
  }
  // Twenty parameters plus the "local" of the second pass.
  EXPECT_EQ(f->scope()->variables().size(), 21u) << "the previous call's local is gone";
}

// Among many functions of many names each call finds its own, overloads in the
// order they were declared, the inner scope's first.
TEST_F(FunctionScopeTest, ManyFunctionsEachFoundByNameAndSignature) {
  const auto inner = global->newChildScope("if");
  std::vector<std::shared_ptr<Resources::Function>> byVar;
  std::vector<std::shared_ptr<Resources::Function>> byString;
  for (int n = 0; n < 30; ++n) {
    const std::string name = "f" + std::to_string(n);
    byVar.push_back(global->addFunction(name, "(var)", VarType::void_));
    byString.push_back(global->addFunction(name, "(string)", VarType::void_));
  }
  // Hides one global overload only: "f3" with "(string)" is still found in the global scope when
  // asked from inside.
  const auto innerF3 = inner->addFunction("f3", "(var)", VarType::void_);
  for (int n = 0; n < 30; ++n) {
    const std::string name = "f" + std::to_string(n);
    // Asks with types other than the declared ones: "(const)" must lead to the "(var)" overload,
    // while "(wave)" matches neither.
    EXPECT_EQ(global->getFunction(name, "(const)"), byVar[n]) << name;
    EXPECT_EQ(inner->getFunction(name, "(string)"), byString[n]) << name;
    EXPECT_EQ(global->getFunction(name, "(wave)"), nullptr) << name;
    EXPECT_EQ(refusal([&] { global->addFunction(name, "(cvar)", VarType::void_); }),
              "tried to define '" + name + "' but it is already defined");
  }
  EXPECT_EQ(inner->getFunction("f3", "(var)"), innerF3);
  // "f3(var)" appears twice, from the inner scope and from the global one, since candidates are
  // listed without regard to hiding.
  EXPECT_EQ(inner->functionCandidates("f3"), (std::vector<std::string>{"f3(var)", "f3(var)", "f3(string)"}));
  EXPECT_FALSE(global->hasFunction("f30", ""));
  // Thirty names with two overloads each; neither the refused functions nor the one in the inner
  // scope count.
  EXPECT_EQ(global->functions().size(), 60u);
}

TEST_F(FunctionScopeTest, ReturnBookkeeping) {
  // The five ways to touch the return fields. Outside a function each must be refused with the
  // same message.
  const std::function<void(Resources&)> asks[] = {
      [](Resources& s) { s.getReturnType(); },
      [](Resources& s) { s.getReturnRegister(); },
      [](Resources& s) { s.getReturnValue(); },
      [](Resources& s) { s.setReturnRegister(3); },
      [](Resources& s) { s.setReturnValue(Value(1.0)); },
  };
  // A nested scope that belongs to no function climbs to the global scope and fails there like the
  // global scope itself.
  const auto outside = global->newChildScope("if");
  for (const auto& ask : asks) {
    EXPECT_EQ(refusal([&] { ask(*global); }), "return statement not in a function");
    EXPECT_EQ(refusal([&] { ask(*outside); }), "return statement not in a function");
  }

  // Two plain scopes below the function's scope, so reads and writes have to pass through both.
  const auto f = global->addFunction("f", "()", VarType::const_);
  const auto body = f->scope()->newChildScope("body");
  const auto inner = body->newChildScope("if-body");
  EXPECT_EQ(inner->getReturnType(), VarType::const_);
  inner->setReturnRegister(5);
  EXPECT_EQ(f->scope()->getReturnRegister(), 5);
  inner->setReturnValue(Value(2.0));
  EXPECT_TRUE(f->scope()->getReturnValue() == Value(2.0));

  // A value returned in code evaluated under a trial flag never arrives.
  body->setTrial(true);
  // The first write starts below the trial scope and the second in it; both stop at the flag, and
  // the function keeps 2.0.
  inner->setReturnValue(Value(9.0));
  body->setReturnValue(Value(9.0));
  EXPECT_TRUE(f->scope()->getReturnValue() == Value(2.0));
  // The function's own scope honours the flag as well, while reading is not affected by it.
  f->scope()->setTrial(true);
  f->scope()->setReturnValue(Value(9.0));
  EXPECT_TRUE(inner->getReturnValue() == Value(2.0));
}

}  // namespace
}  // namespace vorlix::compiler
