/*
 * Makes a random program from a seed, prints it as source text, and interprets its syntax tree to
 * learn which user-register writes it must make. The checker compiles that text for a device, runs
 * the listing on a core model, and compares the writes in order. When they differ, the reducer
 * makes the program again from the same seed and applies one small edit at a time, keeping those
 * that still show a difference. Generator, printer, interpreter and editor share the tree types
 * alone, so a new expression or statement kind has to be taught to each of them. The printer and
 * the interpreter must agree exactly on the meaning of a tree, since the expected result comes
 * from the tree and not from the text.
 */
#include "compiler/testsupport/random_program.h"

#include <cstddef>
#include <memory>
#include <random>
#include <stdexcept>

namespace vorlix::compiler::testsupport {
namespace {

// checkRandomProgram writes registers 0 to 3 into its report by hand, so a change of this count
// needs one there too.
constexpr int kUserRegisters = 4;  // the registers programs read and write
constexpr uint64_t kCallDepthLimit = 8;

// Arithmetic goes through uint32_t because unsigned overflow wraps by definition, while signed
// overflow is undefined in C++.
uint32_t u(int32_t value) { return static_cast<uint32_t>(value); }
int32_t s(uint32_t value) { return static_cast<int32_t>(value); }
// Keeps the low 32 bits of a 64-bit result: 2147483648 becomes -2147483648.
int32_t s64(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

// One node of an expression tree. A unary node has one operand, a binary node two, and a call one
// for each parameter of its function. Nodes are held through pointers to const, so an edited
// program can share its unchanged subtrees with the one it was made from.
struct Expr {
  enum Kind { constant, variable, userRegister, unary, binary, call } kind = constant;
  int32_t value = 0;   // constant; register index
  std::string name;    // variable; operator; function
  std::vector<ExprPtr> operands;
};

struct Stmt;
using StmtPtr = std::shared_ptr<const Stmt>;
using Block = std::vector<StmtPtr>;

// One statement, whose kind decides which fields count. The expression is null for "++", "--" and
// a return without a value, so a walk over statements has to test it before following it. Loops
// use blocks[0] as their body.
struct Stmt {
  enum Kind {
    assign,     // name = expr (op "=", "+=", "-=", "++", "--")
    setUser,    // setUserReg(index, expr)
    ifElse,     // expr, then, otherwise (hasElse)
    switchCase, // expr, cases (values, blocks), hasDefault with the last block
    forLoop,    // counter, bound
    whileLoop,
    doWhile,
    repeat,     // count expr
    callVoid,   // expr (a call)
    returnValue,
    returnVoid,
  } kind = assign;
  std::string name;
  std::string op;
  int32_t index = 0;
  // For the three counter loops this is the bound that the counter is compared with, not the whole
  // condition.
  ExprPtr expr;
  std::vector<Block> blocks;
  // In ascending order without duplicates, each value matching the block at the same position.
  std::vector<int32_t> caseValues;
  bool hasElse = false;
  bool hasDefault = false;
};

// The loop counter "k" has no statement in the body: the printer declares it and the interpreter
// sets it to 0 on entry.
struct Function {
  std::string name;
  bool returnsValue = false;
  std::vector<std::string> parameters;
  Block body;  // starts with the local "t"; a value function ends with a return
};

struct Program {
  std::vector<Function> functions;
  std::vector<std::pair<std::string, int32_t>> globals;
  Block body;
};

// Generation.

class Generator {
 public:
  Generator(uint64_t seed, const RandomProgramSizes& sizes) : random_(seed), sizes_(sizes) {}

  // Functions are made first, while functions_ is still null, so their bodies contain no calls and
  // recursion cannot arise. The main body comes last because it needs the finished functions and
  // the list of globals.
  Program program() {
    Program p;
    const int functions = pick(0, 2);
    for (int f = 0; f < functions; ++f) {
      p.functions.push_back(function("f" + std::to_string(f + 1)));
    }
    functions_ = &p.functions;
    const int variables = pick(2, 5);
    for (int v = 1; v <= variables; ++v) {
      p.globals.emplace_back("v" + std::to_string(v), constant(false));
      readable_.push_back("v" + std::to_string(v));
    }
    // The counters are left out of readable_, so expressions in the main body do not read them and
    // assignments do not touch them. A loop picks its counter by nesting level, which is why there
    // are as many as the loop limit in statement().
    for (int c = 1; c <= 3; ++c) {
      p.globals.emplace_back("c" + std::to_string(c), 0);
    }
    assignable_ = readable_;
    inFunction_ = false;
    p.body = block(pick(2, sizes_.topStatements), 0, 0);
    return p;
  }

 private:
  // All choices draw from one engine, so adding, dropping or moving a single draw changes the rest
  // of the program for a given seed.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(int percent) { return pick(0, 99) < percent; }

  int32_t constant(bool natural) {
    const int shape = pick(0, 99);
    // About 70 in 100 constants are small, 22 reach up to 600000 and 8 span the whole non-negative
    // range. Nothing below -20 comes out, so negating a constant cannot overflow.
    int32_t value = shape < 70 ? pick(-20, 20) : shape < 92 ? pick(0, 600000) : pick(0, 2147483647);
    if (natural && value < 0) {
      value = -value;
    }
    return value;
  }

  ExprPtr make(Expr::Kind kind, int32_t value, std::string name, std::vector<ExprPtr> operands = {}) {
    auto e = std::make_shared<Expr>();
    e->kind = kind;
    e->value = value;
    e->name = std::move(name);
    e->operands = std::move(operands);
    return e;
  }

  // With constants allowed, draws 0 to 2 give a constant, 3 a user register and 4 to 9 a variable.
  // Without them, 0 to 2 fall through to a variable. readable_ must not be empty here.
  ExprPtr leaf(bool allowConstant) {
    const int shape = pick(0, 9);
    if (allowConstant && shape < 3) {
      return make(Expr::constant, constant(false), "");
    }
    if (shape == 3) {
      return make(Expr::userRegister, pick(0, kUserRegisters - 1), "");
    }
    return make(Expr::variable, 0, readable_[static_cast<size_t>(pick(0, static_cast<int>(readable_.size()) - 1))]);
  }

  // An expression that is not a compile-time constant.
  ExprPtr runTime(int depth) {
    // A bare constant is thrown away for a variable or register leaf. Anything larger passes,
    // since expression() leaves no operator with constants alone beneath it.
    ExprPtr e = expression(depth);
    return e->kind == Expr::constant ? leaf(false) : e;
  }

  // The depth falls by one at each operator or call, and 25 in 100 draws stop early at a leaf. A
  // draw that asks for a call when none is possible falls through to a binary operator.
  ExprPtr expression(int depth) {
    if (depth <= 0 || chance(25)) {
      return leaf(true);
    }
    const int shape = pick(0, 99);
    if (shape < 10) {
      static const char* const kUnary[] = {"-", "~", "!"};
      return make(Expr::unary, 0, kUnary[pick(0, 2)], {runTime(depth - 1)});
    }
    if (shape < 16 && !inFunction_ && functions_ != nullptr && !functions_->empty()) {
      std::vector<const Function*> valued;
      // Only functions that return a value can stand inside an expression; callVoid statements may
      // use the others as well.
      for (const Function& f : *functions_) {
        if (f.returnsValue) {
          valued.push_back(&f);
        }
      }
      if (!valued.empty()) {
        const Function& f = *valued[static_cast<size_t>(pick(0, static_cast<int>(valued.size()) - 1))];
        std::vector<ExprPtr> arguments;
        for (size_t a = 0; a < f.parameters.size(); ++a) {
          arguments.push_back(expression(depth - 1));
        }
        return make(Expr::call, 0, f.name, std::move(arguments));
      }
    }
    static const char* const kBinary[] = {"+", "-", "*", "&", "|", "<<", ">>", "==", "!=",
                                          "<", ">", "<=", ">=", "&&", "||"};
    const std::string op = kBinary[pick(0, 14)];
    if (op == "*") {
      // The factor is a constant from 0 to 9 on the right and the left side is a run-time value,
      // the form that wellFormed() also demands of reduced programs.
      return make(Expr::binary, 0, op, {runTime(depth - 1), make(Expr::constant, pick(0, 9), "")});
    }
    ExprPtr left = expression(depth - 1);
    ExprPtr right = expression(depth - 1);
    // Two constants would make a compile-time expression, so one side, chosen evenly, is drawn
    // again as a run-time value. This must come before the adjustments below, which look at the
    // sides that remain.
    if (left->kind == Expr::constant && right->kind == Expr::constant) {
      (chance(50) ? left : right) = runTime(depth - 1);
    }
    const auto natural = [this](ExprPtr& side) {
      if (side->kind == Expr::constant && side->value < 0) {
        side = make(Expr::constant, -side->value, "");
      }
    };
    // A negative constant beside "&" or "|" loses its sign, so -7 becomes 7. Other operators keep
    // negative constants.
    if (op == "&" || op == "|") {
      natural(left);
      natural(right);
    }
    if ((op == "<<" || op == ">>") && right->kind == Expr::constant) {
      // The amount is drawn again from -40 to 40 to cover negative amounts and amounts above 31.
      // The interpreter's shift() gives both a meaning.
      right = make(Expr::constant, pick(-40, 40), "");
    }
    return make(Expr::binary, 0, op, {left, right});
  }

  StmtPtr statement(int depth, int loops) {
    auto st = std::make_shared<Stmt>();
    // From depth 2 the draw stops at 49, so no switch or loop starts there. A draw of 40 to 49 is
    // a call where one can be made and an if otherwise, so ifs can still nest deeper inside
    // functions and in programs without functions.
    const int shape = depth >= 2 ? pick(0, 49) : pick(0, 99);
    // As many nested loops as there are counters: "k" in a function, c1 to c3 in the main body.
    const int loopLimit = inFunction_ ? 1 : 3;
    if (shape < 25) {
      // Plain assignment is listed three times to give it three chances in seven.
      static const char* const kOps[] = {"=", "=", "=", "+=", "-=", "++", "--"};
      st->kind = Stmt::assign;
      st->name = assignable_[static_cast<size_t>(pick(0, static_cast<int>(assignable_.size()) - 1))];
      st->op = kOps[pick(0, 6)];
      if (st->op != "++" && st->op != "--") {
        st->expr = expression(sizes_.expressionDepth);
      }
    } else if (shape < 40) {
      st->kind = Stmt::setUser;
      st->index = pick(0, kUserRegisters - 1);
      st->expr = expression(sizes_.expressionDepth);
    } else if (shape < 50 && !inFunction_ && functions_ != nullptr && !functions_->empty()) {
      // A function with a return value may be picked too; its result is then dropped.
      const Function& f = (*functions_)[static_cast<size_t>(pick(0, static_cast<int>(functions_->size()) - 1))];
      std::vector<ExprPtr> arguments;
      for (size_t a = 0; a < f.parameters.size(); ++a) {
        arguments.push_back(expression(sizes_.expressionDepth));
      }
      st->kind = Stmt::callVoid;
      st->expr = make(Expr::call, 0, f.name, std::move(arguments));
    } else if (shape < 65) {
      st->kind = Stmt::ifElse;
      st->expr = runTime(sizes_.expressionDepth);
      st->blocks.push_back(block(pick(1, sizes_.blockStatements), depth + 1, loops));
      st->hasElse = chance(50);
      if (st->hasElse) {
        st->blocks.push_back(block(pick(1, sizes_.blockStatements), depth + 1, loops));
      }
    } else if (shape < 75) {
      st->kind = Stmt::switchCase;
      st->expr = runTime(sizes_.expressionDepth);
      const int cases = pick(1, 3);
      // Each value lies 1 to 3 above the one before, so no case repeats: a start of 1 with steps 2
      // and 1 gives 1, 3, 4. The largest possible is 8. The selector is not limited to these, so
      // it may match no case.
      int32_t next = pick(0, 2);
      for (int c = 0; c < cases; ++c) {
        st->caseValues.push_back(next);
        next += pick(1, 3);
        st->blocks.push_back(block(pick(1, sizes_.blockStatements), depth + 1, loops));
      }
      st->hasDefault = chance(50);
      if (st->hasDefault) {
        st->blocks.push_back(block(pick(1, sizes_.blockStatements), depth + 1, loops));
      }
    } else if (loops < loopLimit) {
      static const Stmt::Kind kLoops[] = {Stmt::forLoop, Stmt::whileLoop, Stmt::doWhile, Stmt::repeat};
      st->kind = kLoops[pick(0, 3)];
      // The counter follows the nesting level: an outer loop uses c1 and a loop inside it c2.
      // Loops side by side share c1, which works because each sets it to 0 first. A repeat gets a
      // name too, though its printed form has no counter.
      st->name = inFunction_ ? "k" : "c" + std::to_string(loops + 1);
      // A bound of at most 3 passes, fixed or read at run time; the counter is
      // never assigned in the body, so every loop ends.
      if (chance(50)) {
        st->expr = make(Expr::constant, pick(0, 3), "");
      } else {
        // Masking with 3 leaves 0 to 3 whatever the left side yields, even when it is negative or
        // changes between passes.
        st->expr = make(Expr::binary, 0, "&", {runTime(1), make(Expr::constant, 3, "")});
      }
      st->blocks.push_back(block(pick(1, sizes_.blockStatements), depth + 1, loops + 1));
    } else {
      st->kind = Stmt::setUser;
      st->index = pick(0, kUserRegisters - 1);
      st->expr = expression(sizes_.expressionDepth);
    }
    return st;
  }

  Block block(int count, int depth, int loops) {
    Block b;
    for (int i = 0; i < count; ++i) {
      b.push_back(statement(depth, loops));
    }
    // An early return ends the block, so no statement follows it there. function() asks for its
    // top block at depth 1, so that block can get one as well, ahead of the closing return.
    if (inFunction_ && depth > 0 && chance(15)) {
      auto st = std::make_shared<Stmt>();
      st->kind = returnsValue_ ? Stmt::returnValue : Stmt::returnVoid;
      if (returnsValue_) {
        st->expr = expression(sizes_.expressionDepth);
      }
      b.push_back(st);
    }
    return b;
  }

  Function function(const std::string& name) {
    Function f;
    f.name = name;
    f.returnsValue = chance(60);
    f.parameters = {"a"};
    if (chance(50)) {
      f.parameters.push_back("b");
    }
    inFunction_ = true;
    returnsValue_ = f.returnsValue;
    readable_ = f.parameters;
    assignable_ = f.parameters;
    auto local = std::make_shared<Stmt>();
    local->kind = Stmt::assign;
    local->name = "t";
    local->op = "var";
    // Made before "t" and "k" become readable, so the parameters are the only variables the
    // initialiser can use.
    local->expr = expression(sizes_.expressionDepth);
    f.body.push_back(local);
    readable_.push_back("t");
    // "k" can be read but is not added to assignable_; an assignment to it in a loop body could
    // keep the loop from ending.
    readable_.push_back("k");
    assignable_.push_back("t");
    for (const StmtPtr& st : block(pick(1, sizes_.blockStatements), 1, 0)) {
      f.body.push_back(st);
    }
    if (f.returnsValue) {
      auto ret = std::make_shared<Stmt>();
      ret->kind = Stmt::returnValue;
      ret->expr = expression(sizes_.expressionDepth);
      f.body.push_back(ret);
    }
    // program() appends the globals without clearing the list, so parameter names left here would
    // turn up in the main body.
    readable_.clear();
    assignable_.clear();
    return f;
  }

  std::mt19937_64 random_;
  RandomProgramSizes sizes_;
  const std::vector<Function>* functions_ = nullptr;
  std::vector<std::string> readable_;
  std::vector<std::string> assignable_;
  bool inFunction_ = false;
  bool returnsValue_ = false;
};

// Printing.

std::string print(const Expr& e) {
  // Operators are printed with parentheses around them or their operand, so the text does not
  // depend on precedence. The spaces and parentheses also keep minus signs apart, as in (v1 - -3)
  // and -(-(v1)), where "--" would read as another operator.
  switch (e.kind) {
    case Expr::constant:
      return std::to_string(e.value);
    case Expr::variable:
      return e.name;
    case Expr::userRegister:
      return "getUserReg(" + std::to_string(e.value) + ")";
    case Expr::unary:
      return e.name + "(" + print(*e.operands[0]) + ")";
    case Expr::binary:
      return "(" + print(*e.operands[0]) + " " + e.name + " " + print(*e.operands[1]) + ")";
    case Expr::call: {
      std::string text = e.name + "(";
      for (size_t a = 0; a < e.operands.size(); ++a) {
        text += (a > 0 ? ", " : "") + print(*e.operands[a]);
      }
      return text + ")";
    }
  }
  return "";
}

void print(const Block& block, const std::string& indent, std::string& out);

void print(const Stmt& st, const std::string& indent, std::string& out) {
  const std::string inner = indent + "  ";
  switch (st.kind) {
    case Stmt::assign:
      if (st.op == "var") {
        out += indent + "var " + st.name + " = " + print(*st.expr) + ";\n";
      } else if (st.op == "++" || st.op == "--") {
        out += indent + st.name + st.op + ";\n";
      } else {
        out += indent + st.name + " " + st.op + " " + print(*st.expr) + ";\n";
      }
      break;
    case Stmt::setUser:
      out += indent + "setUserReg(" + std::to_string(st.index) + ", " + print(*st.expr) + ");\n";
      break;
    case Stmt::ifElse:
      out += indent + "if (" + print(*st.expr) + ") {\n";
      print(st.blocks[0], inner, out);
      if (st.hasElse) {
        out += indent + "} else {\n";
        print(st.blocks[1], inner, out);
      }
      out += indent + "}\n";
      break;
    case Stmt::switchCase:
      out += indent + "switch (" + print(*st.expr) + ") {\n";
      for (size_t c = 0; c < st.blocks.size(); ++c) {
        // A block past the last case value is the default. No break is printed, and the
        // interpreter runs just the matching block, so both rest on the language having no
        // fall-through.
        out += indent + (c < st.caseValues.size() ? "  case " + std::to_string(st.caseValues[c]) + ":\n"
                                                  : std::string("  default:\n"));
        print(st.blocks[c], inner + "  ", out);
      }
      out += indent + "}\n";
      break;
    case Stmt::forLoop:
      out += indent + "for (" + st.name + " = 0; " + st.name + " < " + print(*st.expr) + "; " + st.name + " = " +
             st.name + " + 1) {\n";
      print(st.blocks[0], inner, out);
      out += indent + "}\n";
      break;
    case Stmt::whileLoop:
      // The reset stands before the loop and the increment is the last line of the body. No
      // continue is generated that could jump over it; Interpreter::loop() follows the same order.
      out += indent + st.name + " = 0;\n" + indent + "while (" + st.name + " < " + print(*st.expr) + ") {\n";
      print(st.blocks[0], inner, out);
      out += inner + st.name + " = " + st.name + " + 1;\n" + indent + "}\n";
      break;
    case Stmt::doWhile:
      out += indent + st.name + " = 0;\n" + indent + "do {\n";
      print(st.blocks[0], inner, out);
      out += inner + st.name + " = " + st.name + " + 1;\n" + indent + "} while (" + st.name + " < " +
             print(*st.expr) + ");\n";
      break;
    case Stmt::repeat:
      out += indent + "repeat (" + print(*st.expr) + ") {\n";
      print(st.blocks[0], inner, out);
      out += indent + "}\n";
      break;
    case Stmt::callVoid:
      out += indent + print(*st.expr) + ";\n";
      break;
    case Stmt::returnValue:
      out += indent + "return " + print(*st.expr) + ";\n";
      break;
    case Stmt::returnVoid:
      out += indent + "return;\n";
      break;
  }
}

void print(const Block& block, const std::string& indent, std::string& out) {
  for (const StmtPtr& st : block) {
    print(*st, indent, out);
  }
}

std::string print(const Program& p) {
  std::string out;
  for (const Function& f : p.functions) {
    out += std::string(f.returnsValue ? "var " : "void ") + f.name + "(";
    for (size_t a = 0; a < f.parameters.size(); ++a) {
      out += (a > 0 ? ", var " : "var ") + f.parameters[a];
    }
    // Declared even when the function has no loop, because any expression after the first local
    // may read it.
    out += ") {\n  var k = 0;\n";
    print(f.body, "  ", out);
    out += "}\n";
  }
  for (const auto& [name, value] : p.globals) {
    out += "var " + name + " = " + std::to_string(value) + ";\n";
  }
  print(p.body, "", out);
  return out;
}

// The reference interpreter.

class Interpreter {
 public:
  // The program is held by reference and must outlive the interpreter. The registers are copied,
  // so the caller keeps the starting values for the run on the core model.
  Interpreter(const Program& program, std::map<int32_t, int32_t> userRegisters)
      : program_(program), user_(std::move(userRegisters)) {}

  // Good for one run per object: registers and recorded writes are not reset at the start.
  std::vector<UserRegisterWrite> run() {
    Frame global;
    for (const auto& [name, value] : program_.globals) {
      global.vars[name] = value;
    }
    exec(program_.body, global);
    return writes_;
  }

 private:
  // The variables of one call, or of the main body. Once returned is set, exec() and loop() skip
  // what is left of the frame; result stays 0 unless a value is returned.
  struct Frame {
    std::map<std::string, int32_t> vars;
    bool returned = false;
    int32_t result = 0;
  };

  static bool isConst(const Expr& e) { return e.kind == Expr::constant; }
  static int32_t truth(int32_t value) { return value != 0 ? 1 : 0; }

  static int32_t shift(int32_t value, int32_t amount, bool toRight) {
    // A negative amount reverses the direction, and the count is taken modulo 32. For -16 << -2
    // the shift goes right by 2 and gives -4; a left shift by 35 moves 3 places. The right shift
    // works on the signed value to keep its sign.
    const bool right = toRight != (amount < 0);
    const uint32_t steps = (amount < 0 ? 0U - u(amount) : u(amount)) & 31U;
    return right ? value >> steps : s(u(value) << steps);
  }

  // The comparisons as the language defines them for each shape of operands:
  // by the sign of a wrapped difference.
  static int32_t less(const Expr& le, int32_t l, const Expr& re, int32_t r) {
    // With a constant on the right, l < r is tested as l + (1 - r) <= 0: 2 < 3 gives 0 and holds,
    // 3 < 3 gives 1 and does not. The sum wraps, so 2147483647 < -1 yields -2147483647 and counts
    // as true.
    if (isConst(re)) {
      return s64(int64_t{l} + (1 - int64_t{r})) <= 0 ? 1 : 0;
    }
    if (isConst(le)) {
      return s64(int64_t{r} - l) > 0 ? 1 : 0;
    }
    // The form matters for values far apart. With 2147483647 and -1 both read at run time, the
    // difference is -2147483648 and the result is 0, while a constant -1 on the right gives 1.
    // Merging the forms would change expected results.
    return s(u(r) - u(l)) > 0 ? 1 : 0;
  }
  static int32_t greater(const Expr& le, int32_t l, const Expr& re, int32_t r) {
    // Mirrors less() with the sides exchanged, so here a constant on the left takes the form with
    // the added 1: 5 > 4 gives 4 + (1 - 5) = 0 and holds.
    if (isConst(re)) {
      return s64(int64_t{l} - r) > 0 ? 1 : 0;
    }
    if (isConst(le)) {
      return s64(int64_t{r} + (1 - int64_t{l})) <= 0 ? 1 : 0;
    }
    return s(u(l) - u(r)) > 0 ? 1 : 0;
  }

  int32_t eval(const Expr& e, Frame& frame) {
    switch (e.kind) {
      case Expr::constant:
        return e.value;
      case Expr::variable:
        return frame.vars.at(e.name);
      case Expr::userRegister:
        return user_[e.value];
      case Expr::unary: {
        const int32_t a = eval(*e.operands[0], frame);
        return e.name == "-" ? s(0U - u(a)) : e.name == "~" ? s(~u(a)) : (a == 0 ? 1 : 0);
      }
      case Expr::call:
        return call(e, frame);
      case Expr::binary:
        break;
    }
    const Expr& le = *e.operands[0];
    const Expr& re = *e.operands[1];
    // Both sides are evaluated, left first, for "&&" and "||" too. A call on the right therefore
    // makes its register writes even when the left side already settles the result.
    const int32_t l = eval(le, frame);
    const int32_t r = eval(re, frame);
    const std::string& op = e.name;
    if (op == "+") return s(u(l) + u(r));
    if (op == "-") return s(u(l) - u(r));
    if (op == "*") return s(u(l) * u(r));
    if (op == "&") return s(u(l) & u(r));
    if (op == "|") return s(u(l) | u(r));
    if (op == "<<") return shift(l, r, false);
    if (op == ">>") return shift(l, r, true);
    if (op == "==") return l == r ? 1 : 0;
    if (op == "!=") return l != r ? 1 : 0;
    if (op == "<") return less(le, l, re, r);
    if (op == ">") return greater(le, l, re, r);
    // Derived from the opposite comparison, so it takes over the same wrapping and the same
    // dependence on which side is constant.
    if (op == "<=") return 1 - greater(le, l, re, r);
    if (op == ">=") return 1 - less(le, l, re, r);
    if (op == "&&") return truth(l) & truth(r);
    if (op == "||") return truth(l) | truth(r);
    throw std::logic_error("operator " + op);
  }

  int32_t call(const Expr& e, Frame& frame) {
    const Function* f = nullptr;
    for (const Function& candidate : program_.functions) {
      f = candidate.name == e.name ? &candidate : f;
    }
    // The depth rises before the arguments are evaluated, so calls nested in arguments count as
    // well: f1(f1(f2(1))) reaches 3. Going past the limit throws, and the reducer treats that
    // candidate as showing no difference.
    if (f == nullptr || ++depth_ > kCallDepthLimit) {
      throw std::logic_error("call of " + e.name);
    }
    Frame local;
    for (size_t a = 0; a < f->parameters.size(); ++a) {
      // Arguments are evaluated in the caller's frame, left to right, which fixes the order of any
      // register writes they make.
      local.vars[f->parameters[a]] = eval(*e.operands[a], frame);
    }
    local.vars["k"] = 0;
    exec(f->body, local);
    --depth_;
    return local.result;
  }

  void loop(const Stmt& st, Frame& frame) {
    // References into a std::map survive insertions, so the body may add variables while this one
    // is held.
    int32_t& counter = frame.vars[st.name];
    const auto bound = [&] { return eval(*st.expr, frame); };
    // Tells less() that the left side is not a constant, so that it picks the same form as for the
    // printed comparison. Only the kind is looked at; the value is passed separately.
    static const Expr kCounter{Expr::variable, 0, "", {}};
    const auto below = [&] { return less(kCounter, counter, *st.expr, bound()) != 0; };
    const auto body = [&] {
      exec(st.blocks[0], frame);
      return !frame.returned;
    };
    switch (st.kind) {
      case Stmt::forLoop:
      case Stmt::whileLoop:
        // The bound is evaluated again before each test, so a call inside it repeats its register
        // writes. A return in the body leaves before the increment.
        for (counter = 0; below();) {
          if (!body()) {
            return;
          }
          counter = s(u(counter) + 1);
        }
        break;
      case Stmt::doWhile:
        counter = 0;
        do {
          if (!body()) {
            return;
          }
          counter = s(u(counter) + 1);
        } while (below());
        break;
      default: {
        // The count is evaluated once, unlike the bounds above, and zero or a negative count gives
        // no pass.
        for (int32_t pass = bound(); pass > 0; --pass) {
          if (!body()) {
            return;
          }
        }
        break;
      }
    }
  }

  void exec(const Block& block, Frame& frame) {
    for (const StmtPtr& st : block) {
      if (frame.returned) {
        return;
      }
      exec(*st, frame);
    }
  }

  void exec(const Stmt& st, Frame& frame) {
    switch (st.kind) {
      case Stmt::assign: {
        if (st.op == "++" || st.op == "--") {
          int32_t& target = frame.vars.at(st.name);
          // Adding 0U - 1U, which is 4294967295, wraps round to a decrement.
          target = s(u(target) + (st.op == "++" ? 1U : 0U - 1U));
          return;
        }
        const int32_t value = eval(*st.expr, frame);
        // Indexing rather than at(), because the declaration of "t" creates its entry here.
        int32_t& target = frame.vars[st.name];
        target = st.op == "+=" ? s(u(target) + u(value)) : st.op == "-=" ? s(u(target) - u(value)) : value;
        return;
      }
      case Stmt::setUser: {
        const int32_t value = eval(*st.expr, frame);
        user_[st.index] = value;
        // A write is recorded even when the register already held that value, so the comparison
        // covers the number and order of writes and not just the final state.
        writes_.push_back({st.index, value});
        return;
      }
      case Stmt::ifElse:
        if (eval(*st.expr, frame) != 0) {
          exec(st.blocks[0], frame);
        } else if (st.hasElse) {
          exec(st.blocks[1], frame);
        }
        return;
      case Stmt::switchCase: {
        const int32_t value = eval(*st.expr, frame);
        for (size_t c = 0; c < st.caseValues.size(); ++c) {
          if (st.caseValues[c] == value) {
            exec(st.blocks[c], frame);
            return;
          }
        }
        if (st.hasDefault) {
          exec(st.blocks.back(), frame);
        }
        return;
      }
      case Stmt::forLoop:
      case Stmt::whileLoop:
      case Stmt::doWhile:
      case Stmt::repeat:
        loop(st, frame);
        return;
      case Stmt::callVoid:
        call(*st.expr, frame);
        return;
      case Stmt::returnValue:
        // Evaluated before the flag is set, in the frame that call() reads the result from.
        frame.result = eval(*st.expr, frame);
        frame.returned = true;
        return;
      case Stmt::returnVoid:
        frame.returned = true;
        return;
    }
  }

  const Program& program_;
  std::map<int32_t, int32_t> user_;
  std::vector<UserRegisterWrite> writes_;
  uint64_t depth_ = 0;
};

std::string text(const std::vector<UserRegisterWrite>& writes) {
  std::string out;
  for (const UserRegisterWrite& write : writes) {
    out += (out.empty() ? "" : " ") + std::to_string(write.index) + "=" + std::to_string(write.value);
  }
  return out;
}

RandomProgram describe(const Program& program, uint64_t seed) {
  RandomProgram result;
  result.source = print(program);
  // The inputs come from an engine of their own and depend on the seed alone, so they stay the
  // same while the reducer edits the program.
  std::mt19937_64 inputs(seed ^ 0x5eed5eedULL);
  for (int32_t index = 0; index < kUserRegisters; ++index) {
    result.userRegisters[index] = std::uniform_int_distribution<int32_t>(-5, 9)(inputs);
  }
  result.writes = Interpreter(program, result.userRegisters).run();
  return result;
}

// Reduction: one edit of a program, the `target`-th of all the edits a walk
// over it offers, in the order of the walk.

class Edit {
 public:
  // Serves for one apply(), since the count of offered edits is not reset. A target beyond the
  // last edit leaves the program as it was and made() false, which tells the reducer that the walk
  // is over.
  explicit Edit(size_t target) : target_(target) {}

  // The program with the edit made; `made()` tells whether there was one.
  Program apply(const Program& p) {
    Program out = p;
    for (size_t f = 0; f < p.functions.size(); ++f) {
      // A function that is still called is passed over without using up a number. Once edits have
      // removed its last call, a later walk offers to remove it.
      if (!calls(p, p.functions[f].name) && hit()) {
        out.functions.erase(out.functions.begin() + static_cast<std::ptrdiff_t>(f));
        return out;
      }
    }
    for (Function& f : out.functions) {
      f.body = block(f.body);
    }
    out.body = block(out.body);
    return out;
  }
  bool made() const { return done_; }

 private:
  bool hit() {
    // Counts the offers until the target is met: target 2 refuses twice and accepts the third.
    // After that nothing more is counted or changed.
    if (done_ || counter_++ != target_) {
      return false;
    }
    done_ = true;
    return true;
  }

  static bool calls(const Expr& e, const std::string& name) {
    if (e.kind == Expr::call && e.name == name) {
      return true;
    }
    for (const ExprPtr& operand : e.operands) {
      if (calls(*operand, name)) {
        return true;
      }
    }
    return false;
  }
  static bool calls(const Block& b, const std::string& name) {
    for (const StmtPtr& st : b) {
      if ((st->expr && calls(*st->expr, name))) {
        return true;
      }
      for (const Block& inner : st->blocks) {
        if (calls(inner, name)) {
          return true;
        }
      }
    }
    return false;
  }
  static bool calls(const Program& p, const std::string& name) {
    for (const Function& f : p.functions) {
      if (calls(f.body, name)) {
        return true;
      }
    }
    return calls(p.body, name);
  }

  // For each statement the walk offers to drop it, then to put one of its blocks in its place,
  // then the edits inside it. An if with an else thus offers three edits before its condition is
  // touched. Statements after the edit are shared with the old program.
  Block block(const Block& b) {
    Block out;
    for (const StmtPtr& st : b) {
      if (done_) {
        out.push_back(st);
        continue;
      }
      // The declaration of "t" stays, because later statements may read it.
      if (st->op != "var" && hit()) {
        continue;  // dropped
      }
      bool unwrapped = false;
      for (size_t i = 0; i < st->blocks.size() && !unwrapped; ++i) {
        if (hit()) {
          out.insert(out.end(), st->blocks[i].begin(), st->blocks[i].end());
          unwrapped = true;
        }
      }
      if (!unwrapped) {
        out.push_back(statement(st));
      }
    }
    return out;
  }

  StmtPtr statement(const StmtPtr& st) {
    auto copy = std::make_shared<Stmt>(*st);
    const bool loop = st->kind == Stmt::forLoop || st->kind == Stmt::whileLoop || st->kind == Stmt::doWhile ||
                      st->kind == Stmt::repeat;
    if (loop) {
      // The bound stays a constant of at most 3 or a run-time value masked to
      // two bits, so that every loop still ends.
      if (st->expr->kind == Expr::binary) {
        if (hit()) {
          copy->expr = std::make_shared<Expr>(Expr{Expr::constant, 1, "", {}});
        } else {
          auto bound = std::make_shared<Expr>(*st->expr);
          // Only the left side of the mask is edited, so the "& 3" survives. If that side shrinks
          // to a constant, both operands are constant and wellFormed() turns the candidate down.
          bound->operands[0] = expression(st->expr->operands[0]);
          copy->expr = bound;
        }
      }
    } else if (st->expr) {
      copy->expr = expression(st->expr);
    }
    for (Block& inner : copy->blocks) {
      inner = block(inner);
    }
    return copy;
  }

  // Offers the operands in place of the operator, then 0 and 1, then the edits within the
  // operands. For (v1 + 5) that is v1, 5, 0, 1 and then 0 and 1 for v1, six in all. A call's
  // arguments are not offered in its place, but they are edited themselves.
  ExprPtr expression(const ExprPtr& e) {
    if (done_) {
      return e;
    }
    if (e->kind != Expr::call) {
      for (const ExprPtr& operand : e->operands) {
        if (hit()) {
          return operand;
        }
      }
    }
    if (e->kind != Expr::constant) {
      for (int32_t value = 0; value <= 1; ++value) {
        if (hit()) {
          return std::make_shared<Expr>(Expr{Expr::constant, value, "", {}});
        }
      }
    }
    auto copy = std::make_shared<Expr>(*e);
    for (ExprPtr& operand : copy->operands) {
      operand = expression(operand);
    }
    return copy;
  }

  size_t target_;
  size_t counter_ = 0;
  bool done_ = false;
};

// Whether the program keeps to what the generator makes: no operator with only
// constant operands, no constant condition, a constant factor on the right of
// every multiplication.
bool wellFormed(const Expr& e) {
  const auto constant = [](const ExprPtr& operand) { return operand->kind == Expr::constant; };
  // Edits do not check their result: replacing v1 by 0 in (v1 + 5) leaves (0 + 5), which is turned
  // down here before it is compiled.
  if (e.kind == Expr::unary && constant(e.operands[0])) {
    return false;
  }
  if (e.kind == Expr::binary) {
    if ((constant(e.operands[0]) && constant(e.operands[1])) ||
        (e.name == "*" && (constant(e.operands[0]) || !constant(e.operands[1])))) {
      return false;
    }
  }
  for (const ExprPtr& operand : e.operands) {
    if (!wellFormed(*operand)) {
      return false;
    }
  }
  return true;
}

bool wellFormed(const Block& b) {
  for (const StmtPtr& st : b) {
    if (st->expr && !wellFormed(*st->expr)) {
      return false;
    }
    // A constant loop bound or repeat count is allowed, since the generator makes those itself.
    if ((st->kind == Stmt::ifElse || st->kind == Stmt::switchCase) && st->expr->kind == Expr::constant) {
      return false;
    }
    for (const Block& inner : st->blocks) {
      if (!wellFormed(inner)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

RandomProgram makeRandomProgram(uint64_t seed, const RandomProgramSizes& sizes) {
  Generator generator(seed, sizes);
  return describe(generator.program(), seed);
}

RandomProgram reduceRandomProgram(uint64_t seed, const RandomProgramSizes& sizes, AwgDeviceType device) {
  Generator generator(seed, sizes);
  // Made again from the seed, so the sizes must be those the failing program was made with.
  Program program = generator.program();
  const auto mismatches = [&](const Program& candidate) {
    for (const Function& f : candidate.functions) {
      if (!wellFormed(f.body)) {
        return false;
      }
    }
    if (!wellFormed(candidate.body)) {
      return false;
    }
    try {
      bool full = false;
      const std::string report = checkRandomProgram(describe(candidate, seed), device, &full);
      // Looks for the line that checkRandomProgram() writes when a run differs, so the two texts
      // must change together. Its reports of a compiler exception or a failed compilation have no
      // such line of their own, which keeps the reduction on wrong writes.
      return report.find("\nstored ") != std::string::npos;
    } catch (const std::logic_error&) {
      return false;
    }
  };
  if (!mismatches(program)) {
    return describe(program, seed);
  }
  // Walks over the program until a whole walk brings no success. This ends, because an accepted
  // edit removes nodes or turns a non-constant into a constant, and none does the reverse.
  for (bool smaller = true; smaller;) {
    smaller = false;
    for (size_t target = 0;;) {
      Edit edit(target);
      Program candidate = edit.apply(program);
      if (!edit.made()) {
        break;
      }
      // After a success the target stays, because the edits that followed now begin at about the
      // same number; after a refusal it moves on. If edit 4 is accepted, edit 4 of the smaller
      // program is tried next.
      if (mismatches(candidate)) {
        program = std::move(candidate);
        smaller = true;
      } else {
        ++target;
      }
    }
  }
  return describe(program, seed);
}

// Returns an empty text when the writes agree and also when the compiler ran out of registers; the
// flag, which may be null, is what tells the two apart.
std::string checkRandomProgram(const RandomProgram& program, AwgDeviceType device, bool* outOfRegisters) {
  if (outOfRegisters != nullptr) {
    *outOfRegisters = false;
  }
  std::string messages;
  bool failed = false;
  std::vector<Assembler> listing;
  try {
    listing = compileForCore(program.source, device, &messages, &failed);
  } catch (const std::exception& e) {
    return "device " + std::to_string(static_cast<int>(device)) + ": the compiler threw " + e.what() + "\n" +
           program.source;
  }
  // Needs entries for registers 0 to 3, since at() throws for a missing one; describe() fills them
  // all.
  const std::string inputs = "user registers 0-3 hold " + std::to_string(program.userRegisters.at(0)) + " " +
                             std::to_string(program.userRegisters.at(1)) + " " +
                             std::to_string(program.userRegisters.at(2)) + " " +
                             std::to_string(program.userRegisters.at(3)) + "\n";
  if (failed) {
    // A random program may need more registers than the device has, which is not counted as a
    // failure. The case is recognised by the wording of the message, so a change of that wording
    // would turn it into one.
    if (messages.find("run out of free registers") != std::string::npos) {
      if (outOfRegisters != nullptr) {
        *outOfRegisters = true;
      }
      return "";
    }
    return "device " + std::to_string(static_cast<int>(device)) + ": compilation failed\n" + messages +
           program.source;
  }
  // Starts from the same register values as the interpreter did. A fault fails the check even when
  // the writes match.
  const CoreRun run = CoreModel(device).run(listing, program.userRegisters);
  if (run.fault.empty() && run.writes == program.writes) {
    return "";
  }
  return "device " + std::to_string(static_cast<int>(device)) + ": " + inputs + "expected " + text(program.writes) +
         "\nstored   " + text(run.writes) + (run.fault.empty() ? "" : "\nfault: " + run.fault) + "\n--- program\n" +
         program.source + "--- listing\n" + listingText(listing);
}

}  // namespace vorlix::compiler::testsupport
