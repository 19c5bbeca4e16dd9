/*
 * Runs the shape functions by name through the fixture and compares their samples, error texts and
 * warnings with expected ones. Most checks are tables of calls: one for samples, one for refused
 * calls and one for calls that warn but still give a waveform. Pulses and the chirp have tests of
 * their own, which look at single samples worked out from the formulas. The fixture gathers
 * warnings across calls, so a test that expects particular ones clears the list before each call.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "compiler/builtins/waveform_generator.h"
#include "compiler/testsupport/waveform_generator_fixture.h"

namespace vorlix::compiler {
namespace {

using testsupport::expectSamples;

constexpr double kPi = 3.141592653589793;

class WaveformShapes : public testsupport::WaveformGeneratorFixture {};

TEST_F(WaveformShapes, SamplesFollowTheShapes) {
  // sin(π/4), the value of a sine halfway between 0 and its peak.
  const double s = std::sqrt(0.5);
  struct Case {
    const char* name;
    Arguments arguments;
    std::vector<double> samples;
  };
  // Edge cases stand beside the plain shapes: a length of 10.9 gives 10 samples, a ramp of one
  // sample takes its end level, and length 0 gives none. In the sine with amplitude 0.5, phase π/2
  // and 2 periods over 4 samples, each step is π, so the samples alternate between 0.5 and -0.5.
  const Case cases[] = {
      {"zeros", {3}, {0, 0, 0}},
      {"zeros", {0}, {}},
      {"zeros", {10.9}, std::vector<double>(10, 0.0)},
      {"ones", {2}, {1, 1}},
      {"rect", {3, -0.5}, {-0.5, -0.5, -0.5}},
      {"ramp", {5, -1, 1}, {-1, -0.5, 0, 0.5, 1}},
      {"ramp", {1, 0.2, 0.7}, {0.7}},
      {"ramp", {0, 0.2, 0.7}, {}},
      {"sine", {8, 0, 1}, {0, s, 1, s, 0, -s, -1, -s}},
      {"sine", {8, 0, 0}, std::vector<double>(8, 0.0)},
      {"sine", {4, 0.5, kPi / 2, 2}, {0.5, -0.5, 0.5, -0.5}},
      {"sine", {0, 0, 1}, {}},
      {"cosine", {4, 0, 1}, {1, 0, -1, 0}},
      {"sawtooth", {8, 0, 1}, {0, 0.25, 0.5, 0.75, -1, -0.75, -0.5, -0.25}},
      {"sawtooth", {4, 0.5, 0, 2}, {0, -0.5, 0, -0.5}},
      {"triangle", {8, 0, 1}, {0, 0.5, 1, 0.5, 0, -0.5, -1, -0.5}},
      {"triangle", {8, 0, 2}, {0, 1, 0, -1, 0, 1, 0, -1}},
      {"triangle", {8, kPi, 1}, {0, -0.5, -1, -0.5, 0, 0.5, 1, 0.5}},
      {"triangle", {8, -kPi, 1}, {0, -0.5, -1, -0.5, 0, 0.5, 1, 0.5}},
      // Without periods there is no shape: zeros rather than numbers that are none.
      {"sawtooth", {4, 0, 0}, {0, 0, 0, 0}},
      {"triangle", {4, 0.5, 1, 0}, {0, 0, 0, 0}},
      {"hann", {5}, {0, 0.5, 1, 0.5, 0}},
      {"hann", {3, 0.5}, {0, 0.5, 0}},
      {"hamming", {5}, {0.08, 0.54, 1, 0.54, 0.08}},
      {"blackman", {5, 0.16}, {0, 0.34, 1, 0.34, 0}},
      {"blackman", {3, 0.5, 0.16}, {0, 0.5, 0}},
      // A window of one sample is its amplitude.
      {"hann", {1}, {1}},
      {"hamming", {1, 0.5}, {0.5}},
      {"blackman", {1, -0.25, 0.16}, {-0.25}},
      {"sinc", {4, 2, 1}, {0, 2 / kPi, 1, 2 / kPi}},
      {"sinc",
       {3, 0.5, 1, 1},
       {0.5 * std::sin(2 * kPi / 3) / (2 * kPi / 3), 0.5, 0.5 * std::sin(2 * kPi / 3) / (2 * kPi / 3)}},
      {"chirp", {0, 0.1, 0.2}, {}},
  };
  for (const Case& c : cases) {
    // Names the function and its argument count in a failure, since the rows of the table share
    // the same checks.
    SCOPED_TRACE(c.name + std::string(" with ") + std::to_string(c.arguments.size()) + " arguments");
    const auto waveform = call(c.name, c.arguments);
    // A tolerance is needed because kPi is rounded: sin(kPi) is about 1.2e-16, not 0.
    expectSamples(waveform->samples, c.samples, 1e-15);
    // One marker per sample, each 0, and below one entry of marker bits for the single channel.
    EXPECT_EQ(waveform->markers, std::vector<uint8_t>(c.samples.size(), 0));
    EXPECT_EQ(waveform->marker_bits, std::vector<uint8_t>{0});
    EXPECT_EQ(waveform->channels, 1U);
    EXPECT_EQ(waveform->length, c.samples.size());
  }
}

TEST_F(WaveformShapes, PulsesPeakWhereTheyArePlaced) {
  const auto gauss = call("gauss", {101, 50, 10});
  ASSERT_EQ(gauss->samples.size(), 101U);
  // Exact, because the exponent is 0 at the position and exp(0) is 1.
  EXPECT_EQ(gauss->samples[50], 1.0);
  EXPECT_DOUBLE_EQ(gauss->samples[40], std::exp(-0.5));
  // Strict equality holds since samples at equal distances square to the same number; the loop
  // covers the full waveform, samples 0 to 100.
  for (size_t d = 1; d <= 50; ++d) {
    EXPECT_EQ(gauss->samples[50 - d], gauss->samples[50 + d]) << d;
  }
  EXPECT_DOUBLE_EQ(call("gauss", {101, 0.5, 50, 10})->samples[40], 0.5 * std::exp(-0.5));

  // drag: zero at the position, ±amplitude one sigma away, positive before.
  const auto drag = call("drag", {101, 0.5, 50, 10});
  EXPECT_EQ(drag->samples[50], 0.0);
  EXPECT_NEAR(drag->samples[40], 0.5, 1e-15);
  EXPECT_NEAR(drag->samples[60], -0.5, 1e-15);
  // Half a sigma before the position, inside the positive lobe.
  EXPECT_GT(drag->samples[45], 0.0);

  // rrc: 1 - beta + 4 beta / pi at the position; the points 1 / (4 beta) away
  // take the limit of the formula, which divides 0 by 0 there.
  const auto rrc = call("rrc", {101, 50, 0.5});
  EXPECT_DOUBLE_EQ(rrc->samples[50], 1 - 0.5 + 2 / kPi);
  // With beta 0.25 the special distance is 1 / (4 × 0.25) = 1, which puts samples 9 and 11 exactly
  // on it.
  const auto quarter = call("rrc", {21, 0.5, 10, 0.25, 1});
  // π / (4 beta) is π here: the sine term vanishes but for rounding, and the cosine of -1 leaves
  // the second constant with a minus sign. The last factor is the amplitude.
  const double limit = -0.3633802276324186 * (0.25 / std::sqrt(2.0)) * 0.5;
  EXPECT_NEAR(quarter->samples[9], limit, 1e-15);
  EXPECT_NEAR(quarter->samples[11], limit, 1e-15);
  EXPECT_NEAR(quarter->samples[10], 0.5 * (1 - 0.25 + 1 / kPi), 1e-15);
  // Width 0.5: two samples per symbol period; without a roll-off sin(pi t)/(pi t).
  const auto sincLike = call("rrc", {5, 1.0, 2, 0.0, 0.5});
  expectSamples(sincLike->samples, {0, 2 / kPi, 1, 2 / kPi, 0}, 1e-15);
  // Covers the pulse calls above: their positions lie inside the waveform and their amplitudes
  // within 1.
  EXPECT_TRUE(warnings.empty());
}

TEST_F(WaveformShapes, AChirpSweepsAndIsPaddedToAMultipleOf16) {
  const auto chirp = call("chirp", {100, 0.01, 0.02});
  // 100 rounds up to 7 × 16 = 112, and the padding counts towards the length.
  ASSERT_EQ(chirp->samples.size(), 112U);
  EXPECT_EQ(chirp->length, 112U);
  // Repeats the formula's factors, half the frequency step per sample and the start frequency as
  // angles, so that samples 1 and 99 can be worked out by hand.
  const double k = (0.01 / 100) * 2 * kPi * 0.5;
  const double w = 0.01 * 2 * kPi;
  EXPECT_EQ(chirp->samples[0], 0.0);
  EXPECT_DOUBLE_EQ(chirp->samples[1], std::sin(k + w));
  EXPECT_DOUBLE_EQ(chirp->samples[99], std::sin(99.0 * 99.0 * k + 99.0 * w));
  EXPECT_EQ(std::vector<double>(chirp->samples.begin() + 100, chirp->samples.end()), std::vector<double>(12, 0.0));
  // Already a multiple of 16, so nothing is added.
  EXPECT_EQ(call("chirp", {96, 0.01, 0.02})->samples.size(), 96U);
  // Five arguments: amplitude 0.5 and phase π/2, so the first sample is 0.5 × sin(π/2). In the
  // next line the fourth of four arguments is the phase, and the amplitude stays 1.
  EXPECT_DOUBLE_EQ(call("chirp", {16, 0.5, 0.01, 0.02, kPi / 2})->samples[0], 0.5);
  EXPECT_DOUBLE_EQ(call("chirp", {16, 0.01, 0.02, kPi / 2})->samples[0], 1.0);
}

TEST_F(WaveformShapes, WrongArgumentsAreRefused) {
  // A text ending in @ and a number comes from an exception that carries the argument's position;
  // the one for sigma 0 carries none. A string is refused where a number is needed, even "50".
  // Count messages name the shortest form, except the chirp's.
  const std::pair<std::pair<const char*, Arguments>, const char*> cases[] = {
      {{"zeros", {3, 4}}, "function 'zeros' expects 1 argument(s), 2 argument(s) given"},
      {{"rect", {3}}, "function 'rect' expects 2 argument(s), 1 argument(s) given"},
      {{"sine", {8, 0}}, "function 'sine' expects 3 argument(s), 2 argument(s) given"},
      {{"triangle", {8, 1, 0, 1, 2}}, "function 'triangle' expects 3 argument(s), 5 argument(s) given"},
      {{"gauss", {8, 1}}, "function 'gauss' expects 3 argument(s), 2 argument(s) given"},
      {{"rrc", {8, 1, 2, 3, 4, 5}}, "function 'rrc' expects 3 argument(s), 6 argument(s) given"},
      {{"blackman", {5}}, "function 'blackman' expects 2 argument(s), 1 argument(s) given"},
      {{"hann", {5, 1, 1}}, "function 'hann' expects 1 argument(s), 3 argument(s) given"},
      {{"chirp", {1, 2, 3, 4, 5, 6}}, "function 'chirp' expects 3 or 4 arguments, 6 argument(s) given"},
      {{"chirp", {1, 2}}, "function 'chirp' expects 3 or 4 arguments, 2 argument(s) given"},
      {{"ramp", {4, 1.5, 0}}, "argument 2 of ramp is out of the allowed range of -1.0 to 1.0 @2"},
      {{"ramp", {4, 0, -1.5}}, "argument 3 of ramp is out of the allowed range of -1.0 to 1.0 @3"},
      {{"sine", {16, 0, -1}}, "argument 3 (number of periods) of sine must be positive @3"},
      {{"sawtooth", {16, 1, 0, -1}}, "argument 4 (number of periods) of sawtooth must be positive @4"},
      {{"sinc", {100, 50, 0}}, "argument 3 (beta) of sinc is not allowed to be 0 @3"},
      {{"sinc", {100, 1, 50, 0}}, "argument 4 (beta) of sinc is not allowed to be 0 @4"},
      {{"gauss", {101, 50, 0}}, "argument 3 (sigma) of gauss is not allowed to be 0"},
      {{"drag", {101, 1, 50, 0}}, "argument 4 (sigma) of drag is not allowed to be 0"},
      {{"gauss", {101, "50", 1}}, "argument 2 (position) of gauss must be a const"},
      {{"blackman", {5, 1, "a"}}, "argument 3 (alpha) of blackman must be a const"},
      {{"chirp", {16, 1, 0.1, 0.2, "p"}}, "argument 5 (initial phase) of chirp must be a const"},
  };
  for (const auto& [callCase, text] : cases) {
    EXPECT_EQ(failure(callCase.first, callCase.second), text) << callCase.first;
  }
  // None of the refused calls may leave a waveform behind in the table.
  EXPECT_TRUE(table->waveforms().empty());
}

TEST_F(WaveformShapes, WarningsLeaveTheSamplesAsComputed) {
  // Each row should give one warning and still a waveform. The negative position and 1e12 are
  // reported as larger than the length because neither is a valid unsigned 32-bit position.
  const std::pair<std::pair<const char*, Arguments>, const char*> cases[] = {
      {{"rect", {10, 1.5}}, "rect has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0"},
      {{"hann", {4, -2}}, "hann has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0"},
      {{"sinc", {100, 150, 1}}, "argument 2 (position) of sinc is larger than the waveform length"},
      {{"gauss", {100, 150, 5}}, "argument 2 (position) of gauss is larger than the waveform length"},
      {{"gauss", {100, -2, 5}}, "argument 2 (position) of gauss is larger than the waveform length"},
      {{"drag", {100, 1, 101, 5}}, "argument 3 (position) of drag is larger than the waveform length"},
      {{"rrc", {100, 1, 1e12, 0.5}}, "argument 3 (position) of rrc is larger than the waveform length"},
  };
  for (const auto& [callCase, text] : cases) {
    // Without this the warnings of earlier rows would stay in the list and break the comparison
    // with a single text.
    warnings.clear();
    const auto waveform = call(callCase.first, callCase.second);
    EXPECT_EQ(warnings, std::vector<std::string>{text}) << callCase.first;
    // The length is read back from the first argument, which works here because no row is a chirp,
    // whose length may be padded.
    EXPECT_EQ(waveform->length, static_cast<uint64_t>(callCase.second[0].toUint())) << callCase.first;
  }
  // The warning speaks of limiting to 1.0, yet the samples at this stage still hold 1.5.
  EXPECT_EQ(call("rect", {2, 1.5})->samples, (std::vector<double>{1.5, 1.5}));
  // A position just below 0 truncates to 0 and lies inside.
  warnings.clear();
  call("gauss", {100, -0.5, 5});
  EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace vorlix::compiler
