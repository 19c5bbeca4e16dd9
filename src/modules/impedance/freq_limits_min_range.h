// The frequency limits of the minimum current range of an impedance analyzer.
//
// A small current range has little bandwidth, so above some frequency the
// instrument must not go below a certain range. It keeps these limits as two
// lists of (current range in A, frequency in Hz), one for four-terminal and one
// for two-terminal measurements, eight entries each, larger ranges first; the
// compensation data carry the same two lists (FREQLIMIT4T, FREQLIMIT2T).
//
// This file holds:
//  - SetOpenFreqLimits, the scoped guard that gives the instrument fixed limits
//    while the open load is measured and writes its own limits back afterwards;
//  - findFreqLimitsMinRange, which adapts a list of the compensation data to the
//    bandwidth the compensation measured for each range, with its helpers
//    computeFreqLimitsMinRange, movingAverage and ComputeBandwidth::computeIndex.
//
// Everything here runs on the impedance module's thread; nothing keeps state
// between calls except the guard.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "modules/impedance/calib_traces.h"

namespace vorlix {

class ClientSession;

// A centred moving average over a window of `order` points: `forward` points
// after the centre, the window's start `backward` points before the first full
// window's centre.
struct MovingAverageFilter {
  uint32_t order = 5;
  uint32_t forward = 2;
  uint32_t backward = 3;
};

// Fills y with the moving average of x, real and imaginary parts apart: every
// output is the mean of a window centred on its own index (5 points inside,
// growing from 1 at the start and shrinking to 1 at the end). Fewer points than
// the order: y becomes a copy of x and an error is logged. A y of another nonzero
// length is resized with a warning.
void movingAverage(const MovingAverageFilter& filter, const CalibComplexList& x, CalibComplexList& y);

class ComputeBandwidth {
 public:
  struct Index {
    bool unique = false;  // the values cross the compare value once
    int32_t index = -1;   // -1: none
  };

  // Where the filtered values avgVals drop below compareValue for good: the last
  // index at or above it when they cross it once (unique). Lists of different
  // lengths give (false, -1) with a warning; no value below gives (true, -1); no
  // value at or above gives (false, -1). Several crossings with logMultiple: the
  // last index whose filtered value reaches the smallest unfiltered value before
  // the last one above (false, index); without logMultiple (false, last above).
  static Index computeIndex(const std::vector<double>& avgVals, const std::vector<double>& origVals,
                            double compareValue, bool logMultiple);
};

// The frequency at which the filtered load magnitude, taken up to oldLimit, drops
// below 99.96 % of its maximum; oldLimit when the input is empty or of unequal
// lengths, when the points up to oldLimit cover less than a decade, or when it
// never drops.
double computeFreqLimitsMinRange(const CalibComplexList& load, const std::vector<double>& frequencies,
                                 double oldLimit);

// Adapts FREQLIMIT2T (twoTerminal) or FREQLIMIT4T of the data to the bandwidth
// measured in the LOAD traces of the data; stopFrequency is the highest frequency
// the compensation swept. True when the list changed. Refusals are logged: too
// few points per decade (fewer than 25) or a strong low-pass effect keep the
// whole list; a range beyond the sweep, without trace or without a usable load
// keeps its entry.
bool findFreqLimitsMinRange(CalibTraces& data, bool twoTerminal, double stopFrequency);

// Scoped guard: construction saves the instrument's frequency limits (the
// system branch, both lists) and writes the open limits to the raw calibration
// branch; restore() or the destructor writes the saved limits back.
//
// Throws (construction): the session's exception when a read or write fails. A
// failed write first writes the saved limits back (best effort), so the
// instrument is never left with part of the open limits.
class SetOpenFreqLimits {
 public:
  SetOpenFreqLimits(const std::string& device, ClientSession& session);
  // Restores unless restore() ran; never throws (a failure is logged).
  ~SetOpenFreqLimits();
  SetOpenFreqLimits(const SetOpenFreqLimits&) = delete;
  SetOpenFreqLimits& operator=(const SetOpenFreqLimits&) = delete;

  // Writes the saved limits back; throws the session's exception. Runs once:
  // later calls and the destructor do nothing, even after a failure.
  void restore();

  // The four-terminal limits saved at construction: (range, frequency) per index.
  const std::vector<CalibPair>& saved4T() const noexcept { return saved_.FREQLIMIT4T; }

 private:
  void writeSaved();

  ClientSession& session_;
  std::string device_;
  CalibTraces saved_;
  bool restored_ = false;
};

}  // namespace vorlix
