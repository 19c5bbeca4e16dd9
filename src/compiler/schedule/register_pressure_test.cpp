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
  std::string text;
  for (int j = 1; j <= n; ++j) {
    text += indent + "var x" + std::to_string(j) + ";\n";
  }
  return text;
}

// x1 .. xn set from user register 2, then all stored: n values at once.
std::string fill(int n, const std::string& indent, std::string& writes) {
  std::string text;
  for (int j = 1; j <= n; ++j) {
    text += indent + "x" + std::to_string(j) + " = getUserReg(2) + " + std::to_string(j) + ";\n";
  }
  for (int j = 1; j <= n; ++j) {
    text += indent + "setUserReg(1, x" + std::to_string(j) + ");\n";
    writes += " 1=" + std::to_string(3 + j);
  }
  return text;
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
  shape.writes += " 0=5 0=6";
  return shape;
}

// The parameter is read at the top of each pass and written at its end: it
// lives round the back edge and is dead while the values of the body live.
Shape parameterRewrittenAtLoopEnd(int n) {
  Shape shape;
  std::string body;
  std::string writes;
  body = fill(n, "    ", writes);
  shape.source = "void f(var a) {\n  var n = 0;\n" + declare(n, "  ") + "  while (n < 2) {\n    setUserReg(0, a);\n" +
                 body + "    a = n + 7;\n    n = n + 1;\n  }\n}\nf(getUserReg(2));\n";
  shape.writes = "0=3" + writes + " 0=7" + writes;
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
  std::string expected = below.writes;
  expected.erase(0, expected.find_first_not_of(' '));
  EXPECT_EQ(text(run.writes), expected) << testsupport::listingText(program);

  const Shape above = testCase.shape(testCase.values + 1);
  messages.clear();
  failed = false;
  testsupport::compileForCore(above.source, device, &messages, &failed);
  EXPECT_TRUE(failed) << above.source;
  EXPECT_NE(messages.find(kOutOfRegisters), std::string::npos) << messages;
}

// Generated programs that ran out of registers while at most fifteen of their
// values were live at once, reduced; user register 1 holds 0 and 2 holds 3.
struct Reduced {
  const char* name;
  const char* source;
  const char* writes;
};

void PrintTo(const Reduced& c, std::ostream* out) { *out << c.name; }

const Reduced kReduced[] = {
    {"Seed201", R"(
void f2(var a, var b) {
  var k = 0;
  var t = (b > ((b + b) | ~(b)));
  repeat (3) {
    if ((-((getUserReg(2) * 2)) >> (a | (a != b)))) {
      a = (((getUserReg(2) < 256257) + (t - getUserReg(3))) - ((a <= t) + (getUserReg(0) >> k)));
    }
  }
}
var v1 = 8;
var v2 = 538898;
var v3 = 4;
var v4 = -10;
var v5 = 11;
var c1 = 0;
var c2 = 0;
do {
  do {
    setUserReg(2, (-(v3) - ((v5 > 20) >= (684812295 - v1))));
    c2 = c2 + 1;
  } while (c2 < 1);
  c1 = c1 + 1;
} while (c1 < 2);
if ((((v5 & v1) + (v1 >> 6)) - (-3 == (v5 < -3)))) {
  repeat (3) {
    v3++;
    f2(7, (v1 || ((v5 + 9) << (v3 == v4))));
  }
  v4 = (((v1 < -2) - (v1 >> v5)) * 1);
}
c1 = 0;
while (c1 < (v3 & 3)) {
  setUserReg(3, (((42788043 != v3) <= (15 && getUserReg(1))) << (!(v1) * 3)));
  v5 -= (((v2 && v5) < (v2 >> -10)) >= ((565012 || v3) || -(v3)));
  c1 = c1 + 1;
}
do {
  while (c2 < ((6 && v3) & 3)) {
  }
  switch (~(v2)) {
    case 2:
      v1--;
  }
} while (c1 < (v3 & 3));
)",
     "2=-4 2=-4 3=0 3=0 3=0"},
    {"Seed558", R"(
var f2(var a) {
  var k = 0;
  var t = (a && ((218172 | a) != a));
  for (k = 0; k < 0; k = k + 1) {
    if ((((k * 2) != -14) || ((t > t) << (-16 == a)))) {
      setUserReg(3, (getUserReg(1) + ((getUserReg(0) << t) > (-1 << a))));
    }
  }
  return (-19 || t);
}
var v1 = 5;
var v2 = 286806;
var v3 = 4;
var v4 = 2;
var v5 = 2;
var c1 = 0;
repeat ((getUserReg(1) & 3)) {
  repeat ((v3 & 3)) {
    v1 = ((-(v1) & 12) & ((2 && v4) == f2(-1)));
  }
}
do {
  if (~(((v4 | getUserReg(0)) > (v3 | v5)))) {
    v4 = (v3 >= ((409335362 || v3) >= (v1 - v1)));
  }
  setUserReg(3, v5);
  setUserReg(3, (v2 * 4));
  c1 = c1 + 1;
} while (c1 < 1);
if (v5) {
  setUserReg(0, ((getUserReg(2) & (getUserReg(0) == v3)) & (288080 >> (v3 && v2))));
}
setUserReg(2, (f2((v3 == -8)) < ((6 == v5) >> -22)));
v5--;
)",
     "3=2 3=1147224 0=0 2=0"},
    {"Seed771", R"(
var f1(var a) {
  var k = 0;
  var t = a;
  for (k = 0; k < 0; k = k + 1) {
    if ((((t || t) & k) | 17)) {
      return (!((t & t)) >> ((k - k) != (a | k)));
    }
  }
  repeat (((14 - t) & 3)) {
    if ((((1 & k) << a) << ((-9 == a) && (t || a)))) {
    }
  }
  return a;
}
var v1 = 9;
var v2 = -6;
var v3 = 20;
var v4 = -3;
var v5 = 233999;
var c1 = 0;
if (v1) {
  for (c1 = 0; c1 < 2; c1 = c1 + 1) {
    setUserReg(0, !(((v2 < v1) && (v1 + v1))));
    setUserReg(0, v4);
  }
  switch ((v4 * 1)) {
    case 0:
      v4 -= v1;
  }
} else {
  if ((((v2 + v3) > v2) == (561977 <= (19 & getUserReg(0))))) {
    v1 = -(v2);
  }
}
do {
  v5--;
  v3 -= f1(((v4 != v3) && (v1 == 20)));
  v2 = (((v3 + v3) - (v4 | v5)) != ((v1 <= -8) | v5));
} while (c1 < (v3 & 3));
)",
     "0=0 0=-3 0=0 0=-3"},
};

class ReducedRandomProgram : public ::testing::TestWithParam<std::tuple<Reduced, AwgDeviceType>> {};

TEST_P(ReducedRandomProgram, CompilesAndStoresWhatItMeans) {
  const auto& [testCase, device] = GetParam();
  std::string messages;
  bool failed = false;
  const std::vector<Assembler> program = testsupport::compileForCore(testCase.source, device, &messages, &failed);
  ASSERT_FALSE(failed) << messages;
  const testsupport::CoreRun run = CoreModel(device).run(program, {{1, 0}, {2, 3}});
  EXPECT_EQ(run.fault, "");
  EXPECT_EQ(text(run.writes), testCase.writes) << testsupport::listingText(program);
}

const auto kDevices = ::testing::Values(AwgDeviceType::VeskLI, AwgDeviceType::Pralo, AwgDeviceType::DorvanSG);

const auto kName = [](const auto& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::to_string(static_cast<int>(std::get<1>(info.param)));
};

INSTANTIATE_TEST_SUITE_P(Shapes, RegisterPressure, ::testing::Combine(::testing::ValuesIn(kCases), kDevices), kName);
INSTANTIATE_TEST_SUITE_P(Seeds, ReducedRandomProgram, ::testing::Combine(::testing::ValuesIn(kReduced), kDevices),
                         kName);

}  // namespace
}  // namespace vorlix::compiler
