/*
 * Checks evaluation from single results objects up to compiled programs. The first tests work on
 * EvalResults alone; the next evaluate source text in a global scope that lives as long as the
 * fixture, so declarations from one run are seen by later ones; the last compile complete
 * programs. Values are compared as short texts, and generated waveforms as the calls that made
 * them. Many tests also compare the compiler's messages, so an unexpected warning fails them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <numeric>
#include <sstream>

#include "compiler/builtins/signal.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/eval/eval_results.h"
#include "compiler/eval/operands.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/compiler_thread_state.h"
#include "compiler/frame/asm_listing.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frontend/expression.h"
#include "compiler/scope/resources.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix::compiler {
namespace {

// Immediates are computed without signed overflow: a constant expression with an
// overflow would not compile.
static_assert(eval::negateWrapped(INT_MIN) == INT_MIN);
static_assert(eval::negateWrapped(5) == -5);
// 1 - INT_MIN is 2147483649, one more than 2^31, which wraps to -2147483647.
static_assert(eval::subtractWrapped(1, INT_MIN) == INT_MIN + 1);
static_assert(eval::subtractWrapped(INT_MIN, 1) == INT_MAX);

std::string describe(const Value& value) {
  std::ostringstream text;
  switch (value.type()) {
    case ValueType::none: return "none";
    case ValueType::integer: text << "int "; break;
    case ValueType::unsignedInteger: text << "unsigned "; break;
    case ValueType::boolean: text << "bool "; break;
    case ValueType::floating: text << "double "; break;
    case ValueType::string: return "string " + value.toString();
  }
  text << value.toDouble();
  return text.str();
}

// Variable type, kind and value, then the register, which is left out when negative; a missing
// register therefore fails a comparison as visibly as a wrong one.
std::string describe(const EvalResultValue& value) {
  return varTypeName(value.type) + " " + valueKindName(value.kind) + " " + describe(value.value) +
         (value.reg >= 0 ? " R" + std::to_string(value.reg) : "");
}

TEST(EvalResults, SetValueFillsWhatItIsNotGiven) {
  EvalResults results;
  // Each row calls one overload and names all four fields expected, including those the overload
  // fills in itself.
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { results.setValue(EvalResultValue{VarType::cvar, ValueKind::arg, Value(2.0), 4}); }, "cvar arg double 2 R4"},
      {[&] { results.setValue(Value(int32_t{3})); }, "const none int 3"},
      {[&] { results.setValue(1.5); }, "const none double 1.5"},
      {[&] { results.setValue(VarType::void_); }, "void none none"},
      {[&] { results.setValue(VarType::string, std::string("t")); }, "string none string t"},
      {[&] { results.setValue(VarType::wave, Value("w")); }, "wave none string w"},
      {[&] { results.setValue(VarType::cvar, Value(1.0), 7); }, "cvar none double 1 R7"},
      {[&] { results.setValue(VarType::var, 9); }, "var none none R9"},
      {[&] { results.setValue(VarType::const_, ValueKind::boolean, Value(int32_t{1})); }, "const bool int 1"},
      {[&] { results.setValue(VarType::var, ValueKind::boolean, Value(), 2); }, "var bool none R2"},
  };
  for (const auto& [set, expected] : cases) {
    // Three values are left in place first, so a setValue that appended or changed only the first
    // would fail the size check.
    results.values.resize(3);
    set();
    ASSERT_EQ(results.values.size(), 1U);
    EXPECT_EQ(describe(results.values.front()), expected);
  }
}

TEST(EvalResults, QueriesLookAtTheOnlyOrTheLastValue) {
  EvalResults results;
  EXPECT_EQ(results.singleVarType(), VarType::notype);
  EXPECT_EQ(results.lastValue().type(), ValueType::none);
  results.addValue(VarType::var, 3);
  EXPECT_EQ(results.singleVarType(), VarType::var);
  // With two values the single-value queries fall back to notype and none, although the last value
  // has the kind arg; lastValue still answers.
  results.values.push_back({VarType::cvar, ValueKind::arg, Value(4.0), -1});
  EXPECT_EQ(results.singleVarType(), VarType::notype);
  EXPECT_EQ(results.singleValueKind(), ValueKind::none);
  EXPECT_EQ(describe(results.lastValue()), "double 4");

  results.addAsm(AsmEntry(1));
  results.appendAsm({AsmEntry(2), AsmEntry(3)});
  results.setElementId(12);
  for (const AsmEntry& entry : results.asmEntries) {
    EXPECT_EQ(entry.elementId, 12);
  }
  EXPECT_EQ(results.elementId, 12);
}

// Entries moved in follow the held ones, whichever list keeps its room: lines
// count up from 1 through both lists.
TEST(EvalResults, MovedEntriesFollowTheHeldOnes) {
  // Held and moved lengths together with the room decide which branch of the moving appendAsm
  // runs.
  struct Case {
    const char* name;
    int held;
    int moved;
    size_t room;  // capacity of the moved list
  };
  // With 2 held and 3 moved, both need 5 places: room 3 makes the held list grow, room 5 or 8 lets
  // the moved list take the held entries in at its front. With 3 held and 2 moved, the moved list
  // is shorter, so its room does not matter.
  const Case cases[] = {
      {"nothing held", 0, 3, 3},
      {"nothing moved", 2, 0, 8},
      {"longer list without room", 2, 3, 3},
      {"longer list with room", 2, 3, 8},
      {"longer list with room for both exactly", 2, 3, 5},
      {"shorter list with room", 3, 2, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvalResults results;
    // One counter for both lists, so the line numbers record the order the joined list must have.
    int line = 0;
    for (int i = 0; i < c.held; ++i) {
      results.addAsm(AsmEntry(++line));
    }
    AsmList moved;
    // Reserved before filling, so that the capacity comes from the row and not from the vector's
    // own growth.
    moved.reserve(c.room);
    for (int i = 0; i < c.moved; ++i) {
      moved.emplace_back(++line);
    }
    results.appendAsm(std::move(moved));
    std::vector<int> lines;
    for (const AsmEntry& entry : results.asmEntries) {
      lines.push_back(entry.line);
    }
    // For 2 held and 3 moved entries this is 1 2 3 4 5; a join in the wrong order would give 3 4 5
    // 1 2.
    std::vector<int> expected(static_cast<size_t>(line));
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(lines, expected);
  }
}

// A compiler whose global scope holds a prelude program; expressions are then
// evaluated in that scope.
struct Evaluator {
  // Registers two waveforms, of four and two samples, for programs to name, and puts the
  // predefined constants in a static scope beneath the global one. Warnings from that scope reach
  // the compiler's messages.
  Evaluator() {
    wavetable->addWaveformData("w4", Signal({0.1, 0.2, 0.3, 0.4}, 1), "w4.bin", 1);
    wavetable->addWaveformData("w2", Signal({1.0, -1.0}, 1), "w2.bin", 1);
    auto staticScope = std::make_shared<StaticResources>([this](const std::string& text) { compiler.warning(text); });
    staticScope->addPredefinedConstants(config, constants);
    global = std::make_shared<GlobalResources>(staticScope);
  }

  // A lone expression needs no semicolon.
  std::shared_ptr<EvalResults> run(std::string source) {
    // Only a source with no semicolon anywhere gets one; a list of statements must end its last
    // statement itself.
    if (source.find(';') == std::string::npos) {
      source += ";";
    }
    // Always evaluates in the same global scope, so variables declared by one run keep their
    // values for the next.
    return compiler.evaluate(compiler.parse(source), global);
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (const CompilerMessage& message : compiler.getMessages()) {
      texts.push_back(message.text);
    }
    return texts;
  }

  // The call that made a generated waveform, from its function name and
  // arguments; an argument naming another generated waveform shows its call.
  std::string generatedBy(const Waveform& waveform) const {
    // Rebuilds the call from the stored name and arguments, going into arguments that are
    // generated themselves: w - v reads add(w4, scale(w2, -1)). A name with no waveform behind it
    // is shown as it is.
    std::string text = waveform.functionName + "(";
    for (size_t i = 0; i < waveform.arguments.size(); ++i) {
      const Value& argument = waveform.arguments[i];
      std::ostringstream shown;
      if (argument.type() == ValueType::string) {
        const auto named = wavetable->getWaveform(argument.toString());
        shown << (named && named->kind == 2 ? generatedBy(*named) : argument.toString());
      } else {
        // Streamed as a double to keep the text short: 0.25 rather than 0.250000.
        shown << argument.toDouble();
      }
      text += (i ? ", " : "") + shown.str();
    }
    return text + ")";
  }

  // Members are initialised in declaration order, and the later ones need the earlier: constants
  // before the wavetable, and all three before the compiler. The constructor body fills global
  // last.
  AWGCompilerConfig config;
  DeviceConstants constants = getDeviceConstants(AwgDeviceType::VeskLI);
  std::shared_ptr<Wavetable> wavetable = std::make_shared<Wavetable>(constants, 0, 0, "");
  Compiler compiler{config, constants, wavetable};
  std::shared_ptr<Resources> global;
};

// The fixture is built anew for each test, so neither variables nor messages carry over between
// tests.
class Evaluation : public ::testing::Test, public Evaluator {};

TEST_F(Evaluation, ConstantOperandsFold) {
  // Declared once for all rows; none of the expressions writes c, w or s, so their order does not
  // matter.
  run("cvar c = 2; wave w = \"w4\"; string s = \"ab\";");
  // Each row gives an expression with its type, kind and value. Division keeps its fraction, so 7
  // / 2 is 3.5. A cvar operand makes c + 1 and 12 | c cvar, while -c comes out const. A comparison
  // that holds has the kind bool, and one that fails may have none.
  const std::pair<const char*, const char*> cases[] = {
      {"1 + 2", "const none double 3"},
      {"7 / 2", "const none double 3.5"},
      {"7 % 2", "const none double 1"},
      {"c + 1", "cvar none double 3"},
      {"c * 4 - 1", "cvar none double 7"},
      {"s + \"cd\"", "string none string abcd"},
      {"-2.5", "const none double -2.5"},
      {"-c", "const none double -2"},
      {"+c", "cvar none double 2"},
      {"~0", "const none unsigned 4.29497e+09"},
      {"!0", "const none int 1"},
      {"!7", "const none int 0"},
      {"!\"\"", "const none int 0"},
      {"!\"abc\"", "const none int 1"},
      {"5 >> 1", "const none int 2"},
      {"-8 >> 1", "const none int -4"},
      {"1 << -1", "const none int 0"},
      {"1 << 33", "const none int 2"},
      {"12 & 10", "const none unsigned 8"},
      {"12 | c", "cvar none unsigned 14"},
      {"3 && 0", "const none unsigned 0"},
      {"3 || 0", "const none unsigned 1"},
      {"1 == 1", "cvar bool int 1"},
      {"1 != 1", "cvar none int 0"},
      {"1 < 2", "const bool int 1"},
      {"c < 2", "cvar bool int 0"},
      {"1 >= 2", "const none int 0"},
      // A folded comparison (an int) equals the literal 1 (a double).
      {"(1 == 1) == 1", "cvar bool int 1"},
      {"(1 < 2) == 2", "cvar bool int 0"},
      {"w[3]", "cvar none double 0.4"},
  };
  for (const auto& [expression, expected] : cases) {
    const auto results = run(expression);
    ASSERT_TRUE(results) << expression;
    ASSERT_EQ(results->values.size(), 1U) << expression;
    EXPECT_EQ(describe(results->values.front()), expected) << expression;
  }
  // None of the rows may warn either, the shifts by -1 and 33 included.
  EXPECT_TRUE(messages().empty());
}

// The steps build on each other: n++ yields the old 4 and leaves 5, then --n yields the new 4 and
// leaves it. Each plain read shows what was stored, apart from what the step itself yielded.
TEST_F(Evaluation, CvarStepsWriteTheVariable) {
  run("cvar n = 4;");
  EXPECT_EQ(describe(run("n++")->values.front()), "cvar none double 4");
  EXPECT_EQ(describe(run("n")->values.front()), "cvar none double 5");
  EXPECT_EQ(describe(run("--n")->values.front()), "cvar none double 4");
  EXPECT_EQ(describe(run("n")->values.front()), "cvar none double 4");
}

// Numbers are cut to five significant digits: 3.14159 becomes 3.1416, and 100000 turns to exponent
// form as it has six. Strings lose their quotes.
TEST_F(Evaluation, LiteralsKeepAShortText) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.000012345678", "1.2346e-05"}, {"100000", "1e+05"}, {"3.14159", "3.1416"}, {"2", "2"},
      {"\"\"", ""},                     {"'ab'", "ab"},       {"\"a b\"", "a b"},
  };
  for (const auto& [literal, text] : cases) {
    EXPECT_EQ(run(literal)->text, text) << literal;
  }
  // Only the text is shortened. The value prints with six digits here, one more than the text has.
  EXPECT_EQ(describe(run("0.000012345678")->values.front()), "const none double 1.23457e-05");
}

TEST_F(Evaluation, WaveformOperandsCallTheWaveformFunctions) {
  run("wave w = \"w4\"; wave v = \"w2\";");
  // A number added to a waveform becomes a rect as long as that waveform, here 4 samples, while a
  // factor becomes a scale. Division scales by the reciprocal, and subtraction adds the operand
  // scaled by -1.
  const std::pair<const char*, const char*> cases[] = {
      {"w * 0.5", "scale(w4, 0.5)"},
      {"0.5 * w", "scale(w4, 0.5)"},
      {"w / 4", "scale(w4, 0.25)"},
      {"-w", "scale(w4, -1)"},
      {"w + 1", "add(w4, rect(4, 1))"},
      {"1 + w", "add(rect(4, 1), w4)"},
      {"w - 1", "add(w4, rect(4, -1))"},
      {"1 - w", "add(rect(4, 1), scale(w4, -1))"},
      {"w + v", "add(w4, w2)"},
      {"w - v", "add(w4, scale(w2, -1))"},
      {"w * v", "multiply(w4, w2)"},
  };
  for (const auto& [expression, call] : cases) {
    const auto results = run(expression);
    ASSERT_EQ(results->values.size(), 1U) << expression;
    EXPECT_EQ(results->values.front().type, VarType::wave) << expression;
    // A waveform result holds a name, which the wavetable resolves to the waveform made.
    const auto made = wavetable->getWaveform(results->lastValue().toString());
    ASSERT_TRUE(made) << expression;
    EXPECT_EQ(generatedBy(*made), call) << expression;
  }
  // The result names the generated waveform.
  const auto sum = run("w + v");
  // v has only two samples, so they change the first two of w4, 0.1 + 1 and 0.2 - 1, and the rest
  // stay as they are.
  EXPECT_EQ(wavetable->getWaveform(sum->lastValue().toString())->samples, (std::vector<double>{1.1, -0.8, 0.3, 0.4}));
}

TEST_F(Evaluation, StoringASampleCopiesASharedWaveformFirst) {
  // The multiplication gives w a generated waveform, and the assignment to v then names the same
  // one.
  run("wave w = \"w4\"; w = w * 1; wave v = w;");
  const auto shared = wavetable->getWaveform(run("w")->lastValue().toString());
  // Set by hand, so the store below meets a count above one and has to copy.
  shared->useCount = 2;
  run("w[3] = 0.5;");
  const auto copy = wavetable->getWaveform(run("w")->lastValue().toString());
  ASSERT_NE(copy, shared);
  EXPECT_EQ(copy->samples, (std::vector<double>{0.1, 0.2, 0.3, 0.5}));
  EXPECT_TRUE(copy->modified);
  EXPECT_EQ(shared->samples, (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
  // The copy takes w away as a user, so the count falls from 2 to 1, and v still names the old
  // waveform.
  EXPECT_EQ(shared->useCount, 1);
  EXPECT_EQ(run("v")->lastValue().toString(), shared->name);
  // A waveform used once is changed in place.
  run("w[0] = 1;");
  // The same object as the first copy: a second store must not copy again.
  EXPECT_EQ(wavetable->getWaveform(run("w")->lastValue().toString()), copy);
  EXPECT_EQ(copy->samples.front(), 1.0);
  EXPECT_TRUE(messages().empty());
}

TEST_F(Evaluation, StatementsChainTheirSchedulingNodes) {
  // Three statements but two nodes: the bare declaration of b writes nothing and so adds none,
  // though it still appears in the text.
  const auto results = run("var a = 1;\nvar b;\nb = a;\n");
  ASSERT_TRUE(results->node);
  EXPECT_EQ(results->node->type, NodeType::setvar);
  EXPECT_EQ(results->node->param1, 1);
  ASSERT_TRUE(results->node->next);
  // Another param1 than the first node's 1, as b is a different variable from a.
  EXPECT_EQ(results->node->next->param1, 2);
  EXPECT_FALSE(results->node->next->next);
  EXPECT_EQ(results->text, "a = 1, b, b = a");
}

// A program evaluated whole yields what its tree evaluated in place yields, and
// its top-level statements, nested lists included, are freed as they are done;
// a function defined there stays callable.
TEST(EvaluateProgram, FreesTheTopLevelStatementsAndKeepsFunctionBodies) {
  // Covers a function, a plain assignment, a repeat and a while, so the comparison includes labels
  // and jumps as well as straight code.
  const std::string source =
      "var f(var a) {\n  return a + 1;\n}\nvar x = 0;\nx = f(x);\nrepeat (3) {\n  x = x + 1;\n}\n"
      "while (x) {\n  x = x - 1;\n}\n";
  // Entries and text together, so that two evaluations can be compared as one string.
  const auto listing = [](const EvalResults& results) {
    std::ostringstream text;
    printAsmList(text, results.asmEntries);
    return text.str() + "|" + results.text;
  };
  // The counter belongs to the thread and not to the evaluator. Set to zero before each
  // evaluation, it makes ids in the two listings comparable.
  compilerThreadState().asmIdCounter = 0;
  Evaluator inPlace;
  const auto expected = inPlace.run(source);
  ASSERT_TRUE(expected);

  compilerThreadState().asmIdCounter = 0;
  Evaluator whole;
  const auto tree = whole.compiler.parse(source);
  // Weak pointers watch the statements without keeping them alive; a strong one left here would
  // make the check below fail.
  std::vector<std::weak_ptr<Expression>> statements;
  // A stack of lists still to be searched, so that statements in nested lists are watched too. It
  // is empty again before the evaluation and then holds no list alive.
  std::vector<std::shared_ptr<Expression>> lists{tree};
  while (!lists.empty()) {
    const auto list = lists.back();
    lists.pop_back();
    for (const auto& statement : list->children) {
      statements.push_back(statement);
      if (statement->type == ExpressionType::eSTMTLIST) {
        lists.push_back(statement);
      }
    }
  }
  // Guards against a tree with hardly any statements, for which the check of freed ones would
  // prove little.
  ASSERT_GE(statements.size(), 5u);
  const auto results = whole.compiler.evaluateProgram(tree, whole.global);
  ASSERT_TRUE(results);
  EXPECT_EQ(listing(*results), listing(*expected));
  EXPECT_EQ(whole.messages(), inPlace.messages());
  for (const auto& statement : statements) {
    // The test still holds the root, so the statements can only have gone because the evaluation
    // let go of them.
    EXPECT_TRUE(statement.expired());
  }
  // The statement that defined f is gone by now, so this call works only if the function kept its
  // own body.
  ASSERT_TRUE(whole.run("x = f(2);"));
  EXPECT_FALSE(whole.compiler.hasErrors());
}

// Only the outermost operator of an expression is recorded, under the whole text.
TEST_F(Evaluation, AnExpressionIsOneTimingElement) {
  run("var a = 1; var b = 2; var c = 3;");
  // The declarations have added elements of their own, so only the growth from here on is
  // compared.
  const size_t before = compiler.timingGraph().elements().size();
  const auto results = run("\n(a + b) * 2;");
  const auto& elements = compiler.timingGraph().elements();
  ASSERT_EQ(elements.size(), before + 1);
  const Element& element = elements.back();
  // The text does not keep the parentheses of the source, although the expression was evaluated
  // with them.
  EXPECT_EQ(element.code, "a + b * 2");
  EXPECT_EQ(element.scope, "global");
  // The source opens with a line break, which puts the expression on the second line.
  EXPECT_EQ(element.lineNr, 2);
  EXPECT_EQ(element.type, 0);
  EXPECT_EQ(results->elementId, element.id);
  ASSERT_FALSE(results->asmEntries.empty());
  for (const AsmEntry& entry : results->asmEntries) {
    EXPECT_EQ(entry.elementId, element.id);
  }
  // The link left open by the previous element ends here; a new one leaves it.
  ASSERT_FALSE(compiler.timingGraph().links().empty());
  EXPECT_EQ(compiler.timingGraph().links().back().target, element.id);
  ASSERT_EQ(compiler.timingGraph().openLinks().size(), 1U);
  EXPECT_EQ(compiler.timingGraph().openLinks().back().source, element.id);
}

// The recorded call lists ten arguments and then dots, while the text of the result keeps all
// twelve. The two-argument call shows that a short one is recorded whole.
TEST_F(Evaluation, ABuiltInWaveformRecordsItsCallShortenedAfterTenArguments) {
  run("wave w = \"w2\";");
  const auto twelve = run("add(w, w, w, w, w, w, w, w, w, w, w, w)");
  ASSERT_TRUE(twelve->waveform);
  EXPECT_EQ(twelve->waveform->function, "add(w, w, w, w, w, w, w, w, w, w ...)");
  EXPECT_EQ(twelve->text, "add(w, w, w, w, w, w, w, w, w, w, w, w)");
  EXPECT_EQ(run("rect(4, 0.5)")->waveform->function, "rect(4, 0.5)");
  // Twelve times 1.0 adds up beyond the range.
  EXPECT_EQ(messages(),
            std::vector<std::string>{"add has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0"});
}

// The scheduling nodes of branches and loops: alternatives under the branch node,
// bodies chained under the loop node.
TEST_F(Evaluation, ControlFlowBuildsTheSchedulingTree) {
  run("var v = 1; var x = 0; wave w = \"w4\";");
  // Without an else one alternative is empty: the node has a single branch and is marked
  // emptyBranch. An else with an empty body, tested below, sets the same mark.
  const auto ifOnly = run("if (v) x = 1;");
  ASSERT_TRUE(ifOnly->node);
  EXPECT_EQ(ifOnly->node->type, NodeType::branch);
  EXPECT_TRUE(ifOnly->node->emptyBranch);
  ASSERT_EQ(ifOnly->node->branches.size(), 1U);
  EXPECT_EQ(ifOnly->node->branches[0]->type, NodeType::setvar);

  const auto ifElse = run("if (v) { x = 1; playWave(w); } else { x = 2; }");
  EXPECT_FALSE(ifElse->node->emptyBranch);
  ASSERT_EQ(ifElse->node->branches.size(), 2U);
  // Statements within one alternative are chained through next, while the alternatives lie side by
  // side in branches.
  ASSERT_TRUE(ifElse->node->branches[0]->next);
  EXPECT_EQ(ifElse->node->branches[0]->next->type, NodeType::play);
  EXPECT_EQ(ifElse->node->branches[0]->next->waveform, wavetable->getWaveform("w4"));
  EXPECT_TRUE(run("if (v) x = 1; else {}")->node->emptyBranch);

  const auto loop = run("while (v) { x = 1; x = 2; }");
  EXPECT_EQ(loop->node->type, NodeType::loop);
  EXPECT_FALSE(loop->node->loopMark);
  ASSERT_TRUE(loop->node->body);
  ASSERT_TRUE(loop->node->body->next);
  // Both assignments write x, so their nodes carry the same param1.
  EXPECT_EQ(loop->node->body->next->param1, loop->node->body->param1);
  // The mark is set where the body runs at least once whatever the variables hold: a constant
  // condition or count, no condition, or the test at the end. It is clear where a var is looked at
  // before the first pass.
  const std::pair<const char*, bool> marks[] = {
      {"while (1) x = 1;", true},      {"repeat (5) x = 1;", true}, {"repeat (v) x = 1;", false},
      {"do x = 1; while (v);", true}, {"for (;;) x = 1;", true},   {"for (; v; ) x = 1;", false},
  };
  for (const auto& [source, mark] : marks) {
    const auto results = run(source);
    ASSERT_TRUE(results->node) << source;
    EXPECT_EQ(results->node->type, NodeType::loop) << source;
    EXPECT_EQ(results->node->loopMark, mark) << source;
  }

  // The copies of an unrolled loop are chained.
  const auto unrolled = run("cvar i = 0; while (i < 3) { x = i; i++; }");
  ASSERT_TRUE(unrolled->node);
  int copies = 0;
  for (auto node = unrolled->node; node; node = node->next) {
    ++copies;
  }
  EXPECT_EQ(copies, 3);
  // The play of the short waveform is the only thing to warn about.
  EXPECT_EQ(messages(), std::vector<std::string>{"waveform 'w4' size 4 is below the minimal waveform length and will "
                                                 "be zero-extended to 16 samples"});
}

// The cases of a switch label their links from the switch element, whether the
// link is still open or already ended.
TEST_F(Evaluation, ControlFlowRecordsTimingElementsAndLinks) {
  run("var v = 1; var x = 0;");
  run("if (v) x = 1;");
  run("switch (v) { case 1: x = 2; default: x = 3; }");
  std::vector<std::string> codes;
  for (const Element& element : compiler.timingGraph().elements()) {
    codes.push_back(std::to_string(element.type) + " " + element.code);
  }
  // The last seven leave out the declarations: three elements for the if and four for the switch.
  // Each construct ends with a join, which has no code. The constant of the case does not appear,
  // as its element was removed.
  const std::vector<std::string> tail(codes.end() - 7, codes.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"1 if (v)", "0 x = 1", "5 ", "1 switch (v)", "0 x = 2", "0 x = 3", "5 "}));
  std::vector<std::string> labels;
  for (const Link& link : compiler.timingGraph().links()) {
    if (!link.label.empty()) {
      labels.push_back(link.label + (link.never ? " never" : ""));
    }
  }
  // The case value is printed by the Value itself, with six decimals, unlike the short text of a
  // literal.
  EXPECT_EQ(labels, (std::vector<std::string>{"true", "false", "case 1.000000", "default"}));
}

// A loop unrolled to no copies leaves the suspension of a function body as it
// found it: nothing in the body is recorded.
TEST_F(Evaluation, AnEmptyUnrolledLoopKeepsTheBodyUnrecorded) {
  // The condition is the cvar c, which is 0, so the loop is unrolled at compile time and makes no
  // copy. The assignment after it is what would show up if recording had been switched back on too
  // early.
  run("var x = 0;\nvoid f() {\n  cvar c = 0;\n  while (c) {}\n  x = 5;\n}\nf();");
  for (const Element& element : compiler.timingGraph().elements()) {
    EXPECT_NE(element.code, "x = 5");
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(Evaluation, AFoldedConditionMarksTheLinkNeverTaken) {
  run("var x = 0;");
  // The first if takes its false way and marks the true one never; the second does the reverse.
  // Both links are recorded either way.
  run("if (0) x = 1;");
  run("if (1) x = 1; else x = 2;");
  std::vector<std::string> labels;
  for (const Link& link : compiler.timingGraph().links()) {
    if (!link.label.empty()) {
      labels.push_back(link.label + (link.never ? " never" : ""));
    }
  }
  // Links complete in order: the join ends the newest open one first.
  EXPECT_EQ(labels, (std::vector<std::string>{"false", "true never", "false never", "true"}));
}

// For whole programs given to compile, which throws when a program fails; the messages then tell
// why. The wavetable starts empty, so these programs have no waveforms to name.
class Compilation : public ::testing::Test {
 protected:
  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (const CompilerMessage& message : compiler.getMessages()) {
      texts.push_back(message.text);
    }
    return texts;
  }

  AWGCompilerConfig config;
  DeviceConstants constants = getDeviceConstants(AwgDeviceType::VeskLI);
  Compiler compiler{config, constants, std::make_shared<Wavetable>(constants, 0, 0, "")};
};

// 499 evaluations may be in progress at once, not 500; the count starts afresh.
TEST_F(Compilation, RecursionDepthIsLimited) {
  // Each ! is one evaluation around the next and the literal is the innermost: a depth of 499 is
  // 498 operators and the 1.
  const auto nested = [](int depth) { return std::string(static_cast<size_t>(depth - 1), '!') + "1;"; };
  EXPECT_FALSE(compiler.compile(nested(499)).empty());
  const std::string limit = "Internal compiler error: Recursion depth limit (500) exceeded during program evaluation";
  // One level more fails, and the limit is reported once, not again at every level on the way out.
  VORLIX_EXPECT_THROW_TEXT(compiler.compile(nested(500)), CompilerException, "Error in sequence");
  EXPECT_EQ(messages(), std::vector<std::string>{limit});
  EXPECT_FALSE(compiler.compile(nested(499)).empty());
}

// The call inside f has no condition, so only the depth limit ends the evaluation.
TEST_F(Compilation, ASelfRecursiveFunctionFails) {
  VORLIX_EXPECT_THROW_TEXT(compiler.compile("void f(var a) {\n  f(a);\n}\nf(1);"), CompilerException,
                           "Error in sequence");
  EXPECT_EQ(messages(), std::vector<std::string>{
                            "Internal compiler error: Recursion depth limit (500) exceeded during program evaluation"});
  // The compiler is usable again.
  EXPECT_FALSE(compiler.compile("void f(var a) {\n  a = 1;\n}\nf(1);").empty());
}

// Unrolling stops at the configured limit: a while or for loop makes at most
// limit + 1 copies, a do/while limit + 2.
TEST_F(Compilation, UnrollingStopsAtTheLimit) {
  // Changed after the compiler was built, so the test relies on the compiler reading this same
  // object.
  config.maxUnrollIterations = 3;
  const std::string tooMany =
      "too many iterations to unroll this loop, use a const variable for infinite loop or a var variable for this "
      "many iterations";
  // With the limit at 3, a for or while loop may make 4 copies: i < 4 needs 4 and passes, i < 5
  // needs 5 and fails. A do loop may make 5, so i < 5 passes and i < 6 fails.
  const std::pair<std::string, bool> cases[] = {
      {"for (cvar i = 0; i < 4; i++) x = i;", true},
      {"for (cvar i = 0; i < 5; i++) x = i;", false},
      {"for (cvar i = 0; i < 10; i++) x = i;", false},
      {"cvar i = 0; while (i < 4) i++;", true},
      {"cvar i = 0; while (i < 5) i++;", false},
      {"cvar i = 0; do i++; while (i < 5);", true},
      {"cvar i = 0; do i++; while (i < 6);", false},
  };
  for (const auto& [loop, unrolls] : cases) {
    // The declaration gives the for loops a variable to write; the other loops leave it unused.
    const std::string program = "var x;\n" + loop;
    if (unrolls) {
      EXPECT_FALSE(compiler.compile(program).empty()) << loop;
      // The fourth row follows two that failed, so this also shows that a compile starts without
      // the messages of the one before.
      EXPECT_TRUE(messages().empty()) << loop;
    } else {
      VORLIX_EXPECT_THROW_TEXT(compiler.compile(program), CompilerException, "Compiler error while evaluating sequence");
      // Exactly one message, also for the loop of ten passes: unrolling ends at the first copy too
      // many.
      EXPECT_EQ(messages(), std::vector<std::string>{tooMany}) << loop;
    }
  }
}

// A program with main: its body is where the definition stands.
TEST_F(Compilation, MainIsEvaluatedAtItsDefinition) {
  config.optimizerFlags = 0;  // the optimiser would drop the unread write and the unused label
  // The instructions as text, so the whole program is compared at once, order and registers
  // included. The write to x appears as an addi of 1 to register R0.
  std::vector<std::string> listing;
  for (const Assembler& instruction : compiler.compile("var x;\nvoid main() {\n  x = 1;\n}\n")) {
    listing.push_back(instruction.str());
  }
  // Without plays the play configuration is reset ahead of the program.
  EXPECT_EQ(listing, (std::vector<std::string>{"\tst R0, 68", "\tst R0, 69", "\tcwvf 5242816", "start0:",
                                               "\taddi R1, R0, 1", "\twwvf", "\tnop", "\tend"}));
}

}  // namespace
}  // namespace vorlix::compiler
