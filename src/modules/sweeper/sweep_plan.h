// The pure pieces of a general sweep's plan: the grid of set values, each point's
// bandwidth, time constant, settling and averaging time, the order in which the
// points are measured and the scan orders that run the plan lists backwards or
// there and back. detail::GeneralSweeper builds its plan from them
// when a sweep is prepared. Pure functions; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vorlix {
class HwTimeConstant;
}

namespace vorlix::detail {

// The scan modes of the sweeper's scan parameter.
enum SweepScan : int64_t {
  kScanSequential = 0,
  kScanBinary = 1,
  kScanBidirectional = 2,
  kScanReverse = 3,
};

// count points from start to stop, both included. Linear: start + m * step.
// Logarithmic: 10^(a + m * step) between a = log10(max(start, 1e-15)) and
// b = log10(max(stop, 1e-12)), so a start of 0 begins the grid at 1e-15. Throws
// QZAPIException "At least two samples must be recorded in a sweep." for fewer
// than two points.
std::vector<double> makeSweepGrid(double start, double stop, uint64_t count, bool logarithmic);

// What the per-point plan needs from the sweep's settings and from the survey of
// the devices' demodulators and boxcars.
struct PointPlanSettings {
  bool fastMode = false;
  int32_t bandwidthControl = 2;  // 0 manual, 1 fixed, 2 automatic
  bool sincFilter = false;       // the sincfilter parameter
  bool anySincFilter = false;    // some demodulator in use has its sinc filter on
  bool bandwidthOverlap = false;
  int64_t filterOrder = 1;
  double sweepBandwidth = 0.0;          // Hz, noise-equivalent
  std::array<double, 8> maxBandwidth{};  // Hz, the largest bandwidth of orders 1 to 8
  double omegaSuppression = 0.0;        // dB
  // The smallest harmonic of the demodulators in use; 0 when none was found.
  uint32_t smallestHarmonic = 0;
  bool demodInUse = false;
  double settlingTime = 0.0;    // s, the settling/time parameter
  double settlingFactor = 0.0;  // settling time in time constants
  double averagingTc = 0.0;     // the averaging/tc parameter
  double sincWindow = 0.0;      // s, the longest sinc window of synchronous mode
  double boxcarTime = 0.0;      // s, the longest boxcar window of fixed oscillators
  bool boxcarFollows = false;   // a boxcar follows the swept oscillator
  double followPeriods = 0.0;   // its periods
};

// The plan lists of one sweep, one entry per grid point.
struct PointPlan {
  std::vector<double> bandwidth;     // Hz, noise-equivalent, of the realised time constant
  std::vector<double> timeConstant;  // s, one the hardware realises
  std::vector<double> settlingTime;  // s
  std::vector<bool> sinc;
  std::vector<bool> onePeriod;
  std::vector<double> averagingTc;  // s, the unit that averaging/tc multiplies
  // Settling and averaging time of all points, without the per-point overhead.
  double totalTime = 0.0;
};

// Plans every grid point: in fast mode with automatic bandwidth control the
// bandwidth damps the demodulation frequency by omegaSuppression dB (or follows
// the frequency below 50 Hz with the sinc filter, or stays within half the
// spacing to the previous point unless bandwidths may overlap); every bandwidth
// is limited to the filter order's maximum and its time constant rounded to one
// the hardware realises. Synchronous mode keeps sweepBandwidth. Throws
// std::out_of_range for a filter order outside 1 to 8; passes on what
// HwTimeConstant throws.
PointPlan planSweepPoints(const std::vector<double>& grid, const PointPlanSettings& settings,
                          const HwTimeConstant& hardware);

// What the one-period points need from the sweep's settings.
struct OnePeriodSettings {
  int64_t filterOrder = 1;
  int32_t bandwidthControl = 2;  // 0 manual, 1 fixed, 2 automatic
  double maxBandwidth = 0.0;     // Hz, the maxbandwidth parameter
  int32_t filterMode = 0;        // 0 application, otherwise advanced
  double settlingInaccuracy = 0.0;
  double settlingTime = 0.0;  // s, the settling/time parameter
  double averagingTc = 0.0;   // the averaging/tc parameter
};

// Marks the points whose frequency lies a thousand times or more below the
// demodulator rate (exceedsThousandfold), which an impedance channel in
// one-period mode measures over one signal period: no sinc filter, a bandwidth of
// at most 100 Hz with automatic control, the settling of the filter mode, and one
// period more in the total time. grid is the plan's own grid, entry for entry.
// Throws QZAPIException for a filter order outside 0 to 8.
void applyOnePeriodSettling(PointPlan& plan, const std::vector<double>& grid, double rate,
                            const OnePeriodSettings& settings);

// The grid indices 0 .. count - 1 in the order of measurement. Binary scan goes
// coarse to fine: first the indices whose binary form ends in the most one bits,
// each group ascending (8 points: 7, 3, 1, 5, 0, 2, 4, 6). Every other scan
// measures in grid order (reverse and bidirectional scans reorder the plan lists
// themselves, applyScanOrder).
std::vector<uint64_t> buildMeasureOrder(uint64_t count, int64_t scan);

// Reorders one plan list for the scan: bidirectional appends the list in reverse
// (the turning point is measured twice), reverse reverses it, and every other scan
// leaves it. Applied to every plan list alike, each grid value keeps its own
// entries.
template <class T>
void applyScanOrder(std::vector<T>& list, int64_t scan) {
  if (scan == kScanBidirectional) {
    // A copy first: inserting a vector's own range into it is not allowed.
    const std::vector<T> mirrored(list.rbegin(), list.rend());
    list.insert(list.end(), mirrored.begin(), mirrored.end());
  } else if (scan == kScanReverse) {
    const std::vector<T> reversed(list.rbegin(), list.rend());
    list = reversed;
  }
}

}  // namespace vorlix::detail
