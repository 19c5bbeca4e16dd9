/*
 * Checks the compile-time math functions through the two public calls of MathCompiler. Tables of
 * rows pass a name and an argument list to `call` and compare either the returned double or the
 * text of the exception; loops over the function names then ask `exists` about argument counts.
 * Many rows sit at an edge: the end of a domain, a signed zero, NaN or an empty list. Each test
 * builds its own const instance, so nothing carries over between them.
 */
#include "compiler/math/math_compiler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "compiler/frame/compiler_exceptions.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix::compiler {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Expects the same double, NaN equal to NaN and the sign of a zero kept.
void expectSame(double actual, double expected, const std::string& what) {
  // NaN compares unequal even to itself, so the expected value decides which check applies.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what << " gave " << actual;
  } else {
    // Tolerates 4 units in the last place, so ln(M_E) need not come out as exactly 1.
    EXPECT_DOUBLE_EQ(actual, expected) << what;
    // The comparison above takes 0.0 and -0.0 as equal; the sign bit is what tells the zeros of
    // the max and min rows apart.
    EXPECT_EQ(std::signbit(actual), std::signbit(expected)) << what;
  }
}

TEST(MathCompiler, Results) {
  struct Case {
    const char* name;
    std::vector<double> arguments;
    double expected;
  };
  // These rows pin choices a rewrite could change: log is base 10 (100 gives 2), round takes
  // halves away from zero (-2.5 gives -3), and sqrt(-4) returns NaN where ln(-1) throws.
  const Case cases[] = {
      {"abs", {-2.5}, 2.5},
      {"acos", {1}, 0},
      {"acos", {-1}, M_PI},
      {"acosh", {1}, 0},
      {"asin", {1}, M_PI / 2},
      {"asinh", {0}, 0},
      {"atan", {1}, M_PI / 4},
      {"atanh", {0.5}, std::atanh(0.5)},
      {"cos", {0}, 1},
      {"cosh", {0}, 1},
      {"exp", {1}, M_E},
      {"ln", {M_E}, 1},
      {"ln", {0}, -kInf},
      {"log", {100}, 2},
      {"log2", {8}, 3},
      {"log2", {0}, -kInf},
      {"log10", {1000}, 3},
      {"sign", {0.0}, 1},
      {"sign", {-0.0}, -1},
      {"sign", {-3}, -1},
      {"sin", {M_PI / 2}, 1},
      {"sinh", {0}, 0},
      {"sqrt", {16}, 4},
      {"sqrt", {-4}, kNaN},
      {"tan", {0}, 0},
      {"tanh", {0}, 0},
      {"ceil", {-1.5}, -1},
      {"round", {2.5}, 3},
      {"round", {-2.5}, -3},
      {"floor", {-1.5}, -2},
      {"acos", {kNaN}, kNaN},  // NaN passes the domain checks
      {"ln", {kNaN}, kNaN},
      {"avg", {1, 2}, 1.5},
      {"max", {3, 7, 7}, 7},
      {"max", {-0.0, 0.0}, -0.0},  // a later element replaces only when strictly greater
      {"min", {3, 1, 1, 2}, 1},
      {"min", {0.0, -0.0}, 0.0},
      {"pow", {2, 10}, 1024},
      {"sum", {1, 2, 3.5}, 6.5},
      {"max", {}, kNaN},  // not a math call for the language, but no crash
  };
  const MathCompiler math;
  for (const Case& c : cases) {
    // The inner brackets build a std::string first, as two character pointers cannot be added. The
    // number is the argument count: max of 3, 7, 7 is labelled max(3).
    expectSame(math.call(c.name, c.arguments), c.expected, c.name + ("(" + std::to_string(c.arguments.size())) + ")");
  }
}

TEST(MathCompiler, Refusals) {
  struct Case {
    const char* name;
    std::vector<double> arguments;
    const char* text;
  };
  // atanh refuses both of its ends, 1 and -1, whereas ln accepts 0 and gives minus infinity. The
  // -1e-300 row shows that the limit at zero has no tolerance.
  const Case cases[] = {
      {"acos", {1.0000001}, "acos: invalid argument"},
      {"asin", {-1.5}, "asin: invalid argument"},
      {"acosh", {0.5}, "acosh: invalid argument"},
      {"atanh", {1}, "atanh: invalid argument"},
      {"atanh", {-1}, "atanh: invalid argument"},
      {"ln", {-1}, "ln: invalid argument"},
      {"log", {-1}, "log: invalid argument"},
      {"log2", {-1}, "log2: invalid argument"},
      {"log10", {-1e-300}, "log10: invalid argument"},
      {"sin", {1, 2}, "function 'sin' accepts a single argument"},
      {"sin", {}, "function 'sin' accepts a single argument"},
      {"pow", {2}, "function 'pow' accepts exactly two arguments"},
      {"pow", {1, 2, 3}, "function 'pow' accepts exactly two arguments"},
      {"Sin", {1}, "calling unknown function 'Sin'"},
      {"nothing", {}, "calling unknown function 'nothing'"},
  };
  const MathCompiler math;
  for (const Case& c : cases) {
    VORLIX_EXPECT_THROW_TEXT(math.call(c.name, c.arguments), MathCompilerException, c.text);
  }
}

TEST(MathCompiler, Exists) {
  const MathCompiler math;
  const char* scalar[] = {"abs",  "acos", "acosh", "asin", "asinh", "atan", "atanh", "cos",
                          "cosh", "exp",  "ln",    "log",  "log2",  "log10", "sign", "sin",
                          "sinh", "sqrt", "tan",   "tanh", "ceil",  "round", "floor"};
  for (const char* name : scalar) {
    EXPECT_TRUE(math.exists(name, 1, false)) << name;
    EXPECT_TRUE(math.exists(name, 0, true)) << name;
    EXPECT_FALSE(math.exists(name, 2, false)) << name;
    EXPECT_FALSE(math.exists(name, 0, false)) << name;
  }
  // `exists` does not promise that `call` succeeds: pow is reported for 1 and 5 arguments, yet
  // `call` takes exactly two.
  for (const char* name : {"avg", "max", "min", "pow", "sum"}) {
    EXPECT_TRUE(math.exists(name, 1, false)) << name;
    EXPECT_TRUE(math.exists(name, 5, false)) << name;
    EXPECT_TRUE(math.exists(name, 0, true)) << name;
    EXPECT_FALSE(math.exists(name, 0, false)) << name;
  }
  // Accepting any count does not make an unknown name known.
  EXPECT_FALSE(math.exists("nothing", 1, true));
  EXPECT_FALSE(math.exists("SIN", 1, false));
}

}  // namespace
}  // namespace vorlix::compiler
