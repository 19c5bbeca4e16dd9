/*
 * Calls the play built-ins through a shared fixture and compares their assembler listing, node
 * fields, warnings and error texts. Most tests select a device, declare waveforms of chosen
 * lengths and then make calls whose numbers sit on or next to a limit. State such as used
 * registers, the trigger mode and warnings carries over between calls until the device is selected
 * again, so the order of calls within a test matters. A number after @ in an expected error is the
 * position of the argument concerned.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "compiler/builtins/custom_functions.h"
#include "compiler/testsupport/custom_functions_fixture.h"

namespace vorlix::compiler {
namespace {

using Strings = std::vector<std::string>;

// Adds access to predefined constants, so the Corlink tests pass the same values that the built-in
// looks up in its scope.
class PlayBuiltins : public testsupport::CustomFunctionsFixture {
 protected:
  // A predefined constant of the target as the program reads it.
  EvalResultValue predefined(const std::string& name) { return scope->readConst(name, true); }
};

// Several rows break two rules at once to fix the order of the checks. playWaveDigTrigger on
// DorvanSG has no arguments either, yet the device is what gets reported; other rows name a
// waveform that this test never declares.
TEST_F(PlayBuiltins, DeviceTypesAndArgumentCountsAreCheckedFirst) {
  const testsupport::DeviceRefusal cases[] = {
      {AwgDeviceType::VeskLI, "playWave", {}, "function 'playWave' expects at least 1 argument(s), 0 arguments given"},
      {AwgDeviceType::Pralo, "playWaveNow", {text("w")}, "function 'playWaveNow' not supported on Pralo devices"},
      {AwgDeviceType::DorvanQA, "playWave", {text("w")}, "function 'playWave' not supported on DorvanQA devices"},
      {AwgDeviceType::VeskLI, "prefetch", {text("w")}, "function 'prefetch' not supported on VeskLI devices"},
      {AwgDeviceType::DorvanSG, "playWaveDigTrigger", {}, "function 'playWaveDigTrigger' not supported on DorvanSG "
                                                          "devices"},
      {AwgDeviceType::Pralo, "playAuxWave", {text("w")}, "function 'playAuxWave' not supported on Pralo devices"},
      {AwgDeviceType::VeskQA, "playAuxWave", {}, "function 'playAuxWave' expects at least 1 argument(s), 0 arguments "
                                                 "given"},
      {AwgDeviceType::DorvanSG, "playWaveIndexed", {}, "function 'playWaveIndexed' not supported on DorvanSG devices"},
      {AwgDeviceType::VeskLI, "playWaveIndexed", {text("w"), constant(0)},
       "function 'playWaveIndexed' expects at least 3 argument(s), 2 arguments given"},
      {AwgDeviceType::VeskLI, "playHold", {constant(32)}, "function 'playHold' not supported on VeskLI devices"},
      {AwgDeviceType::VeskLI, "playWaveDIO", {}, "function 'playWaveDIO' not supported on VeskLI devices"},
      {AwgDeviceType::Pralo, "playWaveDIO", {constant(1)}, "function 'playWaveDIO' expects no arguments"},
      {AwgDeviceType::DorvanQA, "playWaveCorlink", {}, "function 'playWaveCorlink' not supported on DorvanQA devices"},
  };
  expectRefusals(cases);
}

TEST_F(PlayBuiltins, PlayWaveMakesOnePlayNodeForItsWaveform) {
  // A length of 64 is a multiple of both 8 and 16 and above the minimum play length, so the call
  // gives no warning.
  waveform("w", 64);
  const auto results = call("playWave", {text("w"), constant(3)});
  EXPECT_EQ(listing(results), Strings{"<play>"});
  const Node& node = *results->node;
  EXPECT_EQ(node.waveform, table->getWaveform("w"));
  EXPECT_TRUE(node.waveform->used);
  EXPECT_EQ(node.playConfig.rate, 3);
  // Channel 1 clears bit 0 of the mask: 0x3fff becomes 0x3ffe.
  EXPECT_EQ(node.playConfig.playField, 0x3ffe);
  EXPECT_FALSE(node.playConfig.pairFlag);
  // The three parameters are the offset register, the play length and the length register. A
  // waveform play uses no length register and passes -1.
  EXPECT_EQ(node.param1, 0);
  EXPECT_EQ(node.param2, 64);
  EXPECT_EQ(node.param3, -1);
  // Without grouped cores the list has one element, the same waveform object that the node plays.
  EXPECT_EQ(node.coreWaveforms, std::vector<std::shared_ptr<Waveform>>{node.waveform});
  EXPECT_TRUE(warnings.empty());
  // playWaveNow shares its code with playWave; the now mode shows up in this flag.
  EXPECT_TRUE(call("playWaveNow", {wave("w")})->node->playConfig.pairFlag);
}

// A parameter inside a function's body: the arguments are checked, nothing is
// looked up or played.
TEST_F(PlayBuiltins, AParameterAnywhereGivesAnEmptyResult) {
  // The waveform name 'nosuch' is undeclared on purpose: a lookup would fail, so an empty result
  // shows that none took place.
  const std::pair<const char*, Arguments> cases[] = {
      {"playWave", {parameter(text("nosuch"))}},
      {"playWave", {parameter(text("nosuch")), constant(1)}},
      {"playWaveIndexed", {parameter(wave("nosuch")), constant(0), constant(16)}},
      {"playAuxWave", {parameter(wave("nosuch"))}},
      {"playZero", {parameter(constant(100))}},
  };
  for (const auto& [name, arguments] : cases) {
    const auto results = call(name, arguments);
    EXPECT_TRUE(results->asmEntries.empty()) << name;
    EXPECT_FALSE(results->node) << name;
  }
  EXPECT_TRUE(warnings.empty());
  // An unbound parameter does not excuse its neighbours: the second argument is a plain name, is
  // looked up at once and fails at position 1.
  EXPECT_EQ(failure("playWave", {parameter(text("a")), text("nosuch")}), "waveform 'nosuch' does not exist @1");
}

TEST_F(PlayBuiltins, WaveformLengthsBelowTheMinimumOrOffTheGranularityWarn) {
  // The expected texts rest on this device's minimum of 32 samples and its granularity of 16.
  use(AwgDeviceType::DorvanSG);
  waveform("w20", 20);
  waveform("w40", 40);
  waveform("w48", 48);
  call("playWave", {text("w20")});
  call("playWave", {text("w40")});
  call("playWave", {text("w48")});
  // Three plays give two warnings. Length 20 breaks both rules but reports only the minimum, 40 is
  // extended to 48, and 48 = 3 · 16 passes silently.
  EXPECT_EQ(warnings, (Strings{"waveform 'w20' size 20 is below the minimal waveform length and will be zero-extended "
                               "to 32 samples",
                               "waveform 'w40' size 40 is not aligned to 16 samples and will be zero-extended to 48 "
                               "samples"}));
}

TEST_F(PlayBuiltins, PlayWaveDigTriggerTakesATriggerIndexFirst) {
  use(AwgDeviceType::Pralo);
  waveform("w100", 100);
  waveform("w128", 128);
  EXPECT_EQ(failure("playWaveDigTrigger", {constant(3), text("w128")}), "'playWaveDigTrigger' index must be 1 or 2");
  // The index must be known at compile time, so a run-time variable is refused before its range
  // could matter.
  EXPECT_EQ(failure("playWaveDigTrigger", {var(1), text("w128")}),
            "function 'playWaveDigTrigger' expects (const) as argument");
  // 100 samples would be long enough for an ordinary play on this device, whose minimum is 32; the
  // digital trigger has its own limit of 128.
  EXPECT_EQ(failure("playWaveDigTrigger", {constant(1), text("w100")}),
            "minimal waveform length for playWaveDigTrigger() command is 128 samples");
  // Positions count in the list without the index.
  EXPECT_EQ(failure("playWaveDigTrigger", {constant(1), text("nosuch")}), "waveform 'nosuch' does not exist @0");
  // A compile-time variable is accepted as the index. The index is taken off the front, so the
  // trailing 1 is read as the rate while the 2 ends up in highBits.
  const auto results = call("playWaveDigTrigger", {cvar(2), text("w128"), constant(1)});
  EXPECT_EQ(results->node->playConfig.highBits, 2);
  EXPECT_EQ(results->node->playConfig.rate, 1);

  use(AwgDeviceType::Pralo, [](AWGCompilerConfig& c) { c.groupedCores = 2; });
  // The call also lacks its arguments, which shows that the multi-core refusal comes before the
  // argument count.
  EXPECT_EQ(failure("playWaveDigTrigger", {}), "function 'playWaveDigTrigger' is not supported in multi-core mode");
}

TEST_F(PlayBuiltins, PrefetchLoadsWithoutPlaying) {
  use(AwgDeviceType::Pralo);
  waveform("w", 64);
  const auto results = call("prefetch", {text("w")});
  // One plainload entry and no play: the node holds the waveform and its length of 64 but starts
  // nothing.
  EXPECT_EQ(listing(results), Strings{"<plainload>"});
  EXPECT_EQ(results->node->waveform, table->getWaveform("w"));
  EXPECT_EQ(results->node->param2, 64);
  EXPECT_EQ(results->node->coreWaveforms.size(), 1U);

  // The refusal needs a waveform to load, so 'w' is declared again for the newly selected
  // configuration.
  use(AwgDeviceType::Pralo, [](AWGCompilerConfig& c) { c.directWavePlay = false; });
  waveform("w", 64);
  EXPECT_EQ(failure("prefetch", {text("w")}), "explicit prefetch is not supported on this HW type");

  // A core without an entry of its own prefetches nothing.
  use(AwgDeviceType::Pralo, [](AWGCompilerConfig& c) { c.groupedCores = 2; });
  waveform("w", 64);
  // Channel 3 belongs to the second core of the group, so the core compiled here has no entry.
  const auto elsewhere = call("prefetch", {constant(3), text("w")});
  EXPECT_TRUE(elsewhere->asmEntries.empty());
  EXPECT_FALSE(elsewhere->node);
}

TEST_F(PlayBuiltins, PlayDIOWaveNeedsARateAndRoutesTheFirstChannel) {
  waveform("w", 64);
  // A missing rate and a rate of 1 are both below the minimum of 2 and give the same message.
  EXPECT_EQ(failure("playDIOWave", {text("w")}), "playDIOWave sample rate can not be greater than 450 MHz");
  EXPECT_EQ(failure("playDIOWave", {text("w"), constant(1)}), "playDIOWave sample rate can not be greater than 450 MHz");
  // Both calls before this failed, yet the trigger mode is claimed, because playDIOWave claims it
  // ahead of its checks.
  EXPECT_EQ(functions->externalTriggerMode, ExternalTriggerMode::dio);
  const auto results = call("playDIOWave", {text("w"), constant(2)});
  EXPECT_EQ(results->node->playConfig.rate, 2);
  // Channel 1 clears bit 6 + 7 = 13, which leaves 0x1fff.
  EXPECT_EQ(results->node->playConfig.playField, 0x1fff);
  EXPECT_EQ(results->node->param2, 64);
  // Channel 2 would use bit 6 + 14 = 20, outside the mask, so 0x3fff stays whole.
  EXPECT_EQ(call("playDIOWave", {constant(2), text("w"), constant(2)})->node->playConfig.playField, 0x3fff);
}

TEST_F(PlayBuiltins, AuxiliaryPlaysSpreadOverFourChannelsAtTheirOwnRates) {
  waveform("w", 32);
  waveform("pair", 32, 2);
  // The auxiliary rate is the argument less 2: 6 becomes 4 and is refused, 7 becomes 5, the lowest
  // rate allowed. Without an argument the rate is 5 as well.
  EXPECT_EQ(failure("playAuxWave", {text("w"), constant(6)}), "playAuxWave sample rate can not be greater than 14.0 MHz");
  EXPECT_EQ(call("playAuxWave", {text("w"), constant(7)})->node->playConfig.rate, 5);
  const auto results = call("playAuxWave", {text("w")});
  const Node& node = *results->node;
  EXPECT_EQ(node.playConfig.rate, 5);
  EXPECT_EQ(node.playConfig.playField, 0x3fc3);
  EXPECT_TRUE(node.playConfig.maskInWord);
  // Auxiliary plays pass a length of 0, unlike playWave, which passes the longest waveform.
  EXPECT_EQ(node.param2, 0);
  // The channels without a waveform play zeros; the four become one channel.
  ASSERT_TRUE(node.waveform);
  EXPECT_EQ(node.waveform->functionName, "playWaveI");
  EXPECT_EQ(node.waveform->channels, 1);
  // Four channels of 32 samples each are merged into one channel of 4 · 32 = 128.
  EXPECT_EQ(node.waveform->length, 128U);
  ASSERT_EQ(node.waveform->arguments.size(), 5U);
  // The first slot holds the given waveform. The second has no entry and so refers to a generated
  // waveform of zeros.
  EXPECT_EQ(node.waveform->arguments[0], Value("w"));
  EXPECT_EQ(table->getWaveform(node.waveform->arguments[1].toString())->functionName, "zeros");

  // A waveform of several channels is refused at once, naming it.
  EXPECT_EQ(failure("playAuxWave", {text("pair")}), "wave 'pair' expected to have 1 channel(s) but has 2 @0");
  EXPECT_EQ(failure("playAuxWaveIndexed", {text("w"), text("pair"), constant(0), constant(16)}),
            "wave 'pair' expected to have 1 channel(s) but has 2 @1");
  EXPECT_EQ(failure("playAuxWave", {constant(2), text("pair")}),
            "wave 'pair' expected to have 1 channel(s) but has 2 @1");
}

TEST_F(PlayBuiltins, IndexedPlaysCheckOffsetAndLengthAgainstTheWaveform) {
  waveform("w", 120);
  // With 120 samples, 100 + 50 = 150 overruns the end, offset 130 already lies beyond it, and
  // length 200 cannot fit at any offset. The last row has its offset in a variable, so only the
  // length can be compared.
  const struct {
    Arguments arguments;
    const char* expected;
  } refusals[] = {
      {{text("w"), constant(100), constant(50)}, "playWaveIndexed length is too long for the given offset @2"},
      {{text("w"), constant(130), constant(8)}, "playWaveIndexed offset is higher than the waveform length itself @1"},
      {{text("w"), constant(0), constant(200)}, "playWaveIndexed length is too long for the given offset @2"},
      {{text("w"), var(2), constant(200)}, "playWaveIndexed length is too long for the given offset @2"},
  };
  for (const auto& [arguments, expected] : refusals) {
    EXPECT_EQ(failure("playWaveIndexed", arguments), expected);
  }

  // Length 0 is no error: the call warns and returns nothing to play.
  const auto nothing = call("playWaveIndexed", {text("w"), constant(0), constant(0)});
  EXPECT_TRUE(nothing->asmEntries.empty());
  EXPECT_EQ(warnings, Strings{"playWaveIndexed length is 0, no wave will be played"});

  // A constant offset goes to a fresh register, set ahead of the play.
  const auto constantOffset = call("playWaveIndexedNow", {text("w"), constant(8), constant(16), constant(1)});
  EXPECT_EQ(listing(constantOffset), (Strings{"addi R1, R0, 8", "<setvar>", "<play>"}));
  // The result's node is the first of a chain. The setvar node leads, and the play that reads the
  // register hangs on its next pointer.
  const std::shared_ptr<Node> setVar = constantOffset->node;
  EXPECT_EQ(setVar->type, NodeType::setvar);
  ASSERT_TRUE(setVar->next);
  EXPECT_EQ(setVar->next->type, NodeType::play);
  // This is the number of the register, R1, and not the offset 8 that was loaded into it.
  EXPECT_EQ(setVar->next->param1, 1);
  EXPECT_EQ(setVar->next->param2, 16);
  EXPECT_EQ(setVar->next->playConfig.rate, 1);
  EXPECT_TRUE(setVar->next->playConfig.pairFlag);

  // An offset already in a register is used directly, so there is no addi or setvar and the play
  // is the result's node itself.
  const auto varOffset = call("playWaveIndexed", {text("w"), var(5), constant(16)});
  EXPECT_EQ(listing(varOffset), Strings{"<play>"});
  EXPECT_EQ(varOffset->node->param1, 5);

  // The constant offset puts a setvar node first here too, so the play is reached through next.
  const auto aux = call("playAuxWaveIndexed", {text("w"), constant(0), constant(16)});
  EXPECT_TRUE(aux->node->next->playConfig.maskInWord);
  EXPECT_EQ(aux->node->next->playConfig.playField, 0x3fc3);
  EXPECT_EQ(aux->node->next->playConfig.rate, 5);
}

TEST_F(PlayBuiltins, PlayZeroAndPlayHoldPlaySilenceOfALength) {
  // A null failure marks a row that must succeed; length, lengthRegister and rate are compared
  // only then. Rows with a failure may still expect warnings, as with 131071, which is first
  // extended to 131072 and then found too long.
  const struct {
    AwgDeviceType type;
    const char* name;
    Arguments arguments;
    const char* failure;
    Strings warnings;
    int32_t length;
    int32_t lengthRegister;
    int32_t rate;
  } cases[] = {
      {AwgDeviceType::VeskLI, "playZero", {constant(100)}, nullptr,
       {"play length 100 is not aligned to 8 samples and will be extended to 104 samples"}, 104, 0, -1},
      {AwgDeviceType::VeskLI, "playZero", {constant(10)}, nullptr,
       {"play length 10 is below minimum of 16 samples, will be extended"}, 16, 0, -1},
      {AwgDeviceType::Pralo, "playZero", {constant(10)}, nullptr,
       {"play length 10 is below minimum of 32 samples, will be extended"}, 32, 0, -1},
      {AwgDeviceType::VeskLI, "playZero", {constant(131072)}, "function 'playZero' expects argument 1 to be less than "
                                                              "131072", {}, 0, 0, 0},
      {AwgDeviceType::VeskQA, "playZero", {constant(131071)}, "function 'playZero' expects argument 1 to be less than "
                                                              "131072",
       {"play length 131071 is not aligned to 8 samples and will be extended to 131072 samples"}, 0, 0, 0},
      {AwgDeviceType::Pralo, "playZero", {constant(131072)}, nullptr, {}, 131072, 0, -1},
      {AwgDeviceType::DorvanQA, "playZero", {cvar(64), constant(2)}, nullptr, {}, 64, 0, 2},
      {AwgDeviceType::VeskLI, "playZero", {var(4)}, "playZero can't be called with var arguments", {}, 0, 0, 0},
      {AwgDeviceType::VeskQA, "playZero", {var(4)}, nullptr, {}, 0, 4, -1},
      {AwgDeviceType::Pralo, "playZero", {var(4)}, nullptr, {}, 0, 4, -1},
      {AwgDeviceType::VeskLI, "playZero", {constant(16), var(2)}, "playZero sample rate can only be described with a "
                                                                  "const, not with a var", {}, 0, 0, 0},
      {AwgDeviceType::VeskLI, "playZero", {constant(16), constant(1), constant(1)},
       "function 'playZero' expects 2 or fewer argument(s), 3 arguments given", {}, 0, 0, 0},
      {AwgDeviceType::VeskLI, "playZero", {}, "function 'playZero' expects at least 1 argument(s), 0 arguments given",
       {}, 0, 0, 0},
      {AwgDeviceType::DorvanSG, "playHold", {constant(100)}, nullptr,
       {"play length 100 is not aligned to 16 samples and will be extended to 112 samples"}, 112, 0, -1},
      {AwgDeviceType::DorvanQC, "playHold", {var(6), constant(3)}, nullptr, {}, 0, 6, 3},
  };
  for (const auto& c : cases) {
    // Selecting the device for each row also starts it with an empty warning list, so the
    // comparisons below see one row's warnings only.
    use(c.type);
    const std::string context = std::string(c.name) + " on " + awgDeviceTypeName(c.type);
    if (c.failure) {
      // The call must run before the warnings are compared, because a refused call can already
      // have warned.
      EXPECT_EQ(failure(c.name, c.arguments), c.failure) << context;
      EXPECT_EQ(warnings, c.warnings) << context;
      continue;
    }
    const auto results = call(c.name, c.arguments);
    EXPECT_EQ(warnings, c.warnings) << context;
    EXPECT_EQ(listing(results), Strings{"<play>"}) << context;
    const Node& node = *results->node;
    EXPECT_FALSE(node.waveform) << context;
    // Silence is a play without a waveform, marked by noWave, and it routes no channel, so the
    // mask stays 0x3fff.
    EXPECT_TRUE(node.playConfig.noWave) << context;
    // The flag is the difference between the two built-ins; the rest of the node is checked alike
    // for both.
    EXPECT_EQ(node.playConfig.holdFlag, std::string(c.name) == "playHold") << context;
    EXPECT_EQ(node.playConfig.playField, 0x3fff) << context;
    // Exactly one source of the length is in use: a constant leaves the register 0, and a variable
    // such as R4 leaves the length 0.
    EXPECT_EQ(node.param2, c.length) << context;
    EXPECT_EQ(node.param3, c.lengthRegister) << context;
    EXPECT_EQ(node.playConfig.rate, c.rate) << context;
  }
}

TEST_F(PlayBuiltins, PlayWaveDIOAndPlayWaveCorlinkEmitTheWaveCommand) {
  use(AwgDeviceType::Pralo);
  // Table entry 1 above 10 index bits: 1 << 10 = 1024.
  EXPECT_EQ(listing(call("playWaveDIO", {})), Strings{"wvfet R0, 1024"});
  // Fails because the successful playWaveDIO above has already claimed the DIO mode for this
  // program.
  EXPECT_EQ(failure("playWaveCorlink", {predefined("CORLINK_DATA_RAW")}),
            "DIO and Corlink external triggering can't be mixed in the same program");

  // Selecting a device again drops the earlier DIO claim, so Corlink can be used from here on.
  use(AwgDeviceType::DorvanSG);
  // This device has 12 index bits, and the decoder's word is 13: 13 << 12 = 53248.
  EXPECT_EQ(listing(call("playWaveCorlink", {predefined("CORLINK_DATA_OSTREL_DECODER")})),
            Strings{"wvfet R0, 53248"});
  // A constant mask is loaded into a fresh register and stored before the wave command; word 1
  // gives 1 << 12 = 4096.
  EXPECT_EQ(listing(call("playWaveCorlink", {predefined("CORLINK_DATA_RAW"), constant(5)})),
            (Strings{"addi R1, R0, 5", "st R1, 111", "wvfet R0, 4096"}));
  // A mask already in a variable is stored straight from its register; 9 << 12 = 36864.
  EXPECT_EQ(listing(call("playWaveCorlink", {predefined("CORLINK_DATA_OSTREL_REGISTER"), var(9)})),
            (Strings{"st R9, 111", "wvfet R0, 36864"}));
  // The compile-time variable is refused for its type and not its value, while 4099 has the right
  // type but matches none of the known data types.
  const struct {
    Arguments arguments;
    const char* expected;
  } refusals[] = {
      {{}, "function 'playWaveCorlink' expects 1 or 2 arguments, 0 argument(s) given"},
      {{constant(4096), constant(1), constant(2)}, "function 'playWaveCorlink' expects 1 or 2 arguments, 3 argument(s) "
                                                   "given"},
      {{cvar(4096)}, "function 'playWaveCorlink' expects (const) as argument"},
      {{constant(4099)}, "Invalid Corlink data_type provided"},
  };
  for (const auto& [arguments, expected] : refusals) {
    EXPECT_EQ(failure("playWaveCorlink", arguments), expected);
  }
  // The reverse order of the conflict: the Corlink calls above own the trigger mode, so DIO is
  // refused.
  EXPECT_EQ(failure("playWaveDIO", {}), "DIO and Corlink external triggering can't be mixed in the same program");
}

// A core that plays nothing of its own: a dummy play of zeros and a wait on the
// older generation, a play without waveform where the play queue runs.
TEST_F(PlayBuiltins, ACoreWithoutEntriesPlaysADummyOrAnEmptyPlay) {
  // The second core of two is compiled, while channel 1 belongs to the first, so the calls below
  // give this core nothing to play.
  use(AwgDeviceType::VeskLI, [](AWGCompilerConfig& c) {
    c.groupedCores = 2;
    c.coreIndex = 1;
  });
  waveform("w", 100);
  const auto results = call("playWave", {constant(1), text("w")});
  // The wait is (100 + 3) >> 2 = 25 cycles.
  EXPECT_EQ(listing(results), (Strings{"<dummyplay>", "addi R1, R0, 25", "st R1, 30"}));
  // The node still lists the first core's waveform; the null is this core's own place.
  EXPECT_EQ(results->node->coreWaveforms,
            (std::vector<std::shared_ptr<Waveform>>{table->getWaveform("w"), nullptr}));
  // Asking again for zeros of the same length returns the waveform that the dummy play registered
  // and adds a use, hence the count of 2.
  const std::shared_ptr<Waveform> zeros = generator->zeroWaveform(100);
  EXPECT_TRUE(zeros->used);
  EXPECT_EQ(zeros->useCount, 2);  // the dummy play's and this test's
  // Rate 2 scales the padded length: (103 · 4) >> 2 = 103. Each wait takes a new register, so the
  // numbers rise from call to call.
  EXPECT_EQ(listing(call("playWave", {constant(1), text("w"), constant(2)})),
            (Strings{"<dummyplay>", "addi R2, R0, 103", "st R2, 30"}));
  EXPECT_EQ(listing(call("playAuxWave", {constant(1), text("w")})),
            (Strings{"<dummyplay>", "addi R3, R0, 3296", "st R3, 30"}));  // 4 · ((100 + 3) · 2^5 >> 2)
  EXPECT_EQ(listing(call("playWaveIndexed", {constant(1), text("w"), constant(0), constant(40)})),
            (Strings{"<dummyplay>", "addi R4, R0, 13", "st R4, 30"}));  // (40 + 3) >> 2, plus 3

  use(AwgDeviceType::Pralo, [](AWGCompilerConfig& c) {
    c.groupedCores = 2;
    c.coreIndex = 1;
  });
  waveform("w", 100);
  const auto queued = call("playWave", {constant(1), text("w")});
  EXPECT_EQ(listing(queued), Strings{"<play>"});
  EXPECT_FALSE(queued->node->waveform);
  EXPECT_TRUE(queued->node->playConfig.noWave);
  // The empty play keeps the length of the other core's waveform, 100, in its own node, so no
  // separate wait is emitted.
  EXPECT_EQ(queued->node->param2, 100);
}

// The cycles are computed in 64 bits, so large rates and lengths end at the
// 32-bit limit instead of wrapping.
TEST_F(PlayBuiltins, DummyPlayCyclesSaturateAtThe32BitLimit) {
  // The rows cover each way to a result. Rate -1 counts as 0; 0xFFFFFFFF + 3 no longer fits 32
  // bits and still gives 0x40000000; rates 31 and 40 pass the 32-bit limit after the division; 64
  // and 100 take the branch for shifts beyond the word. On Pralo, length 1 gives 8 / 8 = 1, which
  // is not above 3 and so ends at 0.
  const struct {
    AwgDeviceType type;
    uint32_t length;
    int32_t rate;
    uint32_t cycles;
  } cases[] = {
      {AwgDeviceType::VeskLI, 100, -1, 25},
      {AwgDeviceType::VeskLI, 100, 2, 103},
      {AwgDeviceType::VeskQA, 0xFFFFFFFF, 0, 0x40000000},
      {AwgDeviceType::VeskLI, 100, 31, 0xFFFFFFFF},
      {AwgDeviceType::VeskLI, 100, 40, 0xFFFFFFFF},
      {AwgDeviceType::DorvanQA, 100, 64, 0xFFFFFFFF},
      {AwgDeviceType::Pralo, 100, 0, 10},
      {AwgDeviceType::Pralo, 1, -1, 0},
      {AwgDeviceType::Pralo, 100, 32, 0xFFFFFFFF},
      {AwgDeviceType::Pralo, 100, 100, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    use(c.type);
    EXPECT_EQ(functions->dummyPlayCycles(c.length, c.rate), c.cycles)
        << awgDeviceTypeName(c.type) << " " << c.length << " " << c.rate;
  }
  // The largest count keeps its 32 bits but appears as the signed immediate -1.
  EXPECT_EQ(listing(functions->waitCycles(0xFFFFFFFF)), (Strings{"addi R1, R0, -1", "st R1, 30"}));
}

}  // namespace
}  // namespace vorlix::compiler
