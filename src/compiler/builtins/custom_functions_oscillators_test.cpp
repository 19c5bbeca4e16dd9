/*
 * Checks the oscillator, sine phase and wait built-ins by comparing the instructions they emit,
 * the nodes they record and the messages they throw. A test picks a device with use(), runs a
 * built-in by name through call() and compares the listing line by line. Register numbers go on
 * counting from one call to the next and start again at R1 after use(), so adding or moving a call
 * changes the registers expected after it. The recorded nodes also start afresh with use().
 * Refusals are gathered in tables of device, built-in, arguments and message.
 */
#include <gtest/gtest.h>

#include "compiler/builtins/custom_functions.h"
#include "compiler/testsupport/custom_functions_fixture.h"

namespace vorlix::compiler {
namespace {

using Strings = std::vector<std::string>;
using Words = std::vector<uint32_t>;

class OscillatorBuiltins : public testsupport::CustomFunctionsFixture {};

TEST_F(OscillatorBuiltins, SetOscFreqStoresTheFrequencyWordAndRecordsTheNode) {
  use(AwgDeviceType::DorvanSG, [](AWGCompilerConfig& c) { c.awgIndex = 1; });
  // 100 MHz at 2 GHz is 0xCCCCCCCCCCC.
  const auto results = call("setOscFreq", {constant(0), constant(100e6)});
  // The first two lines clear the sweep step. The low word 0xCCCCCCCC does not fit one addi, so it
  // is built from its low 12 bits, 3276, and its upper 20 bits, 838860. The high word 0xCCC fits
  // and takes a single instruction.
  EXPECT_EQ(listing(results),
            (Strings{"addi R1, R0, 0", "st R1, 141", "addi R2, R0, 3276", "addiu R2, R2, 838860", "st R2, 142",
                     "addi R2, R0, 3276", "st R2, 143", "addi R3, R0, 0", "st R3, 140", "addi R4, R0, 10",
                     "st R4, 105"}));
  ASSERT_EQ(results->values.size(), 1U);
  EXPECT_EQ(results->values[0].type, VarType::void_);
  // A recorded node is a pair of address and word count; a frequency takes two words. The 0x80 is
  // the distance from channel 0 to channel 1.
  EXPECT_EQ(functions->writtenNodes, (Words{0x91400 + 0x80, 2}));
  // A negative frequency gives a negative word; the index is truncated.
  EXPECT_EQ(listing(call("setOscFreq", {cvar(0.9), constant(-1)}))[2], "addi R6, R0, -140737");
  // Index 7 is the last of eight oscillators on DorvanSG. failure() gives this text when the call
  // does not throw.
  EXPECT_EQ(failure("setOscFreq", {constant(7), constant(1)}), "<no exception>");
  use(AwgDeviceType::DorvanQA);
  call("setOscFreq", {constant(0), constant(1e6)});
  EXPECT_EQ(functions->writtenNodes, (Words{0x83600, 2}));
}

TEST_F(OscillatorBuiltins, OscillatorArgumentsAreChecked) {
  // Messages ending in @0 come from CustomFunctionsValueException, whose second argument is 0; the
  // others come from the plain exception. The first row shows that DorvanQA has a single
  // oscillator, since index 1 is already out of range. The row with 1e9 twice pins the sweep limit
  // as inclusive, and -0.5 shows that the index is tested before it is truncated.
  const testsupport::DeviceRefusal cases[] = {
      {AwgDeviceType::DorvanQA, "setOscFreq", {constant(1), constant(1)}, "invalid value for argument 0 of function setOscFreq @0"},
      {AwgDeviceType::DorvanSG, "setOscFreq", {constant(8), constant(1)}, "invalid value for argument 0 of function setOscFreq @0"},
      {AwgDeviceType::DorvanSG, "setOscFreq", {constant(-0.5), constant(1)}, "invalid value for argument 0 of function setOscFreq @0"},
      {AwgDeviceType::DorvanSG, "setOscFreq", {constant(0)}, "function 'setOscFreq' expects 2 arguments, 1 arguments given"},
      {AwgDeviceType::DorvanSG, "setOscFreq", {constant(0), var(3)}, "function 'setOscFreq' expects (const, const) as arguments"},
      {AwgDeviceType::Pralo, "setOscFreq", {constant(0), constant(1)}, "function 'setOscFreq' not supported on Pralo devices"},
      {AwgDeviceType::DorvanSG, "configFreqSweep", {constant(0), constant(2e9), constant(1)}, "invalid value for argument 1 of function configFreqSweep @0"},
      {AwgDeviceType::DorvanSG, "configFreqSweep", {constant(0), constant(1), constant(-2e9)}, "invalid value for argument 2 of function configFreqSweep @0"},
      {AwgDeviceType::DorvanSG, "configFreqSweep", {constant(0), var(1), constant(1)}, "function 'configFreqSweep' expects (const, const, const) as arguments"},
      {AwgDeviceType::DorvanSG, "configFreqSweep", {constant(0), constant(1)}, "function 'configFreqSweep' expects 3 arguments, 2 arguments given"},
      {AwgDeviceType::DorvanSG, "configFreqSweep", {constant(0), constant(1e9), constant(1e9)}, "<no exception>"},
      {AwgDeviceType::DorvanSG, "setSweepStep", {constant(0), constant(-1)}, "invalid value for argument 1 of function setSweepStep @0"},
      {AwgDeviceType::DorvanSG, "setSweepStep", {var(2), constant(1)}, "function 'setSweepStep' expects (const, var) as arguments"},
      {AwgDeviceType::DorvanSG, "setSweepStep", {constant(0), text("x")}, "function 'setSweepStep' expects (const, var) as arguments"},
      {AwgDeviceType::DorvanSG, "setSweepStep", {constant(0), wave("w")}, "function 'setSweepStep' expects (const, var) as arguments"},
  };
  expectRefusals(cases);
}

TEST_F(OscillatorBuiltins, ConfigFreqSweepRecordsOnlyOnSignalGenerators) {
  use(AwgDeviceType::DorvanQA);
  // Zero frequencies still produce both halves of both words, so the sequence of stores does not
  // depend on the values. Address 141 is absent because the sweep step is left to setSweepStep.
  EXPECT_EQ(listing(call("configFreqSweep", {constant(0), constant(0), constant(0)})),
            (Strings{"addi R1, R0, 0", "st R1, 142", "addi R1, R0, 0", "st R1, 143", "addi R2, R0, 0", "st R2, 144",
                     "addi R2, R0, 0", "st R2, 145", "addi R3, R0, 0", "st R3, 140", "addi R4, R0, 10", "st R4, 105"}));
  EXPECT_TRUE(functions->writtenNodes.empty());
  use(AwgDeviceType::DorvanQC);
  call("configFreqSweep", {constant(2), constant(0), constant(0)});
  // Oscillator 2 of channel 0 lies 0x20 above the channel's first oscillator at 0x91400.
  EXPECT_EQ(functions->writtenNodes, (Words{0x91420, 2}));
}

TEST_F(OscillatorBuiltins, SetSweepStepReturnsTheIndexRegister) {
  use(AwgDeviceType::DorvanSG);
  const auto results = call("setSweepStep", {constant(3), var(9)});
  // The variable's register R9 is stored as it is, with no load before it. The first new register,
  // R1, holds the oscillator index.
  EXPECT_EQ(listing(results), (Strings{"st R9, 141", "addi R1, R0, 3", "st R1, 140", "addi R2, R0, 10", "st R2, 105"}));
  ASSERT_EQ(results->values.size(), 2U);
  // values[0] is the void entry; the index register comes second.
  EXPECT_EQ(results->values[1].type, VarType::var);
  EXPECT_EQ(results->values[1].reg, 1);
  EXPECT_EQ(listing(call("setSweepStep", {constant(0), constant(5)}))[0], "addi R3, R0, 5");
}

TEST_F(OscillatorBuiltins, SinePhasesGoToTheGeneratorsRegister) {
  use(AwgDeviceType::Pralo, [](AWGCompilerConfig& c) { c.awgIndex = 1; });
  // The addiu part counts in units of 4096, so 512 stands for 0x200000, the word for 90 degrees.
  // Sine 1 moves the store from 112 to 113.
  EXPECT_EQ(listing(call("setSinePhase", {constant(1), constant(90)})),
            (Strings{"addi R1, R0, 0", "addiu R1, R1, 512", "st R1, 113"}));
  EXPECT_EQ(functions->writtenNodes, (Words{0x15d4, 1}));  // sines/3/phaseshift
  // -90 degrees is the negated word 0xFFE00000, whose upper 20 bits are 1048064. The increment
  // base is 114 and sine 0 adds nothing to it.
  EXPECT_EQ(listing(call("incrementSinePhase", {constant(0), constant(-90)})),
            (Strings{"addi R2, R0, 0", "addiu R2, R2, 1048064", "st R2, 114"}));
  // The same message about two const arguments covers a wrong count on both device families, so it
  // also appears on DorvanSG, where one argument is expected.
  const testsupport::DeviceRefusal cases[] = {
      {AwgDeviceType::Pralo, "setSinePhase", {constant(2), constant(0)}, "setSinePhase expects a sine generator index of 0 or 1"},
      {AwgDeviceType::Pralo, "setSinePhase", {constant(0)}, "setSinePhase expects two const arguments"},
      {AwgDeviceType::Pralo, "incrementSinePhase", {constant(0), var(1)}, "function 'incrementSinePhase' expects (const) as argument"},
      {AwgDeviceType::DorvanSG, "setSinePhase", {constant(0), constant(45)}, "setSinePhase expects two const arguments"},
      {AwgDeviceType::DorvanSG, "setSinePhase", {var(1)}, "function 'setSinePhase' expects (const) as argument"},
      {AwgDeviceType::VeskLI, "setSinePhase", {constant(45)}, "function 'setSinePhase' not supported on VeskLI devices"},
  };
  expectRefusals(cases);
  use(AwgDeviceType::DorvanSG, [](AWGCompilerConfig& c) { c.awgIndex = 2; });
  // On DorvanSG the AWG index goes into the node path and not into the register, so AWG 2 still
  // stores to 112. 45 degrees is half the word of 90, hence 256.
  EXPECT_EQ(listing(call("setSinePhase", {constant(45)})), (Strings{"addi R1, R0, 0", "addiu R1, R1, 256", "st R1, 112"}));
  EXPECT_EQ(functions->writtenNodes, (Words{0x9001c + 0x80, 1}));
}

TEST_F(OscillatorBuiltins, ResetOscPhaseOnPraloWritesThePhaseResetNode) {
  use(AwgDeviceType::Pralo, [](AWGCompilerConfig& c) { c.awgIndex = 2; });
  // Without MF, AWG 2 owns the single bit 2, so the default mask is 4. The last two instructions
  // are the Pralo wait of 5 cycles.
  EXPECT_EQ(listing(call("resetOscPhase", {})),
            (Strings{"addi R1, R0, 4", "st R1, 23", "addi R1, R0, 136", "st R1, 22", "addi R2, R0, 5", "st R2, 105"}));
  EXPECT_EQ(functions->writtenNodes, (Words{56492, 1}));
  // Bit 1 belongs to AWG 1, so AWG 2 may not reset it.
  EXPECT_EQ(failure("resetOscPhase", {constant(2)}), "invalid resetOscPhase argument");
  EXPECT_EQ(failure("resetOscPhase", {constant(1), constant(1)}), "resetOscPhase expects a single const argument");
  EXPECT_EQ(failure("resetOscPhase", {var(1)}), "function 'resetOscPhase' expects (const) as argument");
  // With the multi-frequency option AWG 2 owns bits 8 to 11.
  use(AwgDeviceType::Pralo, [](AWGCompilerConfig& c) {
    c.awgIndex = 2;
    c.deviceOptions = {"MF"};
  });
  // An empty mask, one bit, the full field and a part of it all lie within bits 8 to 11.
  for (const uint32_t mask : {0U, 0x100U, 0xF00U, 0xA00U}) {
    EXPECT_TRUE(functions->isOscMaskAllowed(mask)) << mask;
  }
  // 0x80 falls in the field of AWG 1 and 0x1000 in that of AWG 3. 0x1F00 covers the own field but
  // spills into the next, and 0x10000 exceeds the 16 oscillator bits.
  for (const uint32_t mask : {0x80U, 0x1000U, 0x1F00U, 0x10000U}) {
    EXPECT_FALSE(functions->isOscMaskAllowed(mask)) << mask;
  }
  // The default mask follows the option too: 3840 is 0xF00.
  EXPECT_EQ(listing(call("resetOscPhase", {}))[0], "addi R1, R0, 3840");
  // Four cores share every oscillator; two own a pair of fields.
  use(AwgDeviceType::Pralo, [](AWGCompilerConfig& c) { c.groupedCores = 4; });
  EXPECT_TRUE(functions->isOscMaskAllowed(0xF));
  // Without MF there are four oscillator bits, so bit 4 is out of range even for a group of four
  // cores.
  EXPECT_FALSE(functions->isOscMaskAllowed(0x10));
  use(AwgDeviceType::Pralo, [](AWGCompilerConfig& c) {
    c.groupedCores = 2;
    c.awgIndex = 1;
  });
  // Each pair has two bits: the second pair owns 0xC, and 0x3 belongs to the first.
  EXPECT_TRUE(functions->isOscMaskAllowed(0xC));
  EXPECT_FALSE(functions->isOscMaskAllowed(0x3));
}

// The expected lists show the differences between devices: a wait of 3 cycles on DorvanSG and
// DorvanQC, none on the QA devices, and a second store of zero on VeskQA alone.
TEST_F(OscillatorBuiltins, ResetOscPhaseOnTheOtherDevices) {
  const struct {
    AwgDeviceType type;
    Arguments arguments;
    Strings expected;
  } cases[] = {
      {AwgDeviceType::DorvanSG, {}, {"addi R1, R0, 255", "st R1, 120", "addi R2, R0, 3", "st R2, 105"}},
      {AwgDeviceType::DorvanQC, {constant(5)}, {"addi R1, R0, 5", "st R1, 120", "addi R2, R0, 3", "st R2, 105"}},
      {AwgDeviceType::VeskQA, {}, {"addi R1, R0, 1", "st R1, 95", "st R0, 95"}},
      {AwgDeviceType::DorvanQA, {}, {"addi R1, R0, 1", "st R1, 122"}},
  };
  for (const auto& [type, arguments, expected] : cases) {
    use(type);
    const auto results = call("resetOscPhase", arguments);
    EXPECT_EQ(listing(results), expected);
    // These variants return no value at all, not even a void one.
    EXPECT_TRUE(results->values.empty());
  }
  // 256 is the first mask beyond eight oscillators. The VeskLI row passes a string to show that
  // the device is checked before the arguments.
  const struct {
    AwgDeviceType type;
    Arguments arguments;
    const char* expected;
  } failures[] = {
      {AwgDeviceType::DorvanSG, {constant(256)}, "invalid resetOscPhase argument"},
      {AwgDeviceType::DorvanSG, {constant(1), constant(2)}, "resetOscPhase expects a single const argument"},
      {AwgDeviceType::VeskQA, {constant(1)}, "function 'resetOscPhase' expects no arguments"},
      {AwgDeviceType::DorvanQA, {constant(1)}, "function 'resetOscPhase' expects no arguments"},
      {AwgDeviceType::VeskLI, {text("x")}, "function 'resetOscPhase' not supported on VeskLI devices"},
  };
  for (const auto& [type, arguments, expected] : failures) {
    use(type);
    EXPECT_EQ(failure("resetOscPhase", arguments), expected);
  }
}

// The waits have their own fixture name, so they can be run apart from the oscillator tests.
class DemodulatorWaits : public testsupport::CustomFunctionsFixture {};

TEST_F(DemodulatorWaits, WaitForTheirTriggerBits) {
  // No use() comes before this call, so it relies on the fixture starting on VeskLI, the device
  // the demodulator waits require. Demodulator 3 has trigger bit 64, and R1 is both mask and
  // value.
  EXPECT_EQ(listing(call("waitDemodOscPhase", {constant(3)})), (Strings{"addi R1, R0, 64", "wtrig R1, R1"}));
  // 2.7 is cut to demodulator 2, whose bit is 32. The second argument changes the warnings but not
  // the instructions.
  EXPECT_EQ(listing(call("waitDemodOscPhase", {constant(2.7), constant(1)})), (Strings{"addi R2, R0, 32", "wtrig R2, R2"}));
  EXPECT_EQ(warnings, Strings{"second argument to waitDemodOscPhase is deprecated and will be ignored"});
  // Warnings add up over calls, so they are cleared before the next comparison.
  warnings.clear();
  // The deprecated name leads to the same instructions and adds a warning of its own.
  EXPECT_EQ(listing(call("waitOscPhaseOfDemod", {constant(3)})), (Strings{"addi R3, R0, 64", "wtrig R3, R3"}));
  EXPECT_EQ(warnings, Strings{"function 'waitOscPhaseOfDemod' is deprecated, please use 'waitDemodOscPhase'"});
  // R4 is the mask, R5 the value for the set trigger and R6 the zero for the cleared one.
  EXPECT_EQ(listing(call("waitDemodSample", {constant(1)})),
            (Strings{"addi R4, R0, 8192", "addi R5, R0, 8192", "addi R6, R0, 0", "wtrig R4, R5", "wtrig R4, R6"}));
  use(AwgDeviceType::Pralo);
  EXPECT_EQ(listing(call("waitSineOscPhase", {constant(2)})), Strings{"st R0, 69"});
  use(AwgDeviceType::DorvanSG);
  // DorvanSG takes no argument and uses the first trigger index, one below the address stored for
  // generator 2 on Pralo.
  EXPECT_EQ(listing(call("waitSineOscPhase", {})), Strings{"st R0, 68"});
}

TEST_F(DemodulatorWaits, RefuseOtherIndicesUnlessTheyAreParameters) {
  // The indices just outside the ranges, 0 and 9 for demodulators and 3 for sine generators, are
  // refused as constants. The row with the deprecated name expects the message to carry the
  // current one.
  const testsupport::DeviceRefusal cases[] = {
      {AwgDeviceType::VeskLI, "waitDemodOscPhase", {constant(9)}, "'waitDemodOscPhase' index must be between 1 and 8 @0"},
      {AwgDeviceType::VeskLI, "waitOscPhaseOfDemod", {constant(0)}, "'waitDemodOscPhase' index must be between 1 and 8 @0"},
      {AwgDeviceType::VeskLI, "waitDemodOscPhase", {constant(1), constant(1), constant(1)}, "function 'waitDemodOscPhase' expects (const) as argument"},
      {AwgDeviceType::VeskLI, "waitDemodOscPhase", {var(1)}, "function 'waitDemodOscPhase' expects (const) as argument"},
      {AwgDeviceType::VeskLI, "waitDemodSample", {constant(9)}, "'waitDemodSample' index must be between 1 and 8 @0"},
      {AwgDeviceType::Pralo, "waitDemodSample", {constant(1)}, "function 'waitDemodSample' not supported on Pralo devices"},
      {AwgDeviceType::Pralo, "waitSineOscPhase", {constant(3)}, "'waitSineOscPhase' index must be 1 or 2 @0"},
      {AwgDeviceType::Pralo, "waitSineOscPhase", {}, "function 'waitSineOscPhase' expects (const) as argument"},
      {AwgDeviceType::DorvanSG, "waitSineOscPhase", {constant(1)}, "function 'waitSineOscPhase' expects no arguments"},
      {AwgDeviceType::VeskLI, "waitSineOscPhase", {}, "function 'waitSineOscPhase' not supported on VeskLI devices"},
  };
  expectRefusals(cases);
  use(AwgDeviceType::Pralo, [](AWGCompilerConfig& c) { c.groupedCores = 2; });
  EXPECT_EQ(failure("waitSineOscPhase", {constant(1)}), "waitSineOscPhase is not supported in 2x4 channel grouping mode");
  // The grouped configuration has to be replaced first, or the grouping error would come before
  // the parameter is looked at.
  use(AwgDeviceType::Pralo);
  // parameter() marks the constant as a function parameter. The same index that throws as a plain
  // constant in the table then gives an empty instruction list.
  EXPECT_TRUE(call("waitSineOscPhase", {parameter(constant(3))})->asmEntries.empty());
  use(AwgDeviceType::VeskLI);
  EXPECT_TRUE(call("waitDemodOscPhase", {parameter(constant(0))})->asmEntries.empty());
  EXPECT_TRUE(call("waitDemodSample", {parameter(constant(9))})->asmEntries.empty());
}

}  // namespace
}  // namespace vorlix::compiler
