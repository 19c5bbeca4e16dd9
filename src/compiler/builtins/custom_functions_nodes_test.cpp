/*
 * Pins down the exact instructions, warnings and records that setInt and setDouble produce, and
 * the arithmetic of the phase and frequency words. The node tests run a built-in through the
 * fixture and compare its listing with literal lines, in which a word wider than an immediate
 * appears as addi for the low 12 bits and addiu for the upper 20. Calling use starts afresh with
 * register numbers and warnings, whereas calls after the same use continue the numbering and share
 * the record of written nodes.
 */
#include <gtest/gtest.h>

#include "compiler/builtins/custom_functions.h"
#include "compiler/testsupport/custom_functions_fixture.h"

namespace vorlix::compiler {
namespace {

using Strings = std::vector<std::string>;
using Words = std::vector<uint32_t>;

class NodeWrites : public testsupport::CustomFunctionsFixture {};

TEST_F(NodeWrites, DirectNodesAreWrittenByTheSequencerAndRecordedOnce) {
  use(AwgDeviceType::Pralo);
  // 1 MHz at 2.4 GHz is the word 0x1B4E81B4E8; 90 degrees 0x200000.
  EXPECT_EQ(listing(call("setDouble", {text("oscs/1/freq"), constant(1e6)})),
            (Strings{"addi R1, R0, 1256", "addiu R1, R1, 321563", "st R1, 23", "addi R1, R0, 27", "st R1, 25",
                     "addi R1, R0, 8", "st R1, 24"}));
  // The node's kind selects the phase encoding although setInt is called. 512 shifted left by 12
  // is 0x200000, and the one-word node is named through 22.
  EXPECT_EQ(listing(call("setInt", {text("sines/0/phaseshift"), constant(90)})),
            (Strings{"addi R2, R0, 0", "addiu R2, R2, 512", "st R2, 23", "addi R2, R0, 160", "st R2, 22"}));
  // The record holds pairs of address and word count, in the order of the first writes.
  EXPECT_EQ(functions->writtenNodes, (Words{5144, 2, 5396, 1}));
  // Writing the same nodes again with other values must leave the record as it was.
  call("setInt", {text("sines/0/phaseshift"), constant(45)});
  call("setDouble", {text("oscs/1/freq"), constant(2e6)});
  EXPECT_EQ(functions->writtenNodes, (Words{5144, 2, 5396, 1}));
  EXPECT_TRUE(warnings.empty());
  // A direct write in a group of cores is not followed by a sync.
  use(AwgDeviceType::Pralo, [](AWGCompilerConfig& c) { c.groupedCores = 2; });
  // The var is stored straight from R9, so R1 serves only for the target address.
  EXPECT_EQ(listing(call("setInt", {text("oscs/phasereset"), var(9)})), (Strings{"st R9, 23", "addi R1, R0, 136", "st R1, 22"}));
}

TEST_F(NodeWrites, RequestNodesAskTheFirmwareWithATrap) {
  // The words are the command 1, the address 5380, the value and the default extra value: 260096
  // shifted left by 12 is 0x3F800000, the single 1.0.
  EXPECT_EQ(listing(call("setInt", {text("demods/0/order"), constant(1)})),
            (Strings{"addi R1, R0, 1", "st R1, 16", "addi R1, R0, 5380", "st R1, 17", "addi R1, R0, 1", "st R1, 18",
                     "addi R1, R0, 0", "addiu R1, R1, 260096", "st R1, 20", "trap"}));
  EXPECT_EQ(functions->writtenNodes, (Words{0x1504, 1}));
  // Pralo reads and writes back user register 0 before the trap, and a group of
  // cores synchronises after it.
  use(AwgDeviceType::Pralo, [](AWGCompilerConfig& c) { c.groupedCores = 2; });
  // The register for the read and write-back is R2, distinct from the scratch register R1. The
  // final store to 110 is the sync.
  EXPECT_EQ(listing(call("setInt", {text("sigouts/0/on"), var(7)})),
            (Strings{"addi R1, R0, 1", "st R1, 16", "addi R1, R0, 6912", "st R1, 17", "st R7, 18", "addi R1, R0, 0",
                     "addiu R1, R1, 260096", "st R1, 20", "ld R2, 0", "st R2, 0", "trap", "st R0, 110"}));
}

// The value words of each kind, as the lines after the command and the address.
TEST_F(NodeWrites, ValuesBecomeTheWordsOfTheirKind) {
  // The cases pair each kind with constants and vars. Fractions are cut with a warning where the
  // node wants an integer, so 2.5 sends 2. A negative count fills both words, -2 and -1, and 2^32
  // is the smallest positive value whose high word is not zero.
  const struct {
    const char* name;
    Arguments arguments;
    Strings expected;  // from the command word up to the extra value
    Strings warnings;
  } cases[] = {
      {"setInt", {text("demods/0/order"), constant(2.5)}, {"addi R1, R0, 1", "st R1, 16", "addi R1, R0, 2", "st R1, 18"},
       {"node 'demods/0/order' requires an integer value, therefore the double precision is lost"}},
      {"setDouble", {text("demods/0/rate"), constant(0.5)},
       {"addi R1, R0, 3", "st R1, 16", "addi R1, R0, 0", "addiu R1, R1, 258048", "st R1, 18"}, {}},
      {"setDouble", {text("demods/0/rate"), var(4)}, {"addi R1, R0, 12", "st R1, 16", "st R4, 18"}, {}},
      {"setDouble", {text("pids/0/center"), constant(-2.0)},
       {"addi R1, R0, 4", "st R1, 16", "addi R1, R0, 0", "st R1, 18", "addi R1, R0, 0", "addiu R1, R1, 786432",
        "st R1, 19"},
       {}},
      {"setDouble", {text("pids/0/center"), var(4)}, {"addi R1, R0, 13", "st R1, 16", "st R4, 18"}, {}},
      {"setInt", {text("outputpwas/0/samplecount"), constant(-2)},
       {"addi R1, R0, 2", "st R1, 16", "addi R1, R0, -2", "st R1, 18", "addi R1, R0, -1", "st R1, 19"}, {}},
      {"setInt", {text("outputpwas/0/samplecount"), constant(4294967296.0)},
       {"addi R1, R0, 2", "st R1, 16", "addi R1, R0, 0", "st R1, 18", "addi R1, R0, 1", "st R1, 19"}, {}},
      {"setInt", {text("outputpwas/0/samplecount"), constant(1.5)},
       {"addi R1, R0, 2", "st R1, 16", "addi R1, R0, 1", "st R1, 18", "addi R1, R0, 0", "st R1, 19"},
       {"node 'outputpwas/0/samplecount' requires an long value, therefore the double precision is lost"}},
      {"setInt", {text("outputpwas/0/samplecount"), var(4)},
       {"addi R1, R0, 2", "st R1, 16", "st R4, 18", "st R0, 19"}, {}},
  };
  for (const auto& c : cases) {
    // Selecting the device for every case resets the register numbers to R1 and clears the
    // warnings of the case before.
    use(AwgDeviceType::VeskLI);
    Strings lines = listing(call(c.name, c.arguments));
    // Keeps the erase and the resize below within the list.
    ASSERT_GE(lines.size(), 7U) << c.arguments[0].value.toString();
    // Drop the address and the extra value, which do not change here.
    lines.erase(lines.begin() + 2, lines.begin() + 4);
    // The last four lines are the two loading steps and the store of the extra value, and the
    // trap.
    lines.resize(lines.size() - 4);
    EXPECT_EQ(lines, c.expected) << c.arguments[0].value.toString();
    EXPECT_EQ(warnings, c.warnings);
  }
  // The extra value is sent in single precision and should be whole.
  use(AwgDeviceType::VeskLI);
  // The value 1 is whole, so the warning expected below can come only from the extra value 2.5.
  // Its bits are 0x40200000, and 262656 is 0x40200.
  const Strings lines = listing(call("setDouble", {text("demods/0/rate"), constant(1), cvar(2.5)}));
  EXPECT_EQ(Strings(lines.end() - 4, lines.end()), (Strings{"addi R1, R0, 0", "addiu R1, R1, 262656", "st R1, 20", "trap"}));
  EXPECT_EQ(warnings, Strings{"node 'demods/0/rate' requires an integer value, therefore the double precision is lost"});
}

TEST_F(NodeWrites, FrequencyAndPhaseRequestsTakeNoExtraValue) {
  use(AwgDeviceType::DorvanSG);
  // The device is checked before the path, so the refusal names the device and not the node.
  EXPECT_EQ(failure("setDouble", {text("sgchannels/0/oscs/0/freq"), constant(1)}),
            "function 'setDouble' not supported on DorvanSG devices");
  use(AwgDeviceType::VeskQA);
  // VeskQA's oscillator is direct; its frequency of 0 is two zero words.
  EXPECT_EQ(listing(call("setDouble", {text("oscs/0/freq"), constant(0)})),
            (Strings{"addi R1, R0, 0", "st R1, 23", "addi R1, R0, 0", "st R1, 25", "addi R1, R0, 0", "st R1, 24"}));
}

TEST_F(NodeWrites, RefusalsEmitAndRecordNothing) {
  use(AwgDeviceType::Pralo);
  // The cases also fix the order of the checks. The upper-case path fails in the lookup, before
  // the option is considered, while the lower-case one exists and fails for want of the option.
  // "/oscs/0/freq" has no core number and is looked up with its slash. 99999999999 has the form of
  // a core number but exceeds 32 bits.
  const struct {
    const char* name;
    Arguments arguments;
    const char* expected;
  } cases[] = {
      {"setInt", {text("sigouts/9/on"), constant(1)}, "node 'sigouts/9/on' doesn't exist @0"},
      {"setInt", {text("/oscs/0/freq"), constant(1)}, "node '/oscs/0/freq' doesn't exist @0"},
      {"setInt", {text("SINES/3/OSCSELECT"), constant(1)}, "node 'SINES/3/OSCSELECT' doesn't exist @0"},
      {"setInt", {text("sines/3/oscselect"), constant(1)}, "node 'sines/3/oscselect' requires MF option installed @0"},
      {"setInt", {text("/99999999999/oscs/0/freq"), constant(1)}, "stoul argument out of range"},
      {"setDouble", {text("oscs/0/freq"), var(3)}, "frequency node 'oscs/0/freq' can only be set using a const or cvar"},
      {"setInt", {text("sines/0/phaseshift"), var(3)}, "phase node 'sines/0/phaseshift' can only be set using a const or cvar"},
      {"setInt", {text("sigouts/0/on"), constant(1), constant(1)}, "setInt expects 2 arguments"},
      {"setInt", {constant(1), constant(1)}, "setInt expects a string as first argument, const given"},
      {"setInt", {text("sigouts/0/on"), text("x")}, "setInt expects a var or const as second argument, string given"},
      {"setDouble", {text("sigouts/0/range")}, "setDouble expects 2 or 3 arguments"},
      {"setDouble", {constant(1), constant(1)}, "setDouble expects a string as first argument, const given"},
      {"setDouble", {text("sigouts/0/range"), wave("w")}, "setDouble expects a var or const as second argument, wave given"},
      {"setDouble", {text("sigouts/0/range"), constant(1), var(2)}, "setDouble expects a const as third argument, var given"},
  };
  for (const auto& [name, arguments, expected] : cases) {
    EXPECT_EQ(failure(name, arguments), expected);
  }
  // All the cases run on the same object, so one record left by any of them would show here.
  EXPECT_TRUE(functions->writtenNodes.empty());
  // Asking for an option that is not installed must not record its name either.
  EXPECT_TRUE(functions->recordedNames.empty());
  use(AwgDeviceType::DorvanQA);
  EXPECT_EQ(failure("setInt", {text("qachannels/0/oscs/0/freq"), constant(1)}),
            "function 'setInt' not supported on DorvanQA devices");
}

TEST_F(NodeWrites, OscillatorSelectNeedsTheMultiFrequencyOption) {
  // The wanted option stands second, so the search has to go past one that does not match.
  use(AwgDeviceType::Pralo, [](AWGCompilerConfig& c) { c.deviceOptions = {"ME", "MF"}; });
  EXPECT_EQ(listing(call("setInt", {text("sines/3/oscselect"), constant(1)})),
            (Strings{"addi R1, R0, 1", "st R1, 23", "addi R1, R0, 168", "st R1, 22"}));
  // Only the option that was asked for is recorded, not the other installed one.
  EXPECT_EQ(functions->recordedNames, std::set<std::string>{"MF"});
}

TEST_F(NodeWrites, ACorePrefixNamesTheCoreTheWriteIsFor) {
  use(AwgDeviceType::Pralo, [](AWGCompilerConfig& c) {
    c.groupedCores = 2;
    c.coreIndex = 0;
  });
  // Core 1 is not this core, so the prefix is removed and the write is emitted. It ends with the
  // target store, with no sync, because the node is direct.
  EXPECT_EQ(listing(call("setDouble", {text("/1/oscs/0/freq"), constant(0)})).back(), "st R1, 24");
  EXPECT_EQ(functions->writtenNodes, (Words{0x1408, 2}));
  // This core's own prefix, and a path that is a function parameter, write nothing.
  for (const auto& path : {text("/0/oscs/2/freq"), parameter(text("oscs/2/freq"))}) {
    const auto results = call("setDouble", {path, constant(0)});
    EXPECT_TRUE(results->asmEntries.empty());
    EXPECT_TRUE(results->values.empty());
  }
  EXPECT_EQ(functions->writtenNodes, (Words{0x1408, 2}));
}

TEST(PhaseWords, DegreesBecomeA23BitWordThatRepeatsEvery360Degrees) {
  // 1 degree is 23301.69 and rounds to 23302. 180 keeps a positive word, while -180 and 540 share
  // the negative one. One million degrees is 2777 full turns and 280 degrees, so it must equal the
  // word for 280.
  const struct {
    float degrees;
    int32_t word;
  } cases[] = {
      {0, 0},          {1, 23302},      {45, 0x100000},  {90, 0x200000},   {-90, -0x200000},
      {270, -0x200000}, {180, 0x400000}, {-180, -0x400000}, {540, -0x400000}, {360, 0},
      // Beyond the range of the product the degrees are reduced first.
      {1e6F, phaseToWord(280)}, {-1e6F, phaseToWord(-280)},
  };
  for (const auto& [degrees, word] : cases) {
    EXPECT_EQ(phaseToWord(degrees), word) << degrees;
  }
  // 280 degrees gives 6524473, and less 2^23 that is -1864135, the word for -80.
  EXPECT_EQ(phaseToWord(280), phaseToWord(-80));
}

TEST(FrequencyWords, AreTheFrequencyIn2To48thsOfTheSampleRate) {
  // The exact quotient is about 117281240296.1, and the fraction is dropped.
  EXPECT_EQ(frequencyWord(1e6, 2.4e9), 117281240296);
  EXPECT_EQ(frequencyWord(100e6, 2e9), 14073748835532);
  // Cutting toward zero makes a negative frequency the exact opposite of the positive one;
  // rounding down would end in 533.
  EXPECT_EQ(frequencyWord(-100e6, 2e9), -14073748835532);
}

}  // namespace
}  // namespace vorlix::compiler
