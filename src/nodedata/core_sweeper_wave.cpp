/*
 * Keeps the results of a sweep as named columns with one row per sweep point. The constructor
 * turns the kind of statistics it receives into a sampleformat and creates that layout's columns
 * at full length; writePoint then fills one row at a time, and unwrapSignal can rework a finished
 * phase column. The layout is fixed at construction, whereas writePoint goes by the kind of the
 * statistics passed to it, so the two should match for a complete row. Lookups that find no column
 * hand out a dummy shared by all unknown names of that value type.
 */
#include "nodedata/core_sweeper_wave.h"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <variant>

#include "foundation/qz_exception.h"
#include "nodedata/sweep_point.h"
#include "nodedata/wave_columns.h"

namespace vorlix {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// Names a row of the table leaves out are empty string views, and createColumns skips those among
// the signals and integers.
struct Layout {
  std::array<std::string_view, 5> fixed;  // leading double columns, empty names unused
  std::array<std::string_view, 9> signalNames;
  std::array<std::string_view, 4> integers;
};

// Column layouts by sampleformat; each signal stands for s, s + "stddev", s + "pwr".
constexpr std::array<Layout, 4> kLayouts{{
    {{"grid", "bandwidth", "value", "stddev", "pwr"}, {}, {"count"}},
    {{"grid", "bandwidth", "tc", "tcmeas", "settling"},
     {"x", "y", "r", "phase", "frequency", "auxin0", "auxin1"},
     {"count", "settimestamp", "nexttimestamp"}},
    {{"grid", "bandwidth", "tc", "tcmeas", "settling"},
     {"realz", "imagz", "absz", "phasez", "frequency", "param0", "param1", "drive", "bias"},
     {"count", "settimestamp", "nexttimestamp", "flags"}},
    {{"grid", "bandwidth", "tc", "tcmeas", "settling"}, {"x", "y", "r", "phase"}, {"count", "settimestamp",
                                                                                  "nexttimestamp"}},
}};

// The variant index and the sampleformat are numbered differently: index 2 becomes format 3 and
// index 4 becomes format 2, while 0 and 3 share format 0. A variant without a value has the index
// variant_npos and ends in the default branch.
uint8_t sampleFormatOf(const SweepPointStatistics& statistics) {
  switch (statistics.index()) {
    case 0:
    case 3:
      return 0;
    case 1:
      return 1;
    case 2:
      return 3;
    case 4:
      return 2;
    default:
      throw std::bad_variant_access();
  }
}

}  // namespace

CoreSweeperWave::CoreSweeperWave(const SweepPointStatistics& statistics, uint64_t samplecount, uint8_t flags,
                                 uint8_t sweepmode, uint8_t bandwidthmode) {
  header_.samplecount = samplecount;
  header_.flags = flags;
  // Must be set before createColumns, which picks the layout and the column length from the
  // header.
  header_.sampleformat = sampleFormatOf(statistics);
  header_.sweepmode = sweepmode;
  header_.bandwidthmode = bandwidthmode;
  createColumns();
}

void CoreSweeperWave::createColumns() {
  if (header_.sampleformat >= kLayouts.size()) VORLIX_THROW(QZAPIException("Unknown type for sweeper wave."));
  const Layout& layout = kLayouts[header_.sampleformat];
  const std::vector<double> nans(header_.samplecount, kNaN);
  auto addDouble = [&](std::string name) { doubleColumns_.try_emplace(std::move(name), nans); };
  // No test for empty names is needed here, because each of the four layouts fills its five fixed
  // names.
  for (std::string_view name : layout.fixed) addDouble(std::string(name));
  // Every signal brings three columns, so the layout with seven signals has 5 + 7 * 3 = 26 double
  // columns.
  for (std::string_view name : layout.signalNames) {
    if (name.empty()) continue;
    addDouble(std::string(name));
    addDouble(std::string(name) + "stddev");
    addDouble(std::string(name) + "pwr");
  }
  for (std::string_view name : layout.integers) {
    if (!name.empty()) integerColumns_.try_emplace(std::string(name), header_.samplecount, uint64_t{0});
  }
}

std::vector<double>& CoreSweeperWave::getDoubleSignal(const std::string& name) {
  return detail::findColumn(doubleColumns_, name, dummyDouble_, header_.samplecount, kNaN);
}

const std::vector<double>& CoreSweeperWave::getDoubleSignal(const std::string& name) const {
  return detail::findColumn(doubleColumns_, name, dummyDouble_, header_.samplecount, kNaN);
}

std::vector<uint64_t>& CoreSweeperWave::getIntegerSignal(const std::string& name) {
  return detail::findColumn(integerColumns_, name, dummyInteger_, header_.samplecount, uint64_t{0});
}

const std::vector<uint64_t>& CoreSweeperWave::getIntegerSignal(const std::string& name) const {
  return detail::findColumn(integerColumns_, name, dummyInteger_, header_.samplecount, uint64_t{0});
}

// Searches the map directly and not through getDoubleSignal, so that a value for a missing column
// is dropped and does not end up in the dummy.
void CoreSweeperWave::writeDouble(const std::string& name, uint64_t index, double value) {
  auto it = doubleColumns_.find(name);
  if (it == doubleColumns_.end()) {
    detail::logSignalNotFound(name);
    return;
  }
  // at() checks the row, so an index equal to samplecount already throws.
  it->second.at(index) = value;
}

void CoreSweeperWave::writeInteger(const std::string& name, uint64_t index, uint64_t value) {
  auto it = integerColumns_.find(name);
  if (it == integerColumns_.end()) {
    detail::logSignalNotFound(name);
    return;
  }
  it->second.at(index) = value;
}

void CoreSweeperWave::writePoint(uint64_t timestamp, double grid, const SweepPointStatistics& statistics,
                                 const SweepPointInfo& info, uint64_t index) {
  const size_t kind = statistics.index();
  // Checked before anything is stored, so statistics without a value leave the wave as it was.
  if (kind == std::variant_npos) throw std::bad_variant_access();
  header_.timestamp = timestamp;
  auto writeStatistics = [&](const std::string& name, const RunningStatistics& s) {
    writeDouble(name, index, s.mean());
    writeDouble(name + "stddev", index, s.stddev());
    writeDouble(name + "pwr", index, s.power());
  };
  writeDouble("grid", index, grid);
  writeDouble("bandwidth", index, info.bandwidth);
  // Both kinds hold a single accumulator and use the unprefixed statistic columns. They return
  // early because their layout has no timing columns.
  if (kind == 0 || kind == 3) {
    const RunningStatistics& s = kind == 0 ? std::get<0>(statistics) : std::get<3>(statistics);
    writeInteger("count", index, s.count());
    writeDouble("value", index, s.mean());
    writeDouble("stddev", index, s.stddev());
    writeDouble("pwr", index, s.power());
    return;
  }
  // One count stands for the whole row and is taken from the first signal. Kinds 0 and 3 have
  // returned by now, so the last branch can only be kind 4.
  const RunningStatistics& first = kind == 1   ? std::get<1>(statistics).x
                                   : kind == 2 ? std::get<2>(statistics)[0]
                                               : std::get<4>(statistics).realz;
  writeInteger("count", index, first.count());
  writeDouble("tc", index, info.tc);
  writeDouble("tcmeas", index, info.tcmeas);
  writeDouble("settling", index, info.settling);
  writeInteger("settimestamp", index, info.settimestamp);
  writeInteger("nexttimestamp", index, info.nexttimestamp);
  if (kind == 1) {
    const auto& s = std::get<1>(statistics);
    writeStatistics("x", s.x);
    writeStatistics("y", s.y);
    writeStatistics("r", s.r);
    writeStatistics("phase", s.angle);
    writeStatistics("frequency", s.frequency);
    writeStatistics("auxin0", s.auxin0);
    writeStatistics("auxin1", s.auxin1);
  } else if (kind == 2) {
    // This kind is indexed by position, so the order x, y, r, phase must match the order in which
    // the accumulators are filled.
    const auto& s = std::get<2>(statistics);
    writeStatistics("x", s[0]);
    writeStatistics("y", s[1]);
    writeStatistics("r", s[2]);
    writeStatistics("phase", s[3]);
  } else {
    const auto& s = std::get<4>(statistics);
    writeStatistics("realz", s.realz);
    writeStatistics("imagz", s.imagz);
    writeStatistics("absz", s.absz);
    writeStatistics("phasez", s.angle);
    writeStatistics("frequency", s.frequency);
    writeStatistics("param0", s.param0);
    writeStatistics("param1", s.param1);
    writeStatistics("drive", s.drive);
    writeStatistics("bias", s.bias);
    writeInteger("flags", index, s.flags());
  }
}

// Adds a running offset of whole turns. For 3.0, -3.0 the step is -6.0, below -pi, so the offset
// becomes 2 pi and the second value about 3.283.
void CoreSweeperWave::unwrapSignal(const std::string& name) {
  auto it = doubleColumns_.find(name);
  if (it == doubleColumns_.end()) {
    detail::logSignalNotFound(name);
    return;
  }
  double offset = 0.0;
  // The first value is compared with 0, so it is shifted too if it lies more than pi away.
  double previous = 0.0;
  for (double& value : it->second) {
    // A NaN must not become previous: comparisons with it are false, and a jump across the gap
    // would go unnoticed.
    if (std::isnan(value)) continue;
    const double raw = value;
    if (raw - previous < -kPi) {
      offset += kTwoPi;
    } else if (raw - previous > kPi) {
      offset -= kTwoPi;
    }
    value = raw + offset;
    // Steps are measured between raw values. If previous held the shifted 3.283, a following -2.9
    // would look like another jump and gain a second turn.
    previous = raw;
  }
}

}  // namespace vorlix
