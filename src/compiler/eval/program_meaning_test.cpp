// Compiled programs run on the model of the sequencer's integer core and must
// announce the user-register writes the program means, on a device of each
// generation and on the one whose register built-ins store back and wait.
// Each case is a program and its writes, as index=value pairs.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "compiler/testsupport/core_model.h"

namespace vorlix::compiler {
namespace {

using testsupport::CoreModel;
using testsupport::UserRegisterWrite;

struct Case {
  const char* name;
  const char* source;
  const char* writes;  // "0=7 0=7 1=3": index=value in order
};

std::vector<UserRegisterWrite> parseWrites(const std::string& text) {
  std::vector<UserRegisterWrite> writes;
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    const size_t equals = word.find('=');
    writes.push_back({std::stoi(word.substr(0, equals)), std::stoi(word.substr(equals + 1))});
  }
  return writes;
}

std::string text(const std::vector<UserRegisterWrite>& writes) {
  std::string out;
  for (const UserRegisterWrite& write : writes) {
    out += (out.empty() ? "" : " ") + std::to_string(write.index) + "=" + std::to_string(write.value);
  }
  return out;
}

// User register 1 holds 0 and user register 2 holds 3 when the programs start.
const Case kCases[] = {
    // A variable first written inside a loop and read in a later pass keeps its
    // value around the back edge, whatever the loop's shape.
    {"ForFirstWriteInsideLoop", R"(
var x;
var i;
for (i = 0; i < 3; i = i + 1) {
  if (i == 0) x = 7;
  setUserReg(0, x);
}
)",
     "0=7 0=7 0=7"},
    {"WhileFirstWriteInsideLoop", R"(
var x;
var i = 0;
while (i < 3) {
  if (i == 0) x = 7;
  setUserReg(0, x);
  i = i + 1;
}
)",
     "0=7 0=7 0=7"},
    {"DoWhileFirstWriteInsideLoop", R"(
var x;
var i = 0;
do {
  if (i == 0) x = 7;
  setUserReg(0, x);
  i = i + 1;
} while (i < 3);
)",
     "0=7 0=7 0=7"},
    {"RepeatWithRunTimeCount", R"(
var n = getUserReg(2);
var x;
var first = 1;
repeat (n) {
  if (first) x = 9;
  first = 0;
  setUserReg(0, x);
}
)",
     "0=9 0=9 0=9"},
    {"Accumulator", R"(
var total;
var i;
for (i = 0; i < 3; i = i + 1) {
  if (i == 0) total = 3; else total = total + 2;
  setUserReg(0, total);
}
)",
     "0=3 0=5 0=7"},
    {"NestedLoops", R"(
var x;
var i;
var j;
for (i = 0; i < 2; i = i + 1) {
  for (j = 0; j < 2; j = j + 1) {
    if (i == 0) { if (j == 0) x = 4; }
    setUserReg(0, x + j);
  }
}
)",
     "0=4 0=5 0=4 0=5"},
    {"SwitchInsideLoop", R"(
var x;
var i;
for (i = 0; i < 3; i = i + 1) {
  switch (i) {
    case 0: x = 6;
    case 1: setUserReg(1, 1);
    default: setUserReg(1, 2);
  }
  setUserReg(0, x);
}
)",
     "0=6 1=1 0=6 1=2 0=6"},
    {"TwoVariablesShareALoop", R"(
var a;
var b;
var i;
for (i = 0; i < 3; i = i + 1) {
  if (i == 0) { a = 1; b = 10; } else { a = a + b; }
  setUserReg(0, a);
  setUserReg(1, b);
}
)",
     "0=1 1=10 0=11 1=10 0=21 1=10"},
    {"ReadBeforeTheWriteOfTheSamePass", R"(
var x;
var i;
for (i = 0; i < 3; i = i + 1) {
  if (i == 0) x = 5;
  setUserReg(0, x);
  x = i + 6;
}
)",
     "0=5 0=6 0=7"},
    {"FunctionCalledInTheLoop", R"(
var step(var a) {
  return a + 3;
}
var x;
var i;
for (i = 0; i < 3; i = i + 1) {
  if (i == 0) x = 1;
  x = step(x);
  setUserReg(0, x);
}
)",
     "0=4 0=7 0=10"},
    // A return inside a loop that tests at run time before its first pass: when
    // the body does not run, the statements after the loop do.
    {"ReturnInsideARunTimeLoop", R"(
var f(var a) {
  var t = 0;
  while (a > 5) {
    return 9;
  }
  t = a + 1;
  return t;
}
void g(var n) {
  var k;
  for (k = 0; k < n; k = k + 1) {
    setUserReg(2, 5);
    return;
  }
  setUserReg(2, 6);
}
var r(var n) {
  repeat (n) {
    return 4;
  }
  return 8;
}
setUserReg(0, f(getUserReg(1)));
setUserReg(0, f(getUserReg(2) + 4));
g(getUserReg(1));
g(getUserReg(2));
setUserReg(3, r(getUserReg(1)));
setUserReg(3, r(getUserReg(2)));
)",
     "0=1 0=9 2=6 2=5 3=8 3=4"},
    // A value function whose only return sits in such a loop still compiles.
    {"OnlyReturnInsideARunTimeLoop", R"(
var h(var a) {
  while (a) {
    return a + 2;
  }
}
var i;
for (i = 0; i < 2; i = i + 1) {
  setUserReg(0, h(getUserReg(2) + i));
}
)",
     "0=5 0=6"},
    // Generated programs that ran out of registers while at most fifteen of
    // their values were live at once (holes in a value's life inside loops and
    // function bodies were counted as occupied), reduced.
    {"RandomSeed201", R"(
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
    {"RandomSeed558", R"(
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
    {"RandomSeed771", R"(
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
    // A value that was a 0/1 comparison and has been changed since is no longer
    // one: the logical operators make it 0/1 again before they combine it.
    {"OrOfAShiftedComparison", R"(
var v1 = getUserReg(1);
setUserReg(0, ((5 > v1) << 2) || 523779);
)",
     "0=1"},
    {"AndOfAShiftedComparison", R"(
var v1 = getUserReg(1);
setUserReg(0, ((5 > v1) << 2) && 3);
setUserReg(1, ((5 > v1) | 6) && (v1 == 0));
)",
     "0=1 1=1"},
    {"NotOfAChangedComparison", R"(
var v1 = getUserReg(1);
setUserReg(0, !((5 > v1) << 1));
setUserReg(1, !((5 > v1) | 2));
setUserReg(2, !((v1 > 5) << 3));
)",
     "0=0 1=0 2=1"},
    // Values live to the last lines fill the register file, and the retry
    // reloads a constant before its far readers only where no other value of
    // its register reaches them. The 1 of "x && ..." and the 5 of the "if" are
    // each one of two values their register may hold.
    {"OneOfTwoValuesIsNoConstantToReload", R"(
var x = getUserReg(1);
var a1 = getUserReg(2);
var k1 = 701;
var y = 3;
if (x) {
  y = 5;
}
var a2 = a1 + 1;
var a3 = a1 + 2;
var a4 = a1 + 3;
var a5 = a1 + 4;
var a6 = a1 + 5;
var a7 = a1 + 6;
var a8 = a1 + 7;
var a9 = a1 + 8;
var a10 = a1 + 9;
var a11 = a1 + 10;
setUserReg(0, x && (a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8 > 3));
setUserReg(3, y);
setUserReg(1, a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8 + a9 + a10 + a11);
setUserReg(2, k1);
)",
     "0=0 3=3 1=88 2=701"},
};

class ProgramMeaning : public ::testing::TestWithParam<std::tuple<Case, AwgDeviceType>> {};

TEST_P(ProgramMeaning, AnnouncesTheWritesItMeans) {
  const auto& [testCase, device] = GetParam();
  std::string messages;
  bool failed = false;
  const std::vector<Assembler> program = testsupport::compileForCore(testCase.source, device, &messages, &failed);
  ASSERT_FALSE(failed) << messages;
  const testsupport::CoreRun run = CoreModel(device).run(program, {{1, 0}, {2, 3}});
  EXPECT_EQ(run.fault, "") << testsupport::listingText(program);
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(text(run.writes), text(parseWrites(testCase.writes))) << testsupport::listingText(program);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramMeaning,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::ValuesIn(testsupport::kCoreDeviceTypes)),
                         testsupport::caseOnDeviceName<::testing::TestParamInfo<ProgramMeaning::ParamType>>);

}  // namespace
}  // namespace vorlix::compiler
