/*
 * Checks the wave builders, the resampler, the descriptor reader, the AWG decoder and the log text
 * limit against values worked out by hand. Refusals and bad descriptor entries run as parameter
 * tables, one row per case, with the expected text in the row. Inputs are chosen so that the sums
 * come out exact in binary or repeat the same division as the code, which is why doubles are
 * compared for equality. Descriptor tests go through both stages, parsing and then reading an
 * entry, as the output of the first is the input of the second.
 */
#include "modules/precompensation_advisor/precomp_input_waves.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlix::precomp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(InputWaves, LengthIsClamped) {
  EXPECT_EQ(clampWaveLength(50), 200);
  EXPECT_EQ(clampWaveLength(1500), 1500);
  EXPECT_EQ(clampWaveLength(20000000), 10000000);
  EXPECT_EQ(clampWaveLength(-5), 200);
}

TEST(InputWaves, StepAndImpulseHaveSample96AtTimeZero) {
  // At fs = 2 the 96 samples before time 0 last 48 s, a value without rounding.
  const InputWave step = stepWave(200, 2.0);
  ASSERT_EQ(step.grid.size(), 200u);
  EXPECT_EQ(step.grid[0], -48);
  EXPECT_EQ(step.grid[96], 0);
  // The step is still 0 at time 0 and rises one sample later, unlike the impulse, which sits on
  // time 0 itself.
  EXPECT_EQ(step.x[96], 0);
  EXPECT_EQ(step.x[97], 1);
  EXPECT_EQ(step.x[199], 1);
  const InputWave impulse = impulseWave(200, 2.0);
  EXPECT_EQ(impulse.x[95], 0);
  EXPECT_EQ(impulse.x[96], 1);
  EXPECT_EQ(impulse.x[97], 0);
}

// One row for the resampler at a fixed target rate of 2.4 GSa/s; a refused request leaves the wave
// empty, so its expected length is 0.
struct ResampleCase {
  size_t samples;
  double sourceRate;
  size_t expectedLength;  // 0: refused
  const char* refusal;
  bool clamp;
};

class ResampleTest : public ::testing::TestWithParam<ResampleCase> {};

TEST_P(ResampleTest, LengthOrRefusal) {
  const ResampleCase& c = GetParam();
  const std::vector<double> values(c.samples, 1.0);
  // The request only views the vector, so values has to outlive the call. After the source rate
  // come gain 1, offset 0, delay 0 and fs.
  const ResampleResult result = resampleSourceWave({values, c.sourceRate, 1, 0, 0, 2.4e9});
  EXPECT_EQ(result.wave.x.size(), c.expectedLength);
  EXPECT_EQ(result.refusal, c.refusal);
  EXPECT_EQ(result.clampLength, c.clamp);
}

// The second row gives 2.4 x 9 = 21.6, so 22 samples, below the minimum of 200. Rows with fewer
// than 2 samples expect no clamping, because a different length parameter could not help them.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResampleTest,
    ::testing::Values(
        ResampleCase{100, 1e9, 238, "", false},
        ResampleCase{10, 1e9, 0,
                     "Resampling of the source wave to the target sample frequency will result in less than 200 "
                     "samples - ignoring",
                     true},
        ResampleCase{1, 1e9, 0, "Source wave contains less than 2 samples, resampling impossible - ignoring", false},
        ResampleCase{0, 1e9, 0, "Source wave contains less than 2 samples, resampling impossible - ignoring", false},
        // 1000 samples at 1 Sa/s last 999 s: far beyond 10M target samples.
        ResampleCase{1000, 1, 0,
                     "Resampling of the source wave to the target sample frequency will result in more than 10M "
                     "samples - ignoring",
                     true},
        // A source rate of 0 gives no sample count at all.
        ResampleCase{1000, 0, 0,
                     "Resampling of the source wave to the target sample frequency will result in more than 10M "
                     "samples - ignoring",
                     true}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(InputWaves, ResamplingInterpolatesLinearlyWithGainOffsetAndDelay) {
  // Source 0, 1, 0, 1 ... at 1 Sa/s onto 4 Sa/s (fs here small for exact sums):
  // f = 4 x 199 = 796 target samples + 1.
  std::vector<double> values(200);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 2);
  // In order: source rate 1, gain 2, offset 0.5, delay 10 s, fs 4. The delay moves the grid, which
  // starts at 10, and leaves the sample values alone.
  const ResampleResult result = resampleSourceWave({values, 1, 2, 0.5, 10, 4});
  ASSERT_TRUE(result.refusal.empty());
  ASSERT_EQ(result.wave.x.size(), 797u);
  EXPECT_THAT(std::vector<double>(result.wave.grid.begin(), result.wave.grid.begin() + 3), ElementsAre(10, 10.25, 10.5));
  // 0.5 at the user's even samples, 2.5 at the odd ones, straight lines between.
  EXPECT_THAT(std::vector<double>(result.wave.x.begin(), result.wave.x.begin() + 9),
              ElementsAre(0.5, 1, 1.5, 2, 2.5, 2, 1.5, 1, 0.5));
  // The last target time, 796 / 4 + 10 = 209 s, falls exactly on source sample 199, which is odd:
  // 2 x 1 + 0.5 = 2.5.
  EXPECT_EQ(result.wave.x.back(), 2.5);
}

TEST(Descriptors, ReadsNumbersAndTexts) {
  // Mixes numbers, quoted numbers and a whole double, and adds the keys "name" and "x", which the
  // reader passes over.
  const DescriptorList list = parseDescriptorList(
      R"({"waveforms":[{"channels":2,"length":"1000","marker_bits":"0;0","name":"w"},)"
      R"({"channels":"1","length":7.0,"marker_bits":"1;1"},{"channels":1,"length":5,"marker_bits":0}],"x":1})");
  ASSERT_FALSE(list.parseError);
  ASSERT_FALSE(list.problem);
  ASSERT_EQ(list.waveforms.size(), 3u);
  const DescriptorEntryResult first = readDescriptorEntry(list.waveforms[0]);
  ASSERT_TRUE(first.entry);
  EXPECT_EQ(first.entry->channels, 2u);
  EXPECT_EQ(first.entry->length, 1000u);
  EXPECT_FALSE(first.entry->markers);
  const DescriptorEntryResult second = readDescriptorEntry(list.waveforms[1]);
  ASSERT_TRUE(second.entry);
  EXPECT_EQ(second.entry->length, 7u);
  EXPECT_TRUE(second.entry->markers);
  // The number 0 is turned into the text "0", so it means no markers just like the quoted form.
  EXPECT_FALSE(readDescriptorEntry(list.waveforms[2]).entry->markers);
}

// A whole descriptor list with a single unusable entry, and a part of the message expected for it.
struct BadEntryCase {
  const char* text;
  const char* problem;
};

class BadEntryTest : public ::testing::TestWithParam<BadEntryCase> {};

// Entries the module cannot use are reported, never thrown.
TEST_P(BadEntryTest, IsReported) {
  const DescriptorList list = parseDescriptorList(GetParam().text);
  // The unusable entry must still be in the list; parsing does not filter, only the second stage
  // judges.
  ASSERT_EQ(list.waveforms.size(), 1u);
  const DescriptorEntryResult result = readDescriptorEntry(list.waveforms[0]);
  EXPECT_FALSE(result.entry);
  EXPECT_THAT(result.problem, HasSubstr(GetParam().problem));
}

// An array as value counts as a missing key, since only numbers and strings yield a text. -1 fails
// on its minus sign, 2.5 on its point, and 4294967296 is one above the 32-bit limit. The bare 3
// lacks all keys, of which "channels" is named first.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadEntryTest,
    ::testing::Values(BadEntryCase{R"({"waveforms":[{"length":1,"marker_bits":"0"}]})", "no \"channels\""},
                      BadEntryCase{R"({"waveforms":[{"channels":1,"marker_bits":"0"}]})", "no \"length\""},
                      BadEntryCase{R"({"waveforms":[{"channels":1,"length":1}]})", "no \"marker_bits\""},
                      BadEntryCase{R"({"waveforms":[{"channels":"x","length":1,"marker_bits":"0"}]})",
                                   "\"channels\" is no unsigned 32-bit number: x"},
                      BadEntryCase{R"({"waveforms":[{"channels":-1,"length":1,"marker_bits":"0"}]})", "\"channels\""},
                      BadEntryCase{R"({"waveforms":[{"channels":1,"length":4294967296,"marker_bits":"0"}]})",
                                   "\"length\""},
                      BadEntryCase{R"({"waveforms":[{"channels":1,"length":2.5,"marker_bits":"0"}]})", "\"length\""},
                      BadEntryCase{R"({"waveforms":[{"channels":[1],"length":1,"marker_bits":"0"}]})",
                                   "no \"channels\""},
                      BadEntryCase{R"({"waveforms":[3]})", "no \"channels\""}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(Descriptors, TextsThatAreNoListAreReported) {
  EXPECT_TRUE(parseDescriptorList("not json").parseError);
  EXPECT_TRUE(parseDescriptorList("").parseError);
  EXPECT_TRUE(parseDescriptorList(std::string(100000, '[')).parseError);
  // Valid JSON of the wrong shape sets problem instead of parseError.
  EXPECT_TRUE(parseDescriptorList("[1]").problem);
  EXPECT_TRUE(parseDescriptorList(R"({"waveforms":{}})").problem);
  EXPECT_TRUE(parseDescriptorList(R"({"waveforms":[]})").waveforms.empty());
}

TEST(AwgWave, DecodesInterleavedWords) {
  // Frames of two channels and a marker word: 1, -1, m | 32767, -32768, m | 5 (incomplete).
  const std::vector<uint8_t> bytes{0x01, 0x00, 0xFF, 0xFF, 0x07, 0x00, 0xFF, 0x7F, 0x00, 0x80, 0x07, 0x00, 0x05, 0x00};
  EXPECT_THAT(decodeAwgWave(bytes, 2, true, 0), ElementsAre(1 / 32767.0, 1.0));
  // Output 5 is odd and takes channel 1: words 1 and 4, with the marker word between them skipped.
  EXPECT_THAT(decodeAwgWave(bytes, 2, true, 5), ElementsAre(-1 / 32767.0, -32768 / 32767.0));
  // One channel: an odd output takes channel 0.
  EXPECT_EQ(decodeAwgWave(bytes, 1, false, 1).size(), 7u);
  EXPECT_EQ(awgWaveSampleCount(bytes.size(), 2, true), 2u);
  // Without channels and markers the stride is 0, which must give 0 and not a division by zero.
  EXPECT_EQ(awgWaveSampleCount(bytes.size(), 0, false), 0u);
  // The sample count the words give, whatever the descriptor said: 40M bytes of
  // one channel are 20M samples.
  EXPECT_EQ(awgWaveSampleCount(40000000, 1, false), 20000000u);
}

TEST(Logging, PeerTextsAreBounded) {
  EXPECT_EQ(boundedText("short"), "short");
  const std::string bounded = boundedText(std::string(1 << 20, 'a'));
  // 256 bytes kept plus the three dots.
  EXPECT_EQ(bounded.size(), 259u);
  EXPECT_EQ(bounded.substr(256), "...");
}

}  // namespace
}  // namespace vorlix::precomp
