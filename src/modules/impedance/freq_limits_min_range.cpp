/*
 * Adapts lists of (range, frequency) limits to measured bandwidth, and swaps the instrument's
 * limits for fixed ones during a guard's lifetime. In the search, findFreqLimitsMinRange pairs a
 * list entry with the one before it, findTrace picks the trace, and computeFreqLimitsMinRange
 * smooths its load with movingAverage and asks computeIndex for the last point before the drop.
 * Results gather in a copy that replaces the caller's list only at the end. The guard is
 * independent of this: it reads from the system branch, then writes to the raw branch.
 */
#include "modules/impedance/freq_limits_min_range.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/placeholder_replacer.h"
#include "foundation/qz_exception.h"
#include "session/client_session.h"

namespace vorlix {

namespace {

constexpr size_t kLimitEntries = 8;
// A range of 0 after a nonzero limit frequency stands for the smallest range.
constexpr double kSmallestRange = 1e-7;
constexpr double kRangeTolerance = 1e-9;
constexpr double kThresholdFraction = 0.9996;
constexpr double kPointsPerDecade = 25.0;
constexpr double kStartLimit = 1e9;

// The open limits (range, frequency) by index; the rest of the eight are (0, 0).
const CalibPair kOpenLimits4T[] = {{0.01, 1e7}, {0.001, 300000}, {1e-5, 2000}};
const CalibPair kOpenLimits2T[] = {{0.01, 1e7}, {0.001, 300000}, {1e-4, 50000}, {1e-5, 2000}};

const char* const kSystem4T = "/$device$/system/impedance/freqlimit4T/$index$/";
const char* const kSystem2T = "/$device$/system/impedance/freqlimit2T/$index$/";
const char* const kRaw4T = "/$device$/raw/impedance/calib/freqlimit4T/$index$/";
const char* const kRaw2T = "/$device$/raw/impedance/calib/freqlimit2T/$index$/";

// The current range of a trace: the last of its CURRENTRANGES (NaN without any).
double traceRange(const CalibTrace& trace) {
  return trace.CURRENTRANGES.empty() ? std::nan("") : static_cast<double>(trace.CURRENTRANGES.back());
}

// The absolute tolerance absorbs single-precision rounding: 0.001 as a float is off by about
// 5e-11. A NaN range compares false and matches nothing.
bool sameRange(double a, double b) { return std::abs(a - b) < kRangeTolerance; }

// The trace of range t, or of its partner e next to where t would be; -1 when
// there is none. The traces are ordered by falling range.
int64_t findTrace(const std::vector<CalibTrace>& traces, size_t searchStart, double t, double e) {
  for (size_t j = searchStart; j < traces.size(); ++j) {
    const double range = traceRange(traces[j]);
    if (sameRange(range, t)) return static_cast<int64_t>(j);
    // A range under 90 % of t, or the last trace, means t is missing. A larger partner then sits
    // just before j, a smaller one at j: with t = 0.001, e = 0.01 and traces 0.01 and 0.0001, the
    // search stops at j = 1 and returns 0.
    if (0.9 * t > range || j + 1 == traces.size()) {
      if (j > 0 && sameRange(traceRange(traces[j - 1]), e)) return static_cast<int64_t>(j - 1);
      if (sameRange(range, e)) return static_cast<int64_t>(j);
      return -1;
    }
  }
  return -1;
}

}  // namespace

// One running sum serves all windows. The branches need order = forward + backward and backward =
// forward + 1, as the defaults 5, 2 and 3 give. x and y must be different lists, because the sum
// still reads entries of x behind i after y was written there.
void movingAverage(const MovingAverageFilter& filter, const CalibComplexList& x, CalibComplexList& y) {
  const size_t n = x.size();
  if (n < filter.order) {
    VORLIX_LOG(error) << "Filter.hpp: Vector x is smaller than the order of Moving Average Filter.";
    y = x;
    return;
  }
  if (y.size() != n) {
    if (!y.empty()) VORLIX_LOG(warning) << "Filter.hpp: y.size != x.size. Will resize y to x.size.";
    y.resize(n);
  }
  const size_t forward = filter.forward;
  const size_t backward = filter.backward;
  std::complex<double> sum = x[0];
  y[0] = x[0];
  for (size_t i = 1; i < n; ++i) {
    if (i < backward) {
      sum += x[2 * i - 1] + x[2 * i];
      y[i] = sum / static_cast<double>(2 * i + 1);
    } else if (i + forward < n) {
      sum += x[i + forward];
      sum -= x[i - backward];
      y[i] = sum / static_cast<double>(filter.order);
    } else if (i == n - 1) {
      y[i] = x[i];
    } else {
      // Two points leave per step at the tail: n = 7 and i = 5 drop x[2] and x[3], and the
      // remaining x[4] to x[6] are divided by 3.
      sum -= x[2 * i - n - 1] + x[2 * i - n];
      y[i] = sum / static_cast<double>(2 * (n - i) - 1);
    }
  }
}

ComputeBandwidth::Index ComputeBandwidth::computeIndex(const std::vector<double>& avgVals,
                                                       const std::vector<double>& origVals, double compareValue,
                                                       bool logMultiple) {
  if (avgVals.size() != origVals.size()) {
    VORLIX_LOG(warning) << "ComputeBandwidth::computeIndex needs avgVals and origVals of same size.";
    return {false, -1};
  }
  const auto below = std::find_if(avgVals.begin(), avgVals.end(), [&](double v) { return v < compareValue; });
  if (below == avgVals.end()) return {true, -1};
  const auto firstBelow = below - avgVals.begin();
  int64_t lastAbove = -1;
  for (size_t k = avgVals.size(); k-- > 0;) {
    if (avgVals[k] >= compareValue) {
      lastAbove = static_cast<int64_t>(k);
      break;
    }
  }
  if (lastAbove < 0) return {false, -1};
  // Adjacent indices mean a single crossing: everything after lastAbove lies below.
  if (lastAbove == firstBelow - 1) return {true, static_cast<int32_t>(lastAbove)};
  if (!logMultiple) return {false, static_cast<int32_t>(lastAbove)};
  VORLIX_LOG(debug) << "During bandwidth computation: found multiple points at which signal drops below compare "
                       "Value.";
  // firstBelow lies before lastAbove here, so the range holds at least one value. The result may
  // lie beyond lastAbove: for {1, 5, 1} in both lists and a compare value of 4.95, lastAbove is 1,
  // smallest is 1 and the index becomes 2.
  const auto end = origVals.begin() + std::max<int64_t>(lastAbove, 1);
  const double smallest = *std::min_element(origVals.begin(), end);
  for (size_t k = avgVals.size(); k-- > 0;) {
    if (avgVals[k] >= smallest) return {false, static_cast<int32_t>(k)};
  }
  return {false, -1};
}

double computeFreqLimitsMinRange(const CalibComplexList& load, const std::vector<double>& frequencies,
                                 double oldLimit) {
  if (load.empty() || load.size() != frequencies.size()) {
    VORLIX_LOG(error) << "ImpedanceModule::computeFreqLimitsMinRange: input not usable. Return std. frequency "
                         "limit.";
    return oldLimit;
  }
  CalibComplexList filtered;
  movingAverage(MovingAverageFilter{}, load, filtered);
  std::vector<double> orig;
  std::vector<double> avg;
  double maximum = 0.0;
  // Stops at the first frequency above oldLimit, so the frequencies must rise. Keeping a prefix
  // makes an index into avg valid for frequencies too.
  for (size_t k = 0; k < load.size() && frequencies[k] <= oldLimit; ++k) {
    orig.push_back(std::abs(load[k]));
    avg.push_back(std::abs(filtered[k]));
    maximum = std::max(maximum, avg.back());
  }
  // The empty test comes first because avg.size() - 1 would wrap around at zero.
  if (avg.empty() || frequencies[avg.size() - 1] / frequencies[0] < 10.0) {
    VORLIX_LOG(warning) << "Less than 1 decade covered for actual range. Return std. Freq Limit.";
    return oldLimit;
  }
  // For a magnitude falling from 1 to 0.5 at point 40, the average at 37 is still 1 and at 38 it
  // is 4.5 / 5 = 0.9, under the threshold 0.9996, so the index is 37.
  const auto found = ComputeBandwidth::computeIndex(avg, orig, maximum * kThresholdFraction, true);
  return found.index >= 0 ? frequencies[static_cast<size_t>(found.index)] : oldLimit;
}

bool findFreqLimitsMinRange(CalibTraces& data, bool twoTerminal, double stopFrequency) {
  if (kPointsPerDecade * (std::log10(data.STOP) - std::log10(data.START)) > static_cast<double>(data.POINTS)) {
    VORLIX_LOG(warning) << "Not enough points (need 25pts/decade minimum) are measured to execute "
                           "findFreqLimitsMinRange. "
                        << "Use standard limits in Cal Data.";
    return false;
  }
  std::vector<CalibPair>& chosen = twoTerminal ? data.FREQLIMIT2T : data.FREQLIMIT4T;
  std::vector<CalibPair> limits = chosen;
  if (limits.size() < 2) return false;

  int64_t lastTrace = -1;
  double newLimit = kStartLimit;
  size_t searchStart = 0;
  bool changed = false;
  for (size_t i = 1; i < limits.size(); ++i) {
    // Range t is the minimum between its own limit n and the limit o of the entry before it, so
    // the bandwidth measured for t decides o. The previous pass may already have lowered o.
    const double o = limits[i - 1].second;
    double t = limits[i].first;
    if (t == 0.0) {
      if (o == 0.0) break;
      if (o > 0.0) t = kSmallestRange;
    }
    const double n = limits[i].second;
    if (n >= stopFrequency) {
      VORLIX_LOG(warning) << "Compensated range does not cover frequency range in which " << t
                          << "A is minimum range. Keep std. Limit Freq.";
      continue;
    }
    // Adding 0.5 rounds to the nearest decade, since log10 may land just beside a whole number.
    // Odd decades pair with the range ten times larger, even ones with the range ten times
    // smaller, so 0.01 and 0.001 are each other's partner.
    const auto k = static_cast<int64_t>(std::abs(std::log10(t)) + 0.5);
    const double e = (k % 2 != 0) ? t * 10.0 : t / 10.0;
    VORLIX_LOG(status) << "Search freq limit for setting minimum current range for range = " << t
                       << " A and partnerRange = " << e << "A.";
    const int64_t m = findTrace(data.traces, searchStart, t, e);
    if (m < 0) {
      VORLIX_LOG(warning) << "No matching trace was found for current range " << t << "A. Keep original limit.";
      continue;
    }
    // The search resumes at m itself, not after it, because two partner ranges can share one
    // trace.
    searchStart = static_cast<size_t>(m);
    if (m != lastTrace) {
      const CalibTrace& trace = data.traces[static_cast<size_t>(m)];
      newLimit = computeFreqLimitsMinRange(trace.LOAD, trace.FREQUENCY, o);
      lastTrace = m;
    }
    if (n > newLimit) {
      VORLIX_LOG(warning) << "Frequency Limit for setting minimum current range for range " << t
                          << "A lays below frequency limit of next smaller minimum current range.";
      // Both limits may drop to newLimit only while the following entry stays at or below it,
      // which keeps the frequencies from rising along the list. With equal limits, no band is left
      // for t.
      if (i + 1 < limits.size() && newLimit >= limits[i + 1].second) {
        limits[i].second = newLimit;
        limits[i - 1].second = newLimit;
        changed = true;
        VORLIX_LOG(debug) << "Range = " << t << "A. Old LimitFreq = " << o << "Hz, new LimitFreq = " << newLimit
                          << "Hz.";
        continue;
      }
      // Limits lowered in earlier passes are dropped along with the copy.
      VORLIX_LOG(warning) << "Seems like a strong low pass efffect was measured during compensation. "
                          << "Will not change limit frequencies.";
      return false;
    }
    // Limits are only lowered here: a newLimit carried over from a shared trace can exceed o, and
    // then o stays.
    if (o > newLimit) {
      limits[i - 1].second = newLimit;
      changed = true;
      VORLIX_LOG(debug) << "Range = " << t << "A. Old LimitFreq = " << o << "Hz, new LimitFreq = " << newLimit
                        << "Hz.";
    } else {
      VORLIX_LOG(debug) << "Kept original limit (" << o << "Hz) for range " << t << "A.";
    }
  }
  if (changed) {
    chosen = std::move(limits);
    VORLIX_LOG(debug) << "Swaped Frequencylimits successfully";
  }
  return changed;
}

SetOpenFreqLimits::SetOpenFreqLimits(const std::string& device, ClientSession& session)
    : session_(session), device_(device) {
  PlaceholderReplacer paths("device", device_);
  // Starting from empty lists, the loop leaves exactly eight entries in each, as writeSaved needs.
  // The reads finish before the first write, so a failed read has nothing to undo.
  saved_.FREQLIMIT4T.clear();
  saved_.FREQLIMIT2T.clear();
  for (size_t index = 0; index < kLimitEntries; ++index) {
    paths.setUnsigned("index", index);
    const std::string at4T = paths.replace(kSystem4T);
    const double freq4T = session_.getDouble(NodePath(at4T + "freq"));
    const double range4T = session_.getDouble(NodePath(at4T + "range"));
    saved_.FREQLIMIT4T.emplace_back(range4T, freq4T);
    const std::string at2T = paths.replace(kSystem2T);
    const double freq2T = session_.getDouble(NodePath(at2T + "freq"));
    const double range2T = session_.getDouble(NodePath(at2T + "range"));
    saved_.FREQLIMIT2T.emplace_back(range2T, freq2T);
  }

  auto write = [&](const char* branch, size_t index, const CalibPair& limit) {
    paths.setUnsigned("index", index);
    const std::string at = paths.replace(branch);
    session_.setDouble(NodePath(at + "freq"), limit.second);
    session_.setDouble(NodePath(at + "range"), limit.first);
  };
  try {
    size_t index = 0;
    for (const CalibPair& limit : kOpenLimits4T) write(kRaw4T, index++, limit);
    index = 0;
    for (const CalibPair& limit : kOpenLimits2T) write(kRaw2T, index++, limit);
    // The four-terminal list has three open entries and the two-terminal one four, so index 3 is
    // cleared for 4T alone.
    write(kRaw4T, 3, {0.0, 0.0});
    for (index = 4; index < kLimitEntries; ++index) {
      write(kRaw4T, index, {0.0, 0.0});
      write(kRaw2T, index, {0.0, 0.0});
    }
  } catch (...) {
    // The instrument must not keep part of the open limits: put the saved ones
    // back, then report the write that failed.
    restored_ = true;
    // The destructor does not run for a constructor that throws, so the write-back has to happen
    // here. A std::exception from it is only logged, which leaves the first failure for the
    // rethrow below.
    try {
      writeSaved();
    } catch (const std::exception& e) {
      VORLIX_LOG(error) << "SetOpenFreqLimits: failed to restore the original frequency limits: " << e.what();
    }
    throw;
  }
  VORLIX_LOG(debug) << "SetOpenFreqLimits: Successfully set frequency limits for open measurement.";
}

SetOpenFreqLimits::~SetOpenFreqLimits() {
  if (restored_) return;
  // An exception leaving this destructor would end the program, and it may run while another one
  // unwinds the stack.
  try {
    restore();
  } catch (const std::exception& e) {
    VORLIX_LOG(error) << "SetOpenFreqLimits: failed to restore the original frequency limits: " << e.what();
  } catch (...) {
    VORLIX_LOG(error) << "SetOpenFreqLimits: failed to restore the original frequency limits.";
  }
}

void SetOpenFreqLimits::restore() {
  if (restored_) return;
  // Set before the writes, so that a failure in writeSaved does not lead the destructor to a
  // second attempt.
  restored_ = true;
  writeSaved();
  VORLIX_LOG(debug) << "SetOpenFreqLimits: Restored original Frequency limits.";
}

void SetOpenFreqLimits::writeSaved() {
  PlaceholderReplacer paths("device", device_);
  for (size_t index = 0; index < kLimitEntries; ++index) {
    paths.setUnsigned("index", index);
    const std::string at4T = paths.replace(kRaw4T);
    session_.setDouble(NodePath(at4T + "freq"), saved_.FREQLIMIT4T[index].second);
    session_.setDouble(NodePath(at4T + "range"), saved_.FREQLIMIT4T[index].first);
    const std::string at2T = paths.replace(kRaw2T);
    session_.setDouble(NodePath(at2T + "freq"), saved_.FREQLIMIT2T[index].second);
    session_.setDouble(NodePath(at2T + "range"), saved_.FREQLIMIT2T[index].first);
  }
}

}  // namespace vorlix
