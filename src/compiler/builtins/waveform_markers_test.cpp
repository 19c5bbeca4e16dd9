/*
 * Checks the functions that yield marker bits or literal values instead of a computed shape, each
 * called by name through the fixture. The results are read from the returned waveform, whose
 * marker_bits hold one entry per channel next to the marker value of each sample. Warnings and
 * errors are compared as full text, so a change of wording shows up here.
 */
#include <gtest/gtest.h>

#include "compiler/builtins/waveform_generator.h"
#include "compiler/testsupport/waveform_generator_fixture.h"

namespace vorlix::compiler {
namespace {

using Bytes = std::vector<uint8_t>;

class MarkerWaveforms : public testsupport::WaveformGeneratorFixture {};

TEST_F(MarkerWaveforms, MarkerGivesZerosCarryingOneMarkerValue) {
  struct Case {
    Arguments arguments;
    uint8_t value;
    const char* warning;  // empty: none
  };
  // The low two bits are kept, which differs from clamping to 3: 5 is binary 101 and becomes 1,
  // while 7 and -1 become 3. 3.7 is truncated to 3 as it is read, so it gives no warning.
  const Case cases[] = {
      {{4, 2}, 2, ""},
      {{4, 3.7}, 3, ""},
      {{4, 7}, 3, "marker value 7 is larger than the maximum possible value 3, will be capped to 3"},
      {{4, 5}, 1, "marker value 5 is larger than the maximum possible value 3, will be capped to 1"},
      {{4, -1}, 3, "marker value -1 is larger than the maximum possible value 3, will be capped to 3"},
  };
  for (const Case& c : cases) {
    warnings.clear();
    const auto marker = call("marker", c.arguments);
    EXPECT_EQ(marker->samples, std::vector<double>(4, 0.0));
    EXPECT_EQ(marker->markers, Bytes(4, c.value));
    EXPECT_EQ(marker->marker_bits, Bytes{c.value});
    EXPECT_EQ(warnings,
              std::string(c.warning).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
  // The marker bits are kept without samples too.
  const auto empty = call("marker", {0, 2});
  EXPECT_EQ(empty->length, 0U);
  EXPECT_EQ(empty->marker_bits, Bytes{2});
}

TEST_F(MarkerWaveforms, PlaceholdersHaveALengthAndMarkerBitsOnly) {
  // Each argument after the length is a flag, and a nonzero number sets its bit whatever its size:
  // {0, 5} gives 1 * 2 + 0 = 2, and {-4, 0} gives 1.
  const std::pair<Arguments, uint8_t> cases[] = {
      {{1000}, 0}, {{1000, 1}, 1}, {{1000, 1, 1}, 3}, {{1000, 0, 5}, 2}, {{1000, -4, 0}, 1}};
  for (const auto& [arguments, bits] : cases) {
    const auto placeholder = call("placeholder", arguments);
    EXPECT_TRUE(placeholder->isPlaceholder);
    // The size is held by length alone, so it must not be taken from samples.size().
    EXPECT_TRUE(placeholder->samples.empty());
    EXPECT_EQ(placeholder->length, 1000U);
    EXPECT_EQ(placeholder->channels, 1U);
    EXPECT_EQ(placeholder->marker_bits, Bytes{bits});
  }
}

TEST_F(MarkerWaveforms, VectTakesItsSamplesAsGiven) {
  EXPECT_EQ(call("vect", {0.5, -0.5, 1.0})->samples, (std::vector<double>{0.5, -0.5, 1.0}));
  EXPECT_EQ(call("vect", {2.0})->samples, std::vector<double>{2.0});
  const auto empty = call("vect", {});
  EXPECT_EQ(empty->length, 0U);
  EXPECT_EQ(empty->channels, 1U);
  // 2.0 passes without a warning, unlike an amplitude above 1.0 given to sine.
  EXPECT_TRUE(warnings.empty());
  // 101 is the first count that warns, and the samples are still all kept.
  const auto many = call("vect", Arguments(101, Value(0.25)));
  EXPECT_EQ(many->samples, std::vector<double>(101, 0.25));
  EXPECT_EQ(warnings, std::vector<std::string>{"using vect with more that 100 arguments is discouraged, use CSV "
                                               "files to define your waveforms instead"});
}

TEST_F(MarkerWaveforms, WrongArgumentsAreRefused) {
  // marker and mask share one implementation but label their arguments differently. A placeholder
  // flag is read as a 32-bit int before it is compared with 0, so 5e9 overflows instead of
  // counting as set.
  const std::pair<std::pair<const char*, Arguments>, const char*> cases[] = {
      {{"marker", {4}}, "function 'marker' expects 2 argument(s), 1 argument(s) given"},
      {{"marker", {"n", 1}}, "argument 1 (samples) of marker must be a const"},
      {{"mask", {"n", 1}}, "argument 1 (length) of mask must be a const"},
      {{"mask", {4, "m"}}, "argument 2 (mask) of mask must be a const"},
      {{"placeholder", {}}, "function 'placeholder' expects 1 to 3 argument(s), 0 argument(s) given"},
      {{"placeholder", {1, 2, 3, 4}}, "function 'placeholder' expects 1 to 3 argument(s), 4 argument(s) given"},
      {{"placeholder", {1, 5e9}}, "argument 2 (marker0) of placeholder out of range, positive overflow @2"},
      {{"vect", {0.5, "x"}}, "argument 2 (amplitude) of vect must be a const"},
  };
  for (const auto& [callCase, text] : cases) {
    EXPECT_EQ(failure(callCase.first, callCase.second), text) << callCase.first;
  }
}

}  // namespace
}  // namespace vorlix::compiler
