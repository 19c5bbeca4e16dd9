// The column tables of the sweeper, spectrum and advisor waves, and the
// pulse-width wave.
#include "nodedata/core_sweeper_wave.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/qz_exception.h"
#include "nodedata/core_advisor_wave.h"
#include "nodedata/core_pwa_wave.h"
#include "nodedata/core_spectrum_wave.h"
#include "nodedata/sweep_point.h"
#include "foundation/testsupport/log_messages.h"
#include "nodedata/testsupport/node_test_util.h"

namespace vorlix {
namespace {

using Strings = std::vector<std::string>;

// A map is walked in key order, so the names come out sorted and expected lists have to be sorted
// as well.
template <class Map>
Strings namesOf(const Map& columns) {
  Strings names;
  for (const auto& column : columns) names.push_back(column.first);
  return names;
}

// Repeats the naming rule of the wave, a signal followed by its "stddev" and "pwr" columns, so the
// expected lists need only the signal names.
Strings withStatistics(const Strings& signalNames) {
  Strings names;
  for (const std::string& s : signalNames) {
    names.push_back(s);
    names.push_back(s + "stddev");
    names.push_back(s + "pwr");
  }
  return names;
}

Strings sorted(Strings names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Empty statistics of the given variant index, enough to choose a layout. Numbers above 3 all give
// kind 4.
SweepPointStatistics kindOf(size_t kind) {
  switch (kind) {
    case 0: return SweepPointStatistics(std::in_place_index<0>);
    case 1: return SweepPointStatistics(std::in_place_index<1>);
    case 2: return SweepPointStatistics(std::in_place_index<2>);
    case 3: return SweepPointStatistics(std::in_place_index<3>);
    default: return SweepPointStatistics(std::in_place_index<4>);
  }
}

TEST(SweeperWave, ColumnLayoutsByKind) {
  const Strings common = {"grid", "bandwidth", "tc", "tcmeas", "settling"};
  auto layout = [&](const Strings& signalNames) {
    Strings names = common;
    for (const std::string& name : withStatistics(signalNames)) names.push_back(name);
    return sorted(names);
  };
  // kind is the variant index and sampleformat the number the wave must derive from it; the two
  // differ for kinds 2, 3 and 4.
  struct Case {
    size_t kind;
    uint8_t sampleformat;
    Strings doubles;
    Strings integers;
  };
  const Strings one = sorted({"grid", "bandwidth", "value", "stddev", "pwr"});
  const Case cases[] = {
      {0, 0, one, {"count"}},
      {3, 0, one, {"count"}},
      {1, 1, layout({"x", "y", "r", "phase", "frequency", "auxin0", "auxin1"}),
       sorted({"count", "settimestamp", "nexttimestamp"})},
      {4, 2, layout({"realz", "imagz", "absz", "phasez", "frequency", "param0", "param1", "drive", "bias"}),
       sorted({"count", "settimestamp", "nexttimestamp", "flags"})},
      {2, 3, layout({"x", "y", "r", "phase"}), sorted({"count", "settimestamp", "nexttimestamp"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    // Flags, sweep mode and bandwidth mode get the different values 1, 2 and 3, so swapped
    // arguments would be noticed.
    const CoreSweeperWave wave(kindOf(c.kind), 5, 1, 2, 3);
    EXPECT_EQ(c.sampleformat, wave.header().sampleformat);
    EXPECT_EQ(5u, wave.sampleCount());
    EXPECT_EQ(1u, wave.header().flags);
    EXPECT_EQ(2u, wave.header().sweepmode);
    EXPECT_EQ(3u, wave.header().bandwidthmode);
    EXPECT_EQ(c.doubles, namesOf(wave.signals()));
    EXPECT_EQ(c.integers, namesOf(wave.integerSignals()));
    for (const auto& [name, column] : wave.signals()) {
      ASSERT_EQ(5u, column.size()) << name;
      EXPECT_TRUE(std::isnan(column[4])) << name;
    }
    for (const auto& [name, column] : wave.integerSignals()) EXPECT_EQ(std::vector<uint64_t>(5, 0), column) << name;
  }
  // Five fixed columns plus three per signal: 5 + 7 * 3 = 26, 5 + 9 * 3 = 32 and 5 + 4 * 3 = 17.
  EXPECT_EQ(26u, CoreSweeperWave(kindOf(1), 1, 0, 0, 0).signals().size());
  EXPECT_EQ(32u, CoreSweeperWave(kindOf(4), 1, 0, 0, 0).signals().size());
  EXPECT_EQ(17u, CoreSweeperWave(kindOf(2), 1, 0, 0, 0).signals().size());
  EXPECT_TRUE(CoreSweeperWave().signals().empty());
}

class SweeperLogTest : public ::testing::Test {
 protected:
  // Collects the logged messages, so that a test can also show that a complete row is written
  // without any complaint.
  testing::LogMessages log_;
};

TEST_F(SweeperLogTest, WritePointOfEachKind) {
  const SweepPointInfo info{100.0, 0.1, 0.2, 0.3, 1000, 2000};

  SweepPointStatistics demod(std::in_place_index<1>, true);
  auto& d = std::get<1>(demod);
  // The two samples are (3, 4) and (-3, 0), chosen so that the mean of x is 0 while its power and
  // deviation are not.
  d.add(CoreDemodSample{1, 3.0, 4.0, 10.0, 0.5, 0, 0, 1.0, 2.0});
  d.add(CoreDemodSample{2, -3.0, 0.0, 12.0, 0.5, 0, 0, 3.0, 4.0});
  CoreSweeperWave wave(demod, 3, 0, 0, 0);
  // Row 1 of 3 is written, which leaves row 0 to show that other rows stay NaN.
  wave.writePoint(77, 1e3, demod, info, 1);
  EXPECT_EQ(77u, wave.timestamp());
  EXPECT_EQ(1e3, wave.getDoubleSignal("grid")[1]);
  EXPECT_EQ(100.0, wave.getDoubleSignal("bandwidth")[1]);
  EXPECT_EQ(0.3, wave.getDoubleSignal("settling")[1]);
  EXPECT_EQ(2u, wave.getIntegerSignal("count")[1]);
  EXPECT_EQ(2000u, wave.getIntegerSignal("nexttimestamp")[1]);
  EXPECT_EQ(0.0, wave.getDoubleSignal("x")[1]);
  // The power is the mean square, (9 + 9) / 2 = 9. The deviation divides by n - 1, giving the root
  // of 18 / 1.
  EXPECT_EQ(9.0, wave.getDoubleSignal("xpwr")[1]);
  EXPECT_DOUBLE_EQ(std::sqrt(18.0), wave.getDoubleSignal("xstddev")[1]);
  // The mean of the magnitudes, (5 + 3) / 2 = 4. The magnitude of the mean vector (0, 2) would be
  // 2.
  EXPECT_EQ(4.0, wave.getDoubleSignal("r")[1]);
  EXPECT_EQ(11.0, wave.getDoubleSignal("frequency")[1]);
  EXPECT_EQ(3.0, wave.getDoubleSignal("auxin1")[1]);
  // "phase" is the mean angle of (x, y), not of the samples' phase field.
  EXPECT_DOUBLE_EQ((std::atan2(4.0, 3.0) + M_PI) / 2, wave.getDoubleSignal("phase")[1]);
  EXPECT_TRUE(std::isnan(wave.getDoubleSignal("x")[0]));

  // A single value on a demodulator wave: only the columns it shares are written.
  SweepPointStatistics single(std::in_place_index<0>);
  std::get<0>(single).add(5.0);
  // The layout was fixed as demodulator at construction. Grid, bandwidth and count exist in both
  // layouts and are written, and the three missing columns are logged in the order of the writes.
  wave.writePoint(78, 2e3, single, info, 2);
  EXPECT_EQ(2e3, wave.getDoubleSignal("grid")[2]);
  EXPECT_EQ(1u, wave.getIntegerSignal("count")[2]);
  EXPECT_TRUE(std::isnan(wave.getDoubleSignal("tc")[2]));
  EXPECT_EQ((Strings{"[error] Signal 'value' not found.", "[error] Signal 'stddev' not found.",
                     "[error] Signal 'pwr' not found."}),
            log_.take());
  // The wave has rows 0 to 2, so 3 is the first index beyond them.
  EXPECT_THROW(wave.writePoint(79, 3e3, demod, info, 3), std::out_of_range);

  SweepPointStatistics impedance(std::in_place_index<4>, false);
  auto& z = std::get<4>(impedance);
  // Value-initialised, so the fields that are not set below enter the statistics as 0.
  CoreImpedanceSample sample{};
  sample.realz = 3.0;
  sample.imagz = 4.0;
  sample.drive = 0.5;
  sample.flags = 0x1;
  z.add(sample);
  sample.flags = 0x4;
  z.add(sample);
  CoreSweeperWave impedanceWave(impedance, 1, 0, 0, 0);
  impedanceWave.writePoint(1, 1.0, impedance, info, 0);
  // Magnitude and phase are computed from realz and imagz, since the sample's own fields for them
  // were left at 0.
  EXPECT_EQ(5.0, impedanceWave.getDoubleSignal("absz")[0]);
  EXPECT_DOUBLE_EQ(std::atan2(4.0, 3.0), impedanceWave.getDoubleSignal("phasez")[0]);
  EXPECT_EQ(0.0, impedanceWave.getDoubleSignal("drivestddev")[0]);
  // The flags of the added samples are combined by OR: 0x1 and 0x4 give 0x5.
  EXPECT_EQ(0x5u, impedanceWave.getIntegerSignal("flags")[0]);
  EXPECT_EQ(2u, impedanceWave.getIntegerSignal("count")[0]);

  SweepPointStatistics xy(std::in_place_index<2>);
  auto& accumulators = std::get<2>(xy);
  // Accumulator k receives the single value k, so each column reveals which accumulator it was
  // written from.
  for (size_t k = 0; k < 4; ++k) accumulators[k].add(static_cast<double>(k));
  CoreSweeperWave xyWave(xy, 1, 0, 0, 0);
  xyWave.writePoint(1, 1.0, xy, info, 0);
  EXPECT_EQ(3.0, xyWave.getDoubleSignal("phase")[0]);
  EXPECT_EQ(2.0, xyWave.getDoubleSignal("r")[0]);
  // One sample has no deviation with an n - 1 divisor, hence NaN, in contrast to the 0.0 of two
  // equal drive values above.
  EXPECT_TRUE(std::isnan(xyWave.getDoubleSignal("rstddev")[0]));
  // Waves built from the same kind as the point they receive have all the columns it writes, so
  // nothing is logged.
  EXPECT_TRUE(log_.take().empty());
}

TEST_F(SweeperLogTest, UnknownColumnsGiveTheDummyColumn) {
  CoreSweeperWave wave(kindOf(0), 3, 0, 0, 0);
  std::vector<double>& dummy = wave.getDoubleSignal("nosuch");
  EXPECT_EQ(3u, dummy.size());
  EXPECT_TRUE(std::isnan(dummy[2]));
  dummy[0] = 1.0;
  // Another unknown name returns the same vector, so two such references must not be treated as
  // separate columns.
  EXPECT_EQ(&dummy, &wave.getDoubleSignal("other"));
  // The lookups did not add columns: the layout still has its five.
  EXPECT_EQ(5u, wave.signals().size());
  std::vector<uint64_t>& integers = wave.getIntegerSignal("nosuch");
  EXPECT_EQ(std::vector<uint64_t>(3, 0), integers);
  const CoreSweeperWave& constant = wave;
  EXPECT_EQ(3u, constant.getDoubleSignal("nosuch").size());
  // Unwrapping an unknown column only logs and returns, which accounts for the fifth message
  // below.
  wave.unwrapSignal("nosuch");
  EXPECT_EQ((Strings{"[error] Signal 'nosuch' not found.", "[error] Signal 'other' not found.",
                     "[error] Signal 'nosuch' not found.", "[error] Signal 'nosuch' not found.",
                     "[error] Signal 'nosuch' not found."}),
            log_.take());

  CoreSpectrumWave spectrum(1, 2);
  EXPECT_EQ(2u, spectrum.getSignal("nosuch").size());
  CoreAdvisorWave advisor;
  // A default advisor wave has no samples, so its dummy column has length 0, while the spectrum's
  // has 2.
  EXPECT_TRUE(advisor.getSignal("nosuch").empty());
  EXPECT_EQ(2u, log_.take().size());
}

TEST(SweeperWave, UnwrapSignal) {
  SweepPointStatistics one(std::in_place_index<0>);
  CoreSweeperWave wave(one, 6, 0, 0, 0);
  std::vector<double>& column = wave.getDoubleSignal("value");
  // The reference leads to the wave's own column, so this assignment replaces its data. The NaN
  // sits between two values of the same turn to show that the offset outlasts a gap.
  column = {3.0, -3.0, std::nan(""), -2.9, -4.0, 3.0};
  wave.unwrapSignal("value");
  const double twoPi = 6.283185307179586;
  EXPECT_EQ(3.0, column[0]);
  EXPECT_DOUBLE_EQ(-3.0 + twoPi, column[1]);
  EXPECT_TRUE(std::isnan(column[2]));
  EXPECT_DOUBLE_EQ(-2.9 + twoPi, column[3]);
  EXPECT_DOUBLE_EQ(-4.0 + twoPi, column[4]);  // a step of 1.1 from the raw -2.9
  EXPECT_DOUBLE_EQ(3.0, column[5]);           // 7.0 up from -4.0: wrapped back
  // A first value below -pi is already shifted.
  column = {-3.5};
  wave.unwrapSignal("value");
  EXPECT_DOUBLE_EQ(-3.5 + twoPi, column[0]);
}

TEST(SpectrumWave, ColumnsAndLength) {
  CoreSpectrumWave wave(1, 4);
  EXPECT_EQ(4u, wave.samplecount);
  EXPECT_EQ(1u, wave.sampleformat);
  // The order is that of the map keys and not the order in which the constructor lists the names.
  EXPECT_EQ((Strings{"filter", "grid", "r", "x", "y"}), namesOf(wave.signals()));
  EXPECT_TRUE(wave.integerSignals().empty());
  // Row 1 is the last one that survives the cut to 2 rows, so its value must still be there after
  // the extension to 6.
  wave.getSignal("x")[1] = 2.0;
  wave.setSampleCount(2);
  EXPECT_EQ(2u, wave.samplecount);
  EXPECT_EQ(2u, wave.getSignal("grid").size());
  wave.setSampleCount(6);
  EXPECT_EQ(2.0, wave.getSignal("x")[1]);
  EXPECT_TRUE(std::isnan(wave.getSignal("x")[5]));
  VORLIX_EXPECT_THROW_TEXT(CoreSpectrumWave(0, 4), QZAPIException, "Unknown type for spectrum wave.");
  // A default spectrum has no columns at all, so a later setSampleCount would have nothing to
  // resize.
  EXPECT_TRUE(CoreSpectrumWave().signals().empty());

  const CoreSpectrumWave copy(wave);
  EXPECT_EQ(6u, copy.signals().at("y").size());
  CoreSpectrumWave moved(std::move(wave));
  EXPECT_EQ(5u, moved.signals().size());
  EXPECT_TRUE(wave.signals().empty());  // NOLINT(bugprone-use-after-move)
}

// The first call has one vector too long and the second one too short, so the check must be for
// equality and not just for a minimum.
TEST(AdvisorWave, VectorsOfOneLength) {
  VORLIX_EXPECT_THROW_TEXT(CoreAdvisorWave(1, 0, {1, 2, 3}, {1, 2, 3}, {1, 2, 3, 4}), QZAPIException,
                           "Illegal size of vectors in CoreAdvisorWave.");
  VORLIX_EXPECT_THROW_TEXT(CoreAdvisorWave(1, 0, {1, 2, 3}, {1, 2}, {1, 2, 3}), QZAPIException,
                           "Illegal size of vectors in CoreAdvisorWave.");
  const CoreAdvisorWave wave(7, 2, {1, 2, 3}, {4, 5, 6}, {7, 8, 9});
  EXPECT_EQ(3u, wave.samplecount);
  EXPECT_EQ(7u, wave.sampleformat);
  EXPECT_EQ(2u, wave.flags);
  EXPECT_EQ((std::vector<double>{4, 5, 6}), wave.getSignal("x"));
  // Unlike the default sweeper and spectrum waves, a default advisor wave already has its columns,
  // but without rows. Looking up "grid" therefore finds a real, empty column.
  EXPECT_EQ((Strings{"grid", "x", "y"}), namesOf(CoreAdvisorWave().signals()));
  EXPECT_TRUE(CoreAdvisorWave().getSignal("grid").empty());
}

}  // namespace
}  // namespace vorlix
