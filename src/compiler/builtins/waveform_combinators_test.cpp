/*
 * Pins down how add, multiply, join and interleave treat samples, markers, lengths and
 * placeholders, and the texts with which they refuse wrong arguments. Each test stores its inputs
 * under names through data or placeholder, hands those names to call, and compares the waveform
 * that comes back. Warnings gather in one list over the calls of a test, so a check for an empty
 * list has to come before the call that is meant to warn. Sample values that binary floating point
 * holds exactly are compared with EXPECT_EQ, while expectSamples takes sums such as 0.1 + 0.5.
 */
#include <gtest/gtest.h>

#include "compiler/builtins/waveform_generator.h"
#include "compiler/testsupport/waveform_generator_fixture.h"

namespace vorlix::compiler {
namespace {

using testsupport::expectSamples;
using Bytes = std::vector<uint8_t>;
using Samples = std::vector<double>;

// GoogleTest builds a new fixture object for each test, so a test has to define the waveforms it
// names itself.
class Combinators : public testsupport::WaveformGeneratorFixture {};

TEST_F(Combinators, AddSumsSampleBySampleOverTheLongest) {
  const std::string w1 = data("w1", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8}, 1, {1, 0, 0, 0, 0, 0, 0, 2});
  // Half as long as w1: frames 0 to 3 are sums such as 0.1 + 0.5 = 0.6, and frames 4 to 7 pass w1
  // through, starting with 0.5.
  const std::string w2 = data("w2", {0.5, 0.5, 0.5, 0.5}, 1, {2, 0, 0, 0});
  const auto sum = call("add", {w1, w2});
  expectSamples(sum->samples, {0.6, 0.7, 0.8, 0.9, 0.5, 0.6, 0.7, 0.8});
  // Frame 0 joins marker 1 of w1 with marker 2 of w2 to 3; the last frame keeps the 2 that w1
  // alone supplies.
  EXPECT_EQ(sum->markers, (Bytes{3, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(sum->marker_bits, Bytes{3});
  EXPECT_TRUE(warnings.empty());
  // Every partial sum is tested: 0.8 + 0.8 lies beyond the range even though
  // the result 0.8 does not; the sample stays as computed.
  const std::string a = data("a", {0.8});
  const std::string c = data("c", {-0.8});
  EXPECT_DOUBLE_EQ(call("add", {a, a, c})->samples[0], 0.8);
  EXPECT_EQ(warnings,
            std::vector<std::string>{"add has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0"});
}

TEST_F(Combinators, MultiplyGivesZeroBeyondTheShortest) {
  const std::string w1 = data("w1", {0.5, 0.5, 0.5, 0.5}, 1, {1, 2, 3, 1});
  // Ends after two frames, so the product keeps the length 4 of w1 but is 0.0 in frames 2 and 3,
  // markers included.
  const std::string w2 = data("w2", {0.5, -1.0}, 1, {1, 2});
  const auto product = call("multiply", {w1, w2});
  EXPECT_EQ(product->samples, (Samples{0.25, -0.5, 0.0, 0.0}));
  // Markers multiply too: 2 and 2 give 4.
  EXPECT_EQ(product->markers, (Bytes{1, 4, 0, 0}));
  // The inputs' marker bits, with those of the products added.
  EXPECT_EQ(product->marker_bits, Bytes{7});
  EXPECT_TRUE(warnings.empty());
  // The first input reaches 2.0 although its product with 0.5 is exactly 1.0, so the warning shows
  // that an input beyond the range counts even when the result is back within it.
  const std::string loud = data("loud", {2.0, 0.25});
  EXPECT_EQ(call("multiply", {loud, w1})->samples, (Samples{1.0, 0.125, 0.0, 0.0}));
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "multiply has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0"});
}

TEST_F(Combinators, PlaceholdersOnlyGiveAPlaceholderAndReadAsZerosOtherwise) {
  const std::string p8 = placeholder("p8", 8, {1});
  const std::string p4 = placeholder("p4", 4, {2});
  const auto both = call("add", {p8, p4});
  EXPECT_TRUE(both->isPlaceholder);
  // The longer placeholder sets the length, 8 rather than 4, and the marker bits 1 and 2 merge to
  // 3 without any samples being made.
  EXPECT_EQ(both->length, 8U);
  EXPECT_EQ(both->marker_bits, Bytes{3});
  // One input with data is enough to give real samples: the four frames of p4 count as zeros, and
  // the two of d are added to the first two.
  const auto mixed = call("add", {p4, data("d", {0.5, 0.5})});
  EXPECT_FALSE(mixed->isPlaceholder);
  EXPECT_EQ(mixed->samples, (Samples{0.5, 0.5, 0.0, 0.0}));
  EXPECT_EQ(mixed->marker_bits, Bytes{2});
}

TEST_F(Combinators, WrongArgumentsAreRefused) {
  const std::string w1 = data("w1", {0.5});
  const std::string stereo = data("stereo", {0.5, 0.5}, 2);
  const std::string m = data("m", {0.5});
  // Each row holds a function, its arguments and the expected text. A text ending in @n gives the
  // 1-based position of the argument at fault; argument count and type errors carry none. In the
  // join rows a number ends the list of waveforms, so {w1, 4, w1} counts as one waveform and {4,
  // w1} as none.
  const std::pair<std::pair<const char*, Arguments>, const char*> cases[] = {
      {{"add", {w1}}, "function 'add' expects at least 2 argument(s), 1 arguments given"},
      {{"add", {w1, 5}}, "function 'add' expects just waveforms (string or wave) as arguments"},
      {{"multiply", {w1, 5}}, "function 'multiply' expects just waveforms (string or wave) as arguments"},
      {{"add", {w1, "x"}}, "tried to 'add' the unknown waveform 'x' @2"},
      {{"add", {stereo, m}},
       "inconsistent number of channels in waveform add command (waveform m has 1, expected 2) @2"},
      {{"multiply", {w1, w1, stereo}},
       "inconsistent number of channels in waveform multiply command (waveform stereo has 2, expected 1) @3"},
      {{"join", {w1}}, "function 'join' expects at least 2 argument(s), 1 arguments given"},
      {{"join", {w1, 4, w1}}, "join expects at least 2 waveforms"},
      {{"join", {4, w1}}, "join expects at least 2 waveforms"},
      {{"join", {w1, "x"}}, "tried to 'join' the unknown waveform 'x' @2"},
      {{"join", {w1, stereo}},
       "inconsistent number of channels in waveform join command (waveform stereo has 2, expected 1) @2"},
      {{"join", {w1, w1, "n"}}, "tried to 'join' the unknown waveform 'n' @3"},
      {{"interleave", {w1}}, "function 'interleave' expects at least 2 argument(s), 1 arguments given"},
      {{"interleave", {w1, 4}}, "function 'interleave' expects just waveforms (string or wave) as arguments"},
  };
  for (const auto& [callCase, text] : cases) {
    // The function name is printed on a mismatch to help find the failing row.
    EXPECT_EQ(failure(callCase.first, callCase.second), text) << callCase.first;
  }
}

TEST_F(Combinators, JoinPutsWaveformsInARowBridgedByInterpolation) {
  const std::string w1 = data("w1", {0.5, 0.0}, 1, {0, 1});
  const std::string w2 = data("w2", {1.0, 0.5}, 1, {2, 0});
  const std::string w3 = data("w3", {-1.0});
  const auto plain = call("join", {w1, w2});
  EXPECT_EQ(plain->samples, (Samples{0.5, 0.0, 1.0, 0.5}));
  EXPECT_EQ(plain->markers, (Bytes{0, 1, 2, 0}));
  EXPECT_EQ(plain->marker_bits, Bytes{3});

  const auto bridged = call("join", {w1, w2, 4});
  // The bridge climbs from the last sample of w1, 0.0, to the first of w2, 1.0, in four steps of
  // 0.25. Its last step already reaches 1.0, so that value appears twice.
  EXPECT_EQ(bridged->samples, (Samples{0.5, 0.0, 0.25, 0.5, 0.75, 1.0, 1.0, 0.5}));
  // Bridge frames carry the markers of both neighbours: 1 from the end of w1 and 2 from the start
  // of w2 give 3.
  EXPECT_EQ(bridged->markers, (Bytes{0, 1, 3, 3, 3, 3, 2, 0}));
  EXPECT_EQ(bridged->length, 8U);
  // Two bridges for three waveforms; arguments after the length are not read.
  expectSamples(call("join", {w1, w2, w3, 2})->samples, {0.5, 0.0, 0.5, 1.0, 1.0, 0.5, -0.25, -1.0, -1.0});
  // The 4 ends the argument list, so w3 adds nothing: 2 + 4 + 2 = 8.
  EXPECT_EQ(call("join", {w1, w2, 4, w3})->length, 8U);

  // Stereo frames are bridged channel by channel.
  const auto stereo = call("join", {data("a", {0.0, 1.0}, 2), data("b", {1.0, 0.0}, 2), 2});
  // Channel 0 climbs over 0.5 to 1.0 while channel 1 falls over 0.5 to 0.0, giving 1 + 2 + 1 = 4
  // frames.
  EXPECT_EQ(stereo->samples, (Samples{0.0, 1.0, 0.5, 0.5, 1.0, 0.0, 1.0, 0.0}));
  EXPECT_EQ(stereo->channels, 2U);
  EXPECT_EQ(stereo->length, 4U);
}

// A bridge needs a frame on either side: none goes next to a waveform without
// frames, and the length of a joined placeholder counts only the bridges made.
TEST_F(Combinators, JoinPutsNoBridgeNextToAWaveformWithoutFrames) {
  const std::string w1 = data("w1", {0.0});
  const std::string w2 = data("w2", {1.0});
  const std::string none = data("none", {});
  EXPECT_EQ(call("join", {none, w2, 4})->samples, Samples{1.0});
  EXPECT_EQ(call("join", {w2, none, 4})->samples, Samples{1.0});
  // The empty waveform in the middle is skipped, and a single bridge leads from w1 straight to w2
  // rather than two.
  expectSamples(call("join", {w1, none, w2, 2})->samples, {0.0, 0.5, 1.0, 1.0});
  // A declared waveform without channels hands the channel count on.
  const auto declared = table->newWaveform("w");
  EXPECT_EQ(call("join", {declared->name, data("s", {0.5, -0.5}, 2)})->channels, 2U);

  const std::string p10 = placeholder("p10", 10, {1});
  const std::string p20 = placeholder("p20", 20, {2});
  const std::string p30 = placeholder("p30", 30);
  const std::string p0 = placeholder("p0", 0);
  const auto joined = call("join", {p10, p20, p30, 5});
  EXPECT_TRUE(joined->isPlaceholder);
  // Three placeholders with two bridges of 5: 10 + 20 + 30 + 2 * 5 = 70.
  EXPECT_EQ(joined->length, 70U);
  EXPECT_EQ(joined->marker_bits, Bytes{3});
  // The empty p0 leaves one bridge, between p10 and p20: 10 + 5 + 20 = 35.
  EXPECT_EQ(call("join", {p10, p0, p20, 5})->length, 35U);
  EXPECT_EQ(call("join", {p0, p10, 5})->length, 10U);
  // With data among them the placeholders read as zeros.
  const auto mixed = call("join", {p10, w2, 2});
  EXPECT_FALSE(mixed->isPlaceholder);
  // Ten zeros from p10, the bridge 0.5 and 1.0 up to w2, then the sample of w2 itself.
  expectSamples(mixed->samples, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5, 1.0, 1.0});
}

TEST_F(Combinators, InterleaveReadsTheFramesOfAllWaveformsAsOneChannel) {
  const std::string a = data("a", {1, 2, 3}, 1, {1, 0, 0});
  const std::string b = data("b", {4, 5}, 1, {0, 2});
  const auto mixed = call("interleave", {a, b});
  // Frame by frame one sample of each input: 1 and 4, 2 and 5, then 3 with a zero because b has
  // ended. The three two-channel frames are read as six of one channel.
  EXPECT_EQ(mixed->samples, (Samples{1, 4, 2, 5, 3, 0}));
  EXPECT_EQ(mixed->markers, (Bytes{1, 0, 0, 2, 0, 0}));
  EXPECT_EQ(mixed->channels, 1U);
  EXPECT_EQ(mixed->length, 6U);
  EXPECT_EQ(mixed->marker_bits, Bytes{1});  // the first input's channel
  // The one warning comes from b being shorter than a; sample values up to 5 add no amplitude
  // warning.
  EXPECT_EQ(warnings.size(), 1U);
  // The minimum length counts frames before they are flattened: 4 frames of 2 channels give 8. It
  // is built as an unsigned Value because interleaveChannels takes just that type as a length.
  EXPECT_EQ(call("interleave", {a, b, Value(4U)})->length, 8U);
  // Stereo inputs give all their channels in each frame.
  EXPECT_EQ(call("interleave", {data("s", {1, 2, 3, 4}, 2), a})->samples, (Samples{1, 2, 1, 3, 4, 2, 0, 0, 3}));
  const std::string p = placeholder("p", 16, {2});
  const auto placeholders = call("interleave", {p, p});
  EXPECT_TRUE(placeholders->isPlaceholder);
  // Two placeholders of 16 frames side by side become 32 frames of one channel, still without
  // samples.
  EXPECT_EQ(placeholders->length, 32U);
  EXPECT_EQ(placeholders->channels, 1U);
  EXPECT_EQ(placeholders->marker_bits, Bytes{2});
}

}  // namespace
}  // namespace vorlix::compiler
