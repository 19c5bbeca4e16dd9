/*
 * Exercises the built-ins that tie waveforms to an index or a DIO entry, and the two that wait for
 * playing to end. Waveforms are registered by name first, then a call is checked through its
 * listing, its node and the state left in the wavetable. That state builds up within a test, so
 * later expectations rely on indices and sizes set by earlier calls. A test starts on VeskLI, and
 * use() changes the device and begins again with fresh state.
 */
#include <gtest/gtest.h>

#include "compiler/builtins/custom_functions.h"
#include "compiler/testsupport/custom_functions_fixture.h"

namespace vorlix::compiler {
namespace {

using Strings = std::vector<std::string>;

class WaveIndexBuiltins : public testsupport::CustomFunctionsFixture {};

TEST_F(WaveIndexBuiltins, AssignWaveIndexFixesTheIndexAndLoads) {
  waveform("w", 64);
  const auto results = call("assignWaveIndex", {text("w"), constant(3)});
  EXPECT_EQ(listing(results), Strings{"<load>"});
  // The table returns the very waveform the load node points to, so the index, flag and play word
  // can be checked on it.
  const std::shared_ptr<Waveform> w = table->getWaveform("w");
  EXPECT_EQ(results->node->waveform, w);
  EXPECT_EQ(w->index, 3);
  EXPECT_TRUE(w->used);
  EXPECT_EQ(w->minLength, 16U);
  // One channel, no rate (bit 22), channel 1 routed.
  EXPECT_EQ(static_cast<uint32_t>(w->play_config), 0x400000U | (0x3ffeU << 6) | 1U);

  // Giving a waveform the index it already has is accepted. The refusals that follow are a second
  // index for w, an index beyond the table, and index 3 for v while w holds it.
  EXPECT_EQ(failure("assignWaveIndex", {text("w"), constant(3)}), "<no exception>");
  EXPECT_EQ(failure("assignWaveIndex", {text("w"), constant(4)}), "waveform w has already assigned index");
  waveform("v", 64);
  EXPECT_EQ(failure("assignWaveIndex", {text("v"), constant(16000)}), "waveform index exceeds wavetable size");
  EXPECT_EQ(failure("assignWaveIndex", {text("v"), constant(3)}), "waveform index already used");
  // A later play keeps the index and its word.
  call("playWave", {text("w"), constant(2)});
  EXPECT_EQ(w->index, 3);
  EXPECT_EQ(static_cast<uint32_t>(w->play_config), 0x400000U | (0x3ffeU << 6) | 1U);
}

// A missing index and a var index give the same message, because both fail the test for a constant
// after the waveforms. An unknown waveform name is reported with its position.
TEST_F(WaveIndexBuiltins, AssignWaveIndexRefusesOtherArguments) {
  waveform("w", 64);
  const struct {
    Arguments arguments;
    const char* expected;
  } cases[] = {
      {{}, "function 'assignWaveIndex' expects at least 2 argument(s), 0 arguments given"},
      {{text("w")}, "assignWaveIndex: only const waveform index allowed"},
      {{text("w"), var(2)}, "assignWaveIndex: only const waveform index allowed"},
      {{text("w"), constant(3), constant(1)}, "assignWaveIndex: unexpected arguments"},
      {{text("nosuch"), constant(3)}, "waveform 'nosuch' does not exist @0"},
  };
  for (const auto& [arguments, expected] : cases) {
    EXPECT_EQ(failure("assignWaveIndex", arguments), expected);
  }
  // The device check is the first thing assignWaveIndex does, so this message appears whether or
  // not w is known.
  use(AwgDeviceType::DorvanQA);
  EXPECT_EQ(failure("assignWaveIndex", {text("w"), constant(3)}),
            "function 'assignWaveIndex' not supported on DorvanQA devices");
}

// Two channels are merged into a new waveform, and that one takes index 5. The source w1 keeps -1,
// meaning no index.
TEST_F(WaveIndexBuiltins, AssignWaveIndexCombinesTheChannels) {
  waveform("w1", 64);
  waveform("w2", 64);
  const auto results = call("assignWaveIndex", {constant(1), text("w1"), constant(2), text("w2"), cvar(5)});
  ASSERT_EQ(results->asmEntries.size(), 1U);
  const std::shared_ptr<Waveform> combined = results->node->waveform;
  ASSERT_TRUE(combined);
  EXPECT_EQ(combined->functionName, "playWave");
  EXPECT_EQ(combined->channels, 2);
  EXPECT_EQ(combined->index, 5);
  EXPECT_EQ(table->getWaveform("w1")->index, -1);
}

// The indexed minimum is 16 samples on the signal generators, where plays need 32.
TEST_F(WaveIndexBuiltins, TheIndexedMinimumLengthGovernsTheWarnings) {
  use(AwgDeviceType::DorvanSG);
  waveform("w", 20);
  call("assignWaveIndex", {text("w"), constant(0)});
  // 20 samples exceed the minimum of 16 but aren't a multiple of 16, so the length goes up to 2 *
  // 16 = 32.
  EXPECT_EQ(warnings,
            Strings{"waveform 'w' size 20 is not aligned to 16 samples and will be zero-extended to 32 samples"});
  // Without this the comparison below would also see the warning about alignment.
  warnings.clear();
  call("playWave", {text("w")});
  EXPECT_EQ(warnings, Strings{"waveform 'w' size 20 is below the minimal waveform length and will be zero-extended "
                              "to 32 samples"});
}

// The node carries the DIO index in param4 and the longest length in samples in param2. The table
// records bytes instead: 64 samples of 2 bytes give 128.
TEST_F(WaveIndexBuiltins, SetWaveDIOFillsTheTableOfDioWaveforms) {
  use(AwgDeviceType::Pralo);
  waveform("w", 64);
  const auto results = call("setWaveDIO", {constant(7), text("w"), constant(1)});
  EXPECT_EQ(listing(results), Strings{"<table>"});
  const Node& node = *results->node;
  EXPECT_EQ(node.param4, 7);
  EXPECT_EQ(node.waveform, table->getWaveform("w"));
  EXPECT_EQ(node.playConfig.rate, 1);
  EXPECT_EQ(node.playConfig.playField, 0x3ffe);
  EXPECT_EQ(node.param2, 64);
  EXPECT_EQ(functions->externalTriggerMode, ExternalTriggerMode::dio);
  EXPECT_EQ(table->dioWaveformSizes().at(7), 128U);

  // The unknown name is the second argument but is reported @0, because positions are counted
  // after the DIO index.
  const struct {
    Arguments arguments;
    const char* expected;
  } refusals[] = {
      {{constant(0)}, "function 'setWaveDIO' expects at least 2 argument(s), 1 arguments given"},
      {{cvar(0), text("w")}, "setWaveDIO expects a const as the first argument"},
      {{constant(0), text("nosuch")}, "waveform 'nosuch' does not exist @0"},
      {{constant(0), text("w"), constant(1), constant(2)},
       "mixing of numbered and unnumbered channels [ setWaveDIO(1,w1,w2) ] is not allowed @1"},
  };
  for (const auto& [arguments, expected] : refusals) {
    EXPECT_EQ(failure("setWaveDIO", arguments), expected);
  }

  use(AwgDeviceType::VeskLI);
  EXPECT_EQ(failure("setWaveDIO", {constant(0), text("w")}), "function 'setWaveDIO' not supported on VeskLI devices");
  // The calls above claimed the dio mode, which would make playWaveCorlink fail; starting anew
  // clears it, and w has to be registered again.
  use(AwgDeviceType::Pralo);
  waveform("w", 64);
  call("playWaveCorlink", {scope->readConst("CORLINK_DATA_RAW", true)});
  EXPECT_EQ(failure("setWaveDIO", {constant(0), text("w")}),
            "DIO and Corlink external triggering can't be mixed in the same program");
}

// The waveforms of the DIO table must fit the cache together: 1048576 bytes on
// Pralo, 524288 for a half.
TEST_F(WaveIndexBuiltins, SetWaveDIORefusesWaveformsBeyondTheCache) {
  use(AwgDeviceType::Pralo);
  waveform("half", 262144);
  waveform("small", 64);
  call("setWaveDIO", {constant(0), text("half")});
  // Two halves add up to 524288 + 524288 = 1048576 bytes, and reaching the full cache size is
  // already refused.
  EXPECT_EQ(failure("setWaveDIO", {constant(1), text("half")}), "setWaveDIO waveform too long; cache memory full");
  // The same index again with a smaller waveform lowers the sum.
  EXPECT_EQ(failure("setWaveDIO", {constant(1), text("small")}), "<no exception>");
  EXPECT_EQ(failure("setWaveDIO", {constant(2), text("small")}), "<no exception>");
}

// Both emit one instruction and take no arguments. waitPlayQueueEmpty without arguments still
// fails on VeskLI, so that refusal comes from the device alone.
TEST_F(WaveIndexBuiltins, WaitWaveAndWaitPlayQueueEmptyWait) {
  EXPECT_EQ(listing(call("waitWave", {})), Strings{"wwvf"});
  EXPECT_EQ(failure("waitWave", {constant(1)}), "function 'waitWave' expects no arguments");
  EXPECT_EQ(failure("waitPlayQueueEmpty", {}), "function 'waitPlayQueueEmpty' not supported on VeskLI devices");
  use(AwgDeviceType::Pralo);
  EXPECT_EQ(listing(call("waitPlayQueueEmpty", {})), Strings{"wprf"});
  EXPECT_EQ(failure("waitPlayQueueEmpty", {text("x")}), "function 'waitPlayQueueEmpty' expects no arguments");
  use(AwgDeviceType::DorvanQA);
  EXPECT_EQ(failure("waitWave", {}), "function 'waitWave' not supported on DorvanQA devices");
}

}  // namespace
}  // namespace vorlix::compiler
