/*
 * Exercises the path from a play call's argument list to the waveform a core plays: channel
 * entries, routing masks, trailing rates and lengths, lookups, and the combined or grown
 * waveforms. Tests of one stage build a PlayArguments through parsed() or call the free functions
 * directly. Tests of the whole path use the fixture's call() and failure(), which run a built-in
 * by name and give its node or its error text. The table, configuration and warnings belong to the
 * fixture, so steps within one test see what earlier steps left there. After use() switches the
 * device, addWaveforms() runs again before a waveform is named.
 */
#include "compiler/builtins/play_arguments.h"

#include <gtest/gtest.h>

#include <fstream>

#include "compiler/testsupport/custom_functions_fixture.h"
#include "foundation/testsupport/expect_throw.h"
#include "foundation/testsupport/log_capture.h"

namespace vorlix::compiler {
namespace {

using Strings = std::vector<std::string>;

// One core of two channels unless a test changes it; w1 has 64 samples, w2 48,
// w3 32, pair two channels of 32.
class PlayArgumentsTest : public testsupport::CustomFunctionsFixture {
 protected:
  PlayArgumentsTest() { addWaveforms(); }

  void addWaveforms() {
    waveform("w1", 64);
    waveform("w2", 48);
    waveform("w3", 32);
    waveform("pair", 32, 2);
  }

  // The message callback captures the fixture, so the returned object must not outlive the test.
  // The start of the trailing arguments that split() returns is dropped here, because rates and
  // tails are tested with explicit starts.
  PlayArguments parsed(const Arguments& arguments, bool aux = false) {
    PlayArguments play(table, [this](const std::string& text) { warnings.push_back(text); }, config, "playWave", aux);
    play.split(arguments);
    return play;
  }

  // Each entry of the core as its text and channels, as "w1:1,2".
  static Strings describe(const PlayArguments& play, uint64_t core) {
    Strings entries;
    for (const ChannelEntry& entry : play.entries(core)) {
      // A placeholder is asked for first because its own text would read "-1", like an ordinary
      // name.
      std::string text = (entry.isPlaceholder() ? std::string("<placeholder>") : entry.text()) + ":";
      for (size_t i = 0; i < entry.channels.size(); ++i) {
        text += (i ? "," : "") + std::to_string(entry.channels[i]);
      }
      entries.push_back(text);
    }
    return entries;
  }
};

TEST_F(PlayArgumentsTest, RefusedChannelFormsNameTheArgumentAtFault) {
  // The number after @ is the 0-based position of the argument at fault. With two channels in
  // total, "pair" takes 1 and 2, so the w1 after it needs channel 3 and position 1 is blamed. In
  // the reverse order w1 takes 1 and pair takes 2 and 3, which blames position 1 again. A list of
  // numbers alone is blamed one past its end, at position 2 for two numbers.
  const struct {
    Arguments arguments;
    const char* expected;
  } cases[] = {
      {{text("w1"), text("w2"), text("w3")}, "can't play channel 3, valid values for channel are from 1 to 2 @2"},
      {{text("pair"), text("w1")}, "can't play channel 3, valid values for channel are from 1 to 2 @1"},
      {{text("w1"), text("pair")}, "can't play channel 3, valid values for channel are from 1 to 2 @1"},
      {{constant(3), text("w1")}, "can't play channel 3, valid values for channel are from 1 to 2 @0"},
      {{constant(0), text("w1")}, "can't play channel 0, valid values for channel are from 1 to 2 @0"},
      {{constant(1), text("w1"), text("w2")},
       "mixing of numbered and unnumbered channels [ playWave(1,w1,w2) ] is not allowed @2"},
      {{text("w1"), constant(1), text("w2")},
       "mixing of numbered and unnumbered channels [ playWave(1,w1,w2) ] is not allowed @1"},
      {{text("w1"), constant(1), constant(2)},
       "mixing of numbered and unnumbered channels [ playWave(1,w1,w2) ] is not allowed @1"},
      {{constant(1), constant(1), text("w1")}, "Channel 1 has been defined multiple times @1"},
      {{constant(1), constant(2)}, "no waveform found in function playWave @2"},
      {{constant(1), text("w1"), constant(2)}, "<no exception>"},  // the 2 is the rate
      {{constant(1), text("pair")}, "wave 'pair' expected to have 1 channel(s) but has 2 @1"},
      {{constant(1), text("w1"), constant(1), text("w2"), constant(2), text("w3")},
       "playWave expects at most 2 channels, 3 given @0"},
      {{text("nosuch")}, "waveform 'nosuch' does not exist @0"},
      {{text("")}, "waveform '' does not exist @0"},
      {{constant(1), var(4)}, "playWave expects the name of the waveform as a string or wave"},
      {{text("w1"), var(4)}, "playWave sample rate can only be described with a const, not with a var"},
      {{}, "function 'playWave' expects at least 1 argument(s), 0 arguments given"},
  };
  for (const auto& [arguments, expected] : cases) {
    EXPECT_EQ(failure("playWave", arguments), expected);
  }
  // The rate alone as the trailing argument.
  EXPECT_EQ(call("playWave", {text("w1"), constant(1)})->node->playConfig.rate, 1);
}

TEST_F(PlayArgumentsTest, EntriesRecordTheChannelsOfEachArgument) {
  // The mask starts as 0x3fff, and entry j clears bit (channel - 1) + 7 j. For w1 on 1 and w2 on 2
  // these are bits 0 and 8, giving 0x3efe. The numbers 2 and 1 before a single w1 belong to one
  // entry, so bits 1 and 0 go and 0x3ffc is left. A placeholder or an empty name still counts as
  // an entry and moves the next one up by seven bits.
  const struct {
    Arguments arguments;
    Strings entries;
    uint32_t routing;
  } cases[] = {
      {{text("w1")}, {"w1:1"}, 0x3ffe},
      {{text("w1"), wave("w2")}, {"w1:1", "w2:2"}, 0x3efe},
      {{text("pair")}, {"pair:1", "<placeholder>:2"}, 0x3efe},
      {{constant(2), text("w1")}, {"w1:2"}, 0x3ffd},
      {{constant(2), constant(1), text("w1")}, {"w1:2,1"}, 0x3ffc},
      // The duplicate test covers one group only: channel 1 twice clears bits 0 and 7.
      {{constant(1), text("w1"), constant(1), text("w2")}, {"w1:1", "w2:1"}, 0x3f7e},
      // An empty name leaves its channel silent and its bits set.
      {{constant(1), text(""), constant(2), text("w2")}, {":1", "w2:2"}, 0x3eff},
  };
  for (const auto& [arguments, entries, routing] : cases) {
    const PlayArguments play = parsed(arguments);
    // The first entry is printed on failure to tell which row of the table failed.
    EXPECT_EQ(describe(play, 0), entries) << entries.front();
    EXPECT_EQ(play.routingMask(0, false), routing) << entries.front();
  }
  // setWaveDIO's mask clears the bits of every entry.
  EXPECT_EQ(parsed({constant(1), text(""), constant(2), text("w2")}).routingMask(0, true), 0x3efeU);
}

TEST_F(PlayArgumentsTest, ChannelNumbersSpanTheCoresOfTheGroup) {
  use(AwgDeviceType::VeskLI, [](AWGCompilerConfig& c) { c.groupedCores = 2; });
  addWaveforms();
  // Two cores of two channels give four global numbers: 1 and 2 lie on core 0, 3 and 4 on core 1.
  // Number 4 is slot 3, hence core 1, channel 2. One group can therefore put the same waveform on
  // both cores, each with an entry of its own.
  const PlayArguments play = parsed({constant(4), constant(1), text("w1"), constant(3), text("w2")});
  EXPECT_EQ(describe(play, 0), Strings{"w1:1"});
  EXPECT_EQ(describe(play, 1), (Strings{"w1:2", "w2:1"}));
  EXPECT_EQ(play.totalChannels(), 4);
  // The maximum runs over both cores: w1 has 64 samples and w2 only 48.
  EXPECT_EQ(play.maxWaveformLength(), 64U);

  // Here pair takes global channels 2 and 3 and so straddles the cores: its named entry ends core
  // 0 and its placeholder opens core 1.
  const PlayArguments unnumbered = parsed({text("w3"), text("pair"), text("w2")});
  EXPECT_EQ(describe(unnumbered, 0), (Strings{"w3:1", "pair:2"}));
  EXPECT_EQ(describe(unnumbered, 1), (Strings{"<placeholder>:1", "w2:2"}));
}

TEST_F(PlayArgumentsTest, TrailingArgumentsGiveRatesOffsetsAndLengths) {
  // Start 1 reads the constant, while start 2 equals the list size and means that no rate was
  // given. The auxiliary rule takes 2 off a given rate, 3 becoming 1 and 7 becoming 5, but its
  // default of 5 is returned as it is.
  const Arguments list{text("w1"), constant(3)};
  EXPECT_EQ(parsePlayRate(list, 1, "playWave", false), 3);
  EXPECT_EQ(parsePlayRate(list, 2, "playWave", false), -1);
  EXPECT_EQ(parsePlayRate(list, 1, "playAuxWave", true), 1);
  EXPECT_EQ(parsePlayRate(list, 2, "playAuxWave", true), 5);
  EXPECT_EQ(readRate(cvar(7), "playAuxWave", true), 5);

  // The offset may be a var, in which case its register is what counts; the length needs a value
  // known at compile time.
  const IndexedPlayTail tail({text("w1"), var(3), cvar(16), constant(2)}, 1, "playWaveIndexed", false);
  EXPECT_EQ(tail.offset.reg, 3);
  EXPECT_EQ(tail.length.value, Value(16.0));
  EXPECT_EQ(tail.rate, 2);

  // A string where the length belongs gives the same text as a missing length. In the auxiliary
  // row the rate 6 is reduced to 4 before it is compared with the lower limit of 5, so it is
  // refused.
  const struct {
    Arguments arguments;
    bool aux;
    const char* expected;
  } refusals[] = {
      {{text("w1"), text("w2"), constant(5)}, false, "playWaveIndexed expects an offset and a length, just one "
                                                     "parameter given"},
      {{text("w1"), constant(0), var(4)}, false, "playWaveIndexed expects the number of samples to play as a const "
                                                 "argument"},
      {{text("w1"), constant(0), text("")}, false, "playWaveIndexed expects an offset and a length, just one "
                                                   "parameter given"},
      {{text("w1"), constant(0), constant(16), constant(1), constant(2)}, false,
       "mixing of numbered and unnumbered channels [ playWaveIndexed(1,w1,w2) ] is not allowed"},
      {{text("w1"), constant(0), constant(16), constant(6)}, true, "playWaveIndexed sample rate can not be greater "
                                                                   "than 14.0 MHz"},
  };
  for (const auto& [arguments, aux, expected] : refusals) {
    EXPECT_EQ(vorlix::testing::thrownText([&] { IndexedPlayTail(arguments, 1, "playWaveIndexed", aux); }), expected);
  }
  // By split()'s rule the trailing arguments begin after w2, leaving only the 5. The text equals
  // that of the first refusal above, where start 1 made w2 the offset.
  EXPECT_EQ(failure("playWaveIndexed", {text("w1"), text("w2"), constant(5)}),
            "playWaveIndexed expects an offset and a length, just one parameter given");
}

// A looked-up file waveform is read on first use: a name given to two files
// warns, naming the file used, and a file that cannot be read fails at the
// argument that names it.
TEST_F(PlayArgumentsTest, LookupsReadFilesAndWarnAboutNamesGivenTwice) {
  const vorlix::testing::TemporaryDirectory folder;
  const std::string csv = folder.path() + "/twice.csv";
  std::string lines;
  // The file gets 32 samples and the second waveform of that name 16, so the length alone shows
  // which one was used.
  for (int i = 0; i < 32; ++i) {
    lines += "0.5\n";
  }
  // The stream is a temporary, destroyed at the end of the statement; the file is flushed and
  // closed before the lookup reads it.
  std::ofstream(csv) << lines;
  table->addWaveformFile("twice", csv, 0);
  table->addWaveformData("twice", Signal(std::vector<double>(16, 0.5), 1), folder.path() + "/twice.bin", 1);
  const PlayArguments play = parsed({text("twice")});
  EXPECT_EQ(warnings, Strings{"wave twice is not unique, " + csv + " used"});
  EXPECT_EQ(play.maxWaveformLength(), 32U);
  EXPECT_EQ(table->getWaveform("twice")->samples, std::vector<double>(32, 0.5));

  const std::string missing = folder.path() + "/missing.csv";
  table->addWaveformFile("missing", missing, 0);
  EXPECT_EQ(failure("playWave", {text("w1"), text("missing")}),
            "no such file or directory: '" + missing + "' @1");
}

TEST_F(PlayArgumentsTest, TheLongestLengthNeedsWaveformsWithSamples) {
  // The name is registered without samples, so the lookup finds it and the call fails only when
  // the longest length is computed.
  table->registerWaveform(std::make_shared<Waveform>("bare", 2, *constants));
  EXPECT_EQ(failure("playWave", {text("bare")}), "tried to access uninitialized waveform @0");
  // Parameters stop the reading of their core.
  const PlayArguments play = parsed({text("w3"), parameter(text("w1"))});
  EXPECT_TRUE(play.hasArgKind());
  // The parameter stands for w1 with 64 samples; a result of 32 shows that only w3 before it was
  // measured.
  EXPECT_EQ(play.maxWaveformLength(), 32U);
}

TEST(FirstChannelEmpty, NeedsTwoArgumentsAndAnEmptyFirstName) {
  const auto name = [](const char* text) { return EvalResultValue{VarType::string, ValueKind::none, Value(text), -1}; };
  EXPECT_TRUE(firstChannelEmpty({name(""), name("w")}));
  EXPECT_FALSE(firstChannelEmpty({name("")}));
  EXPECT_FALSE(firstChannelEmpty({name("w"), name("")}));
  EXPECT_FALSE(firstChannelEmpty({}));
}

// The waveform a core plays: the named one, or one generated under "playWave"
// and reused by an equal call.
TEST_F(PlayArgumentsTest, ACoreResolvesItsArgumentsIntoOneWaveform) {
  const auto silentFirst = call("playWave", {constant(1), text(""), constant(2), text("w2")});
  // The silent channel adds no waveform, and w2 is already the longest of the call, so the table's
  // own object is played and nothing is generated.
  EXPECT_EQ(silentFirst->node->waveform, table->getWaveform("w2"));
  EXPECT_EQ(silentFirst->node->playConfig.playField, 0x3eff);
  EXPECT_EQ(silentFirst->node->playConfig.channelMask, 2);  // the first channel is empty

  // Clearing here limits the exact comparison of warnings below to the call that combines w1 and
  // w2.
  warnings.clear();
  const auto both = call("playWave", {text("w1"), text("w2")});
  const std::shared_ptr<Waveform> combined = both->node->waveform;
  // Stops the test on a null pointer, since the lines below dereference it.
  ASSERT_TRUE(combined);
  EXPECT_EQ(combined->functionName, "playWave");
  EXPECT_EQ(combined->arguments, (std::vector<Value>{Value("w1"), Value("w2"), Value(uint32_t{0})}));
  EXPECT_EQ(combined->channels, 2);
  EXPECT_EQ(combined->length, 64U);
  EXPECT_EQ(warnings, Strings{"the given waveforms are not of same length, shorter waveforms will be filled with "
                              "zeros to match the length of the longest waveform"});
  EXPECT_EQ(call("playWave", {text("w1"), text("w2")})->node->waveform, combined);
  EXPECT_EQ(combined->useCount, 2);

  // A single waveform shorter than the longest of the call is grown to it.
  use(AwgDeviceType::VeskLI, [](AWGCompilerConfig& c) { c.groupedCores = 2; });
  addWaveforms();
  // Channel 1 lies on the first core and channel 3 on the second. The w2 of 48 samples must match
  // the 64 of w1, although w1 plays on the other core.
  const auto grown = call("playWave", {constant(1), text("w2"), constant(3), text("w1")});
  const std::shared_ptr<Waveform> own = grown->node->waveform;
  EXPECT_EQ(own->functionName, "playWave");
  EXPECT_EQ(own->arguments, (std::vector<Value>{Value("w2"), Value(uint32_t{64})}));
  EXPECT_EQ(own->length, 64U);
}

// In a two-core compilation the other core's waveform is made in a table of its
// own, never in the program's.
TEST_F(PlayArgumentsTest, OtherCoresResolveIntoTheirOwnTable) {
  use(AwgDeviceType::VeskLI, [](AWGCompilerConfig& c) {
    c.groupedCores = 2;
    c.coreIndex = 1;
  });
  addWaveforms();
  // Taken before the call, so that a waveform generated in the program's table by mistake would
  // show as a larger count.
  const size_t before = table->waveforms().size();
  // The results stay in a local because node below is a reference into them.
  const auto results = call("playWave", {constant(1), text("w2"), constant(3), text("w1")});
  const Node& node = *results->node;
  ASSERT_EQ(node.coreWaveforms.size(), 2U);
  // With core index 1 the program's own waveform is w1, which already has the longest length and
  // is used unchanged; only w2 on core 0 is grown.
  EXPECT_EQ(node.waveform, table->getWaveform("w1"));
  EXPECT_EQ(node.coreWaveforms[1], node.waveform);
  const std::shared_ptr<Waveform> other = node.coreWaveforms[0];
  ASSERT_EQ(functions->otherCoresWavetable->waveforms().size(), 1U);
  EXPECT_EQ(functions->otherCoresWavetable->waveforms()[0], other);
  EXPECT_EQ(other->arguments, (std::vector<Value>{Value("w2"), Value(uint32_t{64})}));
  EXPECT_EQ(other->length, 64U);
  EXPECT_EQ(table->waveforms().size(), before);
  EXPECT_EQ(warnings.size(), 1U);  // the grown waveform

  // An equal call finds it there again.
  EXPECT_EQ(call("playWave", {constant(1), text("w2"), constant(3), text("w1")})->node->coreWaveforms[0], other);
  EXPECT_EQ(functions->otherCoresWavetable->waveforms().size(), 1U);
}

}  // namespace
}  // namespace vorlix::compiler
