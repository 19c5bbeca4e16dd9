// Signal selection by index and the running statistics of samples.
#include "nodedata/sample_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "foundation/qz_exception.h"
#include "nodedata/core_pwa_wave.h"
#include "nodedata/select_signal.h"
#include "nodedata/testsupport/node_test_util.h"

namespace vorlix {
namespace {

// One row of the selection table: the call to make, the index to pass and the value it has to
// return. The name is printed on failure, since the rows share one assertion.
struct Selection {
  const char* name;
  std::function<double(uint64_t)> select;
  uint64_t index;
  double expected;
};

TEST(SelectSignal, SignalsByIndex) {
  CoreDemodSample demod{1, 3.0, 4.0, 5.0, 6.0, 7, 0b101, 8.0, 9.0};
  CoreImpedanceSample impedance{};
  // A negative real part with a zero imaginary part gives magnitude 1 and angle pi, the upper end
  // of the phase range.
  impedance.realz = -1.0;
  impedance.imagz = 0.0;
  impedance.frequency = 2.0;
  impedance.phase = 3.0;
  impedance.flags = 0xF0;
  // This is bit 18 alone, or 262144 as a number. Index 118 must therefore read 1 and index 117
  // must read 0.
  impedance.trigger = 0x40000;
  impedance.param0 = 4.0;
  impedance.param1 = 5.0;
  impedance.drive = 6.0;
  impedance.bias = 7.0;
  // A trigger of -1 has all 32 bits set, so index 1 must give 4294967295 instead of -1, and index
  // 118 must give 1.
  const CoreCounterSample counter{1, -5, -1};
  // The three trigger words differ so that reading the wrong one shows: 0x81 sets bits 0 and 7
  // (index 107), 0x08 sets missed bit 3 (index 123), and 0x4 sets AWG bit 2 (index 112).
  const CoreTriggerSample trigger{1, 2, 0x81, 0x08, 0x4, 11, 12};
  CorePwaWave pwa;
  pwa.timestamp = 99;
  pwa.samplecount = 98;
  pwa.frequency = 1e3;
  pwa.harmonic = 2;
  pwa.commensurable = 1;
  // The returned callable holds a reference to the sample, so it must be given a named object that
  // outlives the table; a temporary would dangle.
  auto of = [](const auto& sample) { return [&sample](uint64_t i) { return selectSignal(sample, i); }; };
  const CoreDouble dbl{1, 2.5};
  const CoreInteger integer{1, -3};
  const CoreDioSample dio{1, 0xFFFFFFFF};
  const CoreComplex complex{1, 3.0, -4.0};
  const CoreAuxInSample aux{1, 0.1, 0.2};

  const Selection cases[] = {
      {"double, any index", of(dbl), 57, 2.5},
      {"integer", of(integer), 3, -3.0},
      {"dio", of(dio), 0, 4294967295.0},
      {"complex real", of(complex), 0, 3.0},
      {"complex imag", of(complex), 1, -4.0},
      {"complex magnitude", of(complex), 2, 5.0},
      {"complex angle", of(complex), 3, std::atan2(-4.0, 3.0)},
      {"aux 1", of(aux), 1, 0.2},
      {"demod x", of(demod), 0, 3.0},
      {"demod r", of(demod), 2, 5.0},
      {"demod theta", of(demod), 3, std::atan2(4.0, 3.0)},
      {"demod frequency", of(demod), 4, 5.0},
      {"demod phase", of(demod), 5, 6.0},
      {"demod auxin0", of(demod), 6, 8.0},
      {"demod auxin1", of(demod), 7, 9.0},
      {"demod dio", of(demod), 8, 7.0},
      {"demod trigger", of(demod), 9, 5.0},
      {"demod bit 0", of(demod), 100, 1.0},
      {"demod bit 1", of(demod), 101, 0.0},
      {"demod bit 2", of(demod), 102, 1.0},
      {"impedance realz", of(impedance), 0, -1.0},
      {"impedance magnitude", of(impedance), 2, 1.0},
      {"impedance angle", of(impedance), 3, M_PI},
      {"impedance param1", of(impedance), 7, 5.0},
      {"impedance flags", of(impedance), 8, 240.0},
      {"impedance trigger", of(impedance), 9, 262144.0},
      {"impedance drive", of(impedance), 10, 6.0},
      {"impedance bias", of(impedance), 11, 7.0},
      {"impedance bit 18", of(impedance), 118, 1.0},
      {"impedance bit 17", of(impedance), 117, 0.0},
      {"counter", of(counter), 0, -5.0},
      {"counter trigger as unsigned", of(counter), 1, 4294967295.0},
      {"counter bit 18", of(counter), 118, 1.0},
      {"trigger", of(trigger), 0, 129.0},
      {"trigger dio", of(trigger), 1, 11.0},
      {"trigger sequence index", of(trigger), 2, 12.0},
      {"trigger bit 7", of(trigger), 107, 1.0},
      {"trigger bit 1", of(trigger), 101, 0.0},
      {"awg trigger bit 2", of(trigger), 112, 1.0},
      {"missed trigger bit 3", of(trigger), 123, 1.0},
      {"pwa timestamp", of(pwa), 0, 99.0},
      {"pwa samplecount", of(pwa), 1, 98.0},
      {"pwa frequency", of(pwa), 2, 1e3},
      {"pwa harmonic", of(pwa), 5, 2.0},
      {"pwa commensurable", of(pwa), 9, 1.0},
  };
  for (const Selection& c : cases) EXPECT_DOUBLE_EQ(c.expected, c.select(c.index)) << c.name;

  // With the whole word set, each index from 100 to 118 has to yield 1, which proves that the full
  // range of 19 bits is reachable.
  demod.trigger = 0xFFFFFFFF;
  for (uint64_t i = 100; i <= 118; ++i) EXPECT_EQ(1.0, selectSignal(demod, i)) << i;
}

// Probes the edges of the valid ranges: the first index after the plain signals, 99 just below the
// trigger bits, 119 just above them, and the gaps between the bit groups of a trigger sample.
TEST(SelectSignal, IndicesThatNameNoSignalAreRefused) {
  const CoreDemodSample demod{};
  const CoreImpedanceSample impedance{};
  const CoreTriggerSample trigger{};
  const CoreCounterSample counter{};
  const CoreComplex complex{};
  const CoreAuxInSample aux{};
  // The index is repeated beside each call because the callable hides it, and the expected message
  // is built from it.
  const std::vector<std::pair<std::function<double()>, uint64_t>> refused = {
      {[&] { return selectSignal(demod, 10); }, 10},     {[&] { return selectSignal(demod, 99); }, 99},
      {[&] { return selectSignal(demod, 119); }, 119},   {[&] { return selectSignal(impedance, 12); }, 12},
      {[&] { return selectSignal(impedance, 119); }, 119}, {[&] { return selectSignal(trigger, 3); }, 3},
      {[&] { return selectSignal(trigger, 108); }, 108}, {[&] { return selectSignal(trigger, 114); }, 114},
      {[&] { return selectSignal(trigger, 119); }, 119}, {[&] { return selectSignal(trigger, 128); }, 128},
      {[&] { return selectSignal(counter, 2); }, 2},     {[&] { return selectSignal(complex, 4); }, 4},
      {[&] { return selectSignal(aux, 2); }, 2},         {[&] { return selectTriggerBit(0, 99); }, 99},
  };
  for (const auto& [call, index] : refused) {
    VORLIX_EXPECT_THROW_TEXT(call(), QZAPIException, "Illegal signal index " + std::to_string(index) + ".");
  }
  // Checked apart from the list because the message for this type carries no index.
  VORLIX_EXPECT_THROW_TEXT(selectSignal(CorePwaWave(), 10), QZAPIException, "Illegal signal index.");
}

TEST(RunningStatistics, KnownDataSet) {
  RunningStatistics s;
  EXPECT_TRUE(std::isnan(s.mean()));
  EXPECT_TRUE(std::isnan(s.power()));
  EXPECT_TRUE(std::isnan(s.stddev()));
  s.add(4.0);
  EXPECT_EQ(4.0, s.mean());
  EXPECT_EQ(16.0, s.power());
  // One value has a mean and a power, but no deviation yet, since the divisor n - 1 would be zero.
  EXPECT_TRUE(std::isnan(s.stddev()));
  // With the first 4.0 the eight values sum to 40, so the mean is 5. Their squared deviations sum
  // to 32, divided by 7 for the deviation, and their squares sum to 232, which gives a power of
  // 29.
  for (double x : {2.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0}) s.add(x);
  EXPECT_EQ(8u, s.count());
  EXPECT_DOUBLE_EQ(5.0, s.mean());
  EXPECT_DOUBLE_EQ(std::sqrt(32.0 / 7.0), s.stddev());
  EXPECT_DOUBLE_EQ(29.0, s.power());
  s.reset();
  EXPECT_EQ(0u, s.count());
  EXPECT_TRUE(std::isnan(s.mean()));
}

// A NaN in x or y alone must keep the whole sample out, even though its other fields hold usable
// numbers.
TEST(SampleStatistics, DemodulatorSamples) {
  SampleStatistics<CoreDemodSample> stats(false);
  CoreDemodSample skipped{1, std::nan(""), 1.0, 1.0, 1.0, 0, 0, 1.0, 1.0};
  stats.add(skipped);
  // Makes x valid again so that the second rejection can only come from y.
  skipped.x = 1.0;
  skipped.y = std::nan("");
  stats.add(skipped);
  for (const RunningStatistics* s : {&stats.x, &stats.y, &stats.frequency, &stats.phase, &stats.r, &stats.angle,
                                     &stats.auxin0, &stats.auxin1}) {
    EXPECT_EQ(0u, s->count());
  }
  stats.add(CoreDemodSample{1, 3.0, 4.0, 1e3, 0.25, 1, 2, 0.5, 0.75});
  EXPECT_EQ(5.0, stats.r.mean());
  EXPECT_DOUBLE_EQ(std::atan2(4.0, 3.0), stats.angle.mean());
  EXPECT_EQ(1e3, stats.frequency.mean());
  EXPECT_EQ(0.25, stats.phase.mean());
  EXPECT_EQ(0.75, stats.auxin1.mean());
}

TEST(SampleStatistics, AngleUnwrapping) {
  // The step from 3.0 to -3.0 is -6.0, below -pi, so 2 pi is added and about 3.283 results. The
  // step to -2.9 is only 0.1, so the offset stays and about 3.383 results.
  const double angles[] = {3.0, -3.0, -2.9};
  const double twoPi = 6.283185307179586;
  const double unwrapped[] = {3.0, -3.0 + twoPi, -2.9 + twoPi};
  PhaseUnwrapper unwrapper;
  for (size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(unwrapped[i], unwrapper(angles[i]));
  AngleTransform identity = makePhaseUnwrapper(false);
  // Starts from zero state of its own, so it must repeat the first sequence although the other
  // unwrapper has already advanced.
  AngleTransform fresh = makePhaseUnwrapper(true);
  for (double a : angles) EXPECT_EQ(a, identity(a));
  for (size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(unwrapped[i], fresh(angles[i]));

  // The statistics unwrap the angle of (x, y) when asked to.
  for (bool unwrap : {true, false}) {
    SampleStatistics<CoreDemodSample> stats(unwrap);
    // The angles lie within -pi to pi, so the phase computed from cosine and sine gives them back
    // before any unwrapping.
    for (double a : angles) stats.add(CoreDemodSample{1, std::cos(a), std::sin(a), 0, 0, 0, 0, 0, 0});
    // The expected mean is about 3.222 with unwrapping and about -0.967 without it, so the two
    // modes can't be confused.
    const double mean = unwrap ? (unwrapped[0] + unwrapped[1] + unwrapped[2]) / 3 : (3.0 - 3.0 - 2.9) / 3;
    // A tolerance is needed because the angles go through cosine, sine and arc tangent and then a
    // running mean.
    EXPECT_NEAR(mean, stats.angle.mean(), 1e-12) << unwrap;
  }
}

TEST(SampleStatistics, ImpedanceAndAuxiliarySamples) {
  SampleStatistics<CoreImpedanceSample> stats;
  CoreImpedanceSample s{};
  s.realz = 3.0;
  s.imagz = 4.0;
  s.bias = 1.0;
  s.flags = 0x1;
  stats.add(s);
  s.flags = 0x4;
  s.bias = 3.0;
  stats.add(s);
  // The third sample is refused for its NaN, so its flag 0x100 must not appear: the result stays
  // 0x1 | 0x4 = 0x5, and the count stays at 2.
  s.realz = std::nan("");
  s.flags = 0x100;
  stats.add(s);
  EXPECT_EQ(0x5u, stats.flags());
  EXPECT_EQ(2u, stats.realz.count());
  EXPECT_EQ(5.0, stats.absz.mean());
  EXPECT_EQ(2.0, stats.bias.mean());
  EXPECT_TRUE(std::isnan(s.absZ()));
  CoreImpedanceSample z{};
  z.realz = 0.0;
  z.imagz = -2.0;
  EXPECT_EQ(2.0, z.absZ());
  EXPECT_DOUBLE_EQ(-M_PI / 2, z.phaseZ());

  SampleStatistics<CoreAuxInSample> aux;
  // The NaN in one input must not stop the other from counting: auxin0 still averages 1 and 3 to
  // 2. In auxin1 the NaN enters the running mean, and the later 1.0 can't clear it.
  aux.add(CoreAuxInSample{1, 1.0, std::nan("")});
  aux.add(CoreAuxInSample{2, 3.0, 1.0});
  EXPECT_EQ(2.0, aux.auxin0.mean());
  EXPECT_EQ(2u, aux.auxin1.count());  // no NaN check for auxiliary inputs
  EXPECT_TRUE(std::isnan(aux.auxin1.mean()));
}

}  // namespace
}  // namespace vorlix
