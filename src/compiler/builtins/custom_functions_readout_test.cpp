/*
 * Runs the readout built-ins for chosen devices and compares the exact assembly listing or the
 * exact error text. Most cases sit in tables that pair a device and its arguments with the
 * expected outcome, and a loop selects the device before each call. Register numbers are part of
 * the expected listings, so a change in the order in which a built-in takes its registers fails
 * these tests even when the code would behave the same. Refusals are checked by their full
 * message, which pins the argument position and the counts too.
 */
#include <gtest/gtest.h>

#include "compiler/builtins/custom_functions.h"
#include "compiler/testsupport/custom_functions_fixture.h"

namespace vorlix::compiler {
namespace {

using Strings = std::vector<std::string>;

class ReadoutBuiltins : public testsupport::CustomFunctionsFixture {};

// Covers defaults, flags and upper limits on both readout devices. Some large constants are
// expected as two instructions, the low 12 bits and then the rest in units of 4096: 67043344 is
// 16368 · 4096 + 16.
TEST_F(ReadoutBuiltins, StartQAStartsTheReadout) {
  // The default integration mask of DorvanQA shows in the second word: 262159 · 4096 + 4095 is
  // 0x4000FFFF, the integration flag in bit 30 above a mask of 0xFFFF. In the last case 789504 ·
  // 4096 + 2 is 0xC0C00002, with both flags, address 3 and mask 2.
  const struct {
    AwgDeviceType type;
    Arguments arguments;
    Strings expected;
  } cases[] = {
      // 1023 · 65536 + 16 = 67043344.
      {AwgDeviceType::VeskQA, {}, {"addi R1, R0, 0", "st R1, 33", "addi R1, R0, 16", "addiu R1, R1, 16368", "st R1, 34",
                                   "addi R1, R0, 0", "st R1, 34"}},
      // Without integration only the monitor flag reaches the trigger outputs.
      {AwgDeviceType::VeskQA, {constant(0), constant(1)}, {"addi R1, R0, 0", "st R1, 33", "addi R1, R0, 32", "st R1, 34",
                                                           "addi R1, R0, 0", "st R1, 34"}},
      {AwgDeviceType::VeskQA, {constant(1), constant(0), constant(31), constant(255)},
       {"addi R1, R0, 31", "st R1, 33", "addi R1, R0, 65807", "st R1, 34", "addi R1, R0, 255",
        "st R1, 34"}},
      {AwgDeviceType::DorvanQA, {constant(0xFFFF)}, {"addi R1, R0, 65535", "st R1, 120", "addi R2, R0, 4095",
                                                     "addiu R2, R2, 262159", "st R2, 121"}},
      {AwgDeviceType::DorvanQA, {constant(1), constant(2), constant(1), constant(3), constant(4)},
       {"addi R1, R0, 1", "addiu R1, R1, 16384", "st R1, 120", "addi R2, R0, 2", "addiu R2, R2, 789504", "st R2, 121"}},
  };
  for (const auto& [type, arguments, expected] : cases) {
    // Each case expects its registers to start at R1 again after the device is selected.
    use(type);
    const auto results = call("startQA", arguments);
    EXPECT_EQ(listing(results), expected);
    // A readout start returns no usable value, yet its results still hold one entry of type void.
    EXPECT_EQ(results->values.at(0).type, VarType::void_);
  }
}

// The device is selected once, so the register numbers run on through the calls: R1, R2 and then
// R3. Reordering the calls changes the expected listings.
TEST_F(ReadoutBuiltins, TheOtherReadoutBuiltinsOfVeskQA) {
  use(AwgDeviceType::VeskQA);
  // The monitor weight of 32 is added for the first store only: 3 + 32 = 35, then 3.
  EXPECT_EQ(listing(call("startQAMonitor", {constant(3)})),
            (Strings{"addi R1, R0, 35", "st R1, 34", "addi R1, R0, 3", "st R1, 34"}));
  // Mask 1 and trigger 2 give 65536 + 16 + 2 = 65554, then the trigger alone.
  EXPECT_EQ(listing(call("startQAResult", {constant(1), constant(2)})),
            (Strings{"addi R2, R0, 65554", "st R2, 34", "addi R2, R0, 2", "st R2, 34"}));
  const auto result = call("getQAResult", {});
  EXPECT_EQ(listing(result), Strings{"ld R3, 97"});
  // The returned var must name the register that the load has just filled.
  EXPECT_EQ(result->values.at(0).reg, 3);
}

// Checks both the address chosen for each data type and the offset chosen for each table entry,
// since both depend on the same type constants.
TEST_F(ReadoutBuiltins, FeedbackReadsTheSourceOfItsDataType) {
  // The Pralo data types start at 1024 and those of DorvanSG and DorvanQC at 4096, right after the
  // last table index. So 1023 is an entry while 1024 is a raw source. The offsets are multiples of
  // the table size: 9 · 1024 = 9216, 2 · 4096 = 8192 and 16 · 4096 = 65536.
  const struct {
    AwgDeviceType type;
    const char* name;
    Arguments arguments;
    Strings expected;
  } cases[] = {
      {AwgDeviceType::Pralo, "getFeedback", {constant(1024)}, {"ld R1, 104"}},
      {AwgDeviceType::Pralo, "getFeedback", {constant(1024), constant(3)}, {"addi R1, R0, 3", "st R1, 111", "ld R2, 104"}},
      {AwgDeviceType::DorvanQC, "getFeedback", {constant(4096 + 3)}, {"ld R1, 192"}},
      {AwgDeviceType::DorvanQC, "getFeedback", {constant(4096 + 4), var(6)}, {"st R6, 111", "ld R1, 193"}},
      {AwgDeviceType::DorvanSG, "getFeedback", {constant(4096 + 1)}, {"ld R1, 108"}},
      {AwgDeviceType::DorvanQA, "getFeedback", {constant(0)}, {"ld R1, 106"}},
      {AwgDeviceType::VeskQA, "getFeedback", {constant(0)}, {"ld R1, 96"}},
      {AwgDeviceType::Pralo, "getCorlinkData", {constant(1024 + 1)}, {"ld R1, 108"}},
      {AwgDeviceType::Pralo, "getCorlinkData", {constant(1024 + 2)}, {"ld R1, 107"}},
      {AwgDeviceType::Pralo, "executeTableEntry", {constant(5)}, {"wvfet R0, 5"}},
      {AwgDeviceType::Pralo, "executeTableEntry", {constant(1023)}, {"wvfet R0, 1023"}},
      {AwgDeviceType::Pralo, "executeTableEntry", {constant(1024)}, {"wvfet R0, 1024"}},
      {AwgDeviceType::Pralo, "executeTableEntry", {constant(1024 + 2)}, {"wvfet R0, 9216"}},
      {AwgDeviceType::Pralo, "executeTableEntry", {cvar(1024 + 2)}, {}},
      {AwgDeviceType::DorvanQC, "executeTableEntry", {constant(4096 + 4)}, {"wvfet R0, 65536"}},
      {AwgDeviceType::DorvanSG, "executeTableEntry", {var(5)}, {"wvfet R5, 8192"}},
      {AwgDeviceType::DorvanSG, "executeTableEntry", {constant(7), constant(1)}, {"addi R1, R0, 1", "st R1, 111", "wvfet R0, 7"}},
      {AwgDeviceType::DorvanSG, "executeTableEntry", {constant(7), constant(1), constant(9)}, {"wvfet R0, 7"}},
  };
  for (const auto& [type, name, arguments, expected] : cases) {
    use(type);
    // An empty listing marks a case that must be refused; the one such case passes a cvar with the
    // value of a data type.
    if (expected.empty()) {
      // A cvar is a table index, never a data type.
      EXPECT_EQ(failure(name, arguments), "Invalid table index used for executeTableEntry");
      continue;
    }
    // The built-in's name is printed on a mismatch, because the table mixes three of them.
    EXPECT_EQ(listing(call(name, arguments)), expected) << name;
  }
}

// Each limit is tested with the first value beyond it, such as 1024 for the mask, 32 for the
// address and 256 for the trigger. Type, count and device refusals are covered as well.
TEST_F(ReadoutBuiltins, RefuseWhatTheReadoutCannotTake) {
  // The trigger is argument 4 on VeskQA but argument 5 on DorvanQA, where the generator mask comes
  // first. The value 4096 + 3 is refused for different reasons: DorvanSG does not accept it as
  // feedback, while DorvanQC does but not in getCorlinkData or executeTableEntry.
  const testsupport::DeviceRefusal cases[] = {
      {AwgDeviceType::DorvanQA, "startQA", {}, "function 'startQA' expects 1 to 5 arguments, 0 argument(s) given"},
      {AwgDeviceType::VeskQA, "startQA", {constant(1), constant(0), constant(0), constant(0), constant(0)}, "function 'startQA' expects 0 to 4 arguments, 5 argument(s) given"},
      {AwgDeviceType::VeskQA, "startQA", {var(1)}, "function 'startQA' expects (const) as argument"},
      {AwgDeviceType::VeskQA, "startQA", {constant(1024)}, "invalid value for argument 1 of function startQA"},
      {AwgDeviceType::VeskQA, "startQA", {constant(1), constant(0), constant(32)}, "invalid value for argument 3 of function startQA"},
      {AwgDeviceType::VeskQA, "startQA", {constant(1), constant(0), constant(0), constant(256)}, "invalid value for argument 4 of function startQA"},
      // Negative values would set the flag bits of the words.
      {AwgDeviceType::VeskQA, "startQA", {constant(1), constant(0), constant(-1)}, "invalid value for argument 3 of function startQA"},
      {AwgDeviceType::DorvanQA, "startQA", {constant(1), constant(1), constant(0), constant(0), constant(-1)}, "invalid value for argument 5 of function startQA"},
      {AwgDeviceType::DorvanQA, "startQA", {constant(0x10000)}, "invalid value for argument 1 of function startQA"},
      {AwgDeviceType::Pralo, "startQA", {}, "function 'startQA' not supported on Pralo devices"},
      {AwgDeviceType::VeskQA, "startQAMonitor", {constant(1), constant(2)}, "function 'startQAMonitor' expects 1 or fewer argument(s), 2 arguments given"},
      {AwgDeviceType::VeskQA, "startQAResult", {var(1)}, "function 'startQAResult' expects (const) as argument"},
      {AwgDeviceType::VeskQA, "getQAResult", {constant(1)}, "function 'getQAResult' expects no arguments"},
      {AwgDeviceType::VeskQA, "getFeedback", {constant(0), constant(3)}, "function 'getFeedback' expects 1 argument(s), 2 argument(s) given"},
      {AwgDeviceType::Pralo, "getFeedback", {}, "function 'getFeedback' expects 1 or 2 arguments, 0 argument(s) given"},
      {AwgDeviceType::DorvanQC, "getFeedback", {cvar(4096 + 3)}, "function 'getFeedback' expects (const) as argument"},
      {AwgDeviceType::Pralo, "getFeedback", {constant(5)}, "Invalid Feedback data_type provided"},
      {AwgDeviceType::DorvanSG, "getFeedback", {constant(4096 + 3)}, "Invalid Feedback data_type provided"},
      {AwgDeviceType::DorvanQA, "getCorlinkData", {constant(5)}, "Invalid Corlink data_type provided"},
      {AwgDeviceType::DorvanQC, "getCorlinkData", {constant(4096 + 3)}, "Invalid Corlink data_type provided"},
      {AwgDeviceType::VeskLI, "getCorlinkData", {constant(0)}, "function 'getCorlinkData' not supported on VeskLI devices"},
      {AwgDeviceType::Pralo, "executeTableEntry", {}, "function 'executeTableEntry' expects at least 1 argument(s), 0 arguments given"},
      {AwgDeviceType::Pralo, "executeTableEntry", {constant(-1)}, "Invalid table index used for executeTableEntry"},
      {AwgDeviceType::Pralo, "executeTableEntry", {text("x")}, "executeTableEntry expects a single const or var argument"},
      {AwgDeviceType::DorvanQC, "executeTableEntry", {constant(4096 + 3)}, "Invalid constant argument used for executeTableEntry"},
      {AwgDeviceType::VeskQA, "executeTableEntry", {constant(1)}, "function 'executeTableEntry' not supported on VeskQA devices"},
  };
  expectRefusals(cases);
}

}  // namespace
}  // namespace vorlix::compiler
