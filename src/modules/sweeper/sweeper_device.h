// SweeperDevice: the general sweeper's record of one device of its sweep. The
// device-list reaction makes the records and fills serial, family, time base and
// frequency resolution; the sweep's preparation and loop fill the rest.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "foundation/device_type.h"

namespace vorlix {

// One demodulator as the sweep sees it. A reset (every preparation) keeps the
// active and subscribed flags and gives the rest its defaults.
struct SweeperDemodState {
  static constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
  bool active = false;      // driven by the swept oscillator (fast mode)
  bool subscribed = false;  // its sample node is subscribed to the sweeper
  bool usedByImpedance = false;
  bool sinc = false;
  int64_t harmonic = 1;
  int64_t order = 1;
  double timeConstant = kUnknown;  // s
  double rate = kUnknown;          // Hz
  int64_t oscillator = 0;
  double bandwidth = kUnknown;  // Hz, noise-equivalent
  uint64_t averagingSamples = 1;

  bool inUse() const noexcept { return subscribed || usedByImpedance; }
  void reset() noexcept {
    const bool keepActive = active;
    const bool keepSubscribed = subscribed;
    *this = SweeperDemodState();
    active = keepActive;
    subscribed = keepSubscribed;
  }
};

// One impedance channel; a reset keeps the subscribed flag.
struct SweeperImpedanceState {
  bool enabled = false;
  bool subscribed = false;
  double demodRate = SweeperDemodState::kUnknown;  // Hz
  uint64_t currentDemod = 0;  // the demodulator that measures its current

  void reset() noexcept {
    const bool keepSubscribed = subscribed;
    *this = SweeperImpedanceState();
    subscribed = keepSubscribed;
  }
};

// One boxcar; a reset keeps the subscribed flag.
struct SweeperBoxcarState {
  bool enabled = false;
  bool subscribed = false;

  void reset() noexcept { enabled = false; }
};

struct SweeperDevice {
  // The time base of a device whose own is not known yet: 1 / 210 MHz.
  static constexpr double kDefaultTimeBase = 1.0 / 210e6;
  // 2^-48: the oscillator frequency step is twice the clock times this.
  static constexpr double kFrequencyStep = 1.0 / 281474976710656.0;

  std::string serial;
  DeviceFamily family = DeviceFamily::Tamber;
  bool isTamber = false;
  // Seconds per timestamp tick.
  double timeBase = kDefaultTimeBase;
  // Smallest oscillator frequency step in Hz.
  double frequencyResolution = 2.0 / kDefaultTimeBase * kFrequencyStep;
  // The swept node of this device, and whether its new value has been seen.
  std::string gridPath;
  bool frequencyConfirmed = false;
  // The first sample that showed the current point's frequency (ticks).
  uint64_t confirmTimestamp = 0;
  // Per grid point (fast mode): the device time from which this device's samples
  // count for the point, its own confirmation plus the settling time; 0 where
  // the sweep's common valid-from time applies.
  std::vector<uint64_t> pointValidFrom;
  // Device time (ticks) just before its AWG sweep was last started: samples
  // stamped earlier belong to the run before and carry its trigger bits.
  uint64_t awgRestartTimestamp = 0;
  // Earliest device time of the next impedance auto-suppress trigger (ticks).
  uint64_t autoSuppressHoldoff = 0;
  // A subscribed channel follows the swept oscillator.
  bool hasActiveChannel = false;
  std::vector<SweeperDemodState> demods;
  std::vector<SweeperImpedanceState> imps;
  std::vector<SweeperBoxcarState> boxcars;
};

}  // namespace vorlix
