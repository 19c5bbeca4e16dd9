/*
 * Tests the waveform generator along two routes. Calls by name go through the function table and
 * leave their result registered in the wavetable, so both the returned waveform and the table's
 * contents are checked; grow, interleaveChannels and the static helpers hand back a bare Signal
 * instead. Errors are compared as full message text, where a trailing @n gives the position of the
 * argument at fault. Warnings gather in one list for the length of a test, which is why some tests
 * clear it between steps.
 */
#include "compiler/builtins/waveform_generator.h"

#include <gtest/gtest.h>

#include <boost/numeric/conversion/converter_policies.hpp>

#include "compiler/eval/eval_results.h"
#include "compiler/testsupport/waveform_generator_fixture.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix::compiler {
namespace {

using testsupport::expectSamples;
using Bytes = std::vector<uint8_t>;

class WaveformGeneratorTest : public testsupport::WaveformGeneratorFixture {};

TEST_F(WaveformGeneratorTest, TheTableHoldsTheFunctionsInRegistrationOrder) {
  const std::vector<std::string> names{
      "zeros",    "ones",  "sine",        "cosine",   "sinc",        "ramp",          "sawtooth",
      "triangle", "gauss", "drag",        "blackman", "hamming",     "hann",          "rect",
      "chirp",    "mask",  "marker",      "rand",     "randomGauss", "randomUniform", "lfsrGaloisMarker",
      "rrc",      "vect",  "placeholder", "join",     "add",         "interleave",    "scale",
      "multiply", "cut",   "flip",        "filter",   "circshift"};
  // The comparison covers order as well as names, so a function registered in the middle of the
  // table belongs at the same place in this list.
  EXPECT_EQ(generator.functionNames(), names);
  for (const std::string& name : names) {
    EXPECT_TRUE(generator.exists(name)) << name;
  }
  // Names compare exactly; the built-ins are not waveform functions.
  for (const char* name : {"Zeros", "sine ", "", "generate", "playWave", "sin"}) {
    EXPECT_FALSE(generator.exists(name)) << name;
  }
}

TEST_F(WaveformGeneratorTest, ADeprecatedNameWarnsAndRunsTheFunctionRegisteredUnderIt) {
  const auto masked = call("mask", {4, 1});
  EXPECT_EQ(warnings, std::vector<std::string>{"function 'mask' is deprecated, please use 'marker'"});
  // mask stays a function of its own in the table: the call warns, then runs under the old name,
  // and the waveform records that name.
  EXPECT_EQ(masked->functionName, "mask");
  EXPECT_EQ(masked->markers, Bytes(4, 1));
  // Its own messages name the deprecated name, after the warning.
  warnings.clear();
  // The deprecation warning is issued before the function counts its arguments, so a call that
  // then fails has already left it.
  EXPECT_EQ(failure("mask", {4}), "function 'mask' expects 2 argument(s), 1 argument(s) given");
  EXPECT_EQ(warnings, std::vector<std::string>{"function 'mask' is deprecated, please use 'marker'"});
  warnings.clear();
  call("rand", {4, 0.0, 1.0});
  EXPECT_EQ(warnings, std::vector<std::string>{"function 'rand' is deprecated, please use 'randomGauss'"});
}

TEST_F(WaveformGeneratorTest, AnUnknownNameIsRefusedWithoutAPosition) {
  EXPECT_EQ(failure("sawtooh", {8, 0, 1}), "calling unknown function 'sawtooh' @0");
  EXPECT_TRUE(table->waveforms().empty());
}

TEST_F(WaveformGeneratorTest, EqualCallsOfDeterministicFunctionsShareOneWaveform) {
  const auto first = call("zeros", {1024});
  const auto second = call("zeros", {1024});
  // This compares pointers, not samples: the second call is answered with the very object the
  // first one registered, and its useCount is then 2.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->useCount, 2);
  // The argument's type counts: an int and a double are different calls.
  EXPECT_NE(call("zeros", {1024.0}), first);
  EXPECT_EQ(call("lfsrGaloisMarker", {16, 1, 184, 1}), call("lfsrGaloisMarker", {16, 1, 184, 1}));
  // Random functions and placeholders are made anew at every call.
  EXPECT_NE(call("randomUniform", {1024}), call("randomUniform", {1024}));
  EXPECT_NE(call("randomGauss", {8, 0.0, 1.0}), call("randomGauss", {8, 0.0, 1.0}));
  EXPECT_NE(call("rand", {8, 0.0, 1.0}), call("rand", {8, 0.0, 1.0}));
  EXPECT_NE(call("placeholder", {1000}), call("placeholder", {1000}));
  // Three shared waveforms (zeros with an int, zeros with a double, lfsrGaloisMarker) and two each
  // from randomUniform, randomGauss, rand and placeholder: 3 + 4 * 2 = 11.
  EXPECT_EQ(table->waveforms().size(), 11U);
}

// A waveform whose samples the program changed keeps its name: a call reading
// it must not be answered with what the same call made before the change.
TEST_F(WaveformGeneratorTest, ACallReadingAChangedWaveformIsComputedAfresh) {
  const std::string w = data("w", {0.25, 0.5});
  const auto before = call("scale", {w, 2.0});
  const auto input = table->getWaveform(w);
  input->samples[0] = 0.125;
  // Writing into samples does not touch this flag, so it is set by hand; without it the second
  // call could be answered with the result stored for the same arguments.
  input->modified = true;
  const auto after = call("scale", {w, 2.0});
  EXPECT_NE(after, before);
  // Scaling {0.125, 0.5} by 2 gives {0.25, 1.0}. The earlier result must keep {0.5, 1.0}:
  // computing afresh adds a waveform and does not overwrite the old one.
  EXPECT_EQ(after->samples, (std::vector<double>{0.25, 1.0}));
  EXPECT_EQ(before->samples, (std::vector<double>{0.5, 1.0}));
}

TEST_F(WaveformGeneratorTest, EvalToResultsGivesOneWaveValueAndTheWaveform) {
  const auto results = generator.evalToResults("ones", {2});
  ASSERT_EQ(results->values.size(), 1U);
  const EvalResultValue& value = results->values.front();
  EXPECT_EQ(value.type, VarType::wave);
  EXPECT_EQ(value.kind, ValueKind::none);
  EXPECT_EQ(value.reg, -1);
  ASSERT_TRUE(results->waveform);
  // The value is the waveform's name, by which later calls take it as an argument, so the name
  // must lead back to the same object in the table.
  EXPECT_EQ(value.value, Value(results->waveform->name));
  EXPECT_EQ(table->getWaveform(results->waveform->name), results->waveform);
  EXPECT_EQ(results->waveform->functionName, "ones");
  EXPECT_EQ(results->waveform->arguments, (std::vector<Value>{Value(2)}));
  EXPECT_TRUE(results->asmEntries.empty());
}

TEST_F(WaveformGeneratorTest, ZeroWaveformIsOneUsedWaveformPerLength) {
  const auto waveform = generator.zeroWaveform(64);
  EXPECT_TRUE(waveform->used);
  EXPECT_EQ(waveform->samples, std::vector<double>(64, 0.0));
  EXPECT_EQ(generator.zeroWaveform(64), waveform);
  EXPECT_NE(generator.zeroWaveform(32), waveform);
}

TEST_F(WaveformGeneratorTest, ArgumentReadersNameTheArgument) {
  const std::string w = data("w", {0.5});
  // marker reads its value as a signed 32-bit int, at most 2147483647, so 3000000000 overflows
  // although it fits the unsigned type it is passed in. Messages about a wrong type carry no
  // position, those about range or an unknown waveform do.
  const std::pair<std::pair<const char*, Arguments>, const char*> cases[] = {
      {{"zeros", {"x"}}, "argument 1 (length) of zeros must be a const"},
      {{"sine", {8, "x", 1}}, "argument 2 (phase offset) of sine must be a const"},
      {{"sine", {8, 0.5, 0, "x"}}, "argument 4 (number of periods) of sine must be a const"},
      {{"marker", {4, 5e9}}, "argument 2 (markerValue) of marker out of range, positive overflow @2"},
      {{"marker", {4, -5e9}}, "argument 2 (markerValue) of marker out of range, negative overflow @2"},
      {{"marker", {4, Value(3000000000U)}}, "argument 2 (markerValue) of marker out of range, positive overflow @2"},
      {{"flip", {5}}, "argument 1 (waveform) of flip must be a string"},
      {{"flip", {"nosuch"}}, "tried to 'flip' the unknown waveform 'nosuch' @1"},
      {{"cut", {w, 0, "x"}}, "argument 3 (to) of cut must be a const"},
  };
  for (const auto& [callCase, text] : cases) {
    EXPECT_EQ(failure(callCase.first, callCase.second), text) << callCase.first;
  }
  // Lengths truncate; a negative length or one of 2^32 fails in the conversion
  // itself, which the compilation reports as a numeric error.
  EXPECT_EQ(call("zeros", {3.9})->length, 3U);
  // These are Boost's own exception types, hence the check on type and not on text. 4294967295
  // still converts and gets as far as the sample count check; 4294967296 does not.
  EXPECT_THROW(call("zeros", {-1}), boost::numeric::negative_overflow);
  EXPECT_THROW(call("zeros", {4294967296.0}), boost::numeric::positive_overflow);
  // An amplitude beyond ±1.0 warns and is used as given.
  const auto loud = call("sine", {4, 1.5, 0, 1});
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "sine has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0"});
  // With 4 samples over one period, sample 1 lies a quarter period in, where the sine is 1, so the
  // amplitude 1.5 shows in full.
  EXPECT_DOUBLE_EQ(loud->samples[1], 1.5);
}

// Lengths come from the program: a waveform of more sample values than any
// image can hold is refused before anything is allocated.
TEST_F(WaveformGeneratorTest, MoreSampleValuesThanAnImageHoldsAreRefused) {
  const std::string p = placeholder("p", 16);
  const std::string a = data("a", {1, 2});
  const std::string stereo = data("stereo", {1, 2, 3, 4}, 2);
  // One above 2^30 sample values. The limit counts the values of all channels together: two
  // channels of 2^29 + 1 frames make 2^30 + 2, so interleave and grow are refused at about half
  // the length.
  const uint32_t over = (1U << 30) + 1;
  const std::pair<std::pair<const char*, Arguments>, const char*> cases[] = {
      {{"zeros", {4294967295.0}}, "argument 1 (length) of zeros out of range, positive overflow @1"},
      {{"sine", {Value(over), 0, 1}}, "argument 1 (length) of sine out of range, positive overflow @1"},
      {{"marker", {Value(over), 1}}, "argument 1 (samples) of marker out of range, positive overflow @1"},
      {{"placeholder", {Value(over)}}, "argument 1 (samples) of placeholder out of range, positive overflow @1"},
      {{"randomGauss", {Value(over), 0.0, 1.0}},
       "argument 1 (length) of randomGauss out of range, positive overflow @1"},
      {{"join", {p, p, 4294967295.0}}, "argument 3 (interpolation length) of join out of range, positive overflow @3"},
      {{"interleave", {a, a, Value((1U << 29) + 1)}},
       "argument 3 (length) of interleave out of range, positive overflow @3"},
  };
  for (const auto& [callCase, text] : cases) {
    EXPECT_EQ(failure(callCase.first, callCase.second), text) << callCase.first;
  }
  EXPECT_EQ(vorlix::testing::thrownText<WaveformGeneratorValueException>([&] {
              generator.grow({stereo, Value((1U << 29) + 1)});
            }),
            "argument 2 (length) of grow out of range, positive overflow");
  // Just the inputs p, a and stereo are registered; a refused call must leave nothing behind.
  EXPECT_EQ(table->waveforms().size(), 3U);
}

// The fixture's DorvanSG holds 393216 bytes of waves: 196608 samples of one
// channel. A longer waveform is refused with the memory check's message before
// its samples are made; one that fills the memory exactly is made.
TEST_F(WaveformGeneratorTest, WavesBeyondTheTargetsWaveMemoryAreRefused) {
  const uint32_t limit = 196608;
  // The cases below are placed around this limit, so with another capacity they would prove
  // nothing and the test stops here.
  ASSERT_EQ(table->maxSampleValues(), limit);
  const std::string a = data("a", {1, 2});
  const std::string stereo = data("stereo", {1, 2, 3, 4}, 2);
  // Half the memory, so joining p twice fills it exactly and is accepted. The two samples of a on
  // top go over, and the error points at argument 3, where the sum crosses the limit.
  const std::string p = placeholder("p", limit / 2);
  const char* const refused = "waveforms are not fitting into wave memory";
  // The text "<no exception>" stands for a call that succeeds. A length of 1e9 is below 2^30, so
  // it passes the image limit of the test above and is stopped by the target's memory.
  const std::pair<std::pair<const char*, Arguments>, std::string> cases[] = {
      {{"zeros", {Value(limit)}}, "<no exception>"},
      {{"zeros", {Value(limit + 1)}}, std::string(refused) + " @1"},
      {{"zeros", {1e9}}, std::string(refused) + " @1"},
      {{"sine", {Value(limit + 1), 0, 1}}, std::string(refused) + " @1"},
      {{"marker", {Value(limit + 1), 1}}, std::string(refused) + " @1"},
      {{"placeholder", {Value(limit + 1)}}, std::string(refused) + " @1"},
      {{"randomUniform", {Value(limit + 1)}}, std::string(refused) + " @1"},
      {{"join", {p, p}}, "<no exception>"},
      {{"join", {p, p, a}}, std::string(refused) + " @3"},
      {{"interleave", {a, a, Value(limit / 2)}}, "<no exception>"},
      {{"interleave", {a, a, Value(limit / 2 + 1)}}, std::string(refused) + " @3"},
  };
  for (const auto& [callCase, text] : cases) {
    EXPECT_EQ(failure(callCase.first, callCase.second), text) << callCase.first;
  }
  EXPECT_EQ(vorlix::testing::thrownText<WaveformGeneratorValueException>([&] {
              generator.grow({stereo, Value(limit / 2 + 1)});
            }),
            refused);
  EXPECT_EQ(generator.grow({stereo, Value(limit / 2)}).samples.size(), limit);
}

TEST_F(WaveformGeneratorTest, GrowCutsOrExtendsAWaveformAndAlwaysWarns) {
  const std::string stereo = data("stereo", {1, 2, 3, 4, 5, 6}, 2, {1, 2, 0, 0, 1, 0});
  // Lengths count frames: going from 3 to 4 adds one pair of zeros with zero markers, while the
  // marker bits per channel stay. The length has to be an unsigned value; a plain int is refused
  // among the failures below.
  const Signal longer = generator.grow({stereo, Value(4U)});
  EXPECT_EQ(longer.samples, (std::vector<double>{1, 2, 3, 4, 5, 6, 0, 0}));
  EXPECT_EQ(longer.markers, (Bytes{1, 2, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(longer.channelMarkerBits, (Bytes{1, 2}));
  EXPECT_EQ(longer.length, 4U);
  const Signal shorter = generator.grow({stereo, Value(1U)});
  EXPECT_EQ(shorter.samples, (std::vector<double>{1, 2}));
  EXPECT_EQ(shorter.length, 1U);
  generator.grow({stereo, Value(3U)});
  EXPECT_EQ(warnings.size(), 3U);  // even when the lengths are equal
  // A placeholder has no samples to extend, so its length changes and its marker bits are kept.
  const Signal grownPlaceholder = generator.grow({placeholder("p", 8, {2}), Value(20U)});
  EXPECT_TRUE(grownPlaceholder.isPlaceholder);
  EXPECT_EQ(grownPlaceholder.length, 20U);
  EXPECT_EQ(grownPlaceholder.channelMarkerBits, Bytes{2});

  const std::pair<Arguments, const char*> failures[] = {
      {{stereo}, "function 'grow' expects at least 2 argument(s), 1 arguments given"},
      {{4, Value(4U)}, "function 'grow' expects a string or wave as first argument"},
      {{stereo, 4}, "function 'grow' expects a const as second argument"},
      {{"nosuch", Value(4U)}, "tried to 'grow' the unknown waveform 'nosuch'"},
  };
  for (const auto& [arguments, text] : failures) {
    EXPECT_EQ(vorlix::testing::thrownText([&] { generator.grow(arguments); }), text);
  }
}

TEST_F(WaveformGeneratorTest, InterleaveChannelsPutsTheChannelsSideBySide) {
  const std::string a = data("a", std::vector<double>(100, 0.5));
  const std::string b = data("b", std::vector<double>(80, -0.5), 1, Bytes(80, 2));
  const Signal both = generator.interleaveChannels({a, b});
  EXPECT_EQ(both.channels, 2U);
  EXPECT_EQ(both.length, 100U);
  EXPECT_EQ(both.channelMarkerBits, (Bytes{0, 2}));
  // Frame f of channel c sits at 2 * f + c. Channel b has 80 frames against 100 in a, so index 159
  // is its last own value and 161 its first padding.
  EXPECT_EQ(both.samples[2 * 79 + 1], -0.5);
  EXPECT_EQ(both.markers[2 * 79 + 1], 2);
  EXPECT_EQ(both.samples[2 * 80 + 1], 0.0);
  EXPECT_EQ(both.markers[2 * 80 + 1], 0);
  EXPECT_EQ(both.samples.size(), 200U);
  EXPECT_EQ(warnings.size(), 1U);
  // A final unsigned value is the least length.
  warnings.clear();
  const Signal longer = generator.interleaveChannels({a, a, Value(200U)});
  EXPECT_EQ(longer.length, 200U);
  EXPECT_EQ(longer.samples.size(), 400U);
  // Both inputs are equally long here; stretching them to the given 200 is enough for the warning.
  EXPECT_EQ(warnings.size(), 1U);
  // Placeholders only give a placeholder; one placeholder among data reads as zeros.
  const std::string p = placeholder("p", 8, {1});
  const Signal placeholders = generator.interleaveChannels({p, p});
  EXPECT_TRUE(placeholders.isPlaceholder);
  EXPECT_EQ(placeholders.channelMarkerBits, (Bytes{1, 1}));
  EXPECT_EQ(placeholders.length, 8U);
  const Signal mixed = generator.interleaveChannels({p, data("c", {0.25, 0.25})});
  EXPECT_FALSE(mixed.isPlaceholder);
  // The placeholder reads as zeros in channel 0 and its 8 frames set the length, so the two
  // samples of c are followed by six zero frames: 16 values.
  EXPECT_EQ(mixed.samples, (std::vector<double>{0, 0.25, 0, 0.25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // A trailing unsigned value counts as the length and not as a waveform, so with it three
  // arguments are needed. The int 8 is not taken as a length and is refused as a waveform.
  const std::pair<Arguments, const char*> failures[] = {
      {{a}, "function 'interleave' expects at least 2 argument(s), 1 arguments given"},
      {{a, Value(8U)}, "function 'interleave' expects at least 3 argument(s), 2 arguments given"},
      {{a, 8}, "function 'interleave' expects just waveforms (string or wave) as arguments"},
      {{a, "nosuch"}, "tried to 'interleave' the unknown waveform 'nosuch'"},
  };
  for (const auto& [arguments, text] : failures) {
    EXPECT_EQ(vorlix::testing::thrownText([&] { generator.interleaveChannels(arguments); }), text);
  }
}

TEST(WaveformGeneratorHelpers, InterpolateFramesLeadsFromTheStartToTheEndFrame) {
  // Frame i lies (i + 1) / 4 of the way along, so the start frame is left out and the last frame
  // equals the end frame. Channel 1 falls from 1 to -1 in steps of 0.5: 0.5, 0, -0.5, -1. The
  // markers of both ends are combined bit by bit, 1 | 2 = 3, and hold for the whole bridge.
  const Signal bridge = WaveformGenerator::interpolateFrames(4, {0.0, 1.0}, {1.0, -1.0}, {1, 0}, {2, 0});
  EXPECT_EQ(bridge.channels, 2U);
  expectSamples(bridge.samples, {0.25, 0.5, 0.5, 0.0, 0.75, -0.5, 1.0, -1.0});
  EXPECT_EQ(bridge.markers, (Bytes{3, 0, 3, 0, 3, 0, 3, 0}));
  EXPECT_EQ(bridge.channelMarkerBits, (Bytes{3, 0}));
  EXPECT_EQ(bridge.length, 4U);
}

TEST(WaveformGeneratorHelpers, ReverseSignalReversesFramesNotChannels) {
  const Signal stereo({1, 2, 3, 4, 5, 6}, {1, 0, 0, 2, 3, 0}, {1, 2});
  const Signal reversed = WaveformGenerator::reverseSignal(stereo);
  // The pairs change places but keep their inner order, since swapping the values of a pair would
  // exchange the channels. Markers move with their frame.
  EXPECT_EQ(reversed.samples, (std::vector<double>{5, 6, 3, 4, 1, 2}));
  EXPECT_EQ(reversed.markers, (Bytes{3, 0, 0, 2, 1, 0}));
  EXPECT_EQ(reversed.channelMarkerBits, (Bytes{1, 2}));
  EXPECT_EQ(reversed.length, 3U);
  const Signal mono = WaveformGenerator::reverseSignal(Signal({1, 2, 3}, 1));
  EXPECT_EQ(mono.samples, (std::vector<double>{3, 2, 1}));
  const Signal placeholder = WaveformGenerator::reverseSignal(Signal::placeholder(5, {3}));
  EXPECT_TRUE(placeholder.isPlaceholder);
  EXPECT_EQ(placeholder.length, 5U);
  // Nothing to reverse without channels.
  EXPECT_EQ(WaveformGenerator::reverseSignal(Signal()).length, 0U);
}

TEST(WaveformGeneratorHelpers, PeriodicRampTakesANegativePhaseModuloThePeriod) {
  const double pi = 3.141592653589793;
  const Signal negative = WaveformGenerator::periodicRamp(8, 1.0, 1.0, 0.5, -pi);
  // -pi and pi are one period of 2 * pi apart, so both must give the same ramp. A remainder as
  // fmod computes it keeps the minus sign, so a negative phase needs care.
  EXPECT_EQ(negative.samples, WaveformGenerator::periodicRamp(8, 1.0, 1.0, 0.5, pi).samples);
  expectSamples(negative.samples, {0, -0.5, -1, -0.5, 0, 0.5, 1, 0.5});
}

}  // namespace
}  // namespace vorlix::compiler
