/*
 * Checks how a called name finds its function, and the helpers that built-ins share for device
 * checks, trigger modes and the Corlink mask. A deprecated name first adds a warning, and FIFO
 * play mode refuses certain names outright. Other names go to a built-in, then to the math
 * functions, then to the waveform functions. The tests see the outcome as a listing, a result
 * value, a warning or a thrown text. use() clears warnings and restarts register numbers, so
 * warnings must be read before the next use().
 */
#include "compiler/builtins/custom_functions.h"

#include <gtest/gtest.h>

#include "compiler/testsupport/custom_functions_fixture.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix::compiler {
namespace {

using Strings = std::vector<std::string>;

// The fixture starts out as a VeskLI, so tests that make calls before any use() run on that
// device.
class CustomFunctionsTest : public testsupport::CustomFunctionsFixture {};

// Every deprecated name warns with its replacements before the call goes on.
TEST_F(CustomFunctionsTest, DeprecatedNamesWarnWithTheirReplacements) {
  const std::pair<const char*, const char*> cases[] = {
      {"setUser", "function 'setUser' is deprecated, please use 'setUserReg'"},
      {"getUser", "function 'getUser' is deprecated, please use 'getUserReg'"},
      {"getTrigger", "function 'getTrigger' is deprecated, please use 'getDigTrigger' or 'getAnaTrigger'"},
      {"waitOscPhaseOfDemod", "function 'waitOscPhaseOfDemod' is deprecated, please use 'waitDemodOscPhase'"},
      {"startQAResult", "function 'startQAResult' is deprecated, please use 'startQA'"},
      {"startQAMonitor", "function 'startQAMonitor' is deprecated, please use 'startQA'"},
      {"setReadoutRegisterAddress", "function 'setReadoutRegisterAddress' is deprecated, please use 'startQA'"},
  };
  for (const auto& [name, warning] : cases) {
    // Warnings add up across calls; without this, front() would still be the warning of the first
    // name.
    warnings.clear();
    // Only the warning matters here. One constant does not suit every function in the table, and
    // failure() catches what such a call throws.
    failure(name, {constant(1)});
    // Ends the test when no warning came, as front() on an empty vector is undefined.
    ASSERT_FALSE(warnings.empty()) << name;
    EXPECT_EQ(warnings.front(), warning);
  }
}

TEST_F(CustomFunctionsTest, ADeprecatedNameBehavesAsItsReplacement) {
  const auto deprecated = call("setUser", {constant(3), constant(7)});
  EXPECT_EQ(warnings, Strings{"function 'setUser' is deprecated, please use 'setUserReg'"});
  // Same device as before, chosen again to restart register numbers and drop the earlier warning.
  // Without it the two listings would differ in their registers and the last check would still see
  // the old warning.
  use(AwgDeviceType::VeskLI);
  const auto replacement = call("setUserReg", {constant(3), constant(7)});
  EXPECT_EQ(listing(deprecated), listing(replacement));
  EXPECT_TRUE(warnings.empty());
}

// In FIFO play mode the refused names fail before anything else is looked at;
// without it they reach their built-ins.
TEST_F(CustomFunctionsTest, FifoPlayModeRefusesItsIncompatibleNamesFirst) {
  use(AwgDeviceType::Pralo, [](AWGCompilerConfig& c) { c.fifoPlay = true; });
  // No waveform 'w' exists, yet the text is about FIFO, which shows that the refusal comes before
  // the argument is looked up.
  EXPECT_EQ(failure("playWaveNow", {text("w")}),
            "function 'playWaveNow' is deprecated as not compatible with AWG FIFO architecture");
  for (const char* name : {"prefetchIndexed", "playWaveIndexed", "playWaveIndexedNow", "playDIOWave"}) {
    EXPECT_EQ(failure(name, {}), "function '" + std::string(name) + "' is deprecated as not compatible with AWG FIFO "
                                 "architecture");
  }
  EXPECT_EQ(functions->externalTriggerMode, ExternalTriggerMode::none);  // playDIOWave claimed nothing
  // playWave is not among the refused names, so it gets as far as looking up its waveform and
  // fails there.
  EXPECT_EQ(failure("playWave", {text("w")}), "waveform 'w' does not exist @0");

  // Without the callback the FIFO setting is off again, and the same call now ends in the device
  // refusal of the built-in itself.
  use(AwgDeviceType::Pralo);
  EXPECT_EQ(failure("playWaveNow", {text("w")}), "function 'playWaveNow' not supported on Pralo devices");
}

TEST_F(CustomFunctionsTest, PrefetchIndexedIsRefusedOnEveryDevice) {
  // Here the call has no arguments and in the loop it has one, yet the refusal is the same, so the
  // device check comes before any check of arguments.
  EXPECT_EQ(failure("prefetchIndexed", {}), "function 'prefetchIndexed' not supported on VeskLI devices");
  for (const AwgDeviceType type : {AwgDeviceType::Pralo, AwgDeviceType::VeskQA, AwgDeviceType::DorvanQA,
                                   AwgDeviceType::DorvanSG, AwgDeviceType::DorvanQC}) {
    use(type);
    EXPECT_EQ(failure("prefetchIndexed", {text("w")}),
              "function 'prefetchIndexed' not supported on " + awgDeviceTypeName(type) + " devices");
  }
}

// Names that are no built-in go to the math functions, then to the waveform
// functions through generate.
TEST_F(CustomFunctionsTest, OtherNamesFallBackToMathAndThenToWaveformFunctions) {
  // The text reveals which stage refused the call. sqrt with a single var is refused by the math
  // stage, "expects only const arguments". sqrt with a const and a var passes that stage by and
  // gets the waveform stage's "can't be called with var arguments".
  const struct {
    const char* name;
    Arguments arguments;
    const char* expected;
  } failures[] = {
      {"generate", {}, "generate(string, const...) expects a string as first argument"},
      {"generate", {constant(1), constant(2)}, "generate(string, const...) expects a string as first argument"},
      {"generate", {text("sine")}, "called function 'sine' without arguments; string or const arguments expected"},
      {"generate", {text("sine"), var(3)}, "sine can't be called with var arguments"},
      {"foo", {constant(1)}, "calling unknown function 'foo' @0"},
      {"foo", {}, "called function 'foo' without arguments; string or const arguments expected"},
      {"sqrt", {var(2)}, "function 'sqrt' expects only const arguments"},
      {"sqrt", {constant(4), constant(2)}, "calling unknown function 'sqrt' @0"},  // two: no math call
      {"sqrt", {constant(4), var(2)}, "sqrt can't be called with var arguments"},
      {"log", {constant(-1)}, "log: invalid argument"},
      {"zeros", {var(2)}, "zeros can't be called with var arguments"},
      {"zeros", {text("x")}, "argument 1 (length) of zeros must be a const"},
  };
  for (const auto& [name, arguments, expected] : failures) {
    EXPECT_EQ(failure(name, arguments), expected) << name;
  }

  // A cvar is accepted like a const, and the result is a const: the root of 6.25 is 2.5.
  const auto root = call("sqrt", {cvar(6.25)});
  ASSERT_EQ(root->values.size(), 1U);
  EXPECT_EQ(root->values[0].type, VarType::const_);
  EXPECT_EQ(root->values[0].value, Value(2.5));
  // max takes three arguments, so the limit seen for sqrt above belongs to sqrt and not to math
  // functions in general.
  EXPECT_EQ(call("max", {constant(1), cvar(4), constant(2)})->values[0].value, Value(4.0));

  // The first argument names the waveform function and the rest are passed to it, so this is
  // zeros(16).
  const auto generated = call("generate", {text("zeros"), constant(16)});
  ASSERT_TRUE(generated->waveform);
  EXPECT_EQ(generated->waveform->length, 16U);
  // Calling zeros directly gives a waveform equal to the one made through generate, so both ways
  // lead to the same result.
  EXPECT_EQ(call("zeros", {constant(16)})->waveform, generated->waveform);
}

// Inside a function's body a parameter has no value yet: nothing is generated.
TEST_F(CustomFunctionsTest, AWaveformFunctionOfAParameterGeneratesNothing) {
  // One parameter among four arguments is enough to hold back the generation.
  const auto results = call("sine", {constant(64), parameter(constant(1)), constant(0), constant(1)});
  ASSERT_EQ(results->values.size(), 1U);
  EXPECT_EQ(results->values[0].type, VarType::wave);
  // The result still has the type wave, so the surrounding code can be checked, while the kind arg
  // marks it as not yet known.
  EXPECT_EQ(results->values[0].kind, ValueKind::arg);
  EXPECT_EQ(results->values[0].value, Value(""));
  // Nothing was registered in the waveform table either.
  EXPECT_TRUE(table->waveforms().empty());
}

TEST_F(CustomFunctionsTest, ExistsKnowsEveryCallableName) {
  // The list mixes built-ins, deprecated names, math functions and waveform functions, as exists()
  // must cover each stage that a call can reach.
  for (const char* name : {"generate", "playWave", "playWaveCorlink", "assignWaveIndex", "waitPlayQueueEmpty", "sync",
                           "setUserReg", "startQAMonitor", "getTrigger", "sqrt", "max", "sine", "rand", "zeros"}) {
    EXPECT_TRUE(functions->exists(name)) << name;
  }
  // Names are case sensitive: playWave exists, but PlayWave and playwave do not.
  for (const char* name : {"", "foo", "PlayWave", "playwave", "Sqrt"}) {
    EXPECT_FALSE(functions->exists(name)) << name;
  }
}

TEST_F(CustomFunctionsTest, CheckDeviceAcceptsTheTypesOfTheMask) {
  for (const AwgDeviceType type : {AwgDeviceType::VeskLI, AwgDeviceType::Pralo, AwgDeviceType::VeskQA,
                                   AwgDeviceType::DorvanQA, AwgDeviceType::DorvanSG, AwgDeviceType::DorvanQC}) {
    use(type);
    // The mask 5 is 4 + 1, two bits, and so it admits two device types, VeskLI and VeskQA. The
    // other four must be refused by name.
    const bool accepted = type == AwgDeviceType::VeskLI || type == AwgDeviceType::VeskQA;
    EXPECT_EQ(vorlix::testing::thrownText([&] { functions->checkDevice("lock", 5); }),
              accepted ? "<no exception>" : "function 'lock' not supported on " + awgDeviceTypeName(type) + " devices");
  }
}

TEST_F(CustomFunctionsTest, ATriggerModeOnceClaimedRefusesTheOther) {
  functions->claimTriggerMode(ExternalTriggerMode::dio);
  // Claiming the same mode again is allowed, so a program may use several DIO functions.
  functions->claimTriggerMode(ExternalTriggerMode::dio);
  EXPECT_EQ(functions->externalTriggerMode, ExternalTriggerMode::dio);
  EXPECT_EQ(vorlix::testing::thrownText([&] { functions->claimTriggerMode(ExternalTriggerMode::corlink); }),
            "DIO and Corlink external triggering can't be mixed in the same program");
  // The refused claim must leave the earlier mode in place.
  EXPECT_EQ(functions->externalTriggerMode, ExternalTriggerMode::dio);
}

TEST_F(CustomFunctionsTest, TheCorlinkMaskIsStoredOnTheNewerGenerationWithTwoArguments) {
  // Each call gets new results, so a listing holds only the instructions for the mask.
  const auto masked = [&](const Arguments& arguments) {
    return listing(functions->storeCorlinkMask(arguments, makeResults()));
  };
  EXPECT_EQ(masked({constant(1), constant(5)}), Strings{});  // VeskLI
  use(AwgDeviceType::DorvanQA);
  // With one argument there is no mask to store, so nothing is generated.
  EXPECT_EQ(masked({constant(1)}), Strings{});
  EXPECT_EQ(masked({constant(1), var(7)}), Strings{"st R7, 111"});
  EXPECT_EQ(masked({constant(1), constant(5)}), (Strings{"addi R1, R0, 5", "st R1, 111"}));
  // 4294967295 has all 32 bits set, which as a signed number is -1. R2 follows from the R1 of the
  // call before, as no use() comes between them.
  EXPECT_EQ(masked({constant(1), constant(4294967295.0)}), (Strings{"addi R2, R0, -1", "st R2, 111"}));
}

}  // namespace
}  // namespace vorlix::compiler
