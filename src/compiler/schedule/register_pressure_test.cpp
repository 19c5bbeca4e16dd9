// Programs at the edge of the register file, compiled for a device of each
// generation and for the one whose register built-ins store back and wait. With
// fifteen values live at once they compile and, on the model of the sequencer
// core, store what they mean; with sixteen they fail with "run out of free
// registers". Values whose lives have holes (a loop counter reused by a later
// loop, a parameter read at the top of a loop and written again at its end)
// leave those holes to other values.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "compiler/testsupport/core_model.h"

namespace vorlix::compiler {
namespace {

using testsupport::CoreModel;

constexpr const char* kOutOfRegisters = "run out of free registers, please reduce complexity";

// A program holding about n values at once, and the writes it means when user
// register 2 holds 3 and user register 1 holds 0.
struct Shape {
  std::string source;
  std::string writes;
};

std::string text(const std::vector<testsupport::UserRegisterWrite>& writes) {
  std::string out;
  for (const testsupport::UserRegisterWrite& write : writes) {
    out += (out.empty() ? "" : " ") + std::to_string(write.index) + "=" + std::to_string(write.value);
  }
  return out;
}

std::string declare(int n, const std::string& indent) {
  std::string source;
  for (int j = 1; j <= n; ++j) {
    source += indent + "var x" + std::to_string(j) + ";\n";
  }
  return source;
}

// Appends index=value to a space-separated list of writes.
void add(std::string& writes, const std::string& write) { writes += (writes.empty() ? "" : " ") + write; }

// x1 .. xn set from user register 2, then all stored: n values at once.
std::string fill(int n, const std::string& indent, std::string& writes) {
  std::string source;
  for (int j = 1; j <= n; ++j) {
    source += indent + "x" + std::to_string(j) + " = getUserReg(2) + " + std::to_string(j) + ";\n";
  }
  for (int j = 1; j <= n; ++j) {
    source += indent + "setUserReg(1, x" + std::to_string(j) + ");\n";
    add(writes, "1=" + std::to_string(3 + j));
  }
  return source;
}

Shape straight(int n) {
  Shape shape;
  shape.source = declare(n, "") + fill(n, "", shape.writes);
  return shape;
}

// The counter of the first loop is reused by the last; the values in between
// take the register it holds nothing in.
Shape counterReusedByLaterLoop(int n) {
  Shape shape{"", "0=0 0=1"};
  shape.source = "var i;\n" + declare(n, "") + "for (i = 0; i < 2; i = i + 1) {\n  setUserReg(0, i);\n}\n";
  shape.source += fill(n, "", shape.writes);
  shape.source += "for (i = 5; i < 7; i = i + 1) {\n  setUserReg(0, i);\n}\n";
  add(shape.writes, "0=5 0=6");
  return shape;
}

// The parameter is read at the top of each pass and written at its end: it
// lives round the back edge and is dead while the values of the body live.
Shape parameterRewrittenAtLoopEnd(int n) {
  std::string writes;
  const std::string body = fill(n, "    ", writes);
  Shape shape;
  shape.source = "void f(var a) {\n  var n = 0;\n" + declare(n, "  ") + "  while (n < 2) {\n    setUserReg(0, a);\n" +
                 body + "    a = n + 7;\n    n = n + 1;\n  }\n}\nf(getUserReg(2));\n";
  shape.writes = "0=3 " + writes + " 0=7 " + writes;
  return shape;
}

struct Case {
  const char* name;
  std::function<Shape(int)> shape;
  int values;  // the largest n that fits; n + 1 does not
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {"Straight", straight, 14},
    {"CounterReusedByLaterLoop", counterReusedByLaterLoop, 14},
    {"ParameterRewrittenAtLoopEnd", parameterRewrittenAtLoopEnd, 13},
};

class RegisterPressure : public ::testing::TestWithParam<std::tuple<Case, AwgDeviceType>> {};

TEST_P(RegisterPressure, FitsUpToTheRegisterFileAndFailsBeyond) {
  const auto& [testCase, device] = GetParam();
  const Shape below = testCase.shape(testCase.values);
  std::string messages;
  bool failed = false;
  const std::vector<Assembler> program = testsupport::compileForCore(below.source, device, &messages, &failed);
  ASSERT_FALSE(failed) << messages << below.source;
  const testsupport::CoreRun run = CoreModel(device).run(program, {{1, 0}, {2, 3}});
  EXPECT_EQ(run.fault, "");
  EXPECT_EQ(text(run.writes), below.writes) << testsupport::listingText(program);

  const Shape above = testCase.shape(testCase.values + 1);
  messages.clear();
  failed = false;
  testsupport::compileForCore(above.source, device, &messages, &failed);
  EXPECT_TRUE(failed) << above.source;
  EXPECT_NE(messages.find(kOutOfRegisters), std::string::npos) << messages;
}

INSTANTIATE_TEST_SUITE_P(Shapes, RegisterPressure,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::ValuesIn(testsupport::kCoreDeviceTypes)),
                         testsupport::caseOnDeviceName<::testing::TestParamInfo<RegisterPressure::ParamType>>);

}  // namespace
}  // namespace vorlix::compiler
