/*
 * Parses short programs and checks the trees, the recorded messages and the failure texts that
 * come out. The fixture builds a new compiler for each parse and keeps it, so the messages can be
 * read afterwards and belong to the latest program. Tree shapes are compared through the text
 * dump, and fields the dump leaves out are read from the nodes. Copying is also checked on a tree
 * built by hand. The last test runs parsing, copying, printing and releasing of very deep trees on
 * a thread with a small stack.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/builtins/wavetable.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frontend/expression.h"

namespace vorlix::compiler {
namespace {

class Parse : public ::testing::Test {
 protected:
  // The tree of the text; a failed parse gives an empty pointer and its failure text.
  std::shared_ptr<Expression> parse(const std::string& text) {
    // A new compiler starts with no messages from the parse before. The trees handed out earlier
    // stay usable, since their nodes are owned by the shared pointers and hold nothing of the
    // compiler.
    compiler = std::make_unique<Compiler>(config, constants, wavetable);
    // An empty program also gives an empty pointer, so the failure text is what tells it from a
    // failed parse. It must not keep the text of an earlier call.
    failure.clear();
    try {
      return compiler->parse(text);
    } catch (const CompilerException& e) {
      failure = e.what();
      return nullptr;
    }
  }

  // The recorded messages as "line: text".
  std::vector<std::string> messages() const {
    // Needs a parse before it, since the compiler pointer is empty until then.
    std::vector<std::string> texts;
    for (const CompilerMessage& message : compiler->getMessages()) {
      EXPECT_EQ(message.type, MessageType::error);
      texts.push_back(std::to_string(message.line) + ": " + message.text);
    }
    return texts;
  }

  std::string dump(const std::string& text) {
    const std::shared_ptr<Expression> tree = parse(text);
    // Reports a failed parse with its reason; otherwise the dump would only show "NULL".
    EXPECT_EQ(failure, "") << text;
    std::ostringstream out;
    printTree(out, tree, "");
    return out.str();
  }

  // The order of these members matters. The wavetable is built from the constants, so they come
  // first, and the compiler, declared after all three of its inputs, is destroyed before them.
  AWGCompilerConfig config;
  DeviceConstants constants = getDeviceConstants(AwgDeviceType::VeskLI);
  std::shared_ptr<Wavetable> wavetable = std::make_shared<Wavetable>(constants, 0, 0, "");
  std::unique_ptr<Compiler> compiler;
  std::string failure;
};

TEST_F(Parse, SyntaxErrorsRecordTheParsersMessage) {
  // A bad character is reported and scanning goes on, so "1 # 2" gives a second message when the
  // parser meets the 2. The constant 0x1FFFFFFFF needs 33 bits and is the only complaint about its
  // program. An error at the end of the text carries the line where the text stops, 2 for "x;"
  // followed by a lone brace.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"x = 1 y = 2;", {"1: syntax error, unexpected IDENTIFIER, expecting ';'"}},
      {"a + b = c;", {"1: syntax error, unexpected '=', expecting ';'"}},
      {"x.y = 1;", {"1: syntax error, unexpected $undefined, expecting ';'"}},
      {"var x = ;", {"1: syntax error, unexpected ';'"}},
      {"return", {"1: syntax error, unexpected $end"}},
      {"x = (1;", {"1: syntax error, unexpected ';', expecting ')'"}},
      {"}", {"1: syntax error, unexpected '}', expecting $end"}},
      {"x = 1 # 2;", {"1: Unexpected character", "1: syntax error, unexpected CONSTANT, expecting ';'"}},
      {"if (a) var x;", {"1: syntax error, unexpected KW_VAR"}},
      {"x;\n{", {"2: syntax error, unexpected $end"}},
      {"x;\ny = 0x1FFFFFFFF;", {"2: value 0x1FFFFFFFF is out of range for 32 bits"}},
      {"x; /* open", {"1: unterminated comment"}},
      {std::string(20000, '('), {"1: memory exhausted"}},
  };
  for (const auto& [text, expected] : cases) {
    // Cuts the program in the trace to 40 characters, which matters for the row of 20000
    // parentheses.
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(parse(text), nullptr);
    // The exception text is the same for every row; the details are found only in the recorded
    // messages.
    EXPECT_EQ(failure, "Syntax error while parsing sequence");
    EXPECT_EQ(messages(), expected);
  }
}

TEST_F(Parse, AcceptedPrograms) {
  // The grammar does not judge meaning: "1 = 2;" and "(a+b) = c;" both parse, although "a + b =
  // c;" is a syntax error in the table above.
  for (const char* text : {"(a+b) = c;", "1 = 2;", "for (;;) x;", "for (var i = 0; i < 10; i++) x;",
                           "if (a) { var x; }", "void f(var a, var b) { return a + b; }", "const a[3] = 1;",
                           "wave w;", "repeat (3) { x; }", "do x; while (a);", "switch (a) {}", "f()[2] <<= 1;",
                           "x = y ? 1 : 2;", "var a[] ;"}) {
    EXPECT_NE(parse(text), nullptr) << text;
    EXPECT_EQ(failure, "") << text;
    EXPECT_TRUE(messages().empty()) << text;
  }
}

// A NUL byte ends the program text: what follows it is neither scanned nor parsed.
TEST_F(Parse, NulByteEndsTheText) {
  using namespace std::string_literals;
  // The s suffix keeps the length of the literal, so the NUL and the garbage after it reach the
  // parser. Converted from a plain literal, the string would stop at the NUL and the test would
  // prove nothing.
  const std::string text = "x = 1;\0 # } garbage"s;
  EXPECT_EQ(dump(text), dump("x = 1;"));
  EXPECT_TRUE(messages().empty());
  // With the NUL in front the program is empty: no tree, but no failure either.
  EXPECT_EQ(parse("\0x = 1;"s), nullptr);
  EXPECT_EQ(failure, "");
  // The closing parenthesis lies behind the NUL, so the parser meets the end of the text while it
  // still expects one.
  EXPECT_EQ(parse("x = (1\0);"s), nullptr);
  EXPECT_EQ(messages(), std::vector<std::string>{"1: syntax error, unexpected $end, expecting ')'"});
}

TEST_F(Parse, EmptyProgramsHaveNoTree) {
  for (const char* text : {"", "  \n\t", "/* only */ // comments\n"}) {
    EXPECT_EQ(parse(text), nullptr);
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(messages().empty());
  }
}

TEST_F(Parse, TreesOfTheGrammarsDecisions) {
  // Each row pairs a program with its whole dump, so shape, order of children, empty children,
  // access marks and line numbers are compared at once. Any change to the format of printTree
  // changes these texts too. Numbers pass through the stream's default format, which turns 1000000
  // into 1e+06.
  const std::pair<const char*, const char*> cases[] = {
      // The else belongs to the nearest if.
      {"if (a) if (b) x; else y;",
       "eCOMMAND (eIF)  (line: 1)\n"
       "|-eVARIABLE = a [INOUT]  (line: 1)\n"
       "`-eCOMMAND (eIFELSE)  (line: 1)\n"
       "  |-eVARIABLE = b [INOUT]  (line: 1)\n"
       "  |-eVARIABLE = x [INOUT]  (line: 1)\n"
       "  `-eVARIABLE = y [INOUT]  (line: 1)\n"},
      // A label followed by a label has no statement.
      {"switch (a) { case 1: case 2: x; default: y; }",
       "eCOMMAND (eSWITCH)  (line: 1)\n"
       "|-eVARIABLE = a [INOUT]  (line: 1)\n"
       "`-eSTMTLIST  (line: 1)\n"
       "  |-eCOMMAND (eCASE)  (line: 1)\n"
       "  | |-eVALUE = 1 (VALUE)  (line: 1)\n"
       "  | `-NULL\n"
       "  |-eCOMMAND (eCASE)  (line: 0)\n"
       "  | |-eVALUE = 2 (VALUE)  (line: 1)\n"
       "  | `-eVARIABLE = x [INOUT]  (line: 1)\n"
       "  `-eCOMMAND (eCASE)  (line: 0)\n"
       "    |-NULL\n"
       "    `-eVARIABLE = y [INOUT]  (line: 1)\n"},
      // Assignments nest to the right, the binary levels to the left.
      {"a = b = c;",
       "eOPERATOR (=)  (line: 1)\n"
       "|-eVARIABLE = a [IN]  (line: 1)\n"
       "`-eOPERATOR (=)  (line: 1)\n"
       "  |-eVARIABLE = b [IN]  (line: 1)\n"
       "  `-eVARIABLE = c [INOUT]  (line: 1)\n"},
      {"a - b - c;",
       "eOPERATOR (-)  (line: 1)\n"
       "|-eOPERATOR (-)  (line: 1)\n"
       "| |-eVARIABLE = a [INOUT]  (line: 1)\n"
       "| `-eVARIABLE = b [INOUT]  (line: 1)\n"
       "`-eVARIABLE = c [INOUT]  (line: 1)\n"},
      {"-a * b;",
       "eOPERATOR (*)  (line: 1)\n"
       "|-eCOMMAND (eNEG)  (line: 1)\n"
       "| `-eVARIABLE = a [INOUT]  (line: 1)\n"
       "`-eVARIABLE = b [INOUT]  (line: 1)\n"},
      {"a ? b : c ? d : e;",
       "eCOMMAND (eCONDEXPR)  (line: 1)\n"
       "|-eVARIABLE = a [INOUT]  (line: 1)\n"
       "|-eVARIABLE = b [INOUT]  (line: 1)\n"
       "`-eCOMMAND (eCONDEXPR)  (line: 1)\n"
       "  |-eVARIABLE = c [INOUT]  (line: 1)\n"
       "  |-eVARIABLE = d [INOUT]  (line: 1)\n"
       "  `-eVARIABLE = e [INOUT]  (line: 1)\n"},
      // A leading block absorbs the statements after it; a trailing one stays a list.
      {"{ a; b; } c;",
       "eSTMTLIST  (line: 1)\n"
       "|-eVARIABLE = a [INOUT]  (line: 1)\n"
       "|-eVARIABLE = b [INOUT]  (line: 1)\n"
       "`-eVARIABLE = c [INOUT]  (line: 1)\n"},
      {"c; { a; b; }",
       "eSTMTLIST  (line: 1)\n"
       "|-eVARIABLE = c [INOUT]  (line: 1)\n"
       "`-eSTMTLIST  (line: 1)\n"
       "  |-eVARIABLE = a [INOUT]  (line: 1)\n"
       "  `-eVARIABLE = b [INOUT]  (line: 1)\n"},
      {"x++; ++x; -5;",
       "eSTMTLIST  (line: 1)\n"
       "|-eOPERATOR (++)  (line: 1)\n"
       "| |-eVARIABLE = x [INOUT]  (line: 1)\n"
       "| `-NULL\n"
       "|-eOPERATOR (++)  (line: 1)\n"
       "| |-NULL\n"
       "| `-eVARIABLE = x [INOUT]  (line: 1)\n"
       "`-eCOMMAND (eNEG)  (line: 1)\n"
       "  `-eVALUE = 5 (VALUE)  (line: 1)\n"},
      {"f(a); f(a, b, c); f();",
       "eSTMTLIST  (line: 1)\n"
       "|-eFUNCTIONCALL  (line: 1)\n"
       "| |-eVARIABLE = f [INOUT]  (line: 1)\n"
       "| `-eVARIABLE = a [INOUT]  (line: 1)\n"
       "|-eFUNCTIONCALL  (line: 1)\n"
       "| |-eVARIABLE = f [INOUT]  (line: 1)\n"
       "| `-eARGLIST  (line: 1)\n"
       "|   |-eVARIABLE = a [INOUT]  (line: 1)\n"
       "|   |-eVARIABLE = b [INOUT]  (line: 1)\n"
       "|   `-eVARIABLE = c [INOUT]  (line: 1)\n"
       "`-eFUNCTIONCALL  (line: 1)\n"
       "  |-eVARIABLE = f [INOUT]  (line: 1)\n"
       "  `-NULL\n"},
      {"void f(var x, const y) { return x; }",
       "eFUNCTION  (line: 1)\n"
       "|-eFUNCTIONCALL  (line: 1)\n"
       "| `-eVARIABLE = f [INOUT]  (line: 1)\n"
       "|-ePARAMLIST  (line: 1)\n"
       "| |-eVARIABLE = x (var) [INOUT]  (line: 1)\n"
       "| `-eVARIABLE = y (const) [INOUT]  (line: 1)\n"
       "|-eCOMMAND (eRETURN)  (line: 1)\n"
       "| `-eVARIABLE = x [INOUT]  (line: 1)\n"
       "`-eVARIABLETYPE = void  (line: 1)\n"},
      {"void f(void) {}",
       "eFUNCTION  (line: 1)\n"
       "|-eFUNCTIONCALL  (line: 1)\n"
       "| `-eVARIABLE = f [INOUT]  (line: 1)\n"
       "|-eVARIABLETYPE = void  (line: 1)\n"
       "|-NULL\n"
       "`-eVARIABLETYPE = void  (line: 1)\n"},
      {"s = \"ab\"; 1000000; 0.5; break;",
       "eSTMTLIST  (line: 1)\n"
       "|-eOPERATOR (=)  (line: 1)\n"
       "| |-eVARIABLE = s [IN]  (line: 1)\n"
       "| `-eVALUE = \"ab\" (STRING)  (line: 1)\n"
       "|-eVALUE = 1e+06 (VALUE)  (line: 1)\n"
       "|-eVALUE = 0.5 (VALUE)  (line: 1)\n"
       "`-eCOMMAND (eBREAK)????  (line: 1)\n"},
      {"var x = 1;",
       "eOPERATOR (=)  (line: 1)\n"
       "|-eVARIABLE = x [IN]  (line: 1)\n"
       "`-eVALUE = 1 (VALUE)  (line: 1)\n"},
      // Operator nodes take the line of the token read after their last operand.
      {"x = a * b\n;",
       "eOPERATOR (=)  (line: 2)\n"
       "|-eVARIABLE = x [IN]  (line: 1)\n"
       "`-eOPERATOR (*)  (line: 2)\n"
       "  |-eVARIABLE = a [INOUT]  (line: 1)\n"
       "  `-eVARIABLE = b [INOUT]  (line: 1)\n"},
  };
  for (const auto& [text, tree] : cases) {
    EXPECT_EQ(dump(text), tree) << text;
  }
}

TEST_F(Parse, CaseLabelsTakeTheLineOfTheirLabel) {
  auto tree = parse("switch (a) {\n\n\n\ncase 1: x;\ncase 2:\ny;\n}");
  ASSERT_TRUE(tree);
  const auto& cases = tree->children[1]->children;
  // Has to stop the test on a mismatch, because the lines below index both labels.
  ASSERT_EQ(cases.size(), 2U);
  EXPECT_EQ(cases[0]->line, 4);  // the statement's token ';' was read on line 5
  EXPECT_EQ(cases[0]->children[0]->line, 5);
  EXPECT_EQ(cases[0]->children[1]->line, 5);
  EXPECT_EQ(cases[1]->line, 6);  // statement on the next line: the label's line
  EXPECT_EQ(cases[1]->children[1]->line, 7);
}

TEST_F(Parse, DeclarationsAndCompoundAssignmentsMarkTheirTargets) {
  auto declaration = parse("var a, b = 2;");
  ASSERT_TRUE(declaration);
  ASSERT_EQ(declaration->type, ExpressionType::eDECLLIST);
  // A declared name without a value stands in the list as a plain variable node, while one with a
  // value is wrapped in an assignment.
  const auto& a = declaration->children[0];
  const auto& assignment = declaration->children[1];
  EXPECT_EQ(a->varType, VarType::var);
  EXPECT_EQ(assignment->operatorType, OperatorType::assign);
  // With an initial value the declared type sits on the assignment node, and the target below it
  // stays without one. Code that looks for the type of a declaration must read the outer node.
  EXPECT_EQ(assignment->varType, VarType::var);
  EXPECT_EQ(assignment->children[0]->varType, VarType::notype);
  EXPECT_EQ(assignment->children[0]->access, Access::in);
  EXPECT_EQ(assignment->children[0]->valueKind, ValueKind::boolean);
  EXPECT_EQ(assignment->children[1]->valueKind, ValueKind::arg);

  auto compound = parse("a += b;");
  ASSERT_TRUE(compound);
  // A compound assignment leaves no operator of its own in the tree: "a += b" becomes "a = a + b",
  // an assignment with an addition as its value.
  EXPECT_EQ(compound->operatorType, OperatorType::assign);
  const auto& copy = compound->children[0];
  const auto& inner = compound->children[1];
  EXPECT_EQ(inner->operatorType, OperatorType::add);
  EXPECT_EQ(copy->text, "a");
  // The target of the outer assignment is a fresh node with the default access and value kind. The
  // node that was parsed, already marked IN, becomes the left operand of the addition.
  EXPECT_EQ(copy->access, Access::inout);
  EXPECT_EQ(copy->valueKind, ValueKind::none);
  EXPECT_EQ(inner->children[0]->access, Access::in);
  EXPECT_EQ(inner->children[0]->valueKind, ValueKind::boolean);
  // The two nodes for "a" must be separate objects, or a change to one would show up in the other.
  EXPECT_NE(copy.get(), inner->children[0].get());

  auto call = parse("f(1);");
  EXPECT_EQ(call->valueKind, ValueKind::arg);
}

TEST(SyntaxTree, CopyKeepsEveryFieldAndEmptyChildren) {
  auto root = std::make_shared<Expression>(ExpressionType::eOPERATOR);
  // The fields get values other than their defaults, so one that copyTree forgot would differ from
  // the original.
  root->operatorType = OperatorType::increment;
  root->line = 3;
  root->access = Access::out;
  root->valueKind = ValueKind::vect;
  auto leaf = std::make_shared<Expression>(ExpressionType::eVALUE);
  leaf->number = 2.5;
  leaf->text = "t";
  leaf->varType = VarType::cvar;
  leaf->commandType = CommandType::eIF;
  // Empty children stand at both ends, so a copy that skipped them would have the wrong count and
  // move the leaf.
  root->children = {nullptr, leaf, nullptr};
  const auto copy = copyTree(root);
  ASSERT_EQ(copy->children.size(), 3U);
  EXPECT_EQ(copy->children[0], nullptr);
  EXPECT_EQ(copy->children[2], nullptr);
  EXPECT_NE(copy->children[1], leaf);
  std::ostringstream original, copied;
  // The prefix comes before the child lines only; the line of the root starts without it.
  printTree(original, root, "> ");
  printTree(copied, copy, "> ");
  EXPECT_EQ(copied.str(), original.str());
  EXPECT_EQ(original.str(), "eOPERATOR (++)  (line: 3)\n> |-NULL\n> |-eVALUE = 2.5 (VALUE)  (line: 0)\n> `-NULL\n");
  // The dump of a number leaf shows neither its command type nor its text, and value kinds are not
  // printed at all, so these are compared directly.
  EXPECT_EQ(copy->children[1]->commandType, CommandType::eIF);
  EXPECT_EQ(copy->children[1]->text, "t");
  EXPECT_EQ(copy->valueKind, ValueKind::vect);
  EXPECT_EQ(copyTree(nullptr), nullptr);
  // 13 is the first code past eVALUE, so the range check answers. The code of none lies inside its
  // table and finds an empty entry.
  EXPECT_EQ(expressionTypeName(static_cast<ExpressionType>(13)), "");
  EXPECT_EQ(operatorTypeName(OperatorType::none), "");
}

// A null stream that only counts what it is given.
class CountingBuffer : public std::streambuf {
 public:
  size_t count = 0;

 protected:
  // The buffer has no storage, so single characters arrive here. Returning the character tells the
  // stream that it was taken.
  int_type overflow(int_type c) override {
    ++count;
    return c;
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    count += static_cast<size_t>(n);
    // Must report all n characters as written; a smaller number would put the stream into a failed
    // state and the output after it would no longer be counted.
    return n;
  }
};

// Runs the call on a thread with a stack of 512 KiB, far less than a recursion
// through thousands of nodes needs.
void onSmallStack(const std::function<void()>& call) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 512 * 1024);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the function pointer that pthread_create asks
  // for. The call itself travels through the void pointer.
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  // The const_cast only fits the parameter type, as the thread casts back to const before it
  // calls. The assertion returns from the function on failure, so the join below never sees a
  // thread that was not started.
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&call)), 0);
  // Waiting here keeps the call alive while the thread uses it, and lets the caller read what the
  // thread wrote.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// The deepest trees the parser stacks allow are parsed, copied, dumped and
// released without recursion.
TEST_F(Parse, DeepestTreesNeedNoNativeStack) {
  // Just under the limit of the parser's stack: the same program with 10000 operators, parsed
  // further down, runs out of it.
  const int depth = 9990;
  size_t dumped = 0;
  std::string exhausted;
  // The lambda checks nothing itself. It leaves its results in local variables, which are compared
  // after the thread has ended.
  onSmallStack([&] {
    auto tree = parse("x = " + std::string(depth, '!') + "1;");
    auto copy = copyTree(tree);
    // The dump runs to about 100 million characters, so they are counted and not stored.
    CountingBuffer buffer;
    std::ostream out(&buffer);
    printTree(out, copy, "");
    dumped = buffer.count;
    // Both trees are released while still on the small stack, which puts the destructor to the
    // same test. They share no nodes, so each call frees a full chain.
    tree.reset();
    copy.reset();
    parse("x = " + std::string(10000, '!') + "1;");
    exhausted = failure;
  });
  // The operator at depth k has 2(k-1) characters of indent before its branch mark. Summed over k
  // from 1 to 9990 this is 9990 * 9989 = 99790110, and names and line numbers come on top.
  EXPECT_GT(dumped, static_cast<size_t>(depth) * (depth - 1));  // the prefixes alone
  EXPECT_EQ(exhausted, "Syntax error while parsing sequence");
  // The compiler kept by the fixture is that of the last parse on the thread, so only the message
  // of the exhausted program is found.
  EXPECT_EQ(messages(), std::vector<std::string>{"1: memory exhausted"});
}

}  // namespace
}  // namespace vorlix::compiler
