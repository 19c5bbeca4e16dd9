/*
 * Checks the random-number helpers against hand-written draws, then the random and LFSR waveforms
 * called by name through the fixture, and at the end two whole compilations. The waveform tests
 * share one piece of state, the engine in compilerThreadState(), which randomGauss and
 * randomUniform advance from call to call. A test that compares two runs therefore reseeds between
 * them, so that both start at the same draw. The calls to rand need no reseeding, since it builds
 * its own engine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "compiler/builtins/random_deviates.h"
#include "compiler/builtins/waveform_generator.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compile_callbacks.h"
#include "compiler/frame/compiler.h"
#include "compiler/testsupport/waveform_generator_fixture.h"

namespace vorlix::compiler {
namespace {

class RandomWaveforms : public testsupport::WaveformGeneratorFixture {
 protected:
  // Returns the samples by value, so a result can be kept and compared after later calls.
  std::vector<double> samples(const std::string& name, const Arguments& arguments) {
    return call(name, arguments)->samples;
  }
  // Puts the thread's engine back at the first draw of seed 5489; without it a second call would
  // continue where the first stopped.
  void reseed() { compilerThreadState().random.seed(5489); }
};

// The C++ standard fixes the 10000th output of this engine under its default seed, 5489. One draw
// and 9998 discarded ones make 9999, so the last line reads exactly that output.
TEST(RandomEngine, IsTheStandardMersenneTwister64) {
  std::mt19937_64 engine(5489);
  EXPECT_EQ(engine(), 14514284786278117030ULL);
  engine.discard(9998);
  EXPECT_EQ(engine(), 9981545732273789042ULL);
}

TEST(RandomDeviates, UnitNumbersUseEveryBitAndMayReachOne) {
  // A scripted engine that hands out the given draws in order. It counts inside its own copy, and
  // at() throws if the helper draws more often than the list allows.
  const auto from = [](std::vector<uint64_t> draws) {
    return [draws, i = size_t{0}]() mutable { return draws.at(i++); };
  };
  // The unit number is draw / 2^64, rounded to a double. Just below 2^64 doubles lie 2048 apart,
  // so 2^64 - 1024 is a tie that rounds to even, up to 2^64, and gives 1.0: the range includes its
  // upper end.
  const std::pair<uint64_t, double> cases64[] = {
      {0, 0.0}, {uint64_t{1} << 63, 0.5}, {~uint64_t{0}, 1.0}, {~uint64_t{0} - 1023, 1.0}, {1, 0x1p-64}};
  for (const auto& [draw, unit] : cases64) {
    auto engine = from({draw});
    EXPECT_EQ(unitUniform64(engine), unit) << draw;
  }
  // Two 32-bit draws, the first the low part.
  auto lowFirst = from({1, 0});
  EXPECT_EQ(unitUniform32(lowFirst), 0x1p-64);
  auto highSecond = from({0, 1});
  // The second draw is the high half: 1 × 2^32 / 2^64 = 2^-32.
  EXPECT_EQ(unitUniform32(highSecond), 0x1p-32);
  auto top = from({0xFFFFFFFF, 0xFFFFFFFF});
  EXPECT_EQ(unitUniform32(top), 1.0);
}

TEST(RandomDeviates, ThePolarMethodRejectsPairsOutsideTheCircleAndOnTheAxes) {
  // (1, 1) lies outside, (0, 0.5) on an axis, (0.5, 0.5) is taken.
  std::vector<double> units{1.0, 1.0, 0.5, 0.75, 0.75, 0.75, 0.25, 0.5 + 1e-5, 0.5 + 1e-5};
  // Index of the next unit number. Each unit u becomes the coordinate 2u - 1, so 0.5 gives 0 and
  // 0.75 gives 0.5.
  size_t next = 0;
  const auto unit = [&] { return units.at(next++); };
  PolarDeviates deviates;
  // For the accepted pair (0.5, 0.5) the squared radius is 0.25 + 0.25 = 0.5; both coordinates are
  // equal, so both deviates have this value, about 0.83.
  const double expected = 0.5 * std::sqrt(-2 * std::log(0.5) / 0.5);
  EXPECT_DOUBLE_EQ(deviates.next(unit), expected);
  EXPECT_DOUBLE_EQ(deviates.next(unit), expected);  // the saved second deviate
  // Two rejected pairs and the accepted one use six numbers; the second deviate drew none.
  EXPECT_EQ(next, 6U);
  // A pair very near the centre: sqrt(-ln(2 y^2)) for y1 = y2 = y, computed
  // after scaling so that no precision is lost.
  next = 7;
  // About 2e-5, so the squared radius is about 8e-10 and z comes to about 4.58.
  const double y = 2 * (0.5 + 1e-5) - 1;
  const double z = deviates.next(unit);
  EXPECT_NEAR(z, std::sqrt(-std::log(2 * y * y)), 1e-12);
  EXPECT_DOUBLE_EQ(deviates.next(unit), z);
}

TEST_F(RandomWaveforms, TheFirstValuesOfACompilationAreFixed) {
  // Nothing was drawn before this in the test, so it relies on the engine being freshly seeded
  // when the test starts.
  EXPECT_NEAR(samples("randomUniform", {1})[0], 0.573641909735604, 1e-15);
  reseed();
  const std::vector<double> gauss = samples("randomGauss", {2, 0.0, 1.0});
  ASSERT_EQ(gauss.size(), 2U);
  EXPECT_DOUBLE_EQ(gauss[0], 0.7898459491169938);
  EXPECT_DOUBLE_EQ(gauss[1], -0.687125849028184);
  // No reseed is needed before rand. It shares the seed number with the thread's engine but runs
  // the 32-bit generator, hence another value than gauss[0].
  EXPECT_DOUBLE_EQ(samples("rand", {1, 0.0, 1.0})[0], -0.14638178118972267);
}

TEST_F(RandomWaveforms, RandRestartsItsSequenceAndRandomGaussContinues) {
  EXPECT_EQ(samples("rand", {100, 0.0, 0.1}), samples("rand", {100, 0.0, 0.1}));
  EXPECT_NE(samples("randomGauss", {100, 0.0, 0.1}), samples("randomGauss", {100, 0.0, 0.1}));
  // rand draws nothing from the compilation's engine.
  reseed();
  // The result is dropped on purpose: had rand touched the shared engine, the randomGauss value
  // below would no longer be the first one after a reseed.
  samples("rand", {100, 0.0, 0.1});
  EXPECT_DOUBLE_EQ(samples("randomGauss", {1, 0.0, 1.0})[0], 0.7898459491169938);
}

// The pair of deviates lives for one call: one left over is dropped.
TEST_F(RandomWaveforms, ADeviateLeftOverAtTheEndOfACallIsDropped) {
  // Deviates come in pairs, so three samples use two pairs and leave the fourth deviate unused.
  // The next call starts with a new pair, which in an unbroken run of six is index 4, not 3.
  const std::vector<double> three = samples("randomGauss", {3, 0.0, 1.0});
  const double nextCall = samples("randomGauss", {1, 0.0, 1.0})[0];
  reseed();
  const std::vector<double> six = samples("randomGauss", {6, 0.0, 1.0});
  EXPECT_EQ(std::vector<double>(six.begin(), six.begin() + 3), three);
  EXPECT_EQ(nextCall, six[4]);  // the first deviate of the third pair
  EXPECT_NE(nextCall, six[3]);
}

TEST_F(RandomWaveforms, MeanDeviationAndAmplitudeShapeTheSamples) {
  const std::vector<double> standard = samples("randomGauss", {4, 0.0, 1.0});
  reseed();
  // With four arguments the order is length, amplitude, mean, deviation: here 0.5, 0.25 and 0.125.
  const std::vector<double> shaped = samples("randomGauss", {4, 0.5, 0.25, 0.125});
  reseed();
  // A negative deviation is accepted and flips the sign of each deviate exactly, hence the strict
  // equality below.
  const std::vector<double> mirrored = samples("randomGauss", {4, 0.0, -1.0});
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(shaped[i], (standard[i] * 0.125 + 0.25) * 0.5);
    EXPECT_EQ(mirrored[i], -standard[i]);
  }
  EXPECT_TRUE(warnings.empty());
  const std::vector<double> wide = samples("randomUniform", {64, 1.5});
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "randomUniform has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0"});
  EXPECT_LE(*std::max_element(wide.begin(), wide.end()), 1.5);
  EXPECT_GE(*std::min_element(wide.begin(), wide.end()), -1.5);
  // A sample above 1.0 shows that the call warns about the amplitude but does not clip the samples
  // itself.
  EXPECT_GT(*std::max_element(wide.begin(), wide.end()), 1.0);
  // With amplitude -0.5 the lower bound becomes 0.5 and the span -1.0, so samples run from 0.5
  // down to -0.5 and keep the same limits.
  const std::vector<double> reversed = samples("randomUniform", {64, -0.5});
  EXPECT_LE(*std::max_element(reversed.begin(), reversed.end()), 0.5);
  EXPECT_GE(*std::min_element(reversed.begin(), reversed.end()), -0.5);
}

// Counts how often it is asked and says yes at one chosen question. The count rises before the
// comparison, so 0 never matches and means "never cancel".
class CountingCancel : public CancelCallback {
 public:
  explicit CountingCancel(int answerTrueAt) : answerTrueAt_(answerTrueAt) {}
  bool cancel() const override { return ++asked == answerTrueAt_; }
  mutable int asked = 0;

 private:
  int answerTrueAt_;
};

TEST_F(RandomWaveforms, LongRandomWaveformsAskTheCancelCallbackEvery65536Samples) {
  table->setMaxWaveformBytes(uint64_t{1} << 20);  // more than the DorvanSG's wave memory
  // Without a callback nothing is asked.
  EXPECT_EQ(samples("randomUniform", {70000}).size(), 70000U);
  for (const char* name : {"randomGauss", "randomUniform"}) {
    SCOPED_TRACE(name);
    // The generator locks a weak reference to the callback at each call, so the test has to keep
    // this pointer alive while it calls.
    const auto never = std::make_shared<CountingCancel>(0);
    generator.setCancelCallback(never);
    // The comparison goes through std::string so that it compares text, not the addresses of two
    // literals.
    const Arguments arguments = name == std::string("randomGauss") ? Arguments{200000, 0.0, 1.0} : Arguments{200000};
    EXPECT_EQ(samples(name, arguments).size(), 200000U);
    EXPECT_EQ(never->asked, 4);  // before samples 0, 65536, 131072 and 196608
    // A yes stops the waveform where it is, without an error.
    const auto second = std::make_shared<CountingCancel>(2);
    generator.setCancelCallback(second);
    // The second question comes before sample 65536, when samples 0 to 65535 are already stored.
    EXPECT_EQ(samples(name, arguments).size(), 65536U);
    EXPECT_EQ(second->asked, 2);
  }
  // rand is not cancelled.
  const auto first = std::make_shared<CountingCancel>(1);
  generator.setCancelCallback(first);
  // This callback would say yes to its first question, so a single question would leave the
  // waveform empty.
  EXPECT_EQ(samples("rand", {70000, 0.0, 1.0}).size(), 70000U);
  EXPECT_EQ(first->asked, 0);
}

TEST_F(RandomWaveforms, TheLfsrMarkerFollowsTheShiftRegister) {
  // From 1 the register runs 1, 184, 92, 46, 23, 179, 225, 200: an odd value sets the marker and,
  // after the shift, is combined with 184, as in 184 ^ (23 >> 1) = 179.
  const auto lfsr = call("lfsrGaloisMarker", {16, 2, 184, 1});
  EXPECT_EQ(lfsr->markers, (std::vector<uint8_t>{2, 0, 0, 0, 2, 2, 2, 0, 0, 0, 2, 0, 0, 2, 0, 2}));
  EXPECT_EQ(lfsr->samples, std::vector<double>(16, 0.0));
  EXPECT_EQ(lfsr->marker_bits, std::vector<uint8_t>{2});
  EXPECT_EQ(call("lfsrGaloisMarker", {6, 1, 184, 1})->markers, (std::vector<uint8_t>{1, 0, 0, 0, 1, 1}));
  // Starting at 2 gives one unset marker, then the sequence that starts at 1.
  EXPECT_EQ(call("lfsrGaloisMarker", {4, 1, 184, 2})->markers, (std::vector<uint8_t>{0, 1, 0, 0}));
  EXPECT_EQ(call("lfsrGaloisMarker", {0, 1, 184, 1})->length, 0U);
}

TEST_F(RandomWaveforms, WrongArgumentsAreRefused) {
  // The count message names the shortest accepted form, so rand reports 3 although 4 would do. The
  // marker bit is checked before the polynomial is read, and an initial value of 0 is refused even
  // for length 0.
  const std::pair<std::pair<const char*, Arguments>, const char*> cases[] = {
      {{"randomGauss", {10}}, "function 'randomGauss' expects 3 argument(s), 1 argument(s) given"},
      {{"rand", {10, 1, 2, 3, 4}}, "function 'rand' expects 3 argument(s), 5 argument(s) given"},
      {{"randomUniform", {}}, "function 'randomUniform' expects 1 argument(s), 0 argument(s) given"},
      {{"lfsrGaloisMarker", {4, 1, 184}}, "function 'lfsrGaloisMarker' expects 4 argument(s), 3 argument(s) given"},
      {{"lfsrGaloisMarker", {4, 3, 184, 1}}, "2 (markerBit) value 3 must be 1 or 2"},
      {{"lfsrGaloisMarker", {4, 0, "p", 1}}, "2 (markerBit) value 0 must be 1 or 2"},
      {{"lfsrGaloisMarker", {4, 1, 184, 0}}, "argument 4 (initial), LFSR initial value, can't be 0"},
      {{"lfsrGaloisMarker", {0, 1, 184, 0}}, "argument 4 (initial), LFSR initial value, can't be 0"},
      {{"randomGauss", {4, 1, "m", 1}}, "argument 3 (mean) of randomGauss must be a const"},
      {{"rand", {4, 0, "s"}}, "argument 3 (standard deviation) of rand must be a const"},
  };
  for (const auto& [callCase, text] : cases) {
    EXPECT_EQ(failure(callCase.first, callCase.second), text) << callCase.first;
  }
}

// Every compilation re-seeds the thread's engine, whatever ran before on it.
TEST(RandomCompilation, TwoCompilationsOfAProgramGiveTheSameRandomWaveforms) {
  // Compiles with a new compiler and wavetable each time and joins the samples of the table's
  // waveforms, 32 + 32 = 64 numbers.
  const auto randomSamples = [] {
    AWGCompilerConfig config;
    const DeviceConstants constants = getDeviceConstants(config.deviceType);
    auto wavetable = std::make_shared<Wavetable>(constants, 0, 0, "");
    Compiler compiler(config, constants, wavetable);
    compiler.compile("wave w = randomGauss(32, 0.0, 1.0);\nwave u = randomUniform(32);\n");
    std::vector<double> all;
    for (const auto& waveform : wavetable->waveforms()) {
      all.insert(all.end(), waveform->samples.begin(), waveform->samples.end());
    }
    return all;
  };
  const std::vector<double> first = randomSamples();
  ASSERT_EQ(first.size(), 64U);
  // Moves the engine further off its start, so equal samples can only come from the compilation
  // seeding it again.
  compilerThreadState().random.discard(5);
  EXPECT_EQ(randomSamples(), first);
}

}  // namespace
}  // namespace vorlix::compiler
