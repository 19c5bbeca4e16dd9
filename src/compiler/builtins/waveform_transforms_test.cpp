/*
 * Runs scale, cut, flip, circshift and filter by name and compares the resulting samples, markers,
 * marker bits and lengths. Inputs are first put into the fixture's table by data or placeholder,
 * which hand back the name that call then passes as an argument. Stereo inputs show that whole
 * frames move and the channels inside a frame keep their order. Placeholders show that scale, cut,
 * flip and circshift carry over a length without computing samples, while filter reads zeros. The
 * last test collects the refusals with their exact texts.
 */
#include <gtest/gtest.h>

#include "compiler/builtins/waveform_generator.h"
#include "compiler/testsupport/waveform_generator_fixture.h"

namespace vorlix::compiler {
namespace {

using testsupport::expectSamples;
using Bytes = std::vector<uint8_t>;
using Samples = std::vector<double>;

class Transforms : public testsupport::WaveformGeneratorFixture {};

TEST_F(Transforms, ScaleMultipliesAndWarnsOnce) {
  // The marker bits of the input are the union of its markers, 1 | 2 = 3, which scaling must leave
  // alone.
  const std::string w = data("w", {0.25, 0.75, -0.75}, 1, {1, 0, 2});
  // Two samples leave the range, yet one warning is expected, since it is given after the loop.
  // The samples themselves stay at 1.5 and -1.5.
  const auto scaled = call("scale", {w, 2});
  EXPECT_EQ(scaled->samples, (Samples{0.5, 1.5, -1.5}));
  EXPECT_EQ(scaled->markers, (Bytes{1, 0, 2}));
  EXPECT_EQ(scaled->marker_bits, Bytes{3});
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "scale has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0"});
  // Here this-> is required: inside its own initializer the new variable already hides the
  // fixture's placeholder.
  const auto placeholder = call("scale", {this->placeholder("p", 12, {2}), 0.5});
  EXPECT_TRUE(placeholder->isPlaceholder);
  EXPECT_EQ(placeholder->length, 12U);
  EXPECT_EQ(placeholder->marker_bits, Bytes{2});
}

TEST_F(Transforms, CutTakesFramesBothEndsIncluded) {
  const std::string w = data("w", {0, 1, 2, 3, 4, 5, 6, 7}, 1, {0, 0, 1, 0, 2, 0, 0, 0});
  const std::string stereo = data("stereo", {0, 10, 1, 11, 2, 12}, 2, {1, 0, 0, 2, 0, 0});
  struct Case {
    std::string wave;
    uint32_t from;
    uint32_t to;
    Samples samples;
    Bytes markers;
  };
  // Frame numbers are multiplied by the channel count: frames 1 to 2 of the stereo wave are
  // samples 2 to 5. With from above to, the same range is taken and its frames are then reversed,
  // so 2 to 0 gives {2, 12} first and not {12, 2}. Markers go through the same steps as samples.
  const Case cases[] = {
      {w, 2, 4, {2, 3, 4}, {1, 0, 2}},
      {w, 4, 2, {4, 3, 2}, {2, 0, 1}},
      // Equal ends are the one frame they name.
      {w, 3, 3, {3}, {0}},
      {w, 0, 7, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 0, 1, 0, 2, 0, 0, 0}},
      {stereo, 1, 2, {1, 11, 2, 12}, {0, 2, 0, 0}},
      {stereo, 2, 0, {2, 12, 1, 11, 0, 10}, {0, 0, 0, 2, 1, 0}},
      {stereo, 1, 1, {1, 11}, {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wave + " " + std::to_string(c.from) + " " + std::to_string(c.to));
    const auto piece = call("cut", {c.wave, c.from, c.to});
    EXPECT_EQ(piece->samples, c.samples);
    EXPECT_EQ(piece->markers, c.markers);
    EXPECT_EQ(piece->channels, table->getWaveform(c.wave)->channels);
    EXPECT_EQ(piece->length, c.samples.size() / piece->channels);
    // The input's marker bits are kept.
    EXPECT_EQ(piece->marker_bits, table->getWaveform(c.wave)->marker_bits);
  }
  // The order of the ends does not matter for a placeholder's length: 7 - 2 + 1 = 6.
  const auto placeholder = call("cut", {this->placeholder("p", 10, {1}), 7, 2});
  EXPECT_TRUE(placeholder->isPlaceholder);
  EXPECT_EQ(placeholder->length, 6U);
  // One frame can be flipped, joined and measured like any other waveform.
  const auto one = call("cut", {w, 5, 5});
  EXPECT_EQ(call("flip", {one->name})->samples, Samples{5});
  EXPECT_EQ(call("join", {one->name, one->name, 1})->samples, (Samples{5, 5, 5}));
}

TEST_F(Transforms, FlipReversesTheFrames) {
  // Reversing single samples would give {4, 3, 2, 1} and swap the channels. The marker bits are
  // kept per channel, 1 and 2, and do not change places.
  const auto stereo = call("flip", {data("s", {1, 2, 3, 4}, 2, {1, 0, 0, 2})});
  EXPECT_EQ(stereo->samples, (Samples{3, 4, 1, 2}));
  EXPECT_EQ(stereo->markers, (Bytes{0, 2, 1, 0}));
  EXPECT_EQ(stereo->marker_bits, (Bytes{1, 2}));
  EXPECT_EQ(stereo->length, 2U);
  EXPECT_EQ(call("flip", {data("m", {1, 2, 3})})->samples, (Samples{3, 2, 1}));
  const auto placeholder = call("flip", {this->placeholder("p", 9, {3})});
  EXPECT_TRUE(placeholder->isPlaceholder);
  EXPECT_EQ(placeholder->length, 9U);
  EXPECT_EQ(placeholder->marker_bits, Bytes{3});
  // A declared waveform has nothing to reverse.
  EXPECT_EQ(call("flip", {table->newWaveform("w")->name})->length, 0U);
}

TEST_F(Transforms, CircshiftRotatesTheFramesTowardTheStart) {
  const std::string mono = data("mono", {1, 2, 3, 4}, 1, {1, 0, 0, 0});
  const std::string stereo = data("stereo", {1, 2, 3, 4, 5, 6}, 2);
  // The shift is reduced to whole frames before it is multiplied by the channels: 5 % 4 = 1 for
  // mono. For stereo, 2147483648 % 3 = 2 frames, or 4 samples. Multiplying first in 32 bits would
  // wrap to 0 and leave the wave unrotated.
  const std::pair<std::pair<std::string, uint32_t>, Samples> cases[] = {
      {{mono, 1}, {2, 3, 4, 1}},
      {{mono, 5}, {2, 3, 4, 1}},
      {{mono, 0}, {1, 2, 3, 4}},
      {{stereo, 1}, {3, 4, 5, 6, 1, 2}},
      {{stereo, 2}, {5, 6, 1, 2, 3, 4}},
      // A shift whose sample count passes 2^32 still moves whole frames:
      // 2^31 + 1 is a multiple of the 3 frames.
      {{stereo, 2147483649U}, {1, 2, 3, 4, 5, 6}},
      {{stereo, 2147483648U}, {5, 6, 1, 2, 3, 4}},
  };
  for (const auto& [arguments, samples] : cases) {
    SCOPED_TRACE(arguments.first + " " + std::to_string(arguments.second));
    const auto shifted = call("circshift", {arguments.first, arguments.second});
    EXPECT_EQ(shifted->samples, samples);
  }
  // The marker of the first frame travels with its sample to the end.
  EXPECT_EQ(call("circshift", {mono, 1})->markers, (Bytes{0, 0, 0, 1}));
  // Without samples there is nothing to rotate: the input comes back.
  const auto empty = call("circshift", {data("none", {}), 3});
  EXPECT_TRUE(empty->samples.empty());
  // The early return for zero frames also keeps the modulo from dividing by zero.
  EXPECT_EQ(empty->channels, 1U);
  EXPECT_TRUE(call("circshift", {this->placeholder("p", 4), 1})->isPlaceholder);
}

TEST_F(Transforms, FilterRunsADirectFormIirFilter) {
  // The input has markers so that the checks below can show that the result has none: filter
  // builds a new one-channel signal from the samples alone.
  const std::string x = data("x", {1, 0, 0, 0}, 1, {1, 1, 1, 1});
  // Each output is half the one before: y[1] = 0 - (-0.5 × 1) = 0.5. All values are exact in
  // binary, so they can be compared for equality.
  const auto recursive = call("filter", {data("b", {1}), data("a", {1, -0.5}), x});
  EXPECT_EQ(recursive->samples, (Samples{1, 0.5, 0.25, 0.125}));
  EXPECT_EQ(recursive->markers, Bytes(4, 0));
  EXPECT_EQ(recursive->marker_bits, Bytes{0});
  // With a single a there is no feedback, only the final division: y[2] = (2 + 1) / 2 = 1.5. The
  // first output sees no earlier sample and counts it as zero.
  const auto average = call("filter", {data("b2", {1, 1}), data("a2", {2}), data("ramp", {0, 1, 2, 3})});
  EXPECT_EQ(average->samples, (Samples{0, 0.5, 1.5, 2.5}));
  // Arguments after the third are not read; an empty x gives itself.
  EXPECT_EQ(call("filter", {"b", "a", x, "ignored"})->samples, (Samples{1, 0.5, 0.25, 0.125}));
  EXPECT_TRUE(call("filter", {"b", "a", data("empty", {})})->samples.empty());
  // A placeholder reads as zeros.
  EXPECT_EQ(call("filter", {"b", "a", this->placeholder("p", 3)})->samples, (Samples{0, 0, 0}));
}

TEST_F(Transforms, WrongArgumentsAreRefused) {
  // Eight frames, so 7 is the last valid frame and 8 the first one refused.
  const std::string w = data("w", {0.5, 0.25, 0.0, 0.5, 1, 1, 1, 1});
  const std::string b = data("b", {1});
  const std::string a = data("a", {1});
  const std::string zeroFirst = data("zeroFirst", {0.0, 1.0});
  const std::string stereo = data("stereo", {1, 2}, 2);
  const std::string none = data("none", {});
  // The number after @ is the argument position carried by the exception, and 0 where filter names
  // none. The argument count is checked before anything is looked up. In cut an end equal to the
  // length is already refused, so an empty wave has no valid frame, not even 0. filter looks up
  // all three waves before it checks their contents, and checks a before b.
  const std::pair<std::pair<const char*, Arguments>, const char*> cases[] = {
      {{"scale", {w}}, "function 'scale' expects 2 argument(s), 1 argument(s) given"},
      {{"cut", {w, 1}}, "function 'cut' expects 3 argument(s), 2 argument(s) given"},
      {{"flip", {w, w}}, "function 'flip' expects 1 argument(s), 2 argument(s) given"},
      {{"circshift", {w}}, "function 'circshift' expects 2 argument(s), 1 argument(s) given"},
      {{"filter", {b, a}}, "function 'filter' expects 3 argument(s), 2 argument(s) given"},
      {{"filter", {}}, "function 'filter' expects 3 argument(s), 0 argument(s) given"},
      {{"scale", {2, w}}, "argument 1 (wave) of scale must be a string"},
      {{"scale", {w, "f"}}, "argument 2 (factor) of scale must be a const"},
      {{"circshift", {"nosuch", 1}}, "tried to 'circshift' the unknown waveform 'nosuch' @1"},
      {{"filter", {b, a, "nosuch"}}, "tried to 'filter' the unknown waveform 'nosuch' @3"},
      {{"cut", {w, 8, 2}}, "argument 2 (from) of cut is greater than the waveform length @2"},
      {{"cut", {w, 2, 8}}, "argument 3 (to) of cut is greater than the waveform length @3"},
      {{"cut", {none, 0, 0}}, "argument 2 (from) of cut is greater than the waveform length @2"},
      {{"filter", {b, none, w}}, "wave a needs at least one sample @0"},
      {{"filter", {b, zeroFirst, w}}, "first element of wave a can't be zero @0"},
      {{"filter", {none, a, w}}, "wave b needs at least one sample @0"},
      {{"filter", {b, a, stereo}}, "the filter function just supports one channel waveforms @0"},
  };
  for (const auto& [callCase, text] : cases) {
    EXPECT_EQ(failure(callCase.first, callCase.second), text) << callCase.first;
  }
}

}  // namespace
}  // namespace vorlix::compiler
