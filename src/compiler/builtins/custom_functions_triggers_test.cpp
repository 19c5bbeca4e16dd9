/*
 * Runs the wait and trigger built-ins on one device at a time and compares the assembly they emit,
 * or the message they fail with, against literal text. A test picks a device with use(), which
 * also starts register numbering and the trigger mode afresh, and then sends arguments through
 * call() or failure(). Calls made after the same use() share state, so register numbers run on and
 * a claimed trigger mode stays claimed. The expected listings therefore depend on the order of
 * calls within a test.
 */
#include <gtest/gtest.h>

#include "compiler/builtins/custom_functions.h"
#include "compiler/testsupport/custom_functions_fixture.h"

namespace vorlix::compiler {
namespace {

using Strings = std::vector<std::string>;

class TriggerBuiltins : public testsupport::CustomFunctionsFixture {};

// On VeskLI 6 cycles are still plain nops, while 7 switches to the timer, which is loaded with 7 -
// 6 = 1. A var on VeskQA goes to the timer from its own register with nothing subtracted. Pralo
// and the Dorvan devices write the count itself to address 105, even when it is 0. A negative
// count that is a parameter emits nothing and is not refused, unlike the plain constant -1 further
// down.
TEST_F(TriggerBuiltins, WaitCountsCyclesByGeneration) {
  const struct {
    AwgDeviceType type;
    EvalResultValue cycles;
    Strings expected;
  } cases[] = {
      {AwgDeviceType::VeskLI, constant(6), Strings(6, "nop")},
      {AwgDeviceType::VeskLI, constant(0), {}},
      // The timer counts what is left after the cost of the wait itself.
      {AwgDeviceType::VeskLI, constant(7),
       {"addi R1, R0, 0", "addiu R1, R1, 131072", "addi R2, R0, 1", "st R2, 26", "wtrig R1, R1"}},
      {AwgDeviceType::VeskQA, var(5), {"addi R1, R0, 0", "addiu R1, R1, 131072", "st R5, 26", "wtrig R1, R1"}},
      {AwgDeviceType::Pralo, constant(0), {"addi R1, R0, 0", "st R1, 105"}},
      {AwgDeviceType::DorvanQA, constant(1000), {"addi R1, R0, 1000", "st R1, 105"}},
      {AwgDeviceType::DorvanSG, var(5), {"st R5, 105"}},
      {AwgDeviceType::Pralo, parameter(constant(-1)), {}},
  };
  for (const auto& [type, cycles, expected] : cases) {
    use(type);
    const auto results = call("wait", {cycles});
    EXPECT_EQ(listing(results), expected);
    // Stops the test here if the size is wrong, since the next line indexes the vector.
    ASSERT_EQ(results->values.size(), 1U);
    EXPECT_EQ(results->values[0].type, VarType::void_);
  }
  // A boolean is accepted as a count: it draws a warning, but the code is that of wait(1).
  EvalResultValue logical = constant(1);
  logical.kind = ValueKind::boolean;
  use(AwgDeviceType::Pralo);
  EXPECT_EQ(listing(call("wait", {logical})), (Strings{"addi R1, R0, 1", "st R1, 105"}));
  EXPECT_EQ(warnings, Strings{"function 'wait' called with logical value instead of cycle count"});
  // The @0 is the position of the offending argument, counted from 0.
  EXPECT_EQ(failure("wait", {constant(-1)}), "wait expects a positive argument @0");
  EXPECT_EQ(failure("wait", {text("x")}), "function 'wait' expects a single const, cvar or var argument");
  EXPECT_EQ(failure("wait", {}), "function 'wait' expects a single const, cvar or var argument");
}

// The Vesk devices load a mask and a value and wait with wtrig, whereas most Pralo and Dorvan rows
// store R0 to an address that stands for the input. waitTrigger with two equal constants loads one
// register and uses it twice. For waitAnaTrigger index 2 gives mask 2, and the value is that mask
// for level 1 or 0 for level 0. For waitDigTrigger on VeskLI index 1 gives mask 4 and index 2
// gives 8, with R0 as the value for level 0; on Pralo and DorvanSG the index picks address 66 or
// 67.
TEST_F(TriggerBuiltins, WaitsForTriggerInputs) {
  const struct {
    AwgDeviceType type;
    const char* name;
    Arguments arguments;
    Strings expected;
  } cases[] = {
      {AwgDeviceType::VeskLI, "waitTrigger", {constant(3), constant(3)}, {"addi R1, R0, 3", "wtrig R1, R1"}},
      {AwgDeviceType::VeskLI, "waitTrigger", {constant(3), cvar(0)}, {"addi R1, R0, 3", "addi R2, R0, 0", "wtrig R1, R2"}},
      {AwgDeviceType::VeskQA, "waitAnaTrigger", {constant(2), constant(1)}, {"addi R1, R0, 2", "addi R2, R0, 2", "wtrig R1, R2"}},
      {AwgDeviceType::VeskLI, "waitAnaTrigger", {constant(1), constant(0)}, {"addi R1, R0, 1", "addi R2, R0, 0", "wtrig R1, R2"}},
      {AwgDeviceType::Pralo, "waitDigTrigger", {constant(1)}, {"st R0, 66"}},
      {AwgDeviceType::DorvanSG, "waitDigTrigger", {constant(2)}, {"st R0, 67"}},
      {AwgDeviceType::VeskLI, "waitDigTrigger", {constant(2), constant(1)}, {"addi R1, R0, 8", "wtrig R1, R1"}},
      {AwgDeviceType::VeskLI, "waitDigTrigger", {constant(1), constant(0)}, {"addi R1, R0, 4", "wtrig R1, R0"}},
      {AwgDeviceType::Pralo, "waitDIOTrigger", {}, {"st R0, 92"}},
      {AwgDeviceType::VeskLI, "waitDIOTrigger", {}, {"addi R1, R0, 0", "addiu R1, R1, 65536", "wtrig R1, R1"}},
      {AwgDeviceType::Pralo, "waitCorlinkTrigger", {}, {"st R0, 92"}},
      {AwgDeviceType::DorvanQA, "waitCorlinkTrigger", {}, {"st R0, 89"}},
      {AwgDeviceType::VeskQA, "waitCorlinkTrigger", {}, {"addi R1, R0, 0", "addiu R1, R1, 65536", "wtrig R1, R1"}},
      {AwgDeviceType::Pralo, "waitCntTrigger", {constant(1)}, {"<wtrig>"}},
      {AwgDeviceType::VeskQA, "waitQAResultTrigger", {}, {"addi R1, R0, 32", "wtrig R1, R1"}},
  };
  for (const auto& [type, name, arguments, expected] : cases) {
    use(type);
    // The name is added to the failure text because the rows share this one line.
    EXPECT_EQ(listing(call(name, arguments)), expected) << name;
  }
  use(AwgDeviceType::Pralo);
  const auto counter = call("waitCntTrigger", {constant(0)});
  // Two null nodes would compare equal on the next line, so the node has to be shown to exist
  // first.
  ASSERT_TRUE(counter->node);
  EXPECT_EQ(counter->node, counter->asmEntries.at(0).node);
}

// Reading takes the result register before the mask register, so after R1 was used by setTrigger
// the word lands in R2 and the mask 0x30 = 48 in R3. getTrigger leaves the masked bits as they
// are. getAnaTrigger goes on to reduce them to 0 or 1: brz skips the load of 1 when the AND gave
// 0, so R1 then keeps that 0.
TEST_F(TriggerBuiltins, TriggerWordsAreSetAndRead) {
  use(AwgDeviceType::DorvanSG);
  EXPECT_EQ(listing(call("setTrigger", {var(4)})), Strings{"st R4, 34"});
  EXPECT_EQ(listing(call("setTrigger", {constant(1)})), (Strings{"addi R1, R0, 1", "st R1, 34"}));
  const auto masked = call("getTrigger", {constant(0x30)});
  EXPECT_EQ(listing(masked), (Strings{"addi R3, R0, 48", "ld R2, 34", "andr R2, R3"}));
  EXPECT_EQ(masked->values.at(0).type, VarType::var);
  EXPECT_EQ(masked->values.at(0).reg, 2);
  use(AwgDeviceType::VeskQA);
  const auto analog = call("getAnaTrigger", {constant(2)});
  EXPECT_EQ(listing(analog), (Strings{"addi R2, R0, 2", "ld R1, 34", "andr R1, R2", "brz R1, atzero0", "addi R1, R0, 1",
                                      "atzero0:"}));
  EXPECT_EQ(analog->values.at(0).reg, 1);
  use(AwgDeviceType::Pralo);
  // Digital input 2 is bit 3 of the trigger word, hence the mask 8.
  EXPECT_EQ(listing(call("getDigTrigger", {constant(2)}))[0], "addi R2, R0, 8");
}

TEST_F(TriggerBuiltins, RefuseWhatTheyCannotWaitFor) {
  // A row holds the device, the built-in, its arguments and the text of the refusal. The number of
  // arguments waitDigTrigger takes depends on the device: VeskLI refuses one constant and Pralo
  // refuses two. Analog and digital inputs count from 1, while the counters of waitCntTrigger
  // count from 0, so 2 is already out of range there.
  const testsupport::DeviceRefusal cases[] = {
      {AwgDeviceType::VeskLI, "waitTrigger", {constant(3)}, "function 'waitTrigger' expects (const, const) as arguments"},
      {AwgDeviceType::VeskLI, "waitTrigger", {constant(3), var(1)}, "function 'waitTrigger' expects (const, const) as arguments"},
      {AwgDeviceType::Pralo, "waitAnaTrigger", {constant(1), constant(1)}, "function 'waitAnaTrigger' not supported on Pralo devices"},
      {AwgDeviceType::VeskLI, "waitAnaTrigger", {constant(3), constant(1)}, "'waitAnaTrigger' index must be 1 or 2"},
      {AwgDeviceType::VeskLI, "waitDigTrigger", {constant(1)}, "function 'waitDigTrigger' expects (const, const) as arguments"},
      {AwgDeviceType::VeskLI, "waitDigTrigger", {constant(3), constant(1)}, "'waitDigTrigger' index must be 1 or 2"},
      {AwgDeviceType::Pralo, "waitDigTrigger", {constant(1), constant(1)}, "function 'waitDigTrigger' expects (const) as argument"},
      {AwgDeviceType::Pralo, "waitDigTrigger", {var(1)}, "function 'waitDigTrigger' expects (const, const) as arguments"},
      {AwgDeviceType::Pralo, "waitDigTrigger", {constant(3)}, "'waitDigTrigger' index must be either 1 or 2"},
      {AwgDeviceType::Pralo, "waitDIOTrigger", {constant(1)}, "function 'waitDIOTrigger' expects no arguments"},
      {AwgDeviceType::VeskLI, "waitCorlinkTrigger", {}, "function 'waitCorlinkTrigger' not supported on VeskLI devices"},
      {AwgDeviceType::Pralo, "waitCntTrigger", {constant(-1)}, "'waitCntTrigger' index must be either 0 or 1"},
      {AwgDeviceType::Pralo, "waitCntTrigger", {constant(2)}, "'waitCntTrigger' index must be either 0 or 1"},
      {AwgDeviceType::Pralo, "waitCntTrigger", {var(1)}, "function 'waitCntTrigger' expects (const, const) as arguments"},
      {AwgDeviceType::Pralo, "waitCntTrigger", {}, "function 'waitCntTrigger' expects a single const, cvar or var argument"},
      {AwgDeviceType::DorvanSG, "waitCntTrigger", {constant(0)}, "function 'waitCntTrigger' not supported on DorvanSG devices"},
      {AwgDeviceType::Pralo, "waitQAResultTrigger", {}, "function 'waitQAResultTrigger' not supported on Pralo devices"},
      {AwgDeviceType::Pralo, "setTrigger", {text("x")}, "setTrigger expects a single const or var argument"},
      {AwgDeviceType::Pralo, "setTrigger", {}, "setTrigger expects a single const or var argument"},
      {AwgDeviceType::Pralo, "getTrigger", {var(1)}, "function 'getTrigger' expects (const) as argument"},
      {AwgDeviceType::VeskLI, "getAnaTrigger", {constant(0)}, "'getAnaTrigger' index must be 1 or 2"},
      {AwgDeviceType::VeskLI, "getDigTrigger", {constant(3)}, "'getDigTrigger' index must be 1 or 2"},
      // Pralo's trigger word has no bit for inputs 3 to 8: such a read could only give 0.
      {AwgDeviceType::Pralo, "getDigTrigger", {constant(3)}, "'getDigTrigger' index must be 1 or 2"},
      {AwgDeviceType::Pralo, "getDigTrigger", {constant(8)}, "'getDigTrigger' index must be 1 or 2"},
  };
  expectRefusals(cases);
}

// The first built-in that needs an external trigger fixes the mode, and repeating the same kind is
// allowed. getFeedback takes part too: with the argument 1024 it counts as Corlink. Both orders
// are tried, each after its own use(), because a mode once claimed would otherwise carry over.
TEST_F(TriggerBuiltins, DioAndCorlinkTriggeringExcludeEachOther) {
  use(AwgDeviceType::Pralo);
  call("waitDIOTrigger", {});
  call("waitDIOTrigger", {});
  EXPECT_EQ(functions->externalTriggerMode, ExternalTriggerMode::dio);
  const char* const mixed = "DIO and Corlink external triggering can't be mixed in the same program";
  EXPECT_EQ(failure("getFeedback", {constant(1024)}), mixed);
  EXPECT_EQ(failure("waitCorlinkTrigger", {}), mixed);
  use(AwgDeviceType::Pralo);
  call("getFeedback", {constant(1024)});
  EXPECT_EQ(failure("waitDIOTrigger", {}), mixed);
  // The device check comes before the claim.
  use(AwgDeviceType::VeskLI);
  // Any refusal will do here; what matters is that the refused call leaves the mode at none.
  EXPECT_NE(failure("waitCorlinkTrigger", {}), "<no exception>");
  EXPECT_EQ(functions->externalTriggerMode, ExternalTriggerMode::none);
}

}  // namespace
}  // namespace vorlix::compiler
